// Exposure without a reference: median Oklab lightness against a fixed target, tonal
// range and clipping, and a correction that scales Oklab lightness toward the target
// (a stop is 3·log2 of the lightness factor, since L is about the cube root of luminance).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "lumivane/colorspace.hpp"
#include "lumivane/cube.hpp"
#include "support/json_out.hpp"
#include "support/pixels.hpp"

// The names follow the module (analyze, correct): they live in their own namespace.
namespace lumivane::exposure {

inline constexpr double TARGET_L = 0.52;           // target median Oklab lightness
inline constexpr double TARGET_TOLERANCE = 0.1;    // half-width of the "normal" window
inline constexpr double CLIP_HIGH = 0.995;         // a channel at or above is blown out
inline constexpr double CLIP_LOW = 0.004;          // a channel at or below is crushed
inline constexpr double FLAT_RANGE = 0.35;         // tonal range below this is flat
inline constexpr double CRITICAL_HIGHLIGHTS = 0.02;
inline constexpr double CRITICAL_SHADOWS = 0.05;
inline constexpr double MAX_STOPS = 3.0;
inline constexpr double HIGHLIGHT_CEILING = 0.985; // brightest retained lightness after brightening
inline constexpr double HIGHLIGHT_FLOOR = 0.9;      // whites stay at least this light after darkening
inline constexpr double LIGHTNESS_CEILING = 1.2;   // upper clamp of corrected Oklab L

// "unterbelichtet" below TARGET_L - TARGET_TOLERANCE, "ueberbelichtet" above
// TARGET_L + TARGET_TOLERANCE (both bounds computed in double), else "normal".
std::string classify(double median_l);

// Exposure record of a pixel set: median_L, befund, stops_bis_ziel, tonumfang, flau,
// clipping_lichter, clipping_schatten, clipping_einzelkanal, clipping_kritisch. Clipping
// is counted over `roh` (the raw, unfiltered pixels) when given, else over `px`.
Json analyze(std::span<const Vec3> px, std::optional<std::span<const Vec3>> roh = std::nullopt);
// The same with the clipping counted over every pixel of `roh_frames`, without joining them.
Json analyze(std::span<const Vec3> px, std::span<const Image> roh_frames);
Json analyze(const LabPixels& px, std::span<const Image> roh_frames);

// Exposure correction record: faktor, stops_gewuenscht, stops_angewendet, gedeckelt and
// befund (the exposure record used; analysed from `px` when absent). With keep_highlights,
// a brightening is limited so the 99.5th lightness percentile stays at or below 0.985, and a
// darkening of a picture without critically blown highlights so that it stays at or above 0.9.
Json correct(std::span<const Vec3> px, const std::optional<Json>& befund = std::nullopt,
             double max_stops = MAX_STOPS, bool keep_highlights = true);
Json correct(const LabPixels& px, const Json& befund, double max_stops = MAX_STOPS, bool keep_highlights = true);

// Scales Oklab L by the record's rounded faktor (blended toward 1 by strength, clamped to
// 0..1), clamps L to 0..1.2, compresses to the sRGB gamut and returns sRGB in 0..1.
// NaN channels come out as 0.
PixelSet apply_correction(std::span<const Vec3> rgb, const Json& p, double strength = 1.0);

// The correction of `px` (with its own analysis) baked into a LUT, and its record.
std::pair<Cube, Json> build_exposure_lut(std::span<const Vec3> px, int size = 33, double strength = 1.0,
                                         const std::string& title = "Lumivane Belichtung");

}  // namespace lumivane::exposure
