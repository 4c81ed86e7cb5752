// LUT builders: every builder defines one per-colour function on sRGB values and evaluates
// it once over the identity lattice. Match (banded or global transfer towards references),
// look (creative parameters in Oklab), reference-LUT combination and normalisation.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "lumivane/cube.hpp"
#include "lumivane/transfer.hpp"
#include "support/json_out.hpp"
#include "support/pixels.hpp"

namespace lumivane {

inline constexpr int DEFAULT_LUT_SIZE = 33;

// Look keys with their defaults, in contract order.
extern const Json DEFAULT_LOOK;

struct LookParams {
    double temperature = 0.0;
    double tint = 0.0;
    double contrast = 0.0;
    double pivot = 0.42;
    double saturation = 0.0;
    double lift = 0.0;
    double gain = 0.0;
    double gamma = 0.0;
    AB shadow_tint{0.0, 0.0};
    AB highlight_tint{0.0, 0.0};
};

// DEFAULT_LOOK with every look key of `params` taken over; other keys are ignored, and a
// null or non-object `params` means the defaults. A null or empty tint pair counts as (0, 0).
LookParams look_params(const Json& params);

// The look in Oklab on sRGB colours; channels of the result in 0..1.
PixelSet apply_look(std::span<const Vec3> srgb, const LookParams& look);

// Global transform between the Oklab moments of two pixel sets. Method outside METHODS:
// ValueError "Unbekannte Methode '<m>'. Erlaubt: ['mk', 'reinhard']".
GlobalTransform solve_match(std::span<const Vec3> source, std::span<const Vec3> reference,
                            std::string_view method = "mk");
GlobalTransform solve_match(const LabPixels& source, const LabPixels& reference, std::string_view method = "mk");

// The match's methods: the banded look transfer, or a global palette transfer of METHODS.
using engine::MatchMethod;

struct MatchOptions {
    int size = DEFAULT_LUT_SIZE;
    double strength = 1.0;
    MatchMethod method = MatchMethod::banded;
    MatchMode mode = MatchMode::full;
    double protect_skin = 0.0;
    BandedOptions banded;  // band count and the tone curve's lift bound, for the banded method
    std::string title = "Lumivane Match";
};

// Second result: the banded parameters (method banded) or the matrix T (global methods).
using MatchParams = std::variant<BandedParams, Mat3>;

std::pair<Cube, MatchParams> build_match_lut(std::span<const Vec3> source, std::span<const Vec3> reference,
                                             const MatchOptions& options = {});
// The same from pixel sets already converted to Oklab.
std::pair<Cube, MatchParams> build_match_lut(const LabPixels& source, const LabPixels& reference,
                                             const MatchOptions& options = {});

// `params` may be null (absent).
Cube build_look_lut(const Json& params, int size = DEFAULT_LUT_SIZE, double strength = 1.0,
                    double protect_skin = 0.0, std::string title = "Lumivane Look");

// ---- Normalisation ----

inline constexpr double NORM_BLACK_PERCENTILE = 1.0;
inline constexpr double NORM_WHITE_PERCENTILE = 99.0;
inline constexpr double NORM_BLACK_TARGET = 0.005;
inline constexpr double NORM_WHITE_TARGET = 0.95;
inline constexpr double NORM_MIN_SPAN = 0.05;
inline constexpr double NORM_MAX_STRETCH = 1.4;
inline constexpr double NORM_MAX_COMPRESSION = 0.9;

inline constexpr double CAST_CHROMA_PERCENTILE = 40.0;
inline constexpr double CAST_L_LO = 0.2;
inline constexpr double CAST_L_HI = 0.92;
inline constexpr double CAST_SKIN_CUT = 0.3;
inline constexpr std::size_t CAST_MIN_PIXELS = 50;
inline constexpr double CAST_SKIN_FREE_SHARE = 0.05;
inline constexpr double CAST_CHROMA_FLOOR = 0.0001;

struct NormalizeParams {
    AB cast{0.0, 0.0};
    double l_lo = 0.0;
    double l_gain = 1.0;
    double l_offset = 0.0;
    bool tone = false;
    double raw_stretch = 1.0;

    // Keys cast, l_lo, l_gain, l_offset, tone, raw_stretch; values unrounded.
    Json to_json() const;
};

// Cast (a, b) from near-neutral midtone pixels, skin held out.
AB estimate_cast(std::span<const Vec3> pixels);
AB estimate_cast(const LabPixels& pixels);

NormalizeParams normalize_params(std::span<const Vec3> pixels, bool tone = true,
                                 double black_percentile = NORM_BLACK_PERCENTILE,
                                 double white_percentile = NORM_WHITE_PERCENTILE,
                                 double black_target = NORM_BLACK_TARGET, double white_target = NORM_WHITE_TARGET,
                                 double min_span = NORM_MIN_SPAN, double max_stretch = NORM_MAX_STRETCH,
                                 double max_compression = NORM_MAX_COMPRESSION);
NormalizeParams normalize_params(const LabPixels& pixels, bool tone = true,
                                 double black_percentile = NORM_BLACK_PERCENTILE,
                                 double white_percentile = NORM_WHITE_PERCENTILE,
                                 double black_target = NORM_BLACK_TARGET, double white_target = NORM_WHITE_TARGET,
                                 double min_span = NORM_MIN_SPAN, double max_stretch = NORM_MAX_STRETCH,
                                 double max_compression = NORM_MAX_COMPRESSION);

// Strength is not clamped here.
PixelSet apply_normalize(std::span<const Vec3> srgb, const NormalizeParams& params, double strength = 1.0);

std::pair<Cube, NormalizeParams> build_normalize_lut(std::span<const Vec3> pixels, int size = DEFAULT_LUT_SIZE,
                                                     double strength = 1.0, double protect_skin = 0.0,
                                                     bool tone = true, std::string title = "Lumivane Normalize");
std::pair<Cube, NormalizeParams> build_normalize_lut(const LabPixels& pixels, int size = DEFAULT_LUT_SIZE,
                                                     double strength = 1.0, double protect_skin = 0.0,
                                                     bool tone = true, std::string title = "Lumivane Normalize");

// ---- Reference-LUT combination ----

// The front correction's parameters: none (normalize off), normalisation, or the matrix T
// of a match towards a neutral target.
using FrontParams = std::variant<std::monostate, NormalizeParams, Mat3>;

struct ReferenceLutOptions {
    int size = DEFAULT_LUT_SIZE;
    bool normalize = true;  // off: the reference LUT alone, at its own size
    // A pixel set to match the source to (globally) instead of normalising it.
    std::optional<std::span<const Vec3>> neutral_target;
    double strength = 1.0;
    double protect_skin = 0.0;
    bool normalize_tone = true;
    std::string title = "Lumivane RefLUT";
};

std::pair<Cube, FrontParams> build_with_reference_lut(std::span<const Vec3> source, const Cube& reference,
                                                      const ReferenceLutOptions& options = {});

}  // namespace lumivane
