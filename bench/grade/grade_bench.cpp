// Grade benchmarks, each a ratio against a floor measured in the same run:
//   1. `grade --no-ai` of a 20 MP photo against one reference at 33³ vs loading the same two
//      pictures at 1024 px (`apply` with an identity LUT on each);
//   2. `grade --no-ai` of a clip (5 frames) vs the five ffmpeg frame extractions alone (and
//      the clip grade's two ffprobe queries alone, a floor of that ratio);
//   3. peak resident memory of the 20 MP grade;
//   4. the report page (`--report`) of the 20 MP grade: the same grade with and without it,
//      alternating, so its cost is a share of that grade's own time.
// The program re-runs itself as the engine command line ("--engine -m lumivane.cli ..."), so the
// grade measured is the one linked here. Usage: bench_grade [runs] [corpus folder]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "lumivane/cli.hpp"
#include "lumivane/cube.hpp"
#include "lumivane/commands.hpp"
#include "lumivane/frames.hpp"
#include "support/heap.hpp"
#include "support/pyfmt.hpp"

#ifndef LUMIVANE_CORPUS_DIR
#define LUMIVANE_CORPUS_DIR "../shared/corpus"
#endif

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct Measured {
    double seconds = 0;
    double peak_mb = 0;
    double cpu = 0;  // user + system time of the child: steadier than wall time on a busy machine
};

std::string self_path;
std::vector<std::string> env_extra;

// Runs a program with stdout and stderr discarded; wall time and the child's peak memory.
Measured run(const std::vector<std::string>& argv) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : env_extra) replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced) env_strings.push_back(entry);
    }
    env_strings.insert(env_strings.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        std::cerr << "cannot start " << argv[0] << "\n";
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "failed: " << argv[0];
        for (std::size_t i = 1; i < argv.size(); ++i) std::cerr << " " << argv[i];
        std::cerr << "\n";
        std::exit(1);
    }
    Measured m;
    m.seconds = std::chrono::duration<double>(end - start).count();
    m.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#ifdef __APPLE__
    m.peak_mb = usage.ru_maxrss / (1024.0 * 1024.0);  // bytes
#else
    m.peak_mb = usage.ru_maxrss / 1024.0;  // kilobytes
#endif
    return m;
}

std::vector<std::string> engine(std::vector<std::string> args) {
    args.insert(args.begin(), {self_path, "--engine", "-m", "lumivane.cli"});
    return args;
}

// The best of `runs` repetitions, so a noisy neighbour inflates neither side.
Measured best(int runs, const std::function<Measured()>& once) {
    Measured b{1e300, 0, 1e300};
    for (int i = 0; i < runs; ++i) {
        const Measured m = once();
        b.seconds = std::min(b.seconds, m.seconds);
        b.peak_mb = std::max(b.peak_mb, m.peak_mb);
        b.cpu = std::min(b.cpu, m.cpu);
    }
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--engine") {
        const std::vector<std::string> args(argv + 2, argv + argc);
        if (args.size() < 2 || args[0] != "-m" || args[1] != "lumivane.cli") return 2;
        lumivane::keep_pixel_buffers_in_heap();  // as the engine's entry does for its commands
        lumivane::cli::Handlers handlers = lumivane::cli::default_handlers();
        handlers.grade = lumivane::commands::grade_command;
        return lumivane::cli::main(std::vector<std::string>(args.begin() + 2, args.end()), handlers);
    }
    self_path = fs::absolute(argv[0]).string();
    if (std::string(argv[0]).find('/') == std::string::npos || !fs::exists(self_path)) {
        std::cerr << "start bench_grade with a path (e.g. ./bench_grade)\n";
        return 2;
    }
    const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path corpus = argc >= 3 ? fs::path(argv[2]) : fs::path(LUMIVANE_CORPUS_DIR);
    const std::string photo = (corpus / "photos_full/full_nuthatch_tree_6028x3391.jpg").string();
    const std::string reference = (corpus / "refsets/warm_golden/dune_grass.jpg").string();
    const std::string clip = (corpus / "video/city_night_neon.mpg").string();
    for (const auto& f : {photo, reference, clip})
        if (!fs::exists(f)) {
            std::cerr << "corpus file missing: " << f << "\n";
            return 1;
        }

    char tmpl[] = "/tmp/lumivane-bench-grade-XXXXXX";
    const fs::path work = ::mkdtemp(tmpl);
    fs::create_directories(work / "tmp");
    std::ofstream(work / ".lumivane_deepseek.json") << "{\"lut_dir\": \"" << (work / "luts").string() << "\"}";
    env_extra = {"HOME=" + work.string(), "TMPDIR=" + (work / "tmp").string()};
    const std::string identity = (work / "identity.cube").string();
    lumivane::Cube::identity(33).save(identity);

    // 1. and 3.
    const Measured grade_photo = best(runs, [&] {
        return run(engine({"grade", photo, "-r", reference, "--size", "33", "--no-ai", "--json", "--out",
                           (work / "photo.cube").string()}));
    });
    const Measured load_two = best(runs, [&] {
        const Measured a = run(engine({"apply", identity, photo, (work / "a.png").string(), "--max-side", "1024"}));
        const Measured b = run(engine({"apply", identity, reference, (work / "b.png").string(), "--max-side", "1024"}));
        return Measured{a.seconds + b.seconds, std::max(a.peak_mb, b.peak_mb), a.cpu + b.cpu};
    });

    // 4. With and without the page, alternating so a busy neighbour hits both alike.
    Measured plain_photo{1e300, 0, 1e300}, reported_photo{1e300, 0, 1e300};
    for (int i = 0; i < std::max(runs, 7); ++i) {
        const std::vector<std::string> args{"grade", photo, "-r", reference, "--size", "33", "--no-ai", "--json",
                                            "--out", (work / "report.cube").string()};
        std::vector<std::string> with_report = args;
        with_report.push_back("--report");
        for (auto [target, argv] : {std::pair{&plain_photo, args}, std::pair{&reported_photo, with_report}}) {
            const Measured m = run(engine(argv));
            target->seconds = std::min(target->seconds, m.seconds);
            target->cpu = std::min(target->cpu, m.cpu);
        }
    }
    if (!fs::exists(work / "previews" / "report_bericht.html")) {
        std::cerr << "the report page was not written\n";
        return 1;
    }

    // 2. The extractions with the arguments the frame loader uses.
    const Measured grade_clip = best(runs, [&] {
        return run(engine({"grade", clip, "--size", "33", "--no-ai", "--json", "--out", (work / "clip.cube").string()}));
    });
    const double duration = lumivane::probe_duration(clip);
    const Measured extract = best(runs, [&] {
        Measured sum;
        for (int i = 0; i < 5; ++i) {
            const double t = duration != 0.0 ? duration * (i + 1) / 6 : i;
            const Measured one =
                run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-ss", lumivane::format("%.3f", t), "-i", clip,
                     "-frames:v", "1", "-vf", "scale='min(1024,iw)':-2",
                     (work / lumivane::format("frame_%03d.png", i)).string()});
            sum.seconds += one.seconds;
            sum.cpu += one.cpu;
        }
        return sum;
    });
    // The two ffprobe queries every clip grade runs besides the extractions (duration, then
    // the encoder tag for the D-Log detection): a floor no analysis work can go below.
    const Measured probes = best(runs, [&] {
        const Measured d = run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                "default=noprint_wrappers=1:nokey=1", clip});
        const Measured e = run({"ffprobe", "-v", "error", "-show_entries", "format_tags=encoder", "-of",
                                "default=noprint_wrappers=1:nokey=1", clip});
        return Measured{d.seconds + e.seconds, std::max(d.peak_mb, e.peak_mb), d.cpu + e.cpu};
    });
    fs::remove_all(work);

    std::printf("runs: %d (best of each)\n", runs);
    std::printf("grade 20 MP photo vs 1 reference, 33^3: %.3f s; load both at 1024 (apply identity): %.3f s; "
                "ratio %.2fx (goal <= 2.5x)\n",
                grade_photo.seconds, load_two.seconds, grade_photo.seconds / load_two.seconds);
    std::printf("grade 5-frame clip: %.3f s; five ffmpeg extractions: %.3f s; ratio %.2fx (goal <= 1.3x)\n",
                grade_clip.seconds, extract.seconds, grade_clip.seconds / extract.seconds);
    std::printf("  the clip grade's two ffprobe queries alone: %.3f s, so extractions + queries give %.2fx before "
                "any analysis\n",
                probes.seconds, (extract.seconds + probes.seconds) / extract.seconds);
    std::printf("cpu time (user + system), same runs: photo grade %.3f s vs load both %.3f s, ratio %.2fx; "
                "clip grade %.3f s vs extractions %.3f s, ratio %.2fx\n",
                grade_photo.cpu, load_two.cpu, grade_photo.cpu / load_two.cpu, grade_clip.cpu, extract.cpu,
                grade_clip.cpu / extract.cpu);
    std::printf("peak memory of the 20 MP grade: %.0f MB (goal <= 250 MB); of loading it alone: %.0f MB\n",
                grade_photo.peak_mb, load_two.peak_mb);
    std::printf("report page of the 20 MP grade: grade %.3f s, with --report %.3f s, page %.1f %% of the grade "
                "(goal <= 10 %%); cpu %.3f s vs %.3f s, %.1f %%\n",
                plain_photo.seconds, reported_photo.seconds,
                100.0 * (reported_photo.seconds - plain_photo.seconds) / plain_photo.seconds, plain_photo.cpu,
                reported_photo.cpu, 100.0 * (reported_photo.cpu - plain_photo.cpu) / plain_photo.cpu);
    return 0;
}
