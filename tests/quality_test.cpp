/*
 * Checks the quality figures on synthetic data whose right answers follow from arithmetic.
 * Lightness ramps with a known step go into texture_gain, and shifted copies of a colour set into
 * match_distance, both built in Oklab and converted to sRGB.
 */
#include "lumivane/quality.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "lumivane/colorspace.hpp"
#include "support/errors.hpp"
#include "test_support.hpp"

using namespace lumivane;

namespace {

// A horizontal lightness ramp in Oklab whose neighbours differ by `step`, shown as sRGB.
Image ramp(int width, int height, double start, double step) {
    // The constructor takes the height first, unlike this helper.
    Image image(height, width);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.at(y, x) = oklab_to_srgb(Vec3{start + step * x, 0.0, 0.0});
    return image;
}

}  // namespace

TEST(QualityTexture, UnchangedPictureHasGainOne) {
    const Image before = ramp(40, 10, 0.3, 0.005);
    const TextureGain g = texture_gain(before, before);
    EXPECT_EQ(g.smooth_pairs, 39u * 10u);  // vertical neighbours are equal: not smooth
    // All neighbour pairs are 39 * 10 across and 40 * 9 down, 750 in total, of which 390 are
    // smooth: 0.52.
    EXPECT_NEAR(g.smooth_fraction, 390.0 / (39 * 10 + 40 * 9), 1e-12);
    EXPECT_NEAR(g.p99, 1.0, 1e-9);
    EXPECT_NEAR(g.mean_ratio, 1.0, 1e-9);
    EXPECT_EQ(g.share_gt3, 0.0);
}

TEST(QualityTexture, StretchedRampCountsEveryPairAsAmplified) {
    // The step grows from 0.005 to 0.02, a gain of 4. That is above 3 for each smooth pair, hence
    // 100 percent.
    const TextureGain g = texture_gain(ramp(40, 10, 0.3, 0.005), ramp(40, 10, 0.1, 0.02));
    EXPECT_NEAR(g.p99, 4.0, 1e-6);
    EXPECT_NEAR(g.mean_ratio, 4.0, 1e-6);
    EXPECT_EQ(g.share_gt3, 100.0);
}

TEST(QualityTexture, EdgesAndFlatAreasAreNotSmoothAndSizesMustAgree) {
    // A step of 0.05 is too steep to count as smooth. With no pair left the gain is 0, not a
    // division by zero.
    EXPECT_EQ(texture_gain(ramp(20, 5, 0.1, 0.05), ramp(20, 5, 0.1, 0.0)).smooth_pairs, 0u);
    EXPECT_EQ(texture_gain(ramp(20, 5, 0.1, 0.05), ramp(20, 5, 0.1, 0.0)).p99, 0.0);
    EXPECT_THROW_MESSAGE(texture_gain(ramp(20, 5, 0.1, 0.01), ramp(21, 5, 0.1, 0.01)), ValueError,
                         "Vorher- und Nachher-Bild sind verschieden gross.");
}

TEST(QualityMatch, ShiftedCopyDiffersOnlyInItsMean) {
    PixelSet reference, shifted;
    for (int i = 0; i < 200; ++i) {
        const Vec3 lab{0.3 + 0.002 * i, 0.02 * std::sin(i), 0.03 * std::cos(0.7 * i)};
        reference.push_back(oklab_to_srgb(lab));
        // Adding a constant to the lightness moves the mean by 0.05 but leaves spread and
        // covariance alone.
        shifted.push_back(oklab_to_srgb(Vec3{lab[0] + 0.05, lab[1], lab[2]}));
    }
    const MatchDistance same = match_distance(reference, reference);
    EXPECT_NEAR(same.d_mean, 0.0, 1e-12);
    EXPECT_NEAR(same.d_cov, 0.0, 1e-6);
    const MatchDistance m = match_distance(shifted, reference);
    EXPECT_NEAR(m.d_mean, 0.05, 1e-6);
    EXPECT_NEAR(m.d_cov, 0.0, 1e-6);
    EXPECT_NEAR(m.d_std, 0.0, 1e-6);
    EXPECT_NEAR(m.score, m.d_mean + m.d_std, 1e-15);
    // A single pixel is refused, as it has no spread to compare.
    EXPECT_THROW(match_distance(PixelSet{Vec3{0.5, 0.5, 0.5}}, reference), ValueError);
}
