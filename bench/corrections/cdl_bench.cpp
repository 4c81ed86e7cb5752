// fit_cdl on 40000 pairs against its peer, 241 plain apply_cdl passes over the same pairs
// (the number of error evaluations the fit performs). Goal: ratio <= 1.
#include <chrono>
#include <cstdio>
#include <random>

#include "lumivane/cdl.hpp"

using namespace lumivane;

namespace {

template <class F>
double best_seconds(int repeats, F f) {
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    constexpr std::size_t n = 40000;
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    PixelSet src(n), tgt(n);
    const Vec3 slope{1.1, 0.95, 0.85}, offset{0.02, 0.0, 0.05}, power{0.9, 1.1, 1.2};
    for (auto& p : src) p = {u(rng), u(rng), u(rng)};
    apply_cdl(src, tgt, slope, offset, power, 1.25);

    volatile double sink = 0.0;
    const double fit = best_seconds(5, [&] { sink = sink + fit_cdl(src, tgt)["rms_error"].get<double>(); });

    PixelSet out(n);
    const double passes = best_seconds(5, [&] {
        for (int k = 0; k < 241; ++k) {
            // Vary the parameters a little, as the fit's trials do.
            const double s = 1.0 + 1e-3 * k;
            apply_cdl(src, out, {s, s, s}, offset, power, 1.1);
            sink = sink + out[k][0];
        }
    });

    std::printf("fit_cdl (40000 pairs):          %8.2f ms\n", fit * 1e3);
    std::printf("241 x apply_cdl (40000 pairs):  %8.2f ms\n", passes * 1e3);
    std::printf("ratio fit / passes:             %8.3f  (goal <= 1)\n", fit / passes);
    return 0;
}
