// How a grade looks to a colourist: how much it amplifies fine texture (noise, grain, compression
// blocks, skin) between a picture before and after; how close the result's colour distribution
// sits to the references'; and whether it gave the picture the references' look while its things
// kept their colour, one surface stayed one colour and blacks stayed black. All in Oklab; 8-bit
// pictures are taken as sRGB. The definitions follow the team's shared artifact and look
// measures, figure for figure.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "support/pixels.hpp"

namespace lumivane {

// Adjacent pairs (horizontal and vertical) whose Oklab distance before the grade lies in
// [SMOOTH_PAIR_MIN, SMOOTH_PAIR_MAX] are the smooth ones: texture rather than edges.
inline constexpr double SMOOTH_PAIR_MIN = 0.002;
inline constexpr double SMOOTH_PAIR_MAX = 0.02;
inline constexpr double TEXTURE_GAIN_LIMIT = 3.0;

struct TextureGain {
    double share_gt3 = 0.0;   // % of smooth pairs whose distance grew more than 3 times
    double p99 = 0.0;         // 99th percentile of after/before distance over smooth pairs
    double mean_ratio = 0.0;  // mean after distance / mean before distance over smooth pairs
    std::size_t smooth_pairs = 0;
    double smooth_fraction = 0.0;  // smooth pairs among all adjacent pairs
};

// Both pictures of the same size (ValueError otherwise), sRGB values on 0..1. A picture without
// smooth pairs gives zeros.
TextureGain texture_gain(const Image& before, const Image& after);

struct MatchDistance {
    double d_mean = 0.0;  // distance of the Oklab means
    double d_cov = 0.0;   // covariance part of the Gaussian 2-Wasserstein distance (divisor N - 1)
    double w2 = 0.0;      // hypot(d_mean, d_cov)
    double d_std = 0.0;   // distance of the per-channel deviations (divisor N)
    double score = 0.0;   // d_mean + d_std
};

// The graded picture's pixels against the pooled reference pixels, sRGB on 0..1; each needs at
// least two pixels (ValueError otherwise).
MatchDistance match_distance(std::span<const Vec3> result, std::span<const Vec3> reference);

// Thresholds of the look figures, in Oklab a/b distance.
inline constexpr double LOOK_COLOURED = 0.06;   // a colour this far from its picture's cast is a thing's
inline constexpr double LOOK_NEUTRAL = 0.04;    // near-neutral (chroma) and near the cast
inline constexpr double LOOK_SATURATED = 0.08;  // clearly apart
inline constexpr double LOOK_MUTED = 0.03;      // back at the cast: the thing lost its colour, it took none

struct LookFigures {
    double coloured_share = 0.0;  // % of pixels clearly coloured before, about the picture's cast
    // How far the coloured things turn about each picture's cast (hue p90 in degrees, % turned
    // more than 45 degrees); absent when fewer than 3 % of the pixels are coloured.
    std::optional<double> hue_p90, hue_gt45;
    double new_colour = 0.0;     // % of pixels near the cast before and clearly apart after
    double neutral_share = 0.0;  // % of pixels near-neutral before
    // Mean distance of the near-neutral pixels' tint from the references' cast, by lightness
    // third; absent without a third holding 1 % of the pixels as neutrals. Reach: 1 - after/before.
    std::optional<double> tint_before, tint_after, tint_reach;
    double light_before = 0.0, light_after = 0.0;  // lightness percentiles 1..99 against the references'
    double tint_slope = 0.0;     // p99 of the tint change per lightness change on one colour
    double colour_split = 0.0;   // % of neighbours of one colour that end clearly apart
    double lifted_blacks = 0.0;  // % of the dark pixels (L < 0.25) that end above L 0.45
};

// Both pictures of the same size (ValueError otherwise), sRGB on 0..1; `reference` the pooled
// reference pixels, at least one (ValueError otherwise).
LookFigures look_figures(const Image& before, const Image& after, std::span<const Vec3> reference);

}  // namespace lumivane
