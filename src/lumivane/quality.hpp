// How a grade looks to a colourist, in two numbers each: how much it amplifies fine texture
// (noise, grain, compression blocks, skin) between a picture before and after, and how close the
// result's colour distribution sits to the references'. All in Oklab; 8-bit pictures are taken
// as sRGB. The definitions follow the team's shared artifact measure, figure for figure.
#pragma once

#include <cstddef>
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

}  // namespace lumivane
