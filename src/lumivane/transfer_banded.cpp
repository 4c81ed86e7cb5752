// The banded split-tone transfer: tones matched by bounded percentiles, the neutrals' tint
// moved band by band towards the reference's cast, coloured things holding their colour.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>

#include "lumivane/colorspace.hpp"
#include "lumivane/transfer.hpp"
#include "lumivane/transfer_detail.hpp"
#include "support/numeric.hpp"

namespace lumivane {

using transfer_detail::blend_in_place;
using transfer_detail::outside_gamut;

namespace {

// Segment search shared by several value rows over the same knots.
struct Segment {
    std::size_t j;  // left knot; ys[j] + (ys[j+1] - ys[j]) * t
    double t;
    int end;  // -1 below the first knot, +1 above the last, 0 inside
};

inline Segment locate(double x, std::span<const double> xs) noexcept {
    const std::size_t n = xs.size();
    // NaN lands on the first value, like any value at or below the first knot.
    if (!(x > xs[0])) return {0, 0.0, -1};
    if (x >= xs[n - 1]) return {n - 1, 0.0, 1};
    const auto it = std::upper_bound(xs.begin(), xs.end(), x);
    const auto j = static_cast<std::size_t>(it - xs.begin()) - 1;
    return {j, (x - xs[j]) / (xs[j + 1] - xs[j]), 0};
}

inline double at(const Segment& s, std::span<const double> ys) noexcept {
    if (s.end < 0) return ys[0];
    if (s.end > 0) return ys[ys.size() - 1];
    return ys[s.j] + (ys[s.j + 1] - ys[s.j]) * s.t;
}

// Evenly spaced levels from 0 to 100, the last one exactly 100.
std::vector<double> levels(int count) {
    std::vector<double> out(static_cast<std::size_t>(count));
    if (count == 1) {
        out[0] = 0.0;
        return out;
    }
    const double step = 100.0 / static_cast<double>(count - 1);
    for (int i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = static_cast<double>(i) * step;
    out.back() = 100.0;
    return out;
}

}  // namespace

Json BandedParams::to_json() const {
    auto pairs = [](const std::vector<AB>& v) {
        Json arr = Json::array();
        for (const auto& p : v) arr.push_back(Json::array({p[0], p[1]}));
        return arr;
    };
    Json j = Json::object();
    j["q"] = q;
    j["qs"] = qs;
    j["qt"] = qt;
    j["centers"] = centers;
    j["lightness"] = lightness;
    j["neutral"] = pairs(neutral);
    j["cast_s"] = pairs(cast_s);
    j["cast_t"] = pairs(cast_t);
    j["shift"] = pairs(shift);
    j["saturation"] = saturation;
    j["lift_stops"] = lift_stops;
    return j;
}

std::vector<double> make_monotone(std::vector<double> v) {
    for (std::size_t i = 1; i < v.size(); ++i) v[i] = std::max(v[i], v[i - 1]);
    for (std::size_t i = 1; i < v.size(); ++i)
        if (!(v[i] > v[i - 1])) v[i] = v[i - 1] + BANDED_MONOTONE_STEP;
    return v;
}

namespace {

// Where the source pixels sit on the knots' segments: per segment the count and the sums of the
// relative position t in [0, 1] and of its square, enough for the exact moments of any curve that
// is linear on each segment. Pixels beyond the end knots lie on the nearest end.
struct SegmentSums {
    std::vector<double> count, t, t2;
};

SegmentSums segment_sums(std::span<const double> xs, std::span<const double> lightness) {
    const std::size_t segments = xs.size() - 1;
    SegmentSums sums{std::vector<double>(segments, 0.0), std::vector<double>(segments, 0.0),
                     std::vector<double>(segments, 0.0)};
    for (const double L : lightness) {
        if (std::isnan(L)) continue;
        const Segment seg = locate(L, xs);
        const std::size_t i = seg.end < 0 ? 0 : std::min(seg.j, segments - 1);
        const double t = seg.end < 0 ? 0.0 : (seg.end > 0 ? 1.0 : seg.t);
        sums.count[i] += 1.0;
        sums.t[i] += t;
        sums.t2[i] += t * t;
    }
    return sums;
}

struct Moments {
    double mean = 0.0, variance = 0.0;
};

// Mean and variance of the curve through knot values g over the source pixels.
Moments curve_moments(std::span<const double> g, const SegmentSums& sums) {
    double n = 0.0, sum = 0.0, square = 0.0;
    for (std::size_t i = 0; i < sums.count.size(); ++i) {
        const double base = g[i], rise = g[i + 1] - g[i];
        n += sums.count[i];
        sum += sums.count[i] * base + rise * sums.t[i];
        square += sums.count[i] * base * base + 2.0 * base * rise * sums.t[i] + rise * rise * sums.t2[i];
    }
    if (!(n > 0.0)) return {};
    const double mean = sum / n;
    return {mean, std::max(square / n - mean * mean, 0.0)};
}

Moments moments(std::span<const double> values) {
    double n = 0.0, sum = 0.0;
    for (const double v : values)
        if (!std::isnan(v)) n += 1.0, sum += v;
    if (!(n > 0.0)) return {};
    const double mean = sum / n;
    double square = 0.0;
    for (const double v : values)
        if (!std::isnan(v)) square += (v - mean) * (v - mean);
    return {mean, square / n};
}

// Knot values from 0 with the desired slopes scaled by `factor` and clamped to [lo, hi].
std::vector<double> integrate_slopes(std::span<const double> xs, std::span<const double> slopes, double factor,
                                     double lo, double hi) {
    std::vector<double> g(xs.size(), 0.0);
    for (std::size_t i = 0; i + 1 < xs.size(); ++i)
        g[i + 1] = g[i] + std::clamp(slopes[i] * factor, lo, hi) * (xs[i + 1] - xs[i]);
    return g;
}

}  // namespace

std::vector<double> bound_tone_slopes(std::span<const double> xs, std::span<const double> ys,
                                      std::span<const double> source_lightness,
                                      std::span<const double> reference_lightness, double lo, double hi) {
    std::vector<double> out(ys.begin(), ys.end());
    if (xs.size() < 2 || xs.size() != ys.size()) return out;
    std::vector<double> slopes(xs.size() - 1);
    bool within = true;
    for (std::size_t i = 0; i < slopes.size(); ++i) {
        slopes[i] = (ys[i + 1] - ys[i]) / std::max(xs[i + 1] - xs[i], BANDED_SLOPE_FLOOR);
        within = within && slopes[i] >= lo && slopes[i] <= hi;
    }
    if (within) return out;

    // The spread grows with the common factor; bisect its logarithm for the reference's spread.
    const SegmentSums sums = segment_sums(xs, source_lightness);
    const Moments target = moments(reference_lightness);
    double lo_log = -40.0, hi_log = 40.0;
    for (int k = 0; k < 100; ++k) {
        const double mid = (lo_log + hi_log) / 2.0;
        const double variance = curve_moments(integrate_slopes(xs, slopes, std::exp(mid), lo, hi), sums).variance;
        (variance < target.variance ? lo_log : hi_log) = mid;
    }
    std::vector<double> g = integrate_slopes(xs, slopes, std::exp((lo_log + hi_log) / 2.0), lo, hi);
    const double shift = target.mean - curve_moments(g, sums).mean;
    for (double& v : g) v += shift;
    return g;
}

double interp(double x, std::span<const double> xs, std::span<const double> ys) noexcept {
    if (xs.empty()) return std::numeric_limits<double>::quiet_NaN();
    return at(locate(x, xs), ys);
}

std::vector<double> bound_slope(std::span<const double> xs, std::span<const double> ys, double slope) {
    const std::size_t n = std::min(xs.size(), ys.size());
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        double upper = std::numeric_limits<double>::infinity();
        double lower = -upper;
        for (std::size_t j = 0; j < n; ++j) {
            const double reach = slope * std::fabs(xs[i] - xs[j]);
            upper = std::min(upper, ys[j] + reach);
            lower = std::max(lower, ys[j] - reach);
        }
        out[i] = (upper + lower) / 2.0;
    }
    return out;
}

namespace {

// A picture's colours in the order of their lightness, for windows of tones by percentile rank:
// every k-th pixel of the set, at most about BANDED_TINT_SAMPLE of them, which is plenty for a
// median and a weighted mean and keeps the solve a small part of the grade.
struct Ranked {
    PixelSet lab;                   // sorted by lightness
    std::vector<double> lightness;  // the same order

    explicit Ranked(const PixelSet& pixels) {
        const std::size_t stride = std::max<std::size_t>(1, pixels.size() / BANDED_TINT_SAMPLE);
        lab.reserve(pixels.size() / stride + 1);
        for (std::size_t i = 0; i < pixels.size(); i += stride) lab.push_back(pixels[i]);
        std::sort(lab.begin(), lab.end(), [](const Vec3& x, const Vec3& y) { return nan_last_less(x[0], y[0]); });
        lightness.reserve(lab.size());
        for (const Vec3& c : lab) lightness.push_back(c[0]);
    }

    std::size_t size() const noexcept { return lab.size(); }

    // The ranks whose percentile lies within `half` points of `centre` (never empty).
    std::pair<std::size_t, std::size_t> window(double centre, double half) const noexcept {
        const double top = static_cast<double>(size() - 1);
        const double lo = std::clamp(std::ceil((centre - half) * top / 100.0), 0.0, top);
        const double hi = std::clamp(std::floor((centre + half) * top / 100.0), 0.0, top);
        if (lo > hi) {
            const auto nearest = static_cast<std::size_t>(std::round(std::clamp(centre, 0.0, 100.0) * top / 100.0));
            return {nearest, nearest};
        }
        return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
    }

    // Median a and median b of the pixels of ranks first..last.
    AB median_ab(std::pair<std::size_t, std::size_t> ranks, std::vector<double>& scratch) const {
        AB out{};
        for (int k = 1; k <= 2; ++k) {
            scratch.clear();
            for (std::size_t r = ranks.first; r <= ranks.second; ++r) scratch.push_back(lab[r][k]);
            out[static_cast<std::size_t>(k - 1)] = percentile_inplace(scratch, 50.0);
        }
        return out;
    }
};

// Weight of a pixel in its neutral tint: 1 for grey, falling smoothly to 0 at NEUTRAL_CHROMA.
inline double neutral_weight(const Vec3& lab) noexcept {
    const double c = std::hypot(lab[1], lab[2]) / BANDED_NEUTRAL_CHROMA;
    return c < 1.0 ? (1.0 - c * c) * (1.0 - c * c) : 0.0;
}

// The source's neutral tint per window: the weighted mean (a, b) of its near-grey pixels,
// leaning towards the picture's overall neutral tint where a window holds few of them, and that
// one towards grey. A picture without grey (a leaf filling the frame) keeps a grey neutral, so
// its things are not taken for its light.
std::vector<AB> neutral_tints(const Ranked& source, std::span<const std::pair<std::size_t, std::size_t>> windows) {
    const std::size_t n = source.size();
    std::vector<double> w(n + 1, 0.0), wa(n + 1, 0.0), wb(n + 1, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
        const Vec3& c = source.lab[r];
        const double weight = neutral_weight(c);
        w[r + 1] = w[r] + weight;
        wa[r + 1] = wa[r] + weight * c[1];
        wb[r + 1] = wb[r] + weight * c[2];
    }
    const double prior = BANDED_NEUTRAL_PRIOR * static_cast<double>(n);
    const AB overall{wa[n] / (w[n] + prior), wb[n] / (w[n] + prior)};
    std::vector<AB> out;
    out.reserve(windows.size());
    for (const auto& [first, last] : windows) {
        const double count = static_cast<double>(last - first + 1);
        const double lean = BANDED_NEUTRAL_PRIOR * count;
        const double weight = w[last + 1] - w[first] + lean;
        out.push_back({(wa[last + 1] - wa[first] + lean * overall[0]) / weight,
                       (wb[last + 1] - wb[first] + lean * overall[1]) / weight});
    }
    return out;
}

// Lightness at the band centres, strictly increasing.
std::vector<double> centre_lightness(const Ranked& pixels, std::span<const double> centres) {
    std::vector<double> x;
    x.reserve(centres.size());
    for (const double p : centres) x.push_back(percentile_sorted(pixels.lightness, p));
    return make_monotone(std::move(x));
}

// Median distance of a picture's colours from its cast at their lightness: how colourful its
// things are, apart from the light.
double colourfulness(const Ranked& pixels, std::span<const double> x, const std::vector<AB>& cast) {
    std::vector<double> ca(cast.size()), cb(cast.size());
    for (std::size_t k = 0; k < cast.size(); ++k) ca[k] = cast[k][0], cb[k] = cast[k][1];
    std::vector<double> d;
    d.reserve(pixels.size());
    for (const Vec3& c : pixels.lab) {
        const Segment s = locate(c[0], x);
        d.push_back(std::hypot(c[1] - at(s, ca), c[2] - at(s, cb)));
    }
    return percentile_inplace(d, 50.0);
}

std::vector<double> component(const std::vector<AB>& v, std::size_t k) {
    std::vector<double> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i][k];
    return out;
}

// Each component changes by at most slope / sqrt(2) per unit of x, so the pair by at most `slope`.
std::vector<AB> bound_pair_slope(std::span<const double> x, const std::vector<AB>& v, double slope) {
    const double per_axis = slope / std::numbers::sqrt2;
    const std::vector<double> a = bound_slope(x, component(v, 0), per_axis);
    const std::vector<double> b = bound_slope(x, component(v, 1), per_axis);
    std::vector<AB> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = {a[i], b[i]};
    return out;
}

// The tone knots: matched percentiles with bounded slopes, extended beyond the ends by the end
// slopes.
void solve_tone(BandedParams& p, const LabPixels& source, const BandedReference& reference, int knots) {
    const std::vector<double> q = levels(std::max(knots, 2));
    std::vector<double> ls = source.lightness();
    std::vector<double> qs = make_monotone(percentiles_inplace(ls, q));
    // The selection above only reordered the lightness list.
    const std::vector<double> qt =
        bound_tone_slopes(qs, reference.tone, ls, reference.lightness, BANDED_SLOPE_MIN, BANDED_SLOPE_MAX);

    const std::size_t last = q.size() - 1;
    const double s0 = (qt[1] - qt[0]) / std::max(qs[1] - qs[0], BANDED_SLOPE_FLOOR);
    const double s1 = (qt[last] - qt[last - 1]) / std::max(qs[last] - qs[last - 1], BANDED_SLOPE_FLOOR);
    p.q.reserve(q.size() + 2);
    p.q.push_back(q[0] - 1.0);
    p.q.insert(p.q.end(), q.begin(), q.end());
    p.q.push_back(q[last] + 1.0);
    std::vector<double> ext_s{qs[0] - BANDED_TONE_MARGIN}, ext_t{qt[0] - BANDED_TONE_MARGIN * s0};
    ext_s.insert(ext_s.end(), qs.begin(), qs.end());
    ext_t.insert(ext_t.end(), qt.begin(), qt.end());
    ext_s.push_back(qs[last] + BANDED_TONE_MARGIN);
    ext_t.push_back(qt[last] + BANDED_TONE_MARGIN * s1);
    p.qs = make_monotone(std::move(ext_s));
    p.qt = make_monotone(std::move(ext_t));
}

std::vector<double> band_centres(int bands) {
    const std::vector<double> edges = levels(bands + 1);
    std::vector<double> centres;
    for (std::size_t k = 0; k + 1 < edges.size(); ++k) centres.push_back((edges[k] + edges[k + 1]) / 2.0);
    return centres;
}

int band_count(const LabPixels& source, const LabPixels& reference, const BandedOptions& options) {
    const long long per_band = std::max(options.min_per_band, 1);
    const long long fit = std::min<long long>({static_cast<long long>(options.bands),
                                               static_cast<long long>(source.lab.size()) / per_band,
                                               static_cast<long long>(reference.lab.size()) / per_band});
    return static_cast<int>(std::max<long long>(BANDED_MIN_BANDS, fit));
}

}  // namespace

BandedReference banded_reference(const LabPixels& reference, int bands, int knots) {
    BandedReference r;
    r.bands = bands;
    r.knots = knots;
    r.lightness = reference.lightness();
    r.tone = make_monotone(percentiles_inplace(r.lightness, levels(std::max(knots, 2))));
    const Ranked ranked(reference.lab);
    r.tint_pixels = ranked.size();
    if (ranked.size() == 0) return r;
    const std::vector<double> centres = band_centres(bands);
    r.centre_lightness = centre_lightness(ranked, centres);
    std::vector<double> scratch;
    for (const double c : centres) r.cast.push_back(ranked.median_ab(ranked.window(c, BANDED_TINT_WINDOW), scratch));
    r.colourfulness = colourfulness(ranked, r.centre_lightness, r.cast);
    return r;
}

std::shared_ptr<const BandedReference> BandedReferenceMemo::get(const LabPixels& reference, int bands, int knots) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (reference_ != &reference) {
        kept_.clear();
        reference_ = &reference;
    }
    for (const auto& kept : kept_)
        if (kept->bands == bands && kept->knots == knots) return kept;
    kept_.push_back(std::make_shared<const BandedReference>(banded_reference(reference, bands, knots)));
    return kept_.back();
}

BandedParams solve_banded(std::span<const Vec3> source, std::span<const Vec3> reference,
                          const BandedOptions& options) {
    return solve_banded(LabPixels(source), LabPixels(reference), options);
}

BandedParams solve_banded(const LabPixels& source, const LabPixels& reference, const BandedOptions& options) {
    const int n_bands = band_count(source, reference, options);
    const std::shared_ptr<const BandedReference> kept =
        options.reference_memo
            ? options.reference_memo->get(reference, n_bands, options.knots)
            : std::make_shared<const BandedReference>(banded_reference(reference, n_bands, options.knots));
    const BandedReference& ref = *kept;

    BandedParams p;
    p.lift_stops = options.lift_stops;
    solve_tone(p, source, ref, options.knots);

    p.centers = band_centres(n_bands);
    const Ranked src(source.lab);
    // Without pixels on one side there is no tint to take or to give: the colours stay.
    if (src.size() == 0 || ref.tint_pixels == 0) return p;
    std::vector<std::pair<std::size_t, std::size_t>> win_s;
    for (const double c : p.centers) win_s.push_back(src.window(c, BANDED_TINT_WINDOW));
    p.lightness = centre_lightness(src, p.centers);
    std::vector<double> scratch;
    for (std::size_t k = 0; k < p.centers.size(); ++k) p.cast_s.push_back(src.median_ab(win_s[k], scratch));
    p.cast_t = ref.cast;
    const std::vector<AB> neutral = neutral_tints(src, win_s);

    // The neutrals move towards the reference's cast; a band whose cast the source already
    // shows moves proportionally less, so a picture graded against itself stays as it is.
    std::vector<AB> shift(p.centers.size());
    for (std::size_t k = 0; k < shift.size(); ++k) {
        const AB& s = p.cast_s[k];
        const AB& t = p.cast_t[k];
        const double apart = std::hypot(t[0] - s[0], t[1] - s[1]);
        const double share = BANDED_TINT_REACH * std::min(1.0, apart / BANDED_SAME_CAST);
        shift[k] = {share * (t[0] - neutral[k][0]), share * (t[1] - neutral[k][1])};
    }
    p.neutral = bound_pair_slope(p.lightness, neutral, BANDED_TINT_SLOPE);
    p.shift = bound_pair_slope(p.lightness, shift, BANDED_TINT_SLOPE);

    // Grey on both sides: nothing to scale, and equal pictures keep a scale of exactly 1.
    const double floor = 1e-4;
    const double ratio = (ref.colourfulness + floor) / (colourfulness(src, p.lightness, p.cast_s) + floor);
    p.saturation = std::clamp(ratio, BANDED_SATURATION_MIN, BANDED_SATURATION_MAX);
    return p;
}

namespace {

// The move's share for a colour at chroma `c` about the neutral tint: coloured things keep
// most of their colour while the neutrals take the reference's tint.
inline double move_share(double c) noexcept {
    return 1.0 - (1.0 - BANDED_KEEP_MIN) * smoothstep((c - BANDED_KEEP_FROM) / (BANDED_KEEP_TO - BANDED_KEEP_FROM));
}

// An out-of-gamut bright colour first gives up some lightness, as a tinted gain lowers the
// opposite channels, and only then chroma: a warm white stays warm instead of turning white.
inline void give_highlight_room(Vec3& c) noexcept {
    const double room =
        BANDED_HIGHLIGHT_ROOM *
        smoothstep((c[0] - BANDED_HIGHLIGHT_FROM) / (BANDED_HIGHLIGHT_FULL - BANDED_HIGHLIGHT_FROM));
    if (!(room > 0.0) || !outside_gamut(oklab_to_linear(c))) return;
    Vec3 t = c;
    t[0] = c[0] - room;
    if (outside_gamut(oklab_to_linear(t))) {
        c[0] = t[0];
        return;
    }
    double lo = 0.0, hi = 1.0;  // share of the room; `hi` is always inside
    for (int k = 0; k < GAMUT_STEPS; ++k) {
        const double mid = (lo + hi) / 2.0;
        t[0] = c[0] - room * mid;
        (outside_gamut(oklab_to_linear(t)) ? lo : hi) = mid;
    }
    c[0] -= room * hi;
}

}  // namespace

PixelSet apply_banded(std::span<const Vec3> srgb, const BandedParams& params, double strength, double protect_skin,
                      std::string_view mode, bool compress) {
    return apply_banded(srgb, params, strength, protect_skin, banded_mode(mode), compress);
}

PixelSet apply_banded(std::span<const Vec3> srgb, const BandedParams& params, double strength, double protect_skin,
                      MatchMode m, bool compress) {
    const std::size_t n = srgb.size();
    PixelSet lab(n);
    srgb_to_oklab(srgb, std::span<Vec3>(lab));

    const std::vector<double> na = component(params.neutral, 0), nb = component(params.neutral, 1);
    const std::vector<double> da = component(params.shift, 0), db = component(params.shift, 1);
    const bool tinted = !params.lightness.empty();
    const double lift = std::pow(2.0, params.lift_stops / 3.0);
    const double k = params.saturation;

    PixelSet moved(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& x = lab[i];
        Vec3 y = x;
        // The lift bound holds beyond the knots too, where the curve runs on by its end slope.
        if (m != MatchMode::color) y[0] = std::min(interp(x[0], params.qs, params.qt), lift * std::max(x[0], 0.0));
        if (m != MatchMode::tone && tinted) {
            const Segment s = locate(x[0], params.lightness);
            const double ra = x[1] - at(s, na), rb = x[2] - at(s, nb);
            const double share = move_share(std::hypot(ra, rb));
            y[1] = at(s, na) + k * ra + share * at(s, da);
            y[2] = at(s, nb) + k * rb + share * at(s, db);
        }
        moved[i] = y;
    }
    blend_in_place(lab, moved, strength, protect_skin);
    if (compress)
        for (Vec3& c : moved) give_highlight_room(c);
    oklab_to_display_in_place(moved, compress);
    return moved;
}

}  // namespace lumivane
