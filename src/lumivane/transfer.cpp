#include "lumivane/transfer.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "lumivane/colorspace.hpp"
#include "lumivane/transfer_detail.hpp"
#include "support/errors.hpp"
#include "support/numeric.hpp"

namespace lumivane {

using transfer_detail::blend_in_place;
using transfer_detail::outside_gamut;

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

// The blend, then the display end; `moved` becomes the result.
PixelSet blend_and_finish(std::span<const Vec3> input, PixelSet&& moved, double strength, double protect_skin,
                          bool compress) {
    blend_in_place(input, moved, strength, protect_skin);
    oklab_to_display_in_place(moved, compress);
    return std::move(moved);
}

}  // namespace

namespace transfer_detail {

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

}  // namespace transfer_detail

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

}  // namespace lumivane
