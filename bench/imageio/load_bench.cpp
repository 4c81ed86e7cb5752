// Benchmark: load_image of a 20 Mpx JPEG to 1024 px against `djpeg -scale 1/4` of the same file,
// timed in the same run (medians of interleaved runs) and printed as ratios.
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lumivane/imageio.hpp"

// Compares three timings per round: a load inside this process, djpeg as a child, and this same
// program started again with --once to do a single load. The third carries process start-up just
// as djpeg does, so the goal is judged on that pair. Each series goes through a median before the
// ratios are formed.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Runs a program to completion, its output to /dev/null; returns wall time in ms, < 0 on failure.
double run_process(std::vector<std::string> args) {
    // The pointers refer to the by-value args, which gives the writable strings the spawn call
    // expects.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn, so process creation and program loading count towards the
    // result.
    const auto t0 = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double t = ms_since(t0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

// Sorts its own copy and needs at least one value. Nine values give the element at index 4; an
// even count gives the upper of the two middle ones.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the normal arguments, or --once would be taken for the picture path. The exit
    // status tells the parent whether the width came out as 1024.
    if (argc == 3 && std::strcmp(argv[1], "--once") == 0) {  // one load in a fresh process
        const lumivane::Image image = lumivane::load_image(argv[2], 1024);
        return image.width == 1024 ? 0 : 1;
    }
    const std::string path =
        argc > 1 ? argv[1] : std::string(LUMIVANE_CORPUS_DIR) + "/photos_full/full_nuthatch_tree_6028x3391.jpg";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;

    // This untimed load comes first, so the first timed round does not alone pay for reading the
    // file from a cold disk cache.
    lumivane::Image warm = lumivane::load_image(path, 1024);
    std::printf("file: %s -> %d x %d\n", path.c_str(), warm.width, warm.height);
    // A trial run ends the benchmark early when djpeg cannot be used.
    if (run_process({"djpeg", "-scale", "1/4", "-outfile", "/dev/null", path}) < 0) {
        std::fprintf(stderr, "djpeg failed or is missing\n");
        return 1;
    }
    std::vector<double> ours, ours_process, djpeg;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        const lumivane::Image image = lumivane::load_image(path, 1024);
        ours.push_back(ms_since(t0));
        djpeg.push_back(run_process({"djpeg", "-scale", "1/4", "-outfile", "/dev/null", path}));
        ours_process.push_back(run_process({argv[0], "--once", path}));
    }
    const double o = median(ours), op = median(ours_process), d = median(djpeg);
    std::printf("load_image(max_side 1024), in process : %8.1f ms\n", o);
    std::printf("load_image, whole process             : %8.1f ms\n", op);
    std::printf("djpeg -scale 1/4, whole process       : %8.1f ms\n", d);
    std::printf("ratio in-process load / djpeg         : %8.2f x\n", o / d);
    std::printf("ratio process load / djpeg            : %8.2f x (goal <= 2)\n", op / d);
    return 0;
}
