// Global and banded colour transfer, skin weight and gamut compression.
#include "lumivane/transfer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "lumivane/colorspace.hpp"
#include "support/errors.hpp"
#include "support/numeric.hpp"
#include "test_support.hpp"

using namespace lumivane;

namespace {

Mat3 mul(const Mat3& x, const Mat3& y) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i][j] += x[i][k] * y[k][j];
    return r;
}

Mat3 transpose(const Mat3& x) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = x[j][i];
    return r;
}

void expect_mat_near(const Mat3& got, const Mat3& want, double tol) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[i][j], want[i][j], tol) << "entry " << i << "," << j;
}

void expect_near3(const Vec3& got, const Vec3& want, double tol) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tol) << "channel " << c;
}

// Covariance A A^T / 100 + a small ridge: symmetric positive definite at Oklab scale.
Mat3 spd(std::uint64_t seed, double scale) {
    SplitMix64 rng(seed);
    Mat3 a{};
    for (auto& row : a)
        for (double& v : row) v = (static_cast<double>(rng.below(2000001)) / 1e6 - 1.0) * scale;
    Mat3 c = mul(a, transpose(a));
    for (int i = 0; i < 3; ++i) c[i][i] += scale * scale * 0.05;
    return c;
}

// Deterministic sRGB colours spread over the cube.
PixelSet colour_grid(int n) {
    PixelSet out;
    for (int r = 0; r < n; ++r)
        for (int g = 0; g < n; ++g)
            for (int b = 0; b < n; ++b)
                out.push_back({(r + 0.5) / n, (g + 0.5) / n, (b + 0.5) / n});
    return out;
}

Vec3 lab_to_srgb(const Vec3& lab) { return oklab_to_srgb(lab); }

}  // namespace

TEST(TransferGlobal, MongeKantorovichMapsSourceCovarianceOntoTarget) {
    struct Case { const char* name; Mat3 cs; Mat3 ct; };
    const Case cases[] = {
        {"random", spd(1, 0.05), spd(2, 0.08)},
        {"correlated target", spd(3, 0.1), {{{0.04, 0.01, -0.005}, {0.01, 0.003, 0.0}, {-0.005, 0.0, 0.004}}}},
        {"diagonal", {{{0.01, 0, 0}, {0, 0.002, 0}, {0, 0, 0.003}}}, {{{0.02, 0, 0}, {0, 0.001, 0}, {0, 0, 0.006}}}},
        {"wide spread", spd(4, 0.3), spd(5, 0.01)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GlobalTransform t = monge_kantorovich({0.5, 0.01, 0.02}, c.cs, {0.6, -0.01, 0.03}, c.ct);
        expect_mat_near(mul(mul(t.T, c.cs), transpose(t.T)), c.ct, 1e-9);
        // The map is symmetric positive definite, so T is its own transpose.
        expect_mat_near(t.T, transpose(t.T), 1e-9);
        expect_near3(t.mu_s, {0.5, 0.01, 0.02}, 0.0);
        expect_near3(t.mu_t, {0.6, -0.01, 0.03}, 0.0);
    }
}

// The eigenvalue floor also acts on the middle root: once the product of source and target
// spreads falls below 1e-8 the covariance is no longer reproduced exactly, only approximately.
TEST(TransferGlobal, MongeKantorovichUnderTheFloorStaysFiniteAndClose) {
    const Mat3 cs{{{0.002, 0, 0}, {0, 2e-5, 0}, {0, 0, 3e-5}}};
    const Mat3 ct{{{0.003, 0, 0}, {0, 1e-4, 0}, {0, 0, 1e-4}}};
    const GlobalTransform t = monge_kantorovich({0, 0, 0}, cs, {0, 0, 0}, ct);
    const Mat3 mapped = mul(mul(t.T, cs), transpose(t.T));
    EXPECT_NEAR(mapped[0][0], ct[0][0], 1e-9);
    EXPECT_GT(mapped[1][1], ct[1][1]);  // 2e-9 raised to 1e-8 widens the mapped spread
    EXPECT_LT(mapped[1][1], 6 * ct[1][1]);
}

TEST(TransferGlobal, EqualStatisticsGiveTheIdentity) {
    const Mat3 c = spd(9, 0.05);
    for (const auto& [name, solver] : METHODS) {
        SCOPED_TRACE(name);
        const GlobalTransform t = solver({0.4, 0.0, 0.1}, c, {0.4, 0.0, 0.1}, c);
        expect_mat_near(t.T, IDENTITY3, 1e-9);
        const PixelSet in = colour_grid(9);
        const PixelSet out = apply_transform(in, t);
        for (std::size_t i = 0; i < in.size(); ++i) expect_near3(out[i], in[i], 1e-9);
    }
}

TEST(TransferGlobal, ReinhardScalesEachChannel) {
    const Mat3 cs{{{0.04, 0.01, 0.0}, {0.01, 0.001, 0.0}, {0.0, 0.0, 0.0025}}};
    const Mat3 ct{{{0.01, 0.0, 0.0}, {0.0, 0.0009, 0.0}, {0.0, 0.0, 0.01}}};
    const GlobalTransform t = reinhard({0, 0, 0}, cs, {0, 0, 0}, ct);
    const Mat3 want{{{0.5, 0, 0}, {0, std::sqrt(0.9), 0}, {0, 0, 2.0}}};
    expect_mat_near(t.T, want, 1e-9);
}

// A picture without colour has a and b variances of about 1e-22. Where neither side has spread
// the map leaves the axis alone; where only one has, the gain is held within the banded
// method's cap of 2, so a tint in a grey picture cannot become full colour.
TEST(TransferGlobal, AxesWithoutSpreadGetBoundedGains) {
    const Mat3 grey{{{0.01, 0, 0}, {0, 1e-22, 0}, {0, 0, 3e-23}}};
    const Mat3 colour{{{0.02, 0.001, 0}, {0.001, 0.002, 0.0005}, {0, 0.0005, 0.004}}};
    const Mat3 grey_wide{{{0.04, 0, 0}, {0, 2e-22, 0}, {0, 0, 1e-22}}};
    struct Case { const char* name; Mat3 cs, ct; double gain_a, gain_b; };
    const Case cases[] = {
        {"grey to grey", grey, grey_wide, 1.0, 1.0},
        {"grey to colour", grey, colour, 2.0, 2.0},
        {"colour to grey", colour, grey, 0.5, 0.5},
    };
    for (const auto& c : cases)
        for (const auto& [name, solver] : METHODS) {
            SCOPED_TRACE(std::string(c.name) + " " + name);
            const GlobalTransform t = solver({0.5, 0, 0}, c.cs, {0.5, 0, 0}, c.ct);
            EXPECT_NEAR(t.T[1][1], c.gain_a, 1e-12);
            EXPECT_NEAR(t.T[2][2], c.gain_b, 1e-12);
            for (int k : {1, 2}) {
                EXPECT_EQ(t.T[0][k], 0.0);
                EXPECT_EQ(t.T[k][0], 0.0);
            }
            EXPECT_EQ(t.T[1][2], 0.0);
            // Lightness is still matched: its variance 0.01 maps onto the target's.
            EXPECT_NEAR(t.T[0][0] * t.T[0][0] * c.cs[0][0], c.ct[0][0], 1e-12);
        }
}

TEST(TransferGlobal, NearSingularCovariancesStayFinite) {
    const Mat3 flat{{{1e-12, 0, 0}, {0, 0, 0}, {0, 0, -1e-15}}};
    const GlobalTransform t = monge_kantorovich({0, 0, 0}, flat, {0, 0, 0}, spd(7, 0.05));
    for (const auto& row : t.T)
        for (double v : row) EXPECT_TRUE(std::isfinite(v));
    const Mat3 root = sym_sqrt(flat);
    expect_mat_near(mul(root, root), {{{1e-8, 0, 0}, {0, 1e-8, 0}, {0, 0, 1e-8}}}, 1e-20);
    expect_mat_near(mul(sym_inv_sqrt(flat), root), IDENTITY3, 1e-9);
}

TEST(TransferGlobal, RestrictKeepsTheModesAxes) {
    const Mat3 t{{{1.1, 0.2, 0.3}, {0.4, 1.5, 0.6}, {0.7, 0.8, 1.9}}};
    expect_mat_near(restrict(t, "full"), t, 0.0);
    expect_mat_near(restrict(t, "tone"), {{{1.1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 0.0);
    expect_mat_near(restrict(t, "color"), {{{1, 0, 0}, {0, 1.5, 0.6}, {0, 0.8, 1.9}}}, 0.0);
    EXPECT_THROW_MESSAGE(restrict(t, "Full"), ValueError, "Unbekannter Modus: Full");
    EXPECT_THROW_MESSAGE(apply_transform(colour_grid(2), t, {0, 0, 0}, {0, 0, 0}, 1.0, 0.0, "warm"), ValueError,
                         "Unbekannter Modus: warm");
}

TEST(TransferGlobal, ModesLeaveTheExcludedChannelsAsTheyCame) {
    // A strong transform with a large offset; without compression the excluded channels must
    // come back exactly (up to the sRGB round trip), for colours that stay inside the cube.
    const GlobalTransform t{{{{1.3, 0.2, -0.1}, {0.1, 0.8, 0.2}, {-0.2, 0.1, 1.2}}}, {0.5, 0.0, 0.0}, {0.55, 0.02, -0.03}};
    const PixelSet in = colour_grid(7);
    const PixelSet lab_in = srgb_to_oklab(in);
    struct Case { const char* mode; int kept_from; int kept_to; };
    for (const Case c : {Case{"tone", 1, 3}, Case{"color", 0, 1}}) {
        SCOPED_TRACE(c.mode);
        const PixelSet out = apply_transform(in, t, 1.0, 0.0, c.mode, false);
        int checked = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const Vec3& o = out[i];
            if (o[0] <= 1e-6 || o[1] <= 1e-6 || o[2] <= 1e-6 || o[0] >= 1 - 1e-6 || o[1] >= 1 - 1e-6 || o[2] >= 1 - 1e-6)
                continue;  // clamped by the final clip
            const Vec3 lab_out = srgb_to_oklab(o);
            for (int k = c.kept_from; k < c.kept_to; ++k) EXPECT_NEAR(lab_out[k], lab_in[i][k], 1e-9);
            ++checked;
        }
        EXPECT_GT(checked, 50);
    }
}

TEST(TransferGlobal, StrengthAndSkinProtection) {
    const GlobalTransform t{{{{1.2, 0, 0}, {0, 1.5, 0.1}, {0, 0.1, 0.7}}}, {0.5, 0.0, 0.0}, {0.45, 0.03, 0.05}};
    const PixelSet in = colour_grid(6);
    const PixelSet none = apply_transform(in, t, 0.0);
    for (std::size_t i = 0; i < in.size(); ++i) expect_near3(none[i], in[i], 1e-9);
    const PixelSet over = apply_transform(in, t, 1.7);
    const PixelSet full = apply_transform(in, t, 1.0);
    for (std::size_t i = 0; i < in.size(); ++i) expect_near3(over[i], full[i], 0.0);

    // A colour of full skin weight is held back by the smoothed weight: with full protection
    // it keeps only the little that the neighbourhood average (a bit below 1) lets through.
    const Vec3 skin_lab{0.6, 0.07 * std::cos(SKIN_HUE), 0.07 * std::sin(SKIN_HUE)};
    ASSERT_DOUBLE_EQ(skin_weight(skin_lab), 1.0);
    const double hold = skin_protection_weight(skin_lab);
    const PixelSet skin{lab_to_srgb(skin_lab)};
    const Vec3 moved = srgb_to_oklab(apply_transform(skin, t, 1.0, 0.0)[0]);
    const Vec3 held = srgb_to_oklab(apply_transform(skin, t, 1.0, 1.0)[0]);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(held[c], skin_lab[c] + (1.0 - hold) * (moved[c] - skin_lab[c]), 1e-9);
    EXPECT_GT(std::fabs(moved[2] - skin_lab[2]), 0.01);
}

TEST(TransferSkin, WeightFollowsHueChromaAndLightnessWindows) {
    auto lch = [](double L, double C, double h) { return Vec3{L, C * std::cos(h), C * std::sin(h)}; };
    struct Case { const char* name; Vec3 lab; double weight; };
    const double half = std::exp(-0.5);
    const Case cases[] = {
        {"centre", lch(0.6, 0.07, SKIN_HUE), 1.0},
        {"one sigma above", lch(0.6, 0.07, SKIN_HUE + SKIN_HUE_SIGMA), half},
        {"one sigma below", lch(0.5, 0.1, SKIN_HUE - SKIN_HUE_SIGMA), half},
        {"neutral grey", {0.6, 0.0, 0.0}, 0.0},
        {"chroma below window", lch(0.6, 0.015, SKIN_HUE), 0.0},
        {"chroma above window", lch(0.6, 0.175, SKIN_HUE), 0.0},
        {"too dark", lch(0.18, 0.07, SKIN_HUE), 0.0},
        {"too bright", lch(0.97, 0.07, SKIN_HUE), 0.0},
        {"chroma flank middle", lch(0.6, 0.0225, SKIN_HUE), 0.5},
        {"opposite hue", lch(0.6, 0.07, SKIN_HUE + std::numbers::pi), std::exp(-0.5 * std::pow(std::numbers::pi / SKIN_HUE_SIGMA, 2))},
        {"hue across the +-pi seam", lch(0.6, 0.07, SKIN_HUE - 2 * std::numbers::pi), 1.0},
    };
    PixelSet all;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(skin_weight(c.lab), c.weight, 1e-12);
        all.push_back(c.lab);
    }
    const std::vector<double> batch = skin_weight(std::span<const Vec3>(all));
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(batch[i], skin_weight(all[i]));
    EXPECT_EQ(skin_weight(Vec3{NAN, 0.05, 0.05}), 0.0);
}

TEST(TransferSkin, ThresholdTestAgreesWithTheWeightEverywhere) {
    // The shortcut decides from the lightness and chroma windows alone wherever they settle
    // it; over a dense Oklab grid (window edges and the hue fall-off included) it must say
    // exactly what comparing the full weight says.
    std::size_t skin = 0;
    for (const double threshold : {0.0, 0.3, 0.5, 0.99}) {
        for (int li = 0; li <= 60; ++li) {
            for (int ai = -40; ai <= 40; ++ai) {
                for (int bi = -40; bi <= 40; ++bi) {
                    const Vec3 lab{li / 50.0, ai / 200.0, bi / 200.0};
                    const bool want = skin_weight(lab) > threshold;
                    skin += want ? 1 : 0;
                    ASSERT_EQ(skin_weight_above(lab, threshold), want) << lab[0] << " " << lab[1] << " " << lab[2];
                }
            }
        }
    }
    EXPECT_GT(skin, 0u);
    EXPECT_FALSE(skin_weight_above(Vec3{NAN, 0.05, 0.05}, 0.0));
}

TEST(TransferSkin, SmoothstepAndPlateau) {
    EXPECT_EQ(smoothstep(-1.0), 0.0);
    EXPECT_EQ(smoothstep(0.5), 0.5);
    EXPECT_EQ(smoothstep(2.0), 1.0);
    EXPECT_EQ(plateau(0.1, 0.2, 0.3, 0.6, 0.7), 0.0);
    EXPECT_EQ(plateau(0.45, 0.2, 0.3, 0.6, 0.7), 1.0);
    EXPECT_EQ(plateau(0.7, 0.2, 0.3, 0.6, 0.7), 0.0);
    EXPECT_NEAR(plateau(0.65, 0.2, 0.3, 0.6, 0.7), 0.5, 1e-12);
    // A zero-width flank becomes a step instead of a division by zero.
    EXPECT_EQ(plateau(0.25, 0.2, 0.2, 0.6, 0.7), 1.0);
}

namespace {

Vec3 to_linear(const Vec3& lab) { return oklab_to_linear(lab); }

bool inside(const Vec3& lab) {
    const Vec3 l = to_linear(lab);
    for (double v : l)
        if (v < GAMUT_LO || v > GAMUT_HI) return false;
    return true;
}

}  // namespace

TEST(TransferSkin, ProtectionWeightIsSmoothAndKeepsTheSkinCentre) {
    // Along chroma and along lightness through the skin window: the plain weight rises from
    // nothing to full within 0.015 of chroma; the protection weight never faster than a step
    // smoothed by the Gaussian of 0.01 (at most 1 / (0.01 sqrt(2 pi)) = 39.9 per unit).
    const auto at = [](double L, double c) { return Vec3{L, c * std::cos(SKIN_HUE), c * std::sin(SKIN_HUE)}; };
    struct Ramp { const char* name; bool along_chroma; };
    for (const Ramp r : {Ramp{"chroma", true}, Ramp{"lightness", false}}) {
        SCOPED_TRACE(r.name);
        double steepest_plain = 0.0, steepest = 0.0;
        const double step = 0.0005;
        for (double t = 0.0; t < (r.along_chroma ? 0.25 : 1.1); t += step) {
            const Vec3 p = r.along_chroma ? at(0.6, t) : at(t, 0.07);
            const Vec3 q = r.along_chroma ? at(0.6, t + step) : at(t + step, 0.07);
            steepest_plain = std::max(steepest_plain, std::fabs(skin_weight(q) - skin_weight(p)) / step);
            steepest = std::max(steepest, std::fabs(skin_protection_weight(q) - skin_protection_weight(p)) / step);
        }
        if (r.along_chroma) EXPECT_GT(steepest_plain, 60.0);
        EXPECT_LT(steepest, 41.0);
    }
    EXPECT_GT(skin_protection_weight(at(0.6, 0.07)), 0.85);  // the blur lowers the peak a little
    EXPECT_LT(skin_protection_weight(at(0.6, 0.0)), 0.02);
    EXPECT_LT(skin_protection_weight(Vec3{0.5, -0.05, -0.1}), 1e-6);  // blue
    EXPECT_EQ(skin_protection_weight(Vec3{std::nan(""), 0.05, 0.05}), 0.0);
}

TEST(TransferGamut, InGamutColoursPassUnchanged) {
    PixelSet lab = srgb_to_oklab(PixelSet{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {0, 0, 0}, {0.2, 0.7, 0.4}});
    const PixelSet out = gamut_compress(lab);
    ASSERT_EQ(out.size(), lab.size());
    for (std::size_t i = 0; i < lab.size(); ++i) expect_near3(out[i], lab[i], 0.0);
}

TEST(TransferGamut, BringsEveryColourInsideWithLightnessAndHueKept) {
    SplitMix64 rng(11);
    auto u = [&](double lo, double hi) { return lo + (hi - lo) * static_cast<double>(rng.below(1000001)) / 1e6; };
    PixelSet lab(3000);
    for (auto& c : lab) c = {u(0.02, 0.98), u(-0.5, 0.5), u(-0.5, 0.5)};
    const PixelSet out = gamut_compress(lab);
    int moved = 0;
    for (std::size_t i = 0; i < lab.size(); ++i) {
        ASSERT_TRUE(inside(out[i])) << i;
        EXPECT_EQ(out[i][0], lab[i][0]);
        if (out[i] == lab[i]) continue;
        ++moved;
        const double s = std::hypot(out[i][1], out[i][2]) / std::hypot(lab[i][1], lab[i][2]);
        // Same hue: the scaled (a, b) is parallel to the original.
        EXPECT_NEAR(out[i][1] * lab[i][2] - out[i][2] * lab[i][1], 0.0, 1e-15);
        // Within 2^-12 of the largest inside scale.
        const double next = s + std::ldexp(1.0, -12) + 1e-12;
        EXPECT_FALSE(inside({lab[i][0], lab[i][1] * next, lab[i][2] * next})) << i;
    }
    EXPECT_GT(moved, 1000);
}

TEST(TransferGamut, LightnessOutsideTheCubeLosesAllChroma) {
    const PixelSet lab{{1.2, 0.1, -0.05}, {1.2, 0.0, 0.3}, {-0.1, 0.05, 0.05}};
    const PixelSet out = gamut_compress(lab);
    for (std::size_t i = 0; i < lab.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i][0], lab[i][0]);
        EXPECT_EQ(out[i][1], 0.0);
        EXPECT_EQ(out[i][2], 0.0);
    }
    // The input is left as it was.
    EXPECT_EQ(lab[0][1], 0.1);
}

TEST(TransferGamut, DisplayEndIsCompressionConversionAndClamp) {
    const PixelSet lab{{0.5, 0.3, -0.2}, {1.2, 0.1, 0.0}, {0.6, 0.01, 0.02}, {-0.05, 0.0, 0.0}, {0.7, -0.4, 0.1}};
    const PixelSet compressed = gamut_compress(lab);
    for (const bool compress : {true, false}) {
        SCOPED_TRACE(compress);
        PixelSet got = lab;
        oklab_to_display_in_place(got, compress);
        const PixelSet srgb = oklab_to_srgb(compress ? compressed : lab);
        for (std::size_t i = 0; i < lab.size(); ++i)
            for (int k = 0; k < 3; ++k) EXPECT_EQ(got[i][k], std::clamp(srgb[i][k], 0.0, 1.0)) << i;
    }
}

// ---- Banded ----

namespace {

// sRGB pixels whose Oklab lightness runs evenly over [lo, hi], with small a/b variation.
PixelSet lightness_ramp(std::size_t n, double lo, double hi, double a, double b, double spread_b = 0.0) {
    PixelSet out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double L = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1);
        const double sign = (i % 2 == 0) ? 1.0 : -1.0;
        out[i] = oklab_to_srgb(Vec3{L, a, b + sign * spread_b});
    }
    return out;
}

// A ramp whose tint follows the lightness: tint(L) = (a0, b0) + L (da, db).
PixelSet tinted_ramp(std::size_t n, double lo, double hi, AB at_zero, AB per_l) {
    PixelSet out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double L = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1);
        out[i] = oklab_to_srgb(Vec3{L, at_zero[0] + per_l[0] * L, at_zero[1] + per_l[1] * L});
    }
    return out;
}

Vec3 graded_lab(const BandedParams& p, const Vec3& lab, MatchMode mode = MatchMode::full) {
    return srgb_to_oklab(apply_banded(PixelSet{oklab_to_srgb(lab)}, p, 1.0, 0.0, mode, false)[0]);
}

// Hue angle of (a, b) about `about`, in degrees.
double hue_about(const Vec3& lab, AB about) {
    return std::atan2(lab[2] - about[1], lab[1] - about[0]) * 180.0 / std::numbers::pi;
}

}  // namespace

TEST(TransferBanded, BandCountFollowsThePixelCounts) {
    struct Case { std::size_t source; std::size_t reference; int bands; std::size_t want; };
    const Case cases[] = {
        {40000, 40000, 21, 21}, {10000, 40000, 21, 6}, {5000, 40000, 21, 5}, {40000, 9000, 21, 6},
        {40000, 40000, 8, 8},   {300, 300, 21, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.source << "/" << c.reference);
        BandedOptions options;
        options.bands = c.bands;
        const BandedParams p = solve_banded(lightness_ramp(c.source, 0.1, 0.9, 0.01, 0.02, 0.01),
                                            lightness_ramp(c.reference, 0.2, 0.8, -0.01, 0.0, 0.02), options);
        EXPECT_EQ(p.centers.size(), c.want);
        EXPECT_EQ(p.lightness.size(), c.want);
        EXPECT_EQ(p.neutral.size(), c.want);
        EXPECT_EQ(p.shift.size(), c.want);
        EXPECT_EQ(p.cast_t.size(), c.want);
        EXPECT_EQ(p.q.size(), 35u);
        EXPECT_EQ(p.q.front(), -1.0);
        EXPECT_EQ(p.q[1], 0.0);
        EXPECT_EQ(p.q[2], 3.125);
        EXPECT_EQ(p.q.back(), 101.0);
        EXPECT_DOUBLE_EQ(p.centers.front(), 50.0 / static_cast<double>(c.want));
        for (std::size_t i = 1; i < p.qs.size(); ++i) {
            EXPECT_GT(p.qs[i], p.qs[i - 1]);
            EXPECT_GT(p.qt[i], p.qt[i - 1]);
        }
        for (std::size_t i = 1; i < p.lightness.size(); ++i) EXPECT_GT(p.lightness[i], p.lightness[i - 1]);
    }
}

TEST(TransferBanded, MonotoneLiftsTiesBySmallSteps) {
    const std::vector<double> got = make_monotone({0.5, 0.4, 0.4, 0.6, 0.6, 0.6, 0.7});
    const std::vector<double> want{0.5, 0.5 + 1e-7, 0.5 + 2e-7, 0.6, 0.6 + 1e-7, 0.6 + 2e-7, 0.7};
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-15) << i;
}

TEST(TransferBanded, ConstantLightnessGivesSpacedKnotsAndStaysDefined) {
    const PixelSet flat(3000, Vec3{0.5, 0.45, 0.4});
    const double v = srgb_to_oklab(flat[0])[0];
    const BandedParams p = solve_banded(flat, lightness_ramp(3000, 0.2, 0.8, 0.0, 0.0, 0.01));
    ASSERT_EQ(p.qs.size(), 35u);
    for (std::size_t k = 0; k < 33; ++k) EXPECT_NEAR(p.qs[k + 1], v + static_cast<double>(k) * 1e-7, 1e-14) << k;
    EXPECT_NEAR(p.qs.front(), v - 0.35, 1e-14);
    EXPECT_NEAR(p.qs.back(), v + 32e-7 + 0.35, 1e-14);
    // Every band sits at one lightness: the tint cannot change between them.
    for (const AB& s : p.shift) {
        EXPECT_NEAR(s[0], p.shift.front()[0], 1e-9);
        EXPECT_NEAR(s[1], p.shift.front()[1], 1e-9);
    }
    const PixelSet out = apply_banded(colour_grid(5), p);
    for (const auto& c : out)
        for (double x : c) EXPECT_TRUE(x >= 0.0 && x <= 1.0);
}

TEST(TransferBanded, IdenticalPicturesMapColoursToThemselves) {
    const PixelSet grid = colour_grid(24);  // 13824 colours
    const PixelSet warm = tinted_ramp(8000, 0.15, 0.9, {0.01, 0.02}, {0.02, 0.06});
    for (const PixelSet* set : {&grid, &warm}) {
        const BandedParams p = solve_banded(*set, *set);
        for (std::size_t i = 0; i < p.qs.size(); ++i) EXPECT_EQ(p.qs[i], p.qt[i]);
        for (const AB& s : p.shift) EXPECT_EQ(s, (AB{0.0, 0.0}));
        EXPECT_EQ(p.saturation, 1.0);
        const PixelSet probe = colour_grid(11);
        const PixelSet out = apply_banded(probe, p);
        for (std::size_t i = 0; i < probe.size(); ++i) expect_near3(out[i], probe[i], 1e-9);
    }
}

TEST(TransferBanded, NeutralsReachTheReferenceTintAlongTheLightness) {
    // A grey source against a reference whose cast runs from blue shadows to teal highlights.
    const PixelSet grey = lightness_ramp(20000, 0.2, 0.8, 0.0, 0.0, 0.002);
    const AB at_zero{-0.01, -0.10}, per_l{-0.06, 0.06};
    const PixelSet reference = tinted_ramp(20000, 0.2, 0.8, at_zero, per_l);
    const BandedParams p = solve_banded(grey, reference);
    // Away from the ends, where a band's window of tones is cut and leans inwards.
    for (const double L : {0.4, 0.5, 0.6}) {
        SCOPED_TRACE(L);
        const Vec3 out = graded_lab(p, {L, 0.0, 0.0});
        EXPECT_NEAR(out[0], L, 1e-3);  // same lightness course: the tone curve is the identity
        EXPECT_NEAR(out[1], BANDED_TINT_REACH * (at_zero[0] + per_l[0] * L), 4e-3);
        EXPECT_NEAR(out[2], BANDED_TINT_REACH * (at_zero[1] + per_l[1] * L), 4e-3);
    }
}

TEST(TransferBanded, ColouredThingsKeepTheirHue) {
    // Grey walls with a red thing filling the middle tones, graded towards a blue-cast reference:
    // the old band-mean transfer turned the thing to the reference's band colour.
    PixelSet source = lightness_ramp(12000, 0.2, 0.8, 0.0, 0.0, 0.003);
    const Vec3 red{0.5, 0.16, 0.06};
    for (int i = 0; i < 8000; ++i) source.push_back(oklab_to_srgb(Vec3{0.48 + 0.04 * (i % 100) / 100.0, red[1], red[2]}));
    const PixelSet reference = lightness_ramp(20000, 0.2, 0.8, -0.02, -0.08, 0.01);
    const BandedParams p = solve_banded(source, reference);
    const Vec3 grey = graded_lab(p, {0.5, 0.0, 0.0});
    EXPECT_LT(grey[2], -0.05);  // the neutrals take the blue cast
    const Vec3 thing = graded_lab(p, red);
    const double turn = std::fabs(hue_about(thing, {0.0, 0.0}) - hue_about(red, {0.0, 0.0}));
    EXPECT_LT(turn, 15.0);
    EXPECT_GT(std::hypot(thing[1], thing[2]), 0.13);  // still clearly red
}

TEST(TransferBanded, TintChangesBoundedlyWithLightness) {
    // A reference whose cast flips from deep blue to orange within a narrow range of tones, and
    // a source whose tones lie close together: without the bound one surface breaks into rings.
    PixelSet reference = tinted_ramp(10000, 0.2, 0.45, {-0.02, -0.09}, {0.0, 0.0});
    const PixelSet bright = tinted_ramp(10000, 0.55, 0.8, {0.03, 0.09}, {0.0, 0.0});
    reference.insert(reference.end(), bright.begin(), bright.end());
    const PixelSet source = lightness_ramp(20000, 0.45, 0.55, 0.0, 0.0, 0.002);
    const BandedParams p = solve_banded(source, reference);
    for (std::size_t k = 1; k < p.lightness.size(); ++k) {
        const double dl = p.lightness[k] - p.lightness[k - 1];
        const double ds = std::hypot(p.shift[k][0] - p.shift[k - 1][0], p.shift[k][1] - p.shift[k - 1][1]);
        EXPECT_LE(ds, BANDED_TINT_SLOPE * dl + 1e-12) << k;
    }
    // Greys along the source's tones change tint no faster than the bound (after the tone curve).
    Vec3 previous = graded_lab(p, {0.45, 0.0, 0.0}, MatchMode::color);
    for (int i = 1; i <= 50; ++i) {
        const double L = 0.45 + 0.002 * i;
        const Vec3 out = graded_lab(p, {L, 0.0, 0.0}, MatchMode::color);
        EXPECT_LE(std::hypot(out[1] - previous[1], out[2] - previous[2]), BANDED_TINT_SLOPE * 0.002 + 1e-6) << L;
        previous = out;
    }
}

TEST(TransferBanded, BlacksAreNotLiftedBeyondTheBound) {
    // A dark source against a bright reference without blacks: matched percentiles alone would
    // lift the source's black to the reference's darkest tone.
    const PixelSet dark = lightness_ramp(20000, 0.03, 0.4, 0.0, 0.0, 0.002);
    const PixelSet bright = lightness_ramp(20000, 0.45, 0.9, 0.0, 0.0, 0.002);
    struct Case { double stops; };
    for (const Case c : {Case{BANDED_LIFT_STOPS}, Case{1.0}, Case{0.0}}) {
        SCOPED_TRACE(c.stops);
        BandedOptions options;
        options.lift_stops = c.stops;
        const BandedParams p = solve_banded(dark, bright, options);
        EXPECT_EQ(p.lift_stops, c.stops);
        const double bound = std::pow(2.0, c.stops / 3.0);
        for (int i = 0; i <= 100; ++i) {
            const double L = 0.01 * i;
            const Vec3 out = graded_lab(p, {L, 0.0, 0.0}, MatchMode::tone);
            EXPECT_LE(out[0], bound * L + 1e-9) << L;
        }
        // Black stays black.
        expect_near3(apply_banded(PixelSet{{0.0, 0.0, 0.0}}, p)[0], {0.0, 0.0, 0.0}, 1e-12);
    }
}

TEST(TransferBanded, APictureWithTheReferencesCastKeepsItsNeutrals) {
    // Both pictures warm throughout: the source's things already carry the reference's cast, so
    // its few greys are barely pushed. The same greys among blue things take the warm cast.
    const PixelSet greys = lightness_ramp(2000, 0.2, 0.8, 0.0, 0.0, 0.002);
    const PixelSet reference = tinted_ramp(20000, 0.2, 0.8, {0.021, 0.071}, {0.0, 0.0});
    struct Case { AB things; double lo, hi; };
    for (const Case c : {Case{{0.02, 0.07}, 0.0, 0.01}, Case{{-0.02, -0.07}, 0.04, 1.0}}) {
        SCOPED_TRACE(::testing::Message() << c.things[0] << ", " << c.things[1]);
        PixelSet source = tinted_ramp(18000, 0.2, 0.8, c.things, {0.0, 0.0});
        source.insert(source.end(), greys.begin(), greys.end());
        const BandedParams p = solve_banded(source, reference);
        for (const AB& s : p.shift) {
            EXPECT_GE(std::hypot(s[0], s[1]), c.lo);
            EXPECT_LT(std::hypot(s[0], s[1]), c.hi);
        }
    }
}

// Runs that share a memo of the reference side get exactly the parameters they would work out
// alone, whatever source and band count comes; another reference set is never served from it.
TEST(TransferBanded, ASharedReferenceMemoChangesNothing) {
    const PixelSet pictures[] = {tinted_ramp(20000, 0.1, 0.9, {0.02, 0.06}, {0.01, -0.01}),
                                 tinted_ramp(20000, 0.2, 0.8, {-0.02, -0.05}, {0.0, 0.02}),
                                 tinted_ramp(18000, 0.2, 0.8, {0.05, -0.02}, {0.0, 0.0}),
                                 lightness_ramp(900, 0.3, 0.7, 0.0, 0.01, 0.002)};  // fewer bands
    const LabPixels warm(pictures[0]), cool(pictures[1]), large(pictures[2]), few(pictures[3]);
    BandedReferenceMemo memo;
    BandedOptions shared;
    shared.reference_memo = &memo;
    for (const LabPixels* reference : {&warm, &cool, &warm})
        for (const LabPixels* source : {&large, &few, &large}) {
            const Json alone = solve_banded(*source, *reference).to_json();
            EXPECT_EQ(solve_banded(*source, *reference, shared).to_json(), alone);
        }
}

TEST(TransferBanded, SaturationScaleIsBounded) {
    struct Case { double source_spread; double reference_spread; double want; };
    const Case cases[] = {
        {0.02, 0.2, BANDED_SATURATION_MAX},
        {0.2, 0.02, BANDED_SATURATION_MIN},
        {0.05, 0.05, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.source_spread << " -> " << c.reference_spread);
        const BandedParams p = solve_banded(lightness_ramp(8000, 0.3, 0.7, 0.0, 0.0, c.source_spread),
                                            lightness_ramp(8000, 0.3, 0.7, 0.0, 0.0, c.reference_spread));
        EXPECT_NEAR(p.saturation, c.want, 1e-3);
    }
}

TEST(TransferBanded, SlopeBoundKeepsCompliantValuesAndLimitsSteps) {
    const std::vector<double> xs{0.0, 0.1, 0.2, 0.5};
    EXPECT_EQ(bound_slope(xs, std::vector<double>{0.0, 0.02, 0.03, 0.0}, 0.5),
              (std::vector<double>{0.0, 0.02, 0.03, 0.0}));
    const std::vector<double> step = bound_slope(xs, std::vector<double>{0.0, 0.0, 0.3, 0.3}, 0.5);
    for (std::size_t i = 1; i < xs.size(); ++i)
        EXPECT_LE(std::fabs(step[i] - step[i - 1]), 0.5 * (xs[i] - xs[i - 1]) + 1e-15) << i;
    // The step is split around its middle rather than moved to one side.
    EXPECT_NEAR(step[1] + step[2], 0.3, 1e-12);
    EXPECT_TRUE(bound_slope(xs, std::vector<double>{}, 0.5).empty());
}

TEST(TransferBanded, BrightTintsGiveUpLightnessBeforeChroma) {
    // A grey source of high tones against a strongly warm reference: its whites take a warm tint
    // by going a little darker instead of losing the tint at the edge of the gamut.
    const PixelSet source = lightness_ramp(20000, 0.6, 0.99, 0.0, 0.0, 0.002);
    const PixelSet reference = tinted_ramp(20000, 0.6, 0.99, {0.02, 0.11}, {0.0, 0.0});
    const BandedParams p = solve_banded(source, reference);
    const Vec3 white = srgb_to_oklab(apply_banded(PixelSet{oklab_to_srgb({0.98, 0.0, 0.0})}, p)[0]);
    EXPECT_GT(white[2], 0.03);
    EXPECT_GE(white[0], 0.98 - BANDED_HIGHLIGHT_ROOM - 1e-6);
    EXPECT_LT(white[0], 0.98);
}

namespace {

struct MappedMoments { double mean, variance, min_slope, max_slope; };

MappedMoments mapped(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<double>& ls) {
    double sum = 0.0, square = 0.0;
    for (double L : ls) sum += interp(L, xs, ys);
    const double mean = sum / static_cast<double>(ls.size());
    for (double L : ls) square += (interp(L, xs, ys) - mean) * (interp(L, xs, ys) - mean);
    MappedMoments m{mean, square / static_cast<double>(ls.size()), 1e300, -1e300};
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        const double slope = (ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]);
        m.min_slope = std::min(m.min_slope, slope);
        m.max_slope = std::max(m.max_slope, slope);
    }
    return m;
}

double variance_of(const std::vector<double>& v) {
    double mean = 0.0, square = 0.0;
    for (double x : v) mean += x / static_cast<double>(v.size());
    for (double x : v) square += (x - mean) * (x - mean);
    return square / static_cast<double>(v.size());
}

}  // namespace

TEST(TransferBanded, ToneSlopesAreBoundedAtTheReferencesMeanAndSpread) {
    // Knots at matching percentiles of uniform lightness lists, as solve_banded takes them.
    const auto uniform = [](double lo, double hi, std::size_t n) {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1);
        return v;
    };
    std::vector<double> clustered = uniform(0.2, 0.8, 2000);  // half the picture in one flat patch
    for (double& v : std::span(clustered).first(1000)) v = 0.5 + (v - 0.5) * 0.01;
    std::sort(clustered.begin(), clustered.end());
    struct Case {
        const char* name;
        std::vector<double> source, reference;
        bool spread_reached;
        double slope;  // every slope, when the spread cannot be reached
    };
    const Case cases[] = {
        {"narrow source, wide reference", uniform(0.45, 0.55, 2000), uniform(0.1, 0.9, 2000), false, 2.0},
        {"wide source, narrow reference", uniform(0.1, 0.9, 2000), uniform(0.45, 0.55, 2000), false, 0.5},
        {"flat patch in the source", clustered, uniform(0.2, 0.8, 2000), true, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> xs, ys;
        for (int k = 0; k <= 32; ++k) {
            xs.push_back(percentile(c.source, 100.0 * k / 32.0));
            ys.push_back(percentile(c.reference, 100.0 * k / 32.0));
        }
        xs = make_monotone(xs);
        const std::vector<double> bounded = bound_tone_slopes(xs, ys, c.source, c.reference, 0.5, 2.0);
        const MappedMoments m = mapped(xs, bounded, c.source);
        EXPECT_GE(m.min_slope, 0.5 - 1e-9);
        EXPECT_LE(m.max_slope, 2.0 + 1e-9);
        double reference_mean = 0.0;
        for (double v : c.reference) reference_mean += v / static_cast<double>(c.reference.size());
        EXPECT_NEAR(m.mean, reference_mean, 1e-9);
        if (c.spread_reached) {
            EXPECT_NEAR(m.variance, variance_of(c.reference), 1e-9);
        } else {
            EXPECT_NEAR(m.min_slope, c.slope, 1e-9);
            EXPECT_NEAR(m.max_slope, c.slope, 1e-9);
        }
    }
    // Slopes already within the bounds leave the curve exactly as it was.
    const std::vector<double> xs{0.1, 0.3, 0.6}, ys{0.2, 0.5, 0.7};
    EXPECT_EQ(bound_tone_slopes(xs, ys, xs, ys, 0.5, 2.0), ys);
}

TEST(TransferBanded, ModesStrengthAndUnknownNames) {
    const PixelSet src = lightness_ramp(8000, 0.2, 0.8, 0.03, -0.02, 0.01);
    const PixelSet ref = lightness_ramp(8000, 0.3, 0.9, -0.02, 0.04, 0.02);
    const BandedParams p = solve_banded(src, ref);
    const PixelSet in = colour_grid(7);
    const PixelSet lab_in = srgb_to_oklab(in);

    const PixelSet zero = apply_banded(in, p, 0.0);
    for (std::size_t i = 0; i < in.size(); ++i) expect_near3(zero[i], in[i], 1e-9);

    const PixelSet full = apply_banded(in, p);
    const PixelSet odd = apply_banded(in, p, 1.0, 0.0, "warm");
    for (std::size_t i = 0; i < in.size(); ++i) expect_near3(odd[i], full[i], 0.0);

    struct Case { const char* mode; int kept_from; int kept_to; };
    for (const Case c : {Case{"tone", 1, 3}, Case{"color", 0, 1}}) {
        SCOPED_TRACE(c.mode);
        const PixelSet out = apply_banded(in, p, 1.0, 0.0, c.mode, false);
        int checked = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const Vec3& o = out[i];
            if (std::min({o[0], o[1], o[2]}) <= 1e-6 || std::max({o[0], o[1], o[2]}) >= 1 - 1e-6) continue;
            const Vec3 lab_out = srgb_to_oklab(o);
            for (int k = c.kept_from; k < c.kept_to; ++k) EXPECT_NEAR(lab_out[k], lab_in[i][k], 1e-9);
            ++checked;
        }
        EXPECT_GT(checked, 30);
    }
}

TEST(TransferBanded, InterpolationHoldsTheEnds) {
    const std::vector<double> xs{0.0, 1.0, 3.0}, ys{10.0, 20.0, 0.0};
    struct Case { double x; double y; };
    for (const Case c : {Case{-5, 10}, Case{0, 10}, Case{0.5, 15}, Case{1, 20}, Case{2, 10}, Case{3, 0}, Case{9, 0}})
        EXPECT_DOUBLE_EQ(interp(c.x, xs, ys), c.y) << c.x;
}

TEST(TransferBanded, ParametersAsJson) {
    const BandedParams p = solve_banded(lightness_ramp(8000, 0.2, 0.8, 0.0, 0.0, 0.01),
                                        lightness_ramp(8000, 0.2, 0.8, 0.0, 0.0, 0.01));
    const Json j = p.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"q", "qs", "qt", "centers", "lightness", "neutral", "cast_s", "cast_t",
                                              "shift", "saturation", "lift_stops"}));
    EXPECT_EQ(j["neutral"].size(), 5u);
    EXPECT_EQ(j["shift"][0].size(), 2u);
}
