// Colour-core benchmarks: the LUT builders at 65³ from 200000-pixel sets and `describe` of
// 200000 pixels, each as a ratio against the floor of converting the same 65³ lattice
// sRGB -> Oklab -> sRGB in the same run. Floor and operation alternate `runs` times and the
// best of each counts, so a change in machine load during the run hits both alike.
// Usage: bench_colourcore [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <string>

#include "lumivane/colorspace.hpp"
#include "lumivane/cube.hpp"
#include "lumivane/grade.hpp"
#include "lumivane/stats.hpp"
#include "support/numeric.hpp"

using namespace lumivane;

namespace {

double best_of(int runs, const std::function<void()>& fn) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

// Picture-like pixel set: a lightness course with a colour cast that changes over it.
PixelSet pixel_set(std::size_t n, std::uint64_t seed, double warmth) {
    SplitMix64 rng(seed);
    auto u = [&] { return static_cast<double>(rng.next() >> 11) * 0x1.0p-53; };
    PixelSet out(n);
    for (auto& c : out) {
        const double L = 0.1 + 0.85 * u();
        const Vec3 lab{L, (u() - 0.5) * 0.12 + 0.02 * warmth, (u() - 0.5) * 0.12 + warmth * (L - 0.3) * 0.1};
        c = oklab_to_srgb(lab);
        for (double& v : c) v = std::min(std::max(v, 0.0), 1.0);
    }
    return out;
}

volatile double sink = 0;

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    constexpr int size = 65;
    const PixelSet source = pixel_set(200000, 1, 1.0);
    const PixelSet reference = pixel_set(200000, 2, -1.0);
    const PixelSet lattice = Cube::identity_lattice(size);

    const std::function<void()> floor_fn = [&] {
        PixelSet lab(lattice.size()), back(lattice.size());
        srgb_to_oklab(std::span<const Vec3>(lattice), std::span<Vec3>(lab));
        oklab_to_srgb(std::span<const Vec3>(lab), std::span<Vec3>(back));
        sink = back[back.size() / 2][0];
    };

    const Json look{{"temperature", 0.3}, {"tint", -0.1}, {"contrast", 0.4}, {"saturation", 0.2}, {"lift", 0.1},
                    {"gain", -0.1}, {"gamma", 0.2}, {"shadow_tint", {0.2, -0.3}}, {"highlight_tint", {-0.1, 0.4}}};
    MatchOptions banded;
    banded.size = size;
    MatchOptions mk = banded;
    mk.method = MatchMethod::mk;
    MatchOptions mk_skin = mk;
    mk_skin.protect_skin = 0.5;
    struct Item { const char* name; std::function<void()> fn; };
    const Item items[] = {
        {"build_match_lut banded 65^3", [&] { sink = build_match_lut(source, reference, banded).first.data[7][0]; }},
        {"build_match_lut mk 65^3", [&] { sink = build_match_lut(source, reference, mk).first.data[7][0]; }},
        {"build_match_lut mk 65^3 skin 0.5",
         [&] { sink = build_match_lut(source, reference, mk_skin).first.data[7][0]; }},
        {"build_look_lut 65^3", [&] { sink = build_look_lut(look, size, 0.8).data[7][0]; }},
        {"build_normalize_lut 65^3", [&] { sink = build_normalize_lut(source, size).first.data[7][0]; }},
        {"describe 200000 px", [&] { sink = describe(source)["skin_fraction"].get<double>(); }},
    };
    std::printf("%-36s %10s %10s %8s\n", "operation", "ms", "floor ms", "x floor");
    for (const auto& item : items) {
        double t = 1e300, f = 1e300;
        for (int i = 0; i < runs; ++i) {
            f = std::min(f, best_of(1, floor_fn));
            t = std::min(t, best_of(1, item.fn));
        }
        std::printf("%-36s %10.1f %10.1f %8.2f\n", item.name, t * 1e3, f * 1e3, t / f);
    }
    return 0;
}
