// ASC CDL (slope, offset, power per channel, one saturation with Rec.709 luma):
// application, a pixel-pairwise fit that imitates a finished LUT, and the text form
// of Resolve's SetCDL call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/json_out.hpp"
#include "support/pixels.hpp"

namespace lumivane {

struct CdlBound {
    double lower;
    double upper;
};

// Inclusive parameter bounds of the fit.
struct CdlBounds {
    CdlBound slope;
    CdlBound offset;
    CdlBound power;
    CdlBound saturation;
};
inline constexpr CdlBounds CDL_BOUNDS{{0.2, 3.0}, {-0.4, 0.4}, {0.4, 2.5}, {0.0, 3.0}};

// Luma weights for saturation and for the colourfulness measure.
inline constexpr Vec3 CDL_LUMA{0.2126, 0.7152, 0.0722};

inline constexpr int CDL_ROUNDS = 12;
inline constexpr std::size_t CDL_SAMPLES = 40000;

// x = max(rgb * slope + offset, 0); x = x ^ power; saturation around luma only when it
// differs from 1 by more than 1e-9; every channel clamped to 0..1 at the end.
// Every result lies in 0..1: NaN channels become 0 at the first clamp.
Vec3 apply_cdl(const Vec3& rgb, const Vec3& slope, const Vec3& offset, const Vec3& power,
               double saturation = 1.0) noexcept;
// `in` and `out` may be the same span.
void apply_cdl(std::span<const Vec3> in, std::span<Vec3> out, const Vec3& slope, const Vec3& offset,
               const Vec3& power, double saturation = 1.0) noexcept;
PixelSet apply_cdl(std::span<const Vec3> colours, const Vec3& slope, const Vec3& offset, const Vec3& power,
                   double saturation = 1.0);

// `count` distinct indices out of 0 .. n - 1 (all of them when count >= n), ascending,
// drawn by a generator seeded with `seed`: equal arguments give equal indices on every
// machine.
std::vector<std::size_t> sample_pair_indices(std::size_t n, std::size_t count, std::uint64_t seed);

// Fits a CDL to paired pixels (target[i] is what the LUT made of source[i]) by coordinate
// descent; more than `samples` pairs are thinned to `samples` pairs chosen with `seed`.
// Record keys: slope, offset, power, saturation, rms_error, max_error, explains_fraction.
// ValueError when the sets differ in length or are empty.
Json fit_cdl(std::span<const Vec3> source, std::span<const Vec3> target, int rounds = CDL_ROUNDS,
             std::size_t samples = CDL_SAMPLES, std::uint64_t seed = 0);

// The five texts of Resolve's SetCDL for a record of fit_cdl, in the order NodeIndex,
// Slope, Offset, Power, Saturation; numbers with 4 decimals.
Json to_resolve(const Json& cdl, int node_index);

}  // namespace lumivane
