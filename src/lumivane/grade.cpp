/*
 * Turns pixel sets and look parameters into colour cubes. Each builder first settles its
 * parameters, from pixel statistics or from JSON, and then hands Cube::from_lattice_fn a function
 * that maps the whole lattice at once; the pixels are not needed after that. Look and
 * normalisation share one path: sRGB to Oklab, the edit, back through finish(), then a blend
 * towards the input on skin colours. The overloads taking sRGB spans convert once to LabPixels and
 * forward. The reference route chains a correction cube with a given one and applies strength
 * last, to both together. Nothing is kept between calls.
 */
#include "lumivane/grade.hpp"

#include <algorithm>
#include <cmath>

#include "lumivane/colorspace.hpp"
#include "lumivane/stats.hpp"
#include "support/errors.hpp"
#include "support/numeric.hpp"

namespace lumivane {
namespace {

inline double clamp01(double x) noexcept { return x > 1.0 ? 1.0 : (x > 0.0 ? x : 0.0); }

PixelSet to_oklab(std::span<const Vec3> srgb) {
    PixelSet lab(srgb.size());
    srgb_to_oklab(srgb, std::span<Vec3>(lab));
    return lab;
}

// Oklab -> gamut compression -> sRGB -> clamp; `lab` becomes the result.
PixelSet finish(PixelSet&& lab) {
    // The edit happens in the caller's buffer, which is then moved out, so no second pixel set is
    // allocated.
    oklab_to_display_in_place(lab);
    return std::move(lab);
}

// Blends `out` back towards `input` in sRGB by the smooth skin weight x protect_skin.
void protect_skin_srgb(std::span<const Vec3> input, PixelSet& out, double protect_skin) {
    // Written as a negation so that NaN also leaves `out` alone.
    if (!(protect_skin > 0.0)) return;
    for (std::size_t i = 0; i < input.size(); ++i) {
        // The weight comes from the input colour, not the graded one, so a strong grade cannot
        // change what counts as skin. With weight 0.8 and protect_skin 0.5, w is 0.4 and the
        // result is 60 % graded, 40 % input. Both sets must have the same order and length.
        const double w = skin_protection_weight(srgb_to_oklab(input[i])) * protect_skin;
        for (int k = 0; k < 3; ++k) out[i][k] = out[i][k] * (1.0 - w) + input[i][k] * w;
    }
}

// A single-element array sets only the first component; the second becomes 0.
AB tint_pair(const Json& v) {
    if (!v.is_array() || v.empty()) return {0.0, 0.0};
    return {v.at(0).get<double>(), v.size() > 1 ? v.at(1).get<double>() : 0.0};
}

std::string allowed_methods() {
    std::string s = "[";
    bool first = true;
    for (const auto& [name, solver] : METHODS) {
        (void)solver;
        if (!first) s += ", ";
        s += "'" + name + "'";
        first = false;
    }
    return s + "]";
}

}  // namespace

// look_params starts from the member defaults of LookParams, not from this object, so a changed
// default has to be changed in both places.
const Json DEFAULT_LOOK = Json{
    {"temperature", 0.0}, {"tint", 0.0},     {"contrast", 0.0}, {"pivot", 0.42},
    {"saturation", 0.0},  {"lift", 0.0},     {"gain", 0.0},     {"gamma", 0.0},
    {"shadow_tint", Json::array({0.0, 0.0})}, {"highlight_tint", Json::array({0.0, 0.0})},
};

LookParams look_params(const Json& params) {
    LookParams p;
    if (!params.is_object()) return p;
    // A missing key leaves the default in `dst` untouched.
    auto number = [&](const char* key, double& dst) {
        const auto it = params.find(key);
        if (it != params.end()) dst = it->get<double>();
    };
    number("temperature", p.temperature);
    number("tint", p.tint);
    number("contrast", p.contrast);
    number("pivot", p.pivot);
    number("saturation", p.saturation);
    number("lift", p.lift);
    number("gain", p.gain);
    number("gamma", p.gamma);
    if (const auto it = params.find("shadow_tint"); it != params.end()) p.shadow_tint = tint_pair(*it);
    if (const auto it = params.find("highlight_tint"); it != params.end()) p.highlight_tint = tint_pair(*it);
    return p;
}

// The order of steps matters: each works on the result of the one before, and the tint weights see
// the lightness after lift, gamma, gain and contrast.
PixelSet apply_look(std::span<const Vec3> srgb, const LookParams& look) {
    PixelSet lab = to_oklab(srgb);
    const bool use_gamma = std::fabs(look.gamma) > 1e-8;
    // Positive gamma brightens: 0.5 gives an exponent of 1 / 1.3, about 0.77, which takes L 0.5 to
    // about 0.59. The divisor stays positive only for gamma above about -1.67.
    const double gamma_exp = use_gamma ? 1.0 / (1.0 + 0.6 * look.gamma) : 1.0;
    const bool use_contrast = std::fabs(look.contrast) > 1e-8;
    // The distance from the pivot to the farther end of 0..1, which is 0.58 for the default pivot
    // 0.42.
    const double reach = std::max(look.pivot, 1.0 - look.pivot);
    const bool use_saturation = std::fabs(look.saturation) > 1e-8;
    const double sat = 1.0 + 0.7 * look.saturation;
    const double da = 0.045 * look.tint + 0.012 * look.temperature;
    const double db = 0.055 * look.temperature;

    for (auto& c : lab) {
        double L = c[0], a = c[1], b = c[2];
        // Lift acts on shadows only and fades out at L 0.5: with lift 1, L 0 gains 0.12, L 0.25
        // gains 0.06 and L 0.5 nothing.
        L += look.lift * 0.12 * std::clamp(1.0 - L / 0.5, 0.0, 1.0);
        // A negative lift can push L below 0, and pow of a negative base with a fractional
        // exponent is NaN, hence the max.
        if (use_gamma) L = std::pow(std::max(L, 0.0), gamma_exp);
        L *= 1.0 + 0.25 * look.gain;
        if (use_contrast) {
            const double d = L - look.pivot;
            const double r = std::clamp(d / reach, -1.0, 1.0);
            // The extra slope is largest at the pivot and falls to none at `reach`. With contrast
            // 1 and pivot 0.42, L 0.71 has d 0.29 and r 0.5, so the factor is 1.6375 and L becomes
            // about 0.895, while L 1.0 stays put. The nearer end is not held: black drops below 0
            // and is caught by the clamp at the end of the loop.
            L = look.pivot + d * (1.0 + 0.85 * look.contrast * (1.0 - r * r));
        }
        a += da;
        b += db;
        // Full weight at black, none from L 0.45 up; the highlight weight starts at 0.55, so the
        // band between takes neither tint. L 0.9 gives a highlight weight of about 0.69.
        const double wl = std::pow(std::clamp(1.0 - L / 0.45, 0.0, 1.0), 1.5);
        const double wh = std::pow(std::clamp((L - 0.55) / 0.45, 0.0, 1.0), 1.5);
        a += 0.06 * (wl * look.shadow_tint[0] + wh * look.highlight_tint[0]);
        b += 0.06 * (wl * look.shadow_tint[1] + wh * look.highlight_tint[1]);
        // Saturation comes last and so scales the temperature and tint shifts too. At -1 the
        // factor is 0.3, which mutes colours without reaching grey.
        if (use_saturation) {
            a *= sat;
            b *= sat;
        }
        // L may go above white here, and a and b are unbounded; finish() brings the colour back
        // into the display range.
        c = {std::clamp(L, 0.0, 1.4), a, b};
    }
    return finish(std::move(lab));
}

GlobalTransform solve_match(std::span<const Vec3> source, std::span<const Vec3> reference, std::string_view method) {
    return solve_match(LabPixels(source), LabPixels(reference), method);
}

GlobalTransform solve_match(const LabPixels& source, const LabPixels& reference, std::string_view method) {
    const auto it = METHODS.find(method);
    // The name is checked before the statistics, so a wrong one fails without going through the
    // pixels.
    if (it == METHODS.end())
        throw ValueError("Unbekannte Methode '" + std::string(method) + "'. Erlaubt: " + allowed_methods());
    // Only mean and covariance of each set reach the solver, so the two sets may differ in size.
    const auto [mu_s, cov_s] = oklab_stats(source);
    const auto [mu_t, cov_t] = oklab_stats(reference);
    return it->second(mu_s, cov_s, mu_t, cov_t);
}

std::pair<Cube, MatchParams> build_match_lut(std::span<const Vec3> source, std::span<const Vec3> reference,
                                             const MatchOptions& options) {
    return build_match_lut(LabPixels(source), LabPixels(reference), options);
}

std::pair<Cube, MatchParams> build_match_lut(const LabPixels& source, const LabPixels& reference,
                                             const MatchOptions& o) {
    if (o.method == MatchMethod::banded) {
        BandedParams params = solve_banded(source, reference, o.banded);
        // Strength, skin protection and mode act inside the lattice function, so no blend with the
        // identity follows. The lambda reads `params` by reference, which is why it is moved out
        // only after the cube is built.
        Cube cube = Cube::from_lattice_fn(
            [&](const PixelSet& lattice) { return apply_banded(lattice, params, o.strength, o.protect_skin, o.mode); },
            o.size, o.title);
        return {std::move(cube), std::move(params)};
    }
    const GlobalTransform t = solve_match(source, reference, o.method == MatchMethod::mk ? "mk" : "reinhard");
    Cube cube = Cube::from_lattice_fn(
        [&](const PixelSet& lattice) { return apply_transform(lattice, t, o.strength, o.protect_skin, o.mode); },
        o.size, o.title);
    // Only the matrix is returned; the rest of the transform survives just in the cube.
    return {std::move(cube), t.T};
}

Cube build_look_lut(const Json& params, int size, double strength, double protect_skin, std::string title) {
    const LookParams look = look_params(params);
    Cube cube = Cube::from_lattice_fn(
        [&](const PixelSet& lattice) {
            PixelSet out = apply_look(lattice, look);
            // Skin is protected at full look, and strength then blends the finished cube with the
            // identity. At strength 0.5 and a skin share of 0.4, the look keeps 0.5 x 0.6 = 0.3 of
            // its effect.
            protect_skin_srgb(lattice, out, protect_skin);
            return out;
        },
        size, title);
    return cube.blend_with_identity(strength, title);
}

// ---- Normalisation ----

Json NormalizeParams::to_json() const {
    Json j = Json::object();
    j["cast"] = Json::array({cast[0], cast[1]});
    j["l_lo"] = l_lo;
    j["l_gain"] = l_gain;
    j["l_offset"] = l_offset;
    j["tone"] = tone;
    j["raw_stretch"] = raw_stretch;
    return j;
}

AB estimate_cast(std::span<const Vec3> pixels) { return estimate_cast(LabPixels(pixels)); }

// Narrows the pixels in steps, to midtones, then to the least coloured of them, then to those that
// are not skin, and averages a and b of what is left. Each step falls back to a wider set when too
// few remain. The set must not be empty, since the mean divides by its size.
AB estimate_cast(const LabPixels& pixels) {
    const PixelSet& lab = pixels.lab;
    std::vector<std::size_t> zone;
    for (std::size_t i = 0; i < lab.size(); ++i)
        if (lab[i][0] > CAST_L_LO && lab[i][0] < CAST_L_HI) zone.push_back(i);
    // Very dark or bright pictures may have hardly any midtones; then all pixels are used.
    if (zone.size() < CAST_MIN_PIXELS) {
        zone.resize(lab.size());
        for (std::size_t i = 0; i < lab.size(); ++i) zone[i] = i;
    }
    auto chroma = [&](std::size_t i) { return std::sqrt(lab[i][1] * lab[i][1] + lab[i][2] * lab[i][2]); };
    std::vector<double> c(zone.size());
    for (std::size_t k = 0; k < zone.size(); ++k) c[k] = chroma(zone[k]);
    // The floor keeps a nearly grey picture from being split by tiny chroma differences. `c` has
    // to stay in the order of `zone`, as the loop below pairs them by index.
    const double thr = std::max(percentile(c, CAST_CHROMA_PERCENTILE), CAST_CHROMA_FLOOR);

    std::vector<std::size_t> selection;
    for (std::size_t k = 0; k < zone.size(); ++k)
        if (c[k] <= thr) selection.push_back(zone[k]);
    // Skin is low in chroma yet naturally warm; left in, it reads as a cast.
    std::vector<std::size_t> skin_free;
    for (std::size_t i : selection)
        if (!skin_weight_above(lab[i], CAST_SKIN_CUT)) skin_free.push_back(i);
    // Of 4000 selected pixels at least 200 must be free of skin, of 400 the minimum of 50 applies.
    // Below that, skin stays in, because so few pixels would be a weaker basis.
    const double needed = std::max(static_cast<double>(CAST_MIN_PIXELS),
                                   CAST_SKIN_FREE_SHARE * static_cast<double>(selection.size()));
    if (static_cast<double>(skin_free.size()) >= needed) selection = std::move(skin_free);
    // A zone of 60 pixels leaves only about 24 under the 40th percentile, so the whole zone is
    // averaged instead.
    if (selection.size() < CAST_MIN_PIXELS) selection = zone;

    double sa = 0.0, sb = 0.0;
    for (std::size_t i : selection) {
        sa += lab[i][1];
        sb += lab[i][2];
    }
    const double n = static_cast<double>(selection.size());
    return {sa / n, sb / n};
}

NormalizeParams normalize_params(std::span<const Vec3> pixels, bool tone, double black_percentile,
                                 double white_percentile, double black_target, double white_target, double min_span,
                                 double max_stretch, double max_compression) {
    return normalize_params(LabPixels(pixels), tone, black_percentile, white_percentile, black_target, white_target,
                            min_span, max_stretch, max_compression);
}

NormalizeParams normalize_params(const LabPixels& pixels, bool tone, double black_percentile,
                                 double white_percentile, double black_target, double white_target, double min_span,
                                 double max_stretch, double max_compression) {
    // A local copy, so the in-place percentile work leaves `pixels` as it was for estimate_cast
    // below.
    std::vector<double> l = pixels.lightness();
    const double qs[] = {black_percentile, white_percentile};
    const std::vector<double> ends = percentiles_inplace(l, qs);
    // The lower bound keeps a flat picture from dividing by almost nothing: with the defaults the
    // stretch cannot exceed 0.945 / 0.05 = 18.9 before clamping.
    const double span = std::max(ends[1] - ends[0], min_span);
    const double stretch = (white_target - black_target) / span;

    NormalizeParams p;
    p.cast = estimate_cast(pixels);
    p.tone = tone;
    // Stored before clamping and also without tone, so the record shows what the picture would
    // have asked for.
    p.raw_stretch = stretch;
    if (tone) {
        p.l_lo = ends[0];
        // max_compression is the lower bound of the gain and must not exceed max_stretch. Ends at
        // 0.1 and 0.7 ask for 1.575 and get 1.4, so black lands on 0.005 but white on 0.845
        // instead of 0.95.
        p.l_gain = std::clamp(stretch, max_compression, max_stretch);
        p.l_offset = black_target;
    } else {
        // These values leave lightness unchanged; the cast is still removed.
        p.l_lo = 0.0;
        p.l_gain = 1.0;
        p.l_offset = 0.0;
    }
    return p;
}

PixelSet apply_normalize(std::span<const Vec3> srgb, const NormalizeParams& params, double strength) {
    PixelSet lab = to_oklab(srgb);
    const double s = strength;
    for (auto& c : lab) {
        const Vec3 corrected{(c[0] - params.l_lo) * params.l_gain + params.l_offset, c[1] - params.cast[0],
                             c[2] - params.cast[1]};
        // Blended in Oklab before the gamut step, so strength 0.5 removes half the cast. Even at
        // strength 0 the colours pass through finish().
        for (int k = 0; k < 3; ++k) c[k] = c[k] * (1.0 - s) + corrected[k] * s;
    }
    return finish(std::move(lab));
}

std::pair<Cube, NormalizeParams> build_normalize_lut(std::span<const Vec3> pixels, int size, double strength,
                                                     double protect_skin, bool tone, std::string title) {
    return build_normalize_lut(LabPixels(pixels), size, strength, protect_skin, tone, std::move(title));
}

std::pair<Cube, NormalizeParams> build_normalize_lut(const LabPixels& pixels, int size, double strength,
                                                     double protect_skin, bool tone, std::string title) {
    NormalizeParams params = normalize_params(pixels, tone);
    Cube cube = Cube::from_lattice_fn(
        [&](const PixelSet& lattice) {
            PixelSet out = apply_normalize(lattice, params, strength);
            protect_skin_srgb(lattice, out, protect_skin);
            return out;
        },
        size, std::move(title));
    // The parameters describe the full correction; strength and skin protection are only in the
    // cube.
    return {std::move(cube), params};
}

// ---- Reference-LUT combination ----

std::pair<Cube, FrontParams> build_with_reference_lut(std::span<const Vec3> source, const Cube& reference,
                                                      const ReferenceLutOptions& o) {
    // Without a front correction, `source`, size and protect_skin have no effect.
    if (!o.normalize) return {reference.blend_with_identity(o.strength, o.title), std::monostate{}};
    Cube front;
    FrontParams params;
    if (o.neutral_target.has_value()) {
        // Strength is left at its default of 1 because the blend at the end covers it; set here as
        // well, it would count twice. Skin protection reaches only this front cube, not the
        // reference's own effect.
        MatchOptions match_options;
        match_options.size = o.size;
        match_options.method = MatchMethod::mk;
        match_options.protect_skin = o.protect_skin;
        auto [cube, match] = build_match_lut(source, *o.neutral_target, match_options);
        front = std::move(cube);
        // This relies on the method mk set above: a banded match holds BandedParams, and std::get
        // would throw.
        params = std::get<Mat3>(match);
    } else {
        auto [cube, norm] = build_normalize_lut(source, o.size, 1.0, o.protect_skin, o.normalize_tone);
        front = std::move(cube);
        params = norm;
    }
    const Cube combined = front.compose(reference, o.title);
    // One blend for the chained cube, so strength fades correction and reference together and 0
    // gives the identity.
    return {combined.blend_with_identity(o.strength, o.title), std::move(params)};
}

}  // namespace lumivane
