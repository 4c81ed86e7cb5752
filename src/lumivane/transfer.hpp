// Colour transfer in Oklab: the global affine map x -> T (x - mu_s) + mu_t solved by
// Monge-Kantorovich (Pitié & Kokaram 2007, closed form for normal distributions) or by
// Reinhard et al. 2001 (per-channel mean and deviation), both palette transfers; the banded
// look transfer (tone curve by matched lightness percentiles, the neutral tint per lightness
// moved towards the reference's cast); and the shared building blocks skin weight and gamut
// compression by chroma reduction.
// A LUT is one function of colour, so any steep place in it shows as blotches wherever a picture
// holds colours there: the transfers bound their tone slope and their colour gains.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumivane/colorspace.hpp"
#include "lumivane/engine_choices.hpp"
#include "support/json_out.hpp"
#include "support/pixels.hpp"

namespace lumivane {

// Row-major 3 x 3 matrix over Oklab (L, a, b): m[row][column].
using Mat3 = std::array<Vec3, 3>;

inline constexpr Mat3 IDENTITY3{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};

// Skin window: Gaussian in hue, plateaus in chroma and lightness (lo_out, lo_in, hi_in, hi_out).
inline constexpr double SKIN_HUE = 0.93;
inline constexpr double SKIN_HUE_SIGMA = 0.28;
inline constexpr std::array<double, 4> SKIN_C{0.015, 0.03, 0.11, 0.175};
inline constexpr std::array<double, 4> SKIN_L{0.18, 0.28, 0.9, 0.97};

// A linear channel is inside the sRGB cube when it lies in [GAMUT_LO, GAMUT_HI].
inline constexpr double GAMUT_LO = -1e-6;
inline constexpr double GAMUT_HI = 1.000001;
inline constexpr int GAMUT_STEPS = 12;

// Floor for eigenvalues, variances and window widths.
inline constexpr double EPS = 1e-8;

// Gain bound of the global transfers on an axis that has spread in one picture only: a grey
// picture matched to a colourful one gets at most this much more colour.
inline constexpr double FLAT_AXIS_GAIN_CAP = 2.0;

// x -> T (x - mu_s) + mu_t in Oklab.
struct GlobalTransform {
    Mat3 T = IDENTITY3;
    Vec3 mu_s{0.0, 0.0, 0.0};
    Vec3 mu_t{0.0, 0.0, 0.0};
};

// Both solvers take (mu_s, cov_s, mu_t, cov_t); covariances as from oklab_stats (divisor N - 1).
GlobalTransform monge_kantorovich(const Vec3& mu_s, const Mat3& cov_s, const Vec3& mu_t, const Mat3& cov_t);
GlobalTransform reinhard(const Vec3& mu_s, const Mat3& cov_s, const Vec3& mu_t, const Mat3& cov_t);

using TransferSolver = GlobalTransform (*)(const Vec3&, const Mat3&, const Vec3&, const Mat3&);

// Method name -> solver, ordered by name ("mk", "reinhard").
extern const std::map<std::string, TransferSolver, std::less<>> METHODS;

// Symmetric square root of (M + M^T)/2 with eigenvalues floored at EPS, and its inverse.
Mat3 sym_sqrt(const Mat3& m);
Mat3 sym_inv_sqrt(const Mat3& m);

// Which axes a transfer moves: all, lightness only ("tone"), or a and b only ("color").
using engine::MatchMode;

// "full", "tone" or "color"; any other name: ValueError "Unbekannter Modus: <mode>".
MatchMode transfer_mode(std::string_view mode);
// The banded transfer's reading: any name other than "tone" and "color" is "full".
MatchMode banded_mode(std::string_view mode) noexcept;

// Mode "full" keeps T; "tone" keeps only the L-L entry; "color" removes the L row and column.
// Any other mode name: ValueError "Unbekannter Modus: <mode>".
Mat3 restrict(const Mat3& T, MatchMode mode);
Mat3 restrict(const Mat3& T, std::string_view mode);

// smoothstep(x) = t^2 (3 - 2t), t = clamp(x, 0, 1).
double smoothstep(double x) noexcept;
// 0 below lo_out, 1 on [lo_in, hi_in], 0 from hi_out, smooth flanks.
double plateau(double x, double lo_out, double lo_in, double hi_in, double hi_out) noexcept;
inline double plateau(double x, const std::array<double, 4>& w) noexcept { return plateau(x, w[0], w[1], w[2], w[3]); }

// How skin-like an Oklab colour is, 0..1. NaN input gives 0.
double skin_weight(const Vec3& lab) noexcept;
// skin_weight(lab) > threshold (threshold >= 0), without the hue for most colours.
bool skin_weight_above(const Vec3& lab, double threshold) noexcept;
void skin_weight(std::span<const Vec3> lab, std::span<double> out) noexcept;
std::vector<double> skin_weight(std::span<const Vec3> lab);

// Width of the Gaussian over Oklab that smooths the skin weight where it holds a correction back.
inline constexpr double SKIN_PROTECTION_SIGMA = 0.01;

// The skin weight averaged over a Gaussian neighbourhood of SKIN_PROTECTION_SIGMA in Oklab, the
// weight every LUT blends skin back with. The plain weight falls from full to nothing within a
// chroma step of 0.015, so on low-chroma skin neighbouring pixels would land one on the corrected
// and one on the original colour: a LUT built with it mottles faces. NaN input gives 0.
double skin_protection_weight(const Vec3& lab) noexcept;

// Pulls Oklab colours into the sRGB cube by scaling a and b (L and hue kept), bisecting the
// scale `steps` times for the out-of-gamut colours only. Colours whose lightness alone lies
// outside the cube end with zero chroma.
void gamut_compress_in_place(std::span<Vec3> lab, int steps = GAMUT_STEPS);
PixelSet gamut_compress(std::span<const Vec3> lab, int steps = GAMUT_STEPS);

// The common end of every operation that produces display values: gamut compression (when
// `compress`), conversion to sRGB and a clamp of every channel to 0..1, in place.
void oklab_to_display_in_place(std::span<Vec3> colours, bool compress = true, int steps = GAMUT_STEPS);

// sRGB in, sRGB out (channels clamped to 0..1), the global transform applied in Oklab.
PixelSet apply_transform(std::span<const Vec3> srgb, const Mat3& T, const Vec3& mu_s, const Vec3& mu_t,
                         double strength = 1.0, double protect_skin = 0.0, MatchMode mode = MatchMode::full,
                         bool compress = true);
PixelSet apply_transform(std::span<const Vec3> srgb, const GlobalTransform& transform, double strength = 1.0,
                         double protect_skin = 0.0, MatchMode mode = MatchMode::full, bool compress = true);
// The same with the mode by name (unknown names: ValueError as for restrict).
PixelSet apply_transform(std::span<const Vec3> srgb, const Mat3& T, const Vec3& mu_s, const Vec3& mu_t,
                         double strength, double protect_skin, std::string_view mode, bool compress = true);
PixelSet apply_transform(std::span<const Vec3> srgb, const GlobalTransform& transform, double strength,
                         double protect_skin, std::string_view mode, bool compress = true);

// ---- Banded look transfer ----
//
// The reference's look, not its palette: the lightness is mapped by matched percentiles
// (contrast), and per lightness band the source's neutral tint is moved towards the tint the
// reference's whole frame carries at that rank (its cast from shadows to highlights, the median
// colour of a third-wide window of its tones, cut at the ends). Things are not moved onto the
// reference's colours: every colour takes the band's move, coloured ones less than neutral ones,
// and the chroma around the neutral tint is scaled by the ratio of both pictures' colourfulness
// within narrow bounds.
// After illuminant-aware transfer (Nguyen, Kim & Brown 2014: balance the white, match lightness
// along it, keep to the reference's gamut) and colourists' shot matching, which moves neutrals
// and tones rather than hues.

inline constexpr int BANDED_BANDS = 21;
inline constexpr int BANDED_KNOTS = 33;
inline constexpr int BANDED_MIN_PER_BAND = 1500;
inline constexpr int BANDED_MIN_BANDS = 5;
inline constexpr double BANDED_TONE_MARGIN = 0.35;
inline constexpr double BANDED_MONOTONE_STEP = 1e-7;
inline constexpr double BANDED_SLOPE_FLOOR = 1e-9;
// Bounds of the tone curve's slope: local contrast is at most doubled or halved, so that a narrow
// range of source tones (a night sky, fog) is never stretched until its noise and blocks show.
inline constexpr double BANDED_SLOPE_MIN = 0.5;
inline constexpr double BANDED_SLOPE_MAX = 2.0;
// How far the tone curve may lift any lightness, in stops (a stop multiplies Oklab L by
// 2^(1/3)): a reference without deep blacks must not pull the source's blacks up into haze.
inline constexpr double BANDED_LIFT_STOPS = 2.0;
// Half-width, in percentile points, of the window of tones a band's tint is taken from.
inline constexpr double BANDED_TINT_WINDOW = 100.0 / 6.0;
// About how many pixels of each picture the tints and the colourfulness are taken from.
inline constexpr std::size_t BANDED_TINT_SAMPLE = 40000;
// Chroma below which a source pixel counts towards its neutral tint (weight falling to zero there).
inline constexpr double BANDED_NEUTRAL_CHROMA = 0.05;
// Weight, as a share of a window's pixels, with which a window's neutral tint leans towards the
// picture's overall one (and that towards grey) where it holds few neutral pixels.
inline constexpr double BANDED_NEUTRAL_PRIOR = 0.02;
// Share of the way to the reference's tint the neutrals are moved.
inline constexpr double BANDED_TINT_REACH = 0.8;
// Difference of the two pictures' casts in a band below which the band is left proportionally
// alone: a picture that already carries the reference's cast keeps its own neutrals.
inline constexpr double BANDED_SAME_CAST = 0.03;
// Largest change of the tint move per unit of source lightness (Oklab a/b per L): one surface
// that spans a little lightness keeps one colour instead of breaking into rings and patches.
inline constexpr double BANDED_TINT_SLOPE = 0.5;
// Coloured things take less of the move: full up to chroma (about the neutral tint) KEEP_FROM,
// KEEP_MIN of it from KEEP_TO on, with a smooth flank between.
inline constexpr double BANDED_KEEP_FROM = 0.03;
inline constexpr double BANDED_KEEP_TO = 0.15;
inline constexpr double BANDED_KEEP_MIN = 0.3;
// Bounds of the chroma scale (the reference's colourfulness against the source's).
inline constexpr double BANDED_SATURATION_MIN = 0.85;
inline constexpr double BANDED_SATURATION_MAX = 1.15;
// Tinted highlights outside the gamut give up to this much lightness (fading in from
// HIGHLIGHT_FROM to HIGHLIGHT_FULL) before they give up chroma, as a gain would.
inline constexpr double BANDED_HIGHLIGHT_ROOM = 0.05;
inline constexpr double BANDED_HIGHLIGHT_FROM = 0.75;
inline constexpr double BANDED_HIGHLIGHT_FULL = 0.95;

using AB = std::array<double, 2>;

// What a banded match takes from the reference alone, for one number of bands and tone knots.
struct BandedReference {
    int bands = 0, knots = 0;
    std::vector<double> tone;       // lightness at the knots' levels, strictly increasing
    std::vector<double> lightness;  // every lightness, in the order the knots' selection left it
    std::size_t tint_pixels = 0;    // how many pixels the tints are taken from
    std::vector<double> centre_lightness;  // at the band centres, strictly increasing
    std::vector<AB> cast;                  // median a and b of each band's window
    double colourfulness = 0.0;            // median distance of the colours from the cast
};

BandedReference banded_reference(const LabPixels& reference, int bands, int knots);

// Keeps the reference side of the banded matches against one reference set, so that runs
// sharing the set work it out once. Used from several threads at once, it works each part out
// once; handed another set, it starts over.
class BandedReferenceMemo {
public:
    std::shared_ptr<const BandedReference> get(const LabPixels& reference, int bands, int knots);

private:
    std::mutex mutex_;
    const LabPixels* reference_ = nullptr;
    std::vector<std::shared_ptr<const BandedReference>> kept_;
};

struct BandedOptions {
    int bands = BANDED_BANDS;
    int knots = BANDED_KNOTS;
    int min_per_band = BANDED_MIN_PER_BAND;
    double lift_stops = BANDED_LIFT_STOPS;  // how far the tone curve may lift; 0: not at all
    // Runs against one reference set may share one; null: the reference side is worked out here.
    BandedReferenceMemo* reference_memo = nullptr;
};

struct BandedParams {
    std::vector<double> q;          // knots + 2 percentile levels: -1, 0 .. 100, 101
    std::vector<double> qs;         // source lightness at q, strictly increasing
    std::vector<double> qt;         // reference lightness at q, strictly increasing
    std::vector<double> centers;    // percentile at the middle of each band
    std::vector<double> lightness;  // source lightness at the centres, strictly increasing
    std::vector<AB> neutral;        // the source's neutral tint per band
    std::vector<AB> cast_s, cast_t; // each picture's cast per band: median a and b of its window
    std::vector<AB> shift;          // the move of the band's neutrals
    double saturation = 1.0;        // chroma scale about the neutral tint
    double lift_stops = BANDED_LIFT_STOPS;

    // Keys q, qs, qt, centers, lightness, neutral, cast_s, cast_t, shift, saturation, lift_stops;
    // values unrounded.
    Json to_json() const;
};

// Replaces every element by the running maximum, then lifts ties by 1e-7 steps.
std::vector<double> make_monotone(std::vector<double> v);

// The tone curve through the knots (xs -> ys, both strictly increasing) with every segment's slope
// held within [lo, hi]: the slopes are scaled by one common factor and clamped, the factor chosen
// so that the source pixels' mapped lightness has the reference's spread, and the curve is shifted
// so that its mean is the reference's too. A curve whose slopes lie within the bounds is returned
// unchanged.
std::vector<double> bound_tone_slopes(std::span<const double> xs, std::span<const double> ys,
                                      std::span<const double> source_lightness,
                                      std::span<const double> reference_lightness, double lo, double hi);

// Values over the knots xs that change by at most `slope` per unit of x and stay near `ys`: the
// midpoint of the lower and upper envelopes max/min over j of ys[j] -/+ slope |x - xs[j]|
// (McShane-Whitney). Values that already comply come back unchanged.
std::vector<double> bound_slope(std::span<const double> xs, std::span<const double> ys, double slope);

// Piecewise-linear interpolation over strictly increasing knots xs, held at the ends.
double interp(double x, std::span<const double> xs, std::span<const double> ys) noexcept;

BandedParams solve_banded(std::span<const Vec3> source, std::span<const Vec3> reference,
                          const BandedOptions& options = {});
BandedParams solve_banded(const LabPixels& source, const LabPixels& reference, const BandedOptions& options = {});

// sRGB in, sRGB out: the lightness by the tone curve, never above 2^(lift_stops / 3) L; a and b
// about the band's neutral tint scaled by the saturation, plus the band's move (less for coloured
// colours); with `compress`, out-of-gamut highlights first give up a little lightness.
PixelSet apply_banded(std::span<const Vec3> srgb, const BandedParams& params, double strength = 1.0,
                      double protect_skin = 0.0, MatchMode mode = MatchMode::full, bool compress = true);
// Any mode name other than "tone" and "color" acts as "full".
PixelSet apply_banded(std::span<const Vec3> srgb, const BandedParams& params, double strength, double protect_skin,
                      std::string_view mode, bool compress = true);

}  // namespace lumivane
