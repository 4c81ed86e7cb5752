// Colour-space conversions against the reference values quoted for sRGB, Rec.709 and Oklab.
#include "lumivane/colorspace.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "test_support.hpp"

using namespace lumivane;

namespace {

void expect_near3(const Vec3& got, const Vec3& want, double tol) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tol) << "channel " << c;
}

}  // namespace

TEST(Colorspace, OklabReferenceValues) {
    struct Case { const char* name; Vec3 rgb; Vec3 lab; };
    const Case cases[] = {
        {"white", {1, 1, 1}, {1, 0, 0}},
        {"black", {0, 0, 0}, {0, 0, 0}},
        {"mid grey", {0.5, 0.5, 0.5}, {0.598181, 0, 0}},
        {"red", {1, 0, 0}, {0.627955, 0.224863, 0.125846}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_near3(srgb_to_oklab(c.rgb), c.lab, 1e-6);
    }
}

TEST(Colorspace, TransferFunctionReferenceValues) {
    EXPECT_DOUBLE_EQ(srgb_to_linear(-0.1), -0.1 / 12.92);
    EXPECT_EQ(linear_to_srgb(-0.1), 0.0);
    EXPECT_NEAR(linear_to_rec709(0.18), 0.408848, 1e-6);
    EXPECT_NEAR(linear_to_rec709(1.0), 1.0, 1e-12);
    EXPECT_NEAR(linear_to_srgb(0.18), 0.461356, 1e-6);
    EXPECT_GT(srgb_to_linear(1.2), 1.0);
    EXPECT_GT(linear_to_rec709(1.5), 1.0);
    EXPECT_DOUBLE_EQ(rec709_to_linear(-0.2), -0.2 / 4.5);
    // The decoding threshold sits at 4.5 β.
    EXPECT_DOUBLE_EQ(rec709_to_linear(0.08124285829863151 - 1e-12), (0.08124285829863151 - 1e-12) / 4.5);
}

TEST(Colorspace, RoundTripsReturnTheInput) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    PixelSet colours(2000);
    for (auto& c : colours) c = {u(rng), u(rng), u(rng)};
    const PixelSet back = oklab_to_srgb(srgb_to_oklab(colours));
    for (std::size_t i = 0; i < colours.size(); ++i) expect_near3(back[i], colours[i], 1e-9);
    for (double x : {0.0, 0.01, 0.2, 0.5, 0.9, 1.0}) {
        EXPECT_NEAR(linear_to_srgb(srgb_to_linear(x)), x, 1e-12);
        EXPECT_NEAR(linear_to_rec709(rec709_to_linear(x)), x, 1e-12);
    }
}

TEST(Colorspace, NegativeLinearChannelsComeBackAsZero) {
    // A saturated Oklab colour outside the sRGB gamut: its negative linear channels clamp to 0.
    const Vec3 lab{0.5, 0.3, -0.3};
    const Vec3 linear = oklab_to_linear(lab);
    const Vec3 srgb = oklab_to_srgb(lab);
    for (int c = 0; c < 3; ++c)
        if (linear[c] < 0) { EXPECT_EQ(srgb[c], 0.0); }
}

TEST(Colorspace, LchOfPureYellowAxis) {
    const Vec3 lch = oklab_to_lch({0.5, 0.0, 0.1});
    EXPECT_DOUBLE_EQ(lch[0], 0.5);
    EXPECT_NEAR(lch[1], 0.1, 1e-15);
    EXPECT_NEAR(lch[2], std::numbers::pi / 2, 1e-15);
}

TEST(Colorspace, PixelSetFormsMatchSingleColours) {
    const PixelSet in{{0.2, 0.4, 0.6}, {1.0, 0.0, 0.5}};
    PixelSet out(2);
    srgb_to_oklab(std::span<const Vec3>(in), std::span<Vec3>(out));
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], srgb_to_oklab(in[i]));
    srgb_to_oklab(std::span<const Vec3>(out), std::span<Vec3>(out));  // in place is allowed
}

TEST(Colorspace, EightBitLevelsDecodeExactlyLikeTheFormula) {
    // Decoded pictures hold the levels k / 255; they and their neighbours must decode to the
    // very doubles of the formula.
    const auto formula = [](double x) { return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4); };
    for (int k = 0; k < 256; ++k) {
        const double level = k / 255.0;
        for (const double x : {level, std::nextafter(level, 2.0), std::nextafter(level, -1.0), level + 1e-9}) {
            EXPECT_EQ(srgb_to_linear(x), formula(x)) << k << " " << x;
            EXPECT_EQ(srgb_to_linear(Vec3{x, x, x})[1], formula(x)) << k;
        }
    }
    for (const double x : {-0.5, 1.5, 1.0000001, 255.0})
        EXPECT_EQ(srgb_to_linear(x), formula(x)) << x;
    EXPECT_TRUE(std::signbit(srgb_to_linear(-0.0)));
}

TEST(Colorspace, QuickOklabAgreesWithTheExactOneToTheLastBits) {
    // Random colours over the picture range and a little beyond it.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> channel(-0.2, 1.5);
    double worst = 0.0;
    for (int i = 0; i < 200000; ++i) {
        const Vec3 rgb{channel(rng), channel(rng), channel(rng)};
        const Vec3 exact = linear_to_oklab(rgb), quick = linear_to_oklab_quick(rgb);
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(quick[c] - exact[c]));
    }
    EXPECT_LT(worst, 3e-15);
    // The ends of the normal range: the power with the double 1/3 itself departs from the cube
    // root by 2e-17 per unit of ln x, so far out the two agree to 1e-13 only.
    for (const double v : {1e-300, 1e300}) {
        const Vec3 exact = linear_to_oklab({v, v, v}), quick = linear_to_oklab_quick({v, v, v});
        EXPECT_NEAR(quick[0], exact[0], 1e-13 * exact[0]) << v;
    }
    // Zero, subnormals, infinities and NaN take the power itself.
    const double inf = std::numeric_limits<double>::infinity();
    for (const double v : {0.0, -0.0, 1e-310, -1e-310, inf, -inf, std::nan("")}) {
        const Vec3 exact = linear_to_oklab({v, 0.5, 0.5}), quick = linear_to_oklab_quick({v, 0.5, 0.5});
        for (int c = 0; c < 3; ++c) {
            if (std::isnan(exact[c])) {
                EXPECT_TRUE(std::isnan(quick[c])) << v;
            } else {
                EXPECT_NEAR(quick[c], exact[c], 3e-15 * std::max(1.0, std::fabs(exact[0]))) << v << " channel " << c;
            }
        }
    }
}
