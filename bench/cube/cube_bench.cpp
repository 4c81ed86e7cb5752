// Cube.sample on 10^6 random colours (one core, double precision) against ffmpeg's lut3d
// filter (tetrahedral, one thread) on the same 10^6 colours as a 1000x1000 rgb24 frame,
// minus a no-op pass; plus .cube loading and writing against plain floors.
// Goal: sample ratio >= 2.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lumivane/cube.hpp"

// Times tetrahedral and trilinear LUT sampling in this process, has an ffmpeg child do the same
// tetrahedral lookup, then times .cube reading and writing. The LUT and one frame of random bytes
// exist twice: in memory for our side, and as files in a temporary folder for ffmpeg. Our CPU time
// comes from the process clock and the child's from the usage reported when it is reaped, so the
// two can be divided. Repeated runs keep the smallest time, and a volatile sink uses the results
// so the optimiser cannot drop the work.
extern char** environ;

using namespace lumivane;
namespace fs = std::filesystem;

namespace {

template <class F>
double best_seconds(int repeats, F f) {
    // A start value far above a real run lets the first pass replace it; with no repeats it would
    // be returned as it is.
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

// Runs a program from an argument list; returns its CPU time (user + system) in seconds,
// or a negative value when it failed.
double child_cpu_seconds(const std::vector<std::string>& args) {
    // All three standard streams go to /dev/null, so the child neither waits for input nor spends
    // time on a terminal.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // The spawn call wants a null-terminated array of non-const pointers. They point into args,
    // which must stay alive until the call returns.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Searches PATH for args[0] and returns an error number directly; on failure there is no child
    // to wait for.
    const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child. Death by a signal or a non-zero exit gives -1, so
    // a broken run cannot pass for a fast one.
    if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
}

// Counts the CPU time of all threads in this process, so spreading work over threads would not
// make it look cheaper.
double cpu_now() {
    struct timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Takes the minimum as best_seconds does, but on the CPU clock, which leaves out time spent
// waiting for a core.
template <class F>
double best_cpu_seconds(int repeats, F f) {
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const double t0 = cpu_now();
        f();
        best = std::min(best, cpu_now() - t0);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number parses as 0 and is raised to 1, which keeps the later division by
    // frames valid.
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    constexpr int side = 1000;
    constexpr std::size_t count = std::size_t(side) * side;

    // The process id in the name keeps runs going on at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("lumivane-bench-cube-" + std::to_string(getpid()));
    fs::create_directories(dir);

    // A smooth look of size 33, the size the system writes most.
    const Cube lut = Cube::from_lattice_fn(
        [](const PixelSet& p) {
            PixelSet out(p.size());
            for (std::size_t i = 0; i < p.size(); ++i) {
                const double r = p[i][0], g = p[i][1], b = p[i][2];
                out[i] = {std::pow(r, 0.9) * 0.95 + 0.03 * b, 0.1 * r + 0.85 * g + 0.05 * b * b,
                          std::sqrt(b) * 0.8 + 0.1 * g};
            }
            return out;
        },
        33, "bench");
    const std::string lut_path = (dir / "bench33.cube").string();
    lut.save(lut_path);

    std::mt19937_64 rng(12345);
    std::string bytes(count * 3, '\0');
    // The fixed seed and the low byte of each draw give the same frame on every run.
    for (auto& c : bytes) c = static_cast<char>(rng() & 0xFF);
    const std::string raw_path = (dir / "random.rgb").string();
    // The temporary stream closes at the end of this statement, so the whole frame is in the file
    // before ffmpeg opens it.
    std::ofstream(raw_path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    PixelSet colours(count), out(count);
    // The cast to unsigned char matters where char is signed: byte 0xFF must become 255 / 255 =
    // 1.0, not -1 / 255.
    for (std::size_t i = 0; i < count; ++i)
        colours[i] = {static_cast<unsigned char>(bytes[3 * i]) / 255.0, static_cast<unsigned char>(bytes[3 * i + 1]) / 255.0,
                      static_cast<unsigned char>(bytes[3 * i + 2]) / 255.0};

    volatile double sink = 0;
    // Raw video has no header, so pixel format and size must match the file: 1000 x 1000 x 3 =
    // 3000000 bytes. The loop option counts extra plays, so 20 frames need 19.
    auto ffmpeg = [&](const std::string& filter) {
        return child_cpu_seconds({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-filter_threads", "1",
                                  "-stream_loop", std::to_string(frames - 1), "-f", "rawvideo", "-pix_fmt", "rgb24",
                                  "-s", std::to_string(side) + "x" + std::to_string(side), "-i", raw_path, "-vf",
                                  filter, "-f", "null", "-"});
    };
    // Rounds alternate ours and ffmpeg (the frame `frames` times through lut3d and through
    // a no-op filter), so both see the same machine; the best of each counts.
    double ours_wall = 1e30, ours_cpu = 1e30, ours_tri = 1e30, lut_cpu = 1e30, noop_cpu = 1e30;
    for (int round = 0; round < 3; ++round) {
        ours_wall = std::min(ours_wall, best_seconds(3, [&] {
                                 lut.sample(std::span<const Vec3>(colours), std::span<Vec3>(out));
                                 sink = sink + out[count / 2][0];
                             }));
        ours_cpu = std::min(ours_cpu, best_cpu_seconds(3, [&] {
                                lut.sample(std::span<const Vec3>(colours), std::span<Vec3>(out));
                                sink = sink + out[count / 3][1];
                            }));
        ours_tri = std::min(ours_tri, best_cpu_seconds(2, [&] {
                                // The last argument switches from tetrahedral to trilinear
                                // interpolation.
                                lut.sample(std::span<const Vec3>(colours), std::span<Vec3>(out), false);
                                sink = sink + out[count / 2][0];
                            }));
        const double with_lut = ffmpeg("lut3d=file=" + lut_path + ":interp=tetrahedral");
        const double without = ffmpeg("null");
        // A failed pass returns -1 and must be skipped, or the minimum would keep it.
        if (with_lut > 0) lut_cpu = std::min(lut_cpu, with_lut);
        if (without > 0) noop_cpu = std::min(noop_cpu, without);
    }
    // Values still near 1e30 mean no pass succeeded. The LUT pass must also cost more than the
    // no-op, or the difference below could not serve as a divisor.
    const bool have_ffmpeg = lut_cpu < 1e29 && noop_cpu < 1e29 && lut_cpu > noop_cpu;
    // Subtracting the no-op pass removes start-up and frame reading. For example, 1.2 s less 0.2 s
    // over 20 frames is 0.05 s per frame, or 20 Mpx/s.
    const double ffmpeg_frame = have_ffmpeg ? (lut_cpu - noop_cpu) / frames : 0.0;

    std::printf("Cube.sample tetrahedral, 1e6 colours, 33^3:  %7.2f ms wall  %7.2f ms cpu  = %6.1f Mpx/s\n",
                ours_wall * 1e3, ours_cpu * 1e3, count / ours_cpu * 1e-6);
    std::printf("Cube.sample trilinear,   1e6 colours, 33^3:                  %7.2f ms cpu  = %6.1f Mpx/s\n",
                ours_tri * 1e3, count / ours_tri * 1e-6);
    if (have_ffmpeg) {
        std::printf("ffmpeg lut3d tetrahedral, 1 thread, per 1e6:  %7.2f ms cpu  = %6.1f Mpx/s  (%d frames, no-op pass subtracted)\n",
                    ffmpeg_frame * 1e3, count / ffmpeg_frame * 1e-6, frames);
        // Both times cover the same number of colours, so ffmpeg's time over ours equals our
        // throughput over ffmpeg's.
        std::printf("ratio sample/ffmpeg throughput (cpu):         %7.2f   (goal >= 2)\n", ffmpeg_frame / ours_cpu);
    } else {
        std::printf("ffmpeg not available: no peer figure\n");
    }

    // Loading a 65^3 file against the floor of reading its bytes.
    const Cube big = Cube::from_lattice_fn([](const PixelSet& p) { return p; }, 65, "big");
    const std::string big_path = (dir / "big65.cube").string();
    big.save(big_path);
    const double read_floor = best_seconds(5, [&] {
        std::ifstream in(big_path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        sink = sink + text.size();
    });
    const double load = best_seconds(5, [&] { sink = sink + Cube::load(big_path).data[7][1]; });
    const auto file_mb = static_cast<double>(fs::file_size(big_path)) / 1e6;
    std::printf("Cube.load 65^3 (%.1f MB):                    %7.2f ms, plain read %6.2f ms, ratio %5.1f\n", file_mb,
                load * 1e3, read_floor * 1e3, load / read_floor);

    // Writing: to_text against a snprintf("%.6f") loop over the same values.
    const double text_time = best_seconds(5, [&] { sink = sink + big.to_text().size(); });
    const double printf_time = best_seconds(5, [&] {
        std::string s;
        // Reserving about the size of the saved file keeps repeated regrowth of the string out of
        // the floor's time.
        s.reserve(file_mb * 1e6 + 64);
        char buf[64];
        for (const auto& v : big.data) {
            const int n = std::snprintf(buf, sizeof buf, "%.6f %.6f %.6f\n", v[0], v[1], v[2]);
            s.append(buf, static_cast<std::size_t>(n));
        }
        sink = sink + s.size();
    });
    std::printf("Cube.to_text 65^3:                          %7.2f ms, snprintf loop %6.2f ms, ratio %5.2f\n",
                text_time * 1e3, printf_time * 1e3, text_time / printf_time);

    fs::remove_all(dir);
    return 0;
}
