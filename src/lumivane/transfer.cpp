#include "lumivane/transfer.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "lumivane/colorspace.hpp"
#include "support/errors.hpp"
#include "support/numeric.hpp"

namespace lumivane {
namespace {

Eigen::Matrix3d to_eigen(const Mat3& m) {
    Eigen::Matrix3d e;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) e(r, c) = m[r][c];
    return e;
}

Mat3 from_eigen(const Eigen::Matrix3d& e) {
    Mat3 m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] = e(r, c);
    return m;
}

// V diag(f(max(w, EPS))) V^T of the symmetric part of m.
template <class M, class F>
M sym_function(const M& m, F f) {
    const M s = (m + m.transpose()) / 2.0;
    Eigen::SelfAdjointEigenSolver<M> solver(s);
    auto w = solver.eigenvalues().eval();
    for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = f(std::max(w[i], EPS));
    const M& v = solver.eigenvectors();
    return v * w.asDiagonal() * v.transpose();
}

Eigen::Matrix3d sqrt_e(const Eigen::Matrix3d& m) {
    return sym_function(m, [](double w) { return std::sqrt(w); });
}

Eigen::Matrix3d inv_sqrt_e(const Eigen::Matrix3d& m) {
    return sym_function(m, [](double w) { return 1.0 / std::sqrt(w); });
}

inline double clamp01(double x) noexcept { return x > 1.0 ? 1.0 : (x > 0.0 ? x : 0.0); }

inline Vec3 mat_mul(const Mat3& m, const Vec3& v) noexcept {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

inline bool inside_gamut(const Vec3& lin) noexcept {
    return lin[0] >= GAMUT_LO && lin[0] <= GAMUT_HI && lin[1] >= GAMUT_LO && lin[1] <= GAMUT_HI &&
           lin[2] >= GAMUT_LO && lin[2] <= GAMUT_HI;
}

// NaN counts as inside: it is left for the caller's finiteness check, not bisected.
inline bool outside_gamut(const Vec3& lin) noexcept {
    return lin[0] < GAMUT_LO || lin[0] > GAMUT_HI || lin[1] < GAMUT_LO || lin[1] > GAMUT_HI ||
           lin[2] < GAMUT_LO || lin[2] > GAMUT_HI;
}

// moved = input (1 - w) + moved w in Oklab, w the strength with the skin hold-back.
void blend_in_place(std::span<const Vec3> input, PixelSet& moved, double strength, double protect_skin) {
    const double s = clamp01(strength);
    const std::size_t n = input.size();
    if (protect_skin > 0.0) {
        const double p = clamp01(protect_skin);
        for (std::size_t i = 0; i < n; ++i) {
            const double w = s * (1.0 - p * skin_protection_weight(input[i]));
            for (int c = 0; c < 3; ++c) moved[i][c] = input[i][c] * (1.0 - w) + moved[i][c] * w;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) moved[i][c] = input[i][c] * (1.0 - s) + moved[i][c] * s;
    }
}

// The blend, then the display end; `moved` becomes the result.
PixelSet blend_and_finish(std::span<const Vec3> input, PixelSet&& moved, double strength, double protect_skin,
                          bool compress) {
    blend_in_place(input, moved, strength, protect_skin);
    oklab_to_display_in_place(moved, compress);
    return std::move(moved);
}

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

Mat3 sym_sqrt(const Mat3& m) { return from_eigen(sqrt_e(to_eigen(m))); }
Mat3 sym_inv_sqrt(const Mat3& m) { return from_eigen(inv_sqrt_e(to_eigen(m))); }

namespace {

// Below the floor a variance says nothing about an axis (a black-and-white picture has a and b
// variances of about 1e-22); a ratio of such a variance would turn rounding noise into a gain of
// thousands.
bool flat_axis(const Mat3& cov, int k) noexcept { return !(cov[k][k] >= EPS); }

// The gain on an axis that has spread on one side only, held within the banded method's cap on
// the spread ratio: a grey picture matched to a colourful one gets at most that much more colour.
double one_sided_gain(double var_s, double var_t) noexcept {
    const double gain = std::sqrt(std::max(var_t, EPS) / std::max(var_s, EPS));
    return std::clamp(gain, 1.0 / FLAT_AXIS_GAIN_CAP, FLAT_AXIS_GAIN_CAP);
}

double flat_axis_gain(const Mat3& cov_s, const Mat3& cov_t, int k) noexcept {
    if (flat_axis(cov_s, k) && flat_axis(cov_t, k)) return 1.0;
    return one_sided_gain(cov_s[k][k], cov_t[k][k]);
}

template <class M>
M monge_kantorovich_core(const M& ss, const M& st) {
    const M root = sym_function(ss, [](double w) { return std::sqrt(w); });
    const M inv_root = sym_function(ss, [](double w) { return 1.0 / std::sqrt(w); });
    const M middle = sym_function(M(root * st * root), [](double w) { return std::sqrt(w); });
    return inv_root * middle * inv_root;
}

}  // namespace

GlobalTransform monge_kantorovich(const Vec3& mu_s, const Mat3& cov_s, const Vec3& mu_t, const Mat3& cov_t) {
    std::vector<int> live;
    for (int k = 0; k < 3; ++k)
        if (!flat_axis(cov_s, k) && !flat_axis(cov_t, k)) live.push_back(k);
    if (live.size() == 3) return {from_eigen(monge_kantorovich_core(to_eigen(cov_s), to_eigen(cov_t))), mu_s, mu_t};

    // Flat axes map on their own; the transfer is solved on the axes with spread on both sides.
    Mat3 t{};
    for (int k = 0; k < 3; ++k) t[k][k] = flat_axis_gain(cov_s, cov_t, k);
    const auto n = static_cast<Eigen::Index>(live.size());
    if (n > 0) {
        Eigen::MatrixXd ss(n, n), st(n, n);
        for (Eigen::Index r = 0; r < n; ++r)
            for (Eigen::Index c = 0; c < n; ++c) {
                ss(r, c) = cov_s[live[r]][live[c]];
                st(r, c) = cov_t[live[r]][live[c]];
            }
        const Eigen::MatrixXd sub = monge_kantorovich_core(ss, st);
        for (Eigen::Index r = 0; r < n; ++r)
            for (Eigen::Index c = 0; c < n; ++c) t[live[r]][live[c]] = sub(r, c);
    }
    return {t, mu_s, mu_t};
}

GlobalTransform reinhard(const Vec3& mu_s, const Mat3& cov_s, const Vec3& mu_t, const Mat3& cov_t) {
    Mat3 t{};
    for (int c = 0; c < 3; ++c) {
        if (flat_axis(cov_s, c) || flat_axis(cov_t, c)) {
            t[c][c] = flat_axis_gain(cov_s, cov_t, c);
            continue;
        }
        t[c][c] = std::sqrt(cov_t[c][c]) / std::sqrt(cov_s[c][c]);
    }
    return {t, mu_s, mu_t};
}

const std::map<std::string, TransferSolver, std::less<>> METHODS{
    {"mk", &monge_kantorovich},
    {"reinhard", &reinhard},
};

MatchMode transfer_mode(std::string_view mode) {
    if (const std::optional<MatchMode> m = engine::match_mode_named(mode)) return *m;
    throw ValueError("Unbekannter Modus: " + std::string(mode));
}

MatchMode banded_mode(std::string_view mode) noexcept {
    return engine::match_mode_named(mode).value_or(MatchMode::full);
}

Mat3 restrict(const Mat3& T, std::string_view mode) { return restrict(T, transfer_mode(mode)); }

Mat3 restrict(const Mat3& T, MatchMode mode) {
    switch (mode) {
        case MatchMode::full:
            return T;
        case MatchMode::tone: {
            Mat3 m = IDENTITY3;
            m[0][0] = T[0][0];
            return m;
        }
        case MatchMode::color: {
            Mat3 m = T;
            m[0] = {1.0, 0.0, 0.0};
            m[1][0] = 0.0;
            m[2][0] = 0.0;
            return m;
        }
    }
    return T;
}

double smoothstep(double x) noexcept {
    const double t = std::clamp(x, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

double plateau(double x, double lo_out, double lo_in, double hi_in, double hi_out) noexcept {
    return smoothstep((x - lo_out) / std::max(lo_in - lo_out, EPS)) *
           smoothstep((hi_out - x) / std::max(hi_out - hi_in, EPS));
}

namespace {

inline double skin_window(const Vec3& lab) noexcept {
    const double c = std::sqrt(lab[1] * lab[1] + lab[2] * lab[2]);
    return plateau(c, SKIN_C) * plateau(lab[0], SKIN_L);
}

}  // namespace

double skin_weight(const Vec3& lab) noexcept {
    const double window = skin_window(lab);
    // Most colours lie outside the windows; skip the trigonometry for them.
    if (!(window > 0.0)) return 0.0;
    const double d = std::atan2(lab[2], lab[1]) - SKIN_HUE;
    const double dh = std::fabs(std::atan2(std::sin(d), std::cos(d)));
    const double hue = std::exp(-0.5 * (dh / SKIN_HUE_SIGMA) * (dh / SKIN_HUE_SIGMA));
    return clamp01(hue * window);
}

bool skin_weight_above(const Vec3& lab, double threshold) noexcept {
    // The hue factor is at most 1, so a window at or below the threshold decides alone.
    const double window = skin_window(lab);
    if (!(window > threshold)) return false;
    // The hue distance by plain wrapping instead of the trigonometric round trip; only a
    // weight within rounding of the threshold is decided by the exact weight.
    double d = std::atan2(lab[2], lab[1]) - SKIN_HUE;
    if (d < -std::numbers::pi) d += 2.0 * std::numbers::pi;
    const double dh = std::fabs(d);
    const double weight = std::exp(-0.5 * (dh / SKIN_HUE_SIGMA) * (dh / SKIN_HUE_SIGMA)) * window;
    if (std::fabs(weight - threshold) > 1e-9) return weight > threshold;
    return skin_weight(lab) > threshold;
}

void skin_weight(std::span<const Vec3> lab, std::span<double> out) noexcept {
    const std::size_t n = std::min(lab.size(), out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = skin_weight(lab[i]);
}

std::vector<double> skin_weight(std::span<const Vec3> lab) {
    std::vector<double> out(lab.size());
    skin_weight(lab, out);
    return out;
}

namespace {

// The skin weight is a product of a lightness window and a function of (a, b) (hue times chroma
// window), so its Gaussian average over Oklab is the product of a 1-D average over L and a 2-D
// average over (a, b). Both are tabulated once at a quarter of the Gaussian's width and read back
// by linear interpolation.
class SmoothSkinTables {
public:
    SmoothSkinTables() {
        const std::vector<double> kernel = gaussian_kernel();
        // Lightness: the window blurred along L.
        std::vector<double> l_raw(L_CELLS);
        for (int i = 0; i < L_CELLS; ++i) l_raw[static_cast<std::size_t>(i)] = plateau(L_MIN + i * STEP, SKIN_L);
        lightness_ = blur_1d(l_raw, kernel);
        // (a, b): hue times chroma window, blurred along a and then along b.
        std::vector<double> ab(static_cast<std::size_t>(AB_CELLS) * AB_CELLS);
        for (int j = 0; j < AB_CELLS; ++j)
            for (int i = 0; i < AB_CELLS; ++i)
                ab[index(i, j)] = chroma_hue_weight(-AB_REACH + i * STEP, -AB_REACH + j * STEP);
        std::vector<double> line(AB_CELLS);
        for (int j = 0; j < AB_CELLS; ++j) {
            for (int i = 0; i < AB_CELLS; ++i) line[static_cast<std::size_t>(i)] = ab[index(i, j)];
            line = blur_1d(line, kernel);
            for (int i = 0; i < AB_CELLS; ++i) ab[index(i, j)] = line[static_cast<std::size_t>(i)];
        }
        for (int i = 0; i < AB_CELLS; ++i) {
            for (int j = 0; j < AB_CELLS; ++j) line[static_cast<std::size_t>(j)] = ab[index(i, j)];
            line = blur_1d(line, kernel);
            for (int j = 0; j < AB_CELLS; ++j) ab[index(i, j)] = line[static_cast<std::size_t>(j)];
        }
        chroma_hue_ = std::move(ab);
    }

    double weight(const Vec3& lab) const noexcept {
        const double fl = (lab[0] - L_MIN) / STEP;
        const double fa = (lab[1] + AB_REACH) / STEP;
        const double fb = (lab[2] + AB_REACH) / STEP;
        // Outside the tables the average is zero; NaN fails these tests too.
        if (!(fl >= 0.0 && fl <= L_CELLS - 1.0 && fa >= 0.0 && fa <= AB_CELLS - 1.0 && fb >= 0.0 &&
              fb <= AB_CELLS - 1.0))
            return 0.0;
        const double l = linear(lightness_, fl);
        if (!(l > 0.0)) return 0.0;
        const auto i = std::min(static_cast<int>(fa), AB_CELLS - 2);
        const auto j = std::min(static_cast<int>(fb), AB_CELLS - 2);
        const double ta = fa - i, tb = fb - j;
        const double top = chroma_hue_[index(i, j)] * (1.0 - ta) + chroma_hue_[index(i + 1, j)] * ta;
        const double bottom = chroma_hue_[index(i, j + 1)] * (1.0 - ta) + chroma_hue_[index(i + 1, j + 1)] * ta;
        return clamp01(l * (top * (1.0 - tb) + bottom * tb));
    }

private:
    static constexpr double STEP = SKIN_PROTECTION_SIGMA / 4.0;
    static constexpr int KERNEL_HALF = 16;  // four deviations
    static constexpr double L_MIN = -0.1;
    static constexpr int L_CELLS = 481;  // L from -0.1 to 1.1
    static constexpr double AB_REACH = 0.25;
    static constexpr int AB_CELLS = 201;  // a and b from -0.25 to 0.25

    static std::size_t index(int i, int j) noexcept {
        return static_cast<std::size_t>(j) * AB_CELLS + static_cast<std::size_t>(i);
    }

    static double chroma_hue_weight(double a, double b) noexcept {
        const double c = std::sqrt(a * a + b * b);
        const double window = plateau(c, SKIN_C);
        if (!(window > 0.0)) return 0.0;
        const double d = std::atan2(b, a) - SKIN_HUE;
        const double dh = std::fabs(std::atan2(std::sin(d), std::cos(d)));
        return window * std::exp(-0.5 * (dh / SKIN_HUE_SIGMA) * (dh / SKIN_HUE_SIGMA));
    }

    static std::vector<double> gaussian_kernel() {
        std::vector<double> k(2 * KERNEL_HALF + 1);
        double sum = 0.0;
        for (int i = -KERNEL_HALF; i <= KERNEL_HALF; ++i) {
            const double x = i * STEP / SKIN_PROTECTION_SIGMA;
            sum += k[static_cast<std::size_t>(i + KERNEL_HALF)] = std::exp(-0.5 * x * x);
        }
        for (double& v : k) v /= sum;
        return k;
    }

    // Values beyond the ends count as zero: both windows vanish well inside the tables.
    static std::vector<double> blur_1d(const std::vector<double>& v, const std::vector<double>& kernel) {
        const auto n = static_cast<int>(v.size());
        std::vector<double> out(v.size(), 0.0);
        for (int i = 0; i < n; ++i) {
            double acc = 0.0;
            for (int k = -KERNEL_HALF; k <= KERNEL_HALF; ++k) {
                const int j = i + k;
                if (j >= 0 && j < n) acc += kernel[static_cast<std::size_t>(k + KERNEL_HALF)] * v[static_cast<std::size_t>(j)];
            }
            out[static_cast<std::size_t>(i)] = acc;
        }
        return out;
    }

    static double linear(const std::vector<double>& table, double f) noexcept {
        const auto i = std::min(static_cast<std::size_t>(f), table.size() - 2);
        const double t = f - static_cast<double>(i);
        return table[i] * (1.0 - t) + table[i + 1] * t;
    }

    std::vector<double> lightness_;
    std::vector<double> chroma_hue_;
};

}  // namespace

double skin_protection_weight(const Vec3& lab) noexcept {
    static const SmoothSkinTables tables;
    return tables.weight(lab);
}

namespace {

// Bisects the chroma scale of one out-of-gamut colour; returns its linear RGB afterwards.
inline Vec3 compress_one(Vec3& c, int steps) noexcept {
    double lo = 0.0, hi = 1.0;
    for (int k = 0; k < steps; ++k) {
        const double mid = (lo + hi) / 2.0;
        if (inside_gamut(oklab_to_linear(Vec3{c[0], c[1] * mid, c[2] * mid})))
            lo = mid;
        else
            hi = mid;
    }
    c[1] *= lo;
    c[2] *= lo;
    return oklab_to_linear(c);
}

}  // namespace

void gamut_compress_in_place(std::span<Vec3> lab, int steps) {
    for (auto& c : lab)
        if (outside_gamut(oklab_to_linear(c))) compress_one(c, steps);
}

void oklab_to_display_in_place(std::span<Vec3> colours, bool compress, int steps) {
    // One conversion to linear light serves both the gamut test and the sRGB encoding.
    for (auto& c : colours) {
        Vec3 lin = oklab_to_linear(c);
        if (compress && outside_gamut(lin)) lin = compress_one(c, steps);
        c = linear_to_srgb(lin);
        for (double& v : c) v = clamp01(v);
    }
}

PixelSet gamut_compress(std::span<const Vec3> lab, int steps) {
    PixelSet out(lab.begin(), lab.end());
    gamut_compress_in_place(out, steps);
    return out;
}

PixelSet apply_transform(std::span<const Vec3> srgb, const Mat3& T, const Vec3& mu_s, const Vec3& mu_t,
                         double strength, double protect_skin, std::string_view mode, bool compress) {
    return apply_transform(srgb, T, mu_s, mu_t, strength, protect_skin, transfer_mode(mode), compress);
}

PixelSet apply_transform(std::span<const Vec3> srgb, const GlobalTransform& transform, double strength,
                         double protect_skin, std::string_view mode, bool compress) {
    return apply_transform(srgb, transform, strength, protect_skin, transfer_mode(mode), compress);
}

PixelSet apply_transform(std::span<const Vec3> srgb, const Mat3& T, const Vec3& mu_s, const Vec3& mu_t,
                         double strength, double protect_skin, MatchMode m, bool compress) {
    const std::size_t n = srgb.size();
    PixelSet lab(n);
    srgb_to_oklab(srgb, std::span<Vec3>(lab));
    const Mat3 tm = restrict(T, m);
    PixelSet moved(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& x = lab[i];
        Vec3 y = mat_mul(tm, Vec3{x[0] - mu_s[0], x[1] - mu_s[1], x[2] - mu_s[2]});
        for (int c = 0; c < 3; ++c) y[c] += mu_t[c];
        // The offset would still move the channels the mode excludes.
        if (m == MatchMode::tone) {
            y[1] = x[1];
            y[2] = x[2];
        } else if (m == MatchMode::color) {
            y[0] = x[0];
        }
        moved[i] = y;
    }
    return blend_and_finish(lab, std::move(moved), strength, protect_skin, compress);
}

PixelSet apply_transform(std::span<const Vec3> srgb, const GlobalTransform& transform, double strength,
                         double protect_skin, MatchMode mode, bool compress) {
    return apply_transform(srgb, transform.T, transform.mu_s, transform.mu_t, strength, protect_skin, mode,
                           compress);
}

// ---- Banded split-tone transfer ----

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
