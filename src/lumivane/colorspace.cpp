/*
 * Converts colours between coded sRGB or Rec.709 values, linear light, Oklab and LCh. The way into
 * Oklab is linear RGB times M1, a signed cube root per channel, then M2; the way back runs the
 * inverse matrices around a cube. The scalar functions hold the transfer curves, the one-colour
 * forms apply them to three channels, and the span and set forms loop over the one-colour forms.
 * The matrices and the table of 8-bit levels are function-local statics, built on first use and
 * constant afterwards, so calls need no set-up and no order.
 */
#include "lumivane/colorspace.hpp"

#include <Eigen/Dense>
#include <bit>
#include <cmath>
#include <cstdint>

namespace lumivane {
namespace {

// Rows sum to 1 within rounding, so white (1, 1, 1) lands on about (1, 1, 1) and greys keep three
// equal channels; changed digits would tint neutrals.
const Eigen::Matrix3d& m1() {
    static const Eigen::Matrix3d m = (Eigen::Matrix3d() <<
        0.4122214708, 0.5363325363, 0.0514459929,
        0.2119034982, 0.6806995451, 0.1073969566,
        0.0883024619, 0.2817188376, 0.6299787005).finished();
    return m;
}

// The first row sums to about 1 and the other two to about 0, so equal cube roots give L equal to
// that root and a and b near 0.
const Eigen::Matrix3d& m2() {
    static const Eigen::Matrix3d m = (Eigen::Matrix3d() <<
        0.2104542553, 0.793617785, -0.0040720468,
        1.9779984951, -2.428592205, 0.4505937099,
        0.0259040371, 0.7827717662, -0.808675766).finished();
    return m;
}

// Derived from m1() rather than typed in, so a change to the forward matrix carries over to the
// way back.
const Eigen::Matrix3d& m1_inverse() {
    static const Eigen::Matrix3d m = m1().inverse();
    return m;
}

const Eigen::Matrix3d& m2_inverse() {
    static const Eigen::Matrix3d m = m2().inverse();
    return m;
}

inline Vec3 mul(const Eigen::Matrix3d& m, const Vec3& v) noexcept {
    return {m(0, 0) * v[0] + m(0, 1) * v[1] + m(0, 2) * v[2],
            m(1, 0) * v[0] + m(1, 1) * v[1] + m(1, 2) * v[2],
            m(2, 0) * v[0] + m(2, 1) * v[1] + m(2, 2) * v[2]};
}

// pow gives NaN for a negative base with a fractional exponent, so the root is taken of the
// magnitude and the sign put back: -0.008 gives about -0.2. Negative channels do occur for colours
// outside the gamut.
inline double signed_cbrt(double v) noexcept {
    // The power with the double 1/3 (not std::cbrt) keeps the published reference values.
    if (v == 0.0 || std::isnan(v)) return v == 0.0 ? 0.0 : v;
    return std::copysign(std::pow(std::fabs(v), 0.3333333333333333), v);
}

// The cube root from a first guess off by a few percent (a third of the exponent bits), two
// Halley steps (cubic convergence: 1e-2, 1e-6, 1e-18) and a Newton step to settle the last bit.
// Zero, subnormal, infinite and NaN values take the power.
inline double quick_signed_cbrt(double v) noexcept {
    const double magnitude = std::fabs(v);
    // Written as a negated range test because NaN fails both comparisons and so takes the slow
    // path too.
    if (!(magnitude >= 1e-300 && magnitude <= 1e300)) return signed_cbrt(v);
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(magnitude);
    // Dividing the bits by 3 divides the exponent but also its bias; the added constant makes up
    // for the lost share of the bias.
    double y = std::bit_cast<double>(bits / 3 + 0x2a9f7893782da1ceULL);
    for (int step = 0; step < 2; ++step) {
        const double cube = y * y * y;
        // The factor is 1 once the cube equals the magnitude: for 8 and y = 2 it is (8 + 16) / (16
        // + 8), so a root already reached stays put.
        y *= (cube + 2.0 * magnitude) / (2.0 * cube + magnitude);
    }
    y -= (y * y * y - magnitude) / (3.0 * y * y);
    return std::copysign(y, v);
}

template <class F>
inline Vec3 each(const Vec3& c, F f) noexcept {
    return {f(c[0]), f(c[1]), f(c[2])};
}

template <class F>
inline void over(std::span<const Vec3> in, std::span<Vec3> out, F f) noexcept {
    // Stops at the shorter span. An element's result is complete before it is stored, which is
    // what lets both spans be the same.
    const std::size_t n = in.size() < out.size() ? in.size() : out.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

}  // namespace

namespace {

double srgb_to_linear_formula(double x) noexcept {
    // Negative values take this straight branch as well, so they never reach pow; NaN fails the
    // test and passes through pow as NaN.
    if (x <= 0.04045) return x / 12.92;
    return std::pow((x + 0.055) / 1.055, 2.4);
}

// Decoded pictures hold 8-bit levels (k / 255); their linear values are computed once by the
// formula itself, so looking them up gives the very same doubles.
struct LevelTable {
    double level[256];
    double linear[256];
    LevelTable() noexcept {
        for (int k = 0; k < 256; ++k) {
            level[k] = k / 255.0;
            linear[k] = srgb_to_linear_formula(level[k]);
        }
    }
};

const LevelTable& levels() noexcept {
    static const LevelTable table;
    return table;
}

}  // namespace

double srgb_to_linear(double x) noexcept {
    // Only the power branch is worth a look-up.
    if (x > 0.04045 && x <= 1.0) {
        const LevelTable& t = levels();
        // Rounds to the nearest level; the range test above keeps k within 0 to 255. The exact
        // comparison then decides: 0.5 gives k = 128, whose level is about 0.50196, so the formula
        // is used instead of a neighbour's value.
        const int k = static_cast<int>(x * 255.0 + 0.5);
        if (t.level[k] == x) return t.linear[k];
    }
    return srgb_to_linear_formula(x);
}

double linear_to_srgb(double x) noexcept {
    // Negative values become 0 while NaN is kept, so a broken pixel stays visible as one instead
    // of turning black.
    if (!(x > 0.0)) x = std::isnan(x) ? x : 0.0;
    if (x <= 0.0031308) return 12.92 * x;
    return 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}

double rec709_to_linear(double x) noexcept {
    // The limit is the linear one, REC709_BETA, times the slope 4.5, about 0.0812, so both
    // directions change branch at the same point.
    if (x < 4.5 * REC709_BETA) return x / 4.5;
    return std::pow((x + REC709_ALPHA - 1.0) / REC709_ALPHA, 1.0 / 0.45);
}

double linear_to_rec709(double x) noexcept {
    if (!(x > 0.0)) x = std::isnan(x) ? x : 0.0;
    if (x < REC709_BETA) return 4.5 * x;
    return REC709_ALPHA * std::pow(x, 0.45) - (REC709_ALPHA - 1.0);
}

// The lambdas are needed because the name is overloaded: a bare function name would leave the
// template argument undeducible.
Vec3 srgb_to_linear(const Vec3& c) noexcept { return each(c, [](double x) { return srgb_to_linear(x); }); }
Vec3 linear_to_srgb(const Vec3& c) noexcept { return each(c, [](double x) { return linear_to_srgb(x); }); }
Vec3 rec709_to_linear(const Vec3& c) noexcept { return each(c, [](double x) { return rec709_to_linear(x); }); }
Vec3 linear_to_rec709(const Vec3& c) noexcept { return each(c, [](double x) { return linear_to_rec709(x); }); }

Vec3 linear_to_oklab(const Vec3& rgb) noexcept {
    const Vec3 lms = mul(m1(), rgb);
    return mul(m2(), each(lms, signed_cbrt));
}

Vec3 linear_to_oklab_quick(const Vec3& rgb) noexcept {
    const Vec3 lms = mul(m1(), rgb);
    return mul(m2(), each(lms, quick_signed_cbrt));
}

// Cubing keeps the sign and so undoes signed_cbrt for negative values too. Nothing is clamped
// here; results may lie below 0 or above 1.
Vec3 oklab_to_linear(const Vec3& lab) noexcept {
    const Vec3 lms_root = mul(m2_inverse(), lab);
    return mul(m1_inverse(), each(lms_root, [](double v) { return v * v * v; }));
}

Vec3 srgb_to_oklab(const Vec3& rgb) noexcept { return linear_to_oklab(srgb_to_linear(rgb)); }
// linear_to_srgb cuts channels below 0, but those above 1 stay, so colours outside the gamut can
// still exceed white.
Vec3 oklab_to_srgb(const Vec3& lab) noexcept { return linear_to_srgb(oklab_to_linear(lab)); }

// Hue is in radians from -pi to pi; a pure grey with a = b = 0 has chroma 0 and hue 0.
Vec3 oklab_to_lch(const Vec3& lab) noexcept {
    return {lab[0], std::sqrt(lab[1] * lab[1] + lab[2] * lab[2]), std::atan2(lab[2], lab[1])};
}

void srgb_to_linear(std::span<const Vec3> in, std::span<Vec3> out) noexcept { over(in, out, [](const Vec3& c) { return srgb_to_linear(c); }); }
void linear_to_srgb(std::span<const Vec3> in, std::span<Vec3> out) noexcept { over(in, out, [](const Vec3& c) { return linear_to_srgb(c); }); }
void rec709_to_linear(std::span<const Vec3> in, std::span<Vec3> out) noexcept { over(in, out, [](const Vec3& c) { return rec709_to_linear(c); }); }
void linear_to_rec709(std::span<const Vec3> in, std::span<Vec3> out) noexcept { over(in, out, [](const Vec3& c) { return linear_to_rec709(c); }); }
void linear_to_oklab(std::span<const Vec3> in, std::span<Vec3> out) noexcept { over(in, out, [](const Vec3& c) { return linear_to_oklab(c); }); }
void oklab_to_linear(std::span<const Vec3> in, std::span<Vec3> out) noexcept { over(in, out, [](const Vec3& c) { return oklab_to_linear(c); }); }
void srgb_to_oklab(std::span<const Vec3> in, std::span<Vec3> out) noexcept { over(in, out, [](const Vec3& c) { return srgb_to_oklab(c); }); }
void oklab_to_srgb(std::span<const Vec3> in, std::span<Vec3> out) noexcept { over(in, out, [](const Vec3& c) { return oklab_to_srgb(c); }); }
void oklab_to_lch(std::span<const Vec3> in, std::span<Vec3> out) noexcept { over(in, out, [](const Vec3& c) { return oklab_to_lch(c); }); }

LabPixels::LabPixels(std::span<const Vec3> pixels) : srgb(pixels), lab(pixels.size()) {
    srgb_to_oklab(pixels, std::span<Vec3>(lab));
}

std::vector<double> LabPixels::lightness() const {
    std::vector<double> l(lab.size());
    for (std::size_t i = 0; i < lab.size(); ++i) l[i] = lab[i][0];
    return l;
}

// The result is sized before the call, since the span form writes into existing elements and would
// otherwise convert nothing.
PixelSet srgb_to_oklab(const PixelSet& in) { PixelSet out(in.size()); srgb_to_oklab(std::span<const Vec3>(in), std::span<Vec3>(out)); return out; }
PixelSet oklab_to_srgb(const PixelSet& in) { PixelSet out(in.size()); oklab_to_srgb(std::span<const Vec3>(in), std::span<Vec3>(out)); return out; }
PixelSet oklab_to_lch(const PixelSet& in) { PixelSet out(in.size()); oklab_to_lch(std::span<const Vec3>(in), std::span<Vec3>(out)); return out; }

}  // namespace lumivane
