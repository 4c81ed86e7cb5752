// Pixel sampling and statistics: valid-pixel sampling with fixed seeds, balanced sampling
// over several references, the reference spread, Oklab moments, the statistics record and
// the verification measures reported after a reference match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lumivane/colorspace.hpp"
#include "lumivane/transfer.hpp"
#include "support/json_out.hpp"
#include "support/pixels.hpp"

namespace lumivane {

using FrameList = std::vector<Image>;

inline constexpr std::size_t DEFAULT_SAMPLE_CAP = 200000;
inline constexpr std::size_t BALANCED_TOTAL = 240000;
inline constexpr std::size_t BALANCED_MIN_PER_REFERENCE = 2000;
inline constexpr std::size_t SPREAD_SAMPLE_CAP = 60000;
inline constexpr std::uint64_t DEFAULT_SEED = 0;
inline constexpr double WB_FLOOR = 1e-8;
inline constexpr Vec3 LUMA_WEIGHTS{0.2126, 0.7152, 0.0722};
// A pixel is dropped when all three channels are at or below CLIP_LO, or all at or above CLIP_HI.
inline constexpr double CLIP_LO = 0.002;
inline constexpr double CLIP_HI = 0.998;

bool is_valid_pixel(const Vec3& rgb) noexcept;

// Valid pixels of all frames (row-major, frames in order); more than max_px are reduced to
// max_px distinct positions drawn with `seed`. ValueError when no pixel is valid.
PixelSet sample_pixels(std::span<const Image> frames, std::size_t max_px = DEFAULT_SAMPLE_CAP,
                       std::uint64_t seed = DEFAULT_SEED);
PixelSet sample_pixels(const Image& image, std::size_t max_px = DEFAULT_SAMPLE_CAP,
                       std::uint64_t seed = DEFAULT_SEED);

// Equal weight per group: each present group contributes exactly max(2000, max_px / groups)
// pixels, drawn with repetition when it has fewer. Absent groups are skipped.
// Returns the pixels and each group's count. ValueError when no group is present.
std::pair<PixelSet, std::vector<std::size_t>> sample_balanced(std::span<const std::optional<FrameList>> groups,
                                                              std::size_t max_px = BALANCED_TOTAL,
                                                              std::uint64_t seed = DEFAULT_SEED);
// The same pool a group at a time: the count each of `groups` present groups contributes, and
// the share of the group at position i among them, drawn with `seed + i`.
std::size_t balanced_quota(std::size_t groups, std::size_t max_px = BALANCED_TOTAL);
PixelSet balanced_share(std::span<const Image> frames, std::size_t quota, std::uint64_t seed);

// Whether several references share one colour look (count, colour_spread, lightness_spread,
// per_reference_oklab, verdict, agree). ValueError "Keine Referenz uebergeben." for no group.
Json reference_spread(std::span<const FrameList> groups);
// The same from each group's spread_mean, its mean colour over a sample of its pixels.
Vec3 spread_mean(std::span<const Image> frames);
Json reference_spread(std::span<const Vec3> means);

// Verdict of an unrounded colour spread: "einig" below 0.05, "gemischt" below 0.08, else "uneinig".
const char* spread_verdict(double colour_spread) noexcept;

// Mean of each of the three channels (NaN for an empty list).
Vec3 mean3(std::span<const Vec3> v);

// Oklab mean and covariance (divisor N - 1, so a single pixel gives a NaN covariance).
std::pair<Vec3, Mat3> oklab_stats(std::span<const Vec3> pixels);
std::pair<Vec3, Mat3> oklab_stats(const LabPixels& pixels);

// Statistics record: luma_percentiles, oklab_mean, lightness, chroma, mean_rgb,
// white_balance_ratio_rgb, skin_fraction, skin_oklab_mean, contrast_p95_minus_p5, transfer_guess.
Json describe(std::span<const Vec3> pixels);
Json describe(const LabPixels& pixels);

// "log_oder_flach" when three or more of the flat-material flags hold, else "display_referred".
std::string guess_transfer(const Json& stats);

// Rows (mean L, mean a, mean b) from the darkest to the brightest lightness band.
std::vector<Vec3> band_profile(std::span<const Vec3> pixels, int bands = 6);
std::vector<Vec3> band_profile(const LabPixels& pixels, int bands = 6);

// per_band_max, per_band_mean, b_swing_a, b_swing_b, swing_error.
Json split_tone_error(std::span<const Vec3> a, std::span<const Vec3> b, int bands = 6);
Json split_tone_error(const LabPixels& a, const LabPixels& b, int bands = 6);
// The same from two band profiles of equal band count, for callers that keep the profiles.
Json split_tone_error_of_profiles(std::span<const Vec3> profile_a, std::span<const Vec3> profile_b);

// delta_mean, delta_spread, score (smaller is better).
Json match_quality(std::span<const Vec3> a, std::span<const Vec3> b);
Json match_quality(const LabPixels& a, const LabPixels& b);

}  // namespace lumivane
