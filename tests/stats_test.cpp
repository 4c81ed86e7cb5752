// Sampling, moments, the statistics record and the verification measures.
#include "lumivane/stats.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "lumivane/colorspace.hpp"
#include "support/errors.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"
#include "test_support.hpp"

using namespace lumivane;

namespace {

// An image whose pixels are all different: value i spread over the three channels.
Image distinct_image(int h, int w, double base = 0.1) {
    // The index is split like a number in mixed base: i mod 97 goes to the first channel, the
    // count of full 97s (mod 89) to the second, the count of full 8633s to the third. With base
    // 0.1, i = 100 gives (0.115, 0.105, 0.1). The first two channels rise at most 0.48 above base,
    // so even base 0.5 stays below the clipping limit.
    Image img(h, w);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        const double x = static_cast<double>(i);
        img.pixels[i] = {base + std::fmod(x, 97.0) / 200.0, base + std::fmod(std::floor(x / 97.0), 89.0) / 200.0,
                         base + std::floor(x / (97.0 * 89.0)) / 1000.0};
    }
    return img;
}

// With identical pixels the statistics don't depend on which pixels a sampler picks or in what
// order, so expected values can be written down exactly.
Image uniform_image(int h, int w, const Vec3& c) {
    Image img(h, w);
    for (auto& p : img.pixels) p = c;
    return img;
}

// The tolerance only absorbs rounding in averages; a failure prints the number of the component
// that differs.
void expect_rows_equal(const Vec3& got, const Vec3& want) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-12) << k;
}

// Keys come back in the order the record stores them. Tests compare them with an ordered list, so
// moving a field in a record fails a test even if its value is right.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
}

}  // namespace

TEST(StatsNumeric, PercentileInterpolatesBetweenOrderStatistics) {
    // Deliberately unsorted, so that the function has to do its own ordering.
    const std::vector<double> v{5, 1, 4, 2, 3};
    struct Case { double q; double want; };
    // With five values the position is 4 q / 100. For q = 10 it is 0.4, which lies between 1 and 2
    // and gives 1.4; for q = 99 it is 3.96, giving 4.96; for q = 62.5 it is 2.5, giving 3.5.
    for (const Case c : {Case{0, 1}, Case{100, 5}, Case{50, 3}, Case{25, 2}, Case{10, 1.4}, Case{99, 4.96}, Case{62.5, 3.5}})
        EXPECT_NEAR(percentile(v, c.q), c.want, 1e-12) << c.q;
    // Selection for several levels at once agrees with the sorted definition.
    SplitMix64 rng(5);
    std::vector<double> big(10001);
    // At most 1000 distinct values among 10001 entries force many ties, and dividing by 7 gives
    // fractions that are not exact in binary, so a different interpolation formula would show up
    // in the last bits.
    for (double& x : big) x = static_cast<double>(rng.below(1000)) / 7.0;
    std::vector<double> sorted = big;
    std::sort(sorted.begin(), sorted.end());
    // The levels are out of order on purpose: result i must belong to qs[i], whatever order the
    // selection works in.
    const double qs[] = {99, 1, 50, 33.3, 75, 5, 95, 0, 100};
    const std::vector<double> got = percentiles(big, qs);
    for (std::size_t i = 0; i < std::size(qs); ++i) EXPECT_EQ(got[i], percentile_sorted(sorted, qs[i])) << qs[i];
    // A single value has position 0 for every level, and there is no upper neighbour to read.
    EXPECT_EQ(percentile(std::vector<double>{0.25}, 40), 0.25);
    // The position is (N - 1) q / 100 in that order: 100 * 29 / 100 is exactly 29, while
    // 0.29 * 100 would fall just short of it.
    std::vector<double> ranks(101);
    // Each value equals its index, so the percentile returned is the position itself and the
    // slightest rounding in it fails the exact comparison.
    for (int i = 0; i <= 100; ++i) ranks[static_cast<std::size_t>(i)] = i;
    for (int q = 0; q <= 100; ++q) EXPECT_EQ(percentile(ranks, q), q) << q;
    // NaN sorts after every number instead of breaking the selection.
    const std::vector<double> holes{3, NAN, 1, NAN, 2};
    EXPECT_EQ(percentile(holes, 0), 1.0);
    EXPECT_EQ(percentile(holes, 25), 2.0);
    // Sorted, the values are 1, 2, 3, NaN, NaN and q = 50 falls exactly on position 2. The
    // neighbour above is NaN and must not enter the result even with weight zero, because 0 * NaN
    // is NaN.
    EXPECT_EQ(percentile(holes, 50), 3.0);
    EXPECT_TRUE(std::isnan(percentile(holes, 100)));
}

TEST(StatsNumeric, SelectionAgreesWithSortingWhateverTheNaNsAndTies) {
    // Few distinct values, a share of NaN from none to all: every level must give what the
    // sorted definition gives, bit for bit (NaN where it lands among the NaNs).
    SplitMix64 rng(11);
    const double qs[] = {0, 0.5, 1, 5, 25, 33.3, 50, 62.5, 75, 95, 99, 99.5, 100};
    // The smallest sizes cover sets where the two neighbours of a position coincide or sit at the
    // very ends; the large ones leave long runs of ties, as there are only 13 distinct numbers.
    for (const std::size_t n : {1u, 2u, 3u, 10u, 101u, 4000u, 20000u}) {
        for (const unsigned nan_share : {0u, 1u, 3u, 7u, 10u}) {
            std::vector<double> v(n);
            // A draw below 10 is compared with the share, so 0 never gives NaN, 3 gives it in
            // about 30 percent of the entries and 10 in all of them.
            for (double& x : v) x = rng.below(10) < nan_share ? NAN : static_cast<double>(rng.below(13)) / 3.0;
            std::vector<double> sorted = v;
            // Plain < is no valid ordering for std::sort once NaN is present, so the reference has
            // to be sorted with the comparison that puts NaN last.
            std::sort(sorted.begin(), sorted.end(), nan_last_less);
            const std::vector<double> got = percentiles(v, qs);
            for (std::size_t i = 0; i < std::size(qs); ++i) {
                const double want = percentile_sorted(sorted, qs[i]);
                SCOPED_TRACE(std::to_string(n) + " values, NaN share " + std::to_string(nan_share) + ", q " +
                             std::to_string(qs[i]));
                // NaN compares unequal to itself, so EXPECT_EQ would fail even on the right
                // answer; the NaN case needs its own check.
                if (std::isnan(want)) EXPECT_TRUE(std::isnan(got[i]));
                else EXPECT_EQ(got[i], want);
            }
        }
    }
}

TEST(StatsNumeric, LargeSetsAgreeWithSortingForEveryKindOfSpread) {
    // Large sets are selected through value buckets; the result must stay the sorted
    // definition bit for bit however the values crowd: clusters with far outliers, infinities,
    // a range too small to divide, one value throughout, negative zeros among zeros.
    SplitMix64 rng(23);
    const double qs[] = {0, 0.1, 1, 5, 25, 50, 75, 95, 99, 99.9, 100};
    // Dividing by a power of two is exact, so the values lie in [0, 1) without rounding.
    const auto uniform = [&] { return static_cast<double>(rng.below(1u << 30)) / (1u << 30); };
    // The generators share one rng by reference, so each set depends on the draws made before it:
    // inserting or reordering kinds changes the data of those after it. In the cluster set only 61
    // of 60001 values are outliers, yet they stretch the range towards 1e9 while the rest lie
    // within 1e-6 of each other. In the tiny range the two values are zero and the smallest
    // positive double, so any division of their distance rounds to zero or back to itself.
    const std::pair<const char*, std::function<double(std::size_t)>> kinds[] = {
        {"uniform", [&](std::size_t) { return uniform(); }},
        {"cluster and outliers", [&](std::size_t i) { return i % 997 == 0 ? 1e9 * uniform() : 0.5 + 1e-6 * uniform(); }},
        {"infinities", [&](std::size_t i) { return i % 101 == 0 ? (i % 2 ? INFINITY : -INFINITY) : uniform(); }},
        {"tiny range", [&](std::size_t i) { return i % 2 ? 5e-324 : 0.0; }},
        {"one value", [&](std::size_t) { return 0.25; }},
        {"signed zeros and ties", [&](std::size_t i) { return i % 3 == 0 ? -0.0 : static_cast<double>(rng.below(4)); }},
        {"NaN and spread", [&](std::size_t i) { return i % 5 == 0 ? NAN : -3.0 + 7.0 * uniform(); }},
    };
    for (const auto& [name, make] : kinds) {
        // N - 1 = 60000 puts the levels at whole positions or right beside them: q = 5 at 3000, q
        // = 99.9 at 59940. In the NaN set 48000 entries are numbers, so q = 75 (position 45000)
        // gives a number and q = 95 (position 57000) gives NaN.
        std::vector<double> v(60001);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = make(i);
        std::vector<double> sorted = v;
        std::sort(sorted.begin(), sorted.end(), nan_last_less);
        const std::vector<double> got = percentiles(v, qs);
        for (std::size_t i = 0; i < std::size(qs); ++i) {
            SCOPED_TRACE(std::string(name) + ", q " + std::to_string(qs[i]));
            const double want = percentile_sorted(sorted, qs[i]);
            // EXPECT_EQ treats -0.0 and 0.0 as equal, so the set with signed zeros pins the value
            // and not the sign of the zero.
            if (std::isnan(want)) EXPECT_TRUE(std::isnan(got[i]));
            else EXPECT_EQ(got[i], want);
        }
    }
}

TEST(StatsSampling, DrawnPixelsComeInTheOrderOfTheDraw) {
    // Pixel i of the result is the valid pixel at the i-th drawn position, counted over
    // all frames in order with the clipped ones left out.
    std::vector<Image> frames{distinct_image(30, 40, 0.1), distinct_image(20, 25, 0.4)};
    // Black pixels in the first frame and white ones in the second cover both ends of the clipping
    // test. They remove 172 of 1200 and 100 of 500 pixels, which leaves 1428, well above the 500
    // drawn.
    for (std::size_t i = 0; i < frames[0].pixels.size(); i += 7) frames[0].pixels[i] = {0, 0, 0};
    for (std::size_t i = 3; i < frames[1].pixels.size(); i += 5) frames[1].pixels[i] = {1, 1, 1};
    PixelSet valid;
    for (const Image& f : frames)
        for (const Vec3& c : f.pixels)
            if (is_valid_pixel(c)) valid.push_back(c);
    for (const std::uint64_t seed : {0u, 9u}) {
        // The expected picks come from the same draw with the same population size, count and
        // seed. If sample_pixels counted clipped pixels in the population, the positions would no
        // longer match.
        const std::vector<std::size_t> picks = choice_without_replacement(valid.size(), 500, seed);
        const PixelSet got = sample_pixels(frames, 500, seed);
        // This has to stop the test on failure, since the loop below indexes got by the length of
        // picks.
        ASSERT_EQ(got.size(), picks.size());
        for (std::size_t i = 0; i < picks.size(); ++i) ASSERT_EQ(got[i], valid[picks[i]]) << i;
    }
}

TEST(StatsNumeric, DrawsAreDistinctUniformAndRepeatable) {
    // Drawing as many as there are must give a permutation: 1000 picks, all different.
    const auto a = choice_without_replacement(1000, 1000, 3);
    EXPECT_EQ(std::set<std::size_t>(a.begin(), a.end()).size(), 1000u);
    const auto b = choice_without_replacement(100000, 500, 3);
    EXPECT_EQ(std::set<std::size_t>(b.begin(), b.end()).size(), 500u);
    EXPECT_EQ(b, choice_without_replacement(100000, 500, 3));
    EXPECT_NE(b, choice_without_replacement(100000, 500, 4));
    const auto c = choice_with_replacement(10, 100000, 1);
    std::vector<int> hist(10, 0);
    // at() throws for an index of 10 or more, so this line also checks the range of the draw.
    for (auto i : c) ++hist.at(i);
    // Each count has a standard deviation of about 95 (the root of 100000 * 0.1 * 0.9), so a
    // margin of 500 is more than five deviations.
    for (int h : hist) EXPECT_NEAR(h, 10000, 500);
    // The generator's output is fixed by its seed, on every platform.
    SplitMix64 g(0);
    // Seeded draws rest on this sequence, so a change to the generator would change every sample
    // taken with it.
    EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFULL);
}

TEST(StatsSampling, DropsFullyClippedPixelsOnly) {
    EXPECT_THROW_MESSAGE(sample_pixels(Image(4, 4)), ValueError, "Keine auswertbaren Pixel (Bild komplett geklippt?).");
    EXPECT_THROW_MESSAGE(sample_pixels(std::vector<Image>{}), ValueError,
                         "Keine auswertbaren Pixel (Bild komplett geklippt?).");
    EXPECT_THROW_MESSAGE(sample_pixels(uniform_image(2, 2, {1, 1, 0.998})), ValueError,
                         "Keine auswertbaren Pixel (Bild komplett geklippt?).");
    // One channel below the dark limit is not enough to drop a pixel; the other two still carry
    // information.
    EXPECT_EQ(sample_pixels(uniform_image(3, 3, {0.001, 0.5, 0.5})).size(), 9u);

    Image mixed(1, 6);
    // A pixel goes only if all three channels are at most 0.002 or all are at least 0.998. So
    // 0.0021 in one channel saves the third pixel, 0.997 saves the fifth, and (1, 0, 1) stays
    // because its channels sit at opposite ends.
    mixed.pixels = {{0, 0, 0}, {0.002, 0.002, 0.002}, {0.0021, 0, 0}, {0.998, 1, 1}, {0.997, 1, 1}, {1, 0, 1}};
    // The leading black frame contributes nothing, but it must not raise the error as long as
    // another frame has valid pixels.
    const PixelSet got = sample_pixels(std::vector<Image>{Image(2, 2), mixed});
    EXPECT_EQ(got, (PixelSet{{0.0021, 0, 0}, {0.997, 1, 1}, {1, 0, 1}}));
}

TEST(StatsSampling, CapsTheCountWithDistinctRepeatablePicks) {
    const Image exact = distinct_image(400, 500);  // 200000
    const PixelSet all = sample_pixels(exact);
    // Exactly at the default cap nothing is drawn, and the pixels keep their image order.
    EXPECT_EQ(all, exact.pixels);

    // One pixel over the cap is the smallest input that triggers a draw.
    const Image over = distinct_image(1, 200001);
    const PixelSet a = sample_pixels(over);
    ASSERT_EQ(a.size(), 200000u);
    // Counting distinct colours shows that no position was picked twice; this works only because
    // the source has no two equal pixels.
    EXPECT_EQ(std::set<Vec3>(a.begin(), a.end()).size(), 200000u);
    EXPECT_EQ(a, sample_pixels(over));
    EXPECT_NE(a, sample_pixels(over, 200000, 1));

    // Frames are concatenated in order before the draw.
    const std::vector<Image> frames{distinct_image(10, 10, 0.1), distinct_image(10, 10, 0.5)};
    const PixelSet both = sample_pixels(frames, 150);
    EXPECT_EQ(both.size(), 150u);
    // The third channel is 0.1 in one frame and 0.5 in the other, so the pool holds 200 separate
    // colours and a cap of 150 forces a draw from both together.
    const std::set<Vec3> pool = [&] {
        std::set<Vec3> s(frames[0].pixels.begin(), frames[0].pixels.end());
        s.insert(frames[1].pixels.begin(), frames[1].pixels.end());
        return s;
    }();
    for (const auto& p : both) EXPECT_TRUE(pool.count(p));
}

TEST(StatsSampling, BalancedGivesEveryGroupTheSameWeight) {
    struct Case { std::size_t groups; std::size_t quota; };
    // The quotas fit 240000 pixels shared evenly with at least 2000 per group: 240000 / 3 = 80000,
    // while 240000 / 200 = 1200 is raised to 2000. The images below hold 90000 and 2500 pixels, so
    // each group can fill its quota.
    for (const Case c : {Case{3, 80000}, Case{200, 2000}}) {
        SCOPED_TRACE(c.groups);
        std::vector<std::optional<FrameList>> groups;
        for (std::size_t i = 0; i < c.groups; ++i)
            groups.emplace_back(FrameList{c.groups == 3 ? distinct_image(300, 300) : distinct_image(50, 50)});
        const auto [px, counts] = sample_balanced(groups);
        EXPECT_EQ(counts, std::vector<std::size_t>(c.groups, c.quota));
        EXPECT_EQ(px.size(), c.groups * c.quota);
    }

    // A small group is drawn up to the quota with repetition; absent groups are skipped.
    const Image small = distinct_image(20, 25, 0.3);  // 500 pixels
    std::vector<std::optional<FrameList>> groups{std::nullopt, FrameList{distinct_image(400, 400)}, std::nullopt,
                                                 FrameList{small}};
    const auto [px, counts] = sample_balanced(groups);
    // Four entries give only two counts: an absent group gets neither a zero entry nor a part of
    // the total, so 240000 is split in two. Counts therefore can't be matched to groups by index
    // when some are absent.
    EXPECT_EQ(counts, (std::vector<std::size_t>{120000, 120000}));
    ASSERT_EQ(px.size(), 240000u);
    // Groups follow one another in the result, so the small group starts right after the 120000
    // pixels of the first one present.
    const PixelSet tail(px.begin() + 120000, px.end());
    const std::set<Vec3> distinct(tail.begin(), tail.end());
    // With 240 draws expected per pixel, all 500 source pixels turn up.
    EXPECT_EQ(distinct.size(), 500u);
    const auto [m_small, c_small] = oklab_stats(small.pixels);
    const auto [m_tail, c_tail] = oklab_stats(tail);
    // Repetition must not shift the colour of the group; the margin allows for the noise of a
    // random draw.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(m_tail[k], m_small[k], 2e-3);
    EXPECT_EQ(px, sample_balanced(groups).first);

    // The two errors stay apart: no group present at all means no reference, while a group that is
    // present but entirely clipped means no usable pixels.
    EXPECT_THROW_MESSAGE(sample_balanced(std::vector<std::optional<FrameList>>{std::nullopt}), ValueError,
                         "Keine Referenz uebergeben.");
    EXPECT_THROW_MESSAGE(sample_balanced(std::vector<std::optional<FrameList>>{FrameList{Image(3, 3)}}), ValueError,
                         "Keine auswertbaren Pixel (Bild komplett geklippt?).");
}

TEST(StatsSpread, VerdictByColourSpread) {
    struct Case { double spread; const char* verdict; };
    // A value exactly on a limit belongs to the worse class: 0.05 is already "gemischt" and 0.08
    // already "uneinig".
    for (const Case c : {Case{0.0, "einig"}, Case{0.0499999, "einig"}, Case{0.05, "gemischt"},
                         Case{0.0799999, "gemischt"}, Case{0.08, "uneinig"}, Case{0.3, "uneinig"}})
        EXPECT_STREQ(spread_verdict(c.spread), c.verdict) << c.spread;
}

TEST(StatsSpread, RecordsForOneAndSeveralReferences) {
    const Vec3 lab1{0.6, 0.03, 0.02}, lab2{0.5, -0.03, -0.02};
    const std::vector<FrameList> one{FrameList{uniform_image(4, 4, oklab_to_srgb(lab1))}};
    // A single reference has nothing to disagree with, so it gets its own verdict and counts as
    // agreeing. Its fields also come in another order than below: here the verdict stands before
    // the list of colours.
    EXPECT_EQ(dump_json(reference_spread(one)),
              "{\"count\": 1, \"colour_spread\": 0.0, \"lightness_spread\": 0.0, \"verdict\": \"einzeln\", "
              "\"agree\": true, \"per_reference_oklab\": [[0.6, 0.03, 0.02]]}");

    const std::vector<FrameList> two{one[0], FrameList{uniform_image(4, 4, oklab_to_srgb(lab2))}};
    const Json r = reference_spread(two);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"count", "colour_spread", "lightness_spread", "per_reference_oklab",
                                                    "verdict", "agree"}));
    EXPECT_EQ(r["count"], 2);
    // Spread is measured from the common mean, not between the references. The mean is (0.55, 0,
    // 0), so each lies 0.0361 away in a and b and 0.05 in lightness; the distance between the two
    // would be twice that.
    EXPECT_EQ(r["colour_spread"], round_to(std::hypot(0.03, 0.02), 4));  // 0.0361
    EXPECT_EQ(r["lightness_spread"], 0.05);
    EXPECT_EQ(r["verdict"], "einig");
    EXPECT_EQ(r["agree"], true);
    EXPECT_EQ(dump_json(r["per_reference_oklab"]), "[[0.6, 0.03, 0.02], [0.5, -0.03, -0.02]]");

    const std::vector<FrameList> far{one[0], FrameList{uniform_image(4, 4, Vec3{0.1, 0.3, 0.8})}};
    const Json f = reference_spread(far);
    EXPECT_EQ(f["verdict"], "uneinig") << dump_json(f);
    EXPECT_EQ(f["agree"], false);
    EXPECT_THROW_MESSAGE(reference_spread(std::vector<FrameList>{}), ValueError, "Keine Referenz uebergeben.");
}

TEST(StatsMoments, OklabMeanAndSampleCovariance) {
    const Vec3 labs[] = {{0.5, 0.0, 0.0}, {0.6, 0.02, -0.01}, {0.7, 0.01, 0.03}, {0.4, -0.02, 0.01}};
    PixelSet px;
    for (const auto& l : labs) px.push_back(oklab_to_srgb(l));
    const auto [mu, cov] = oklab_stats(px);
    // The means are 2.2 / 4, 0.01 / 4 and 0.03 / 4. The margin of 1e-9 also covers the way through
    // sRGB and back.
    EXPECT_NEAR(mu[0], 0.55, 1e-9);
    EXPECT_NEAR(mu[1], 0.0025, 1e-9);
    EXPECT_NEAR(mu[2], 0.0075, 1e-9);
    // Divisor N - 1 = 3.
    EXPECT_NEAR(cov[0][0], (0.0025 + 0.0025 + 0.0225 + 0.0225) / 3, 1e-9);
    // The four products add up to -0.000175, so the covariance is about -0.0000583; the negative
    // sign would expose a mix-up with a variance.
    double ab = 0;
    for (const auto& l : labs) ab += (l[1] - 0.0025) * (l[2] - 0.0075);
    EXPECT_NEAR(cov[1][2], ab / 3, 1e-9);
    EXPECT_EQ(cov[1][2], cov[2][1]);
}

TEST(StatsDescribe, RecordOfAUniformGrey) {
    const PixelSet grey(100, Vec3{0.5, 0.5, 0.5});
    const Json r = describe(grey);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"luma_percentiles", "oklab_mean", "lightness", "chroma", "mean_rgb",
                                                    "white_balance_ratio_rgb", "skin_fraction", "skin_oklab_mean",
                                                    "contrast_p95_minus_p5", "transfer_guess"}));
    // Y of sRGB 0.5 is 0.21404; Oklab L 0.59818.
    EXPECT_EQ(dump_json(r),
              "{\"luma_percentiles\": {\"p1\": 0.214, \"p5\": 0.214, \"p50\": 0.214, \"p95\": 0.214, \"p99\": 0.214}, "
              "\"oklab_mean\": [0.5982, 0.0, 0.0], \"lightness\": {\"mean\": 0.5982, \"p5\": 0.5982, \"p95\": 0.5982}, "
              "\"chroma\": {\"mean\": 0.0, \"p95\": 0.0}, \"mean_rgb\": [0.5, 0.5, 0.5], "
              "\"white_balance_ratio_rgb\": [1.0, 1.0, 1.0], \"skin_fraction\": 0.0, \"skin_oklab_mean\": null, "
              "\"contrast_p95_minus_p5\": 0.0, \"transfer_guess\": \"log_oder_flach\"}");
}

TEST(StatsDescribe, PercentilesSkinAndWhiteBalance) {
    // 100 greys with Y from 0.01 to 1.0: luma percentiles follow the interpolation rule.
    PixelSet ramp;
    // Going through linear_to_srgb makes the luma of pixel i equal to 0.01 i. Then p1 sits at
    // position 0.99 and gives 0.0199, p50 at 49.5 gives 0.505, and p99 at 98.01 gives 0.9901.
    for (int i = 1; i <= 100; ++i) ramp.push_back(linear_to_srgb(Vec3{0.01 * i, 0.01 * i, 0.01 * i}));
    const Json r = describe(ramp);
    EXPECT_NEAR(r["luma_percentiles"]["p1"].get<double>(), round_to(0.01 + 0.99 * 0.01, 4), 1e-12);
    EXPECT_NEAR(r["luma_percentiles"]["p50"].get<double>(), 0.505, 1e-12);
    EXPECT_NEAR(r["luma_percentiles"]["p99"].get<double>(), round_to(0.01 + 98.01 * 0.01, 4), 1e-12);

    // Skin: a quarter of the pixels sit at the skin centre.
    const Vec3 skin_lab{0.6, 0.07 * std::cos(SKIN_HUE), 0.07 * std::sin(SKIN_HUE)};
    PixelSet mix(300, Vec3{0.3, 0.5, 0.7});
    mix.insert(mix.end(), 100, oklab_to_srgb(skin_lab));
    const Json s = describe(mix);
    EXPECT_EQ(s["skin_fraction"], 0.25);
    // The mean is taken over the skin pixels alone; the 300 blue ones would otherwise pull it away
    // from the skin centre.
    EXPECT_EQ(dump_json(s["skin_oklab_mean"]), dump_json(Json::array({round_to(skin_lab[0], 4), round_to(skin_lab[1], 4),
                                                                      round_to(skin_lab[2], 4)})));
    // One skin pixel in 1000 is not enough for a skin mean.
    PixelSet rare(999, Vec3{0.3, 0.5, 0.7});
    rare.push_back(oklab_to_srgb(skin_lab));
    EXPECT_TRUE(describe(rare)["skin_oklab_mean"].is_null());
    EXPECT_EQ(describe(rare)["skin_fraction"], 0.001);

    // White balance: 44 distinct pixels put 11 in the brightest quarter, 40 only 10.
    auto wb_set = [](int n) {
        PixelSet p;
        for (int i = 0; i < n; ++i) {
            const double v = 0.2 + 0.6 * i / (n - 1.0);
            // The last 11 pixels, which are also the brightest, are yellow and the rest magenta,
            // so the blue ratio tells which pixels were averaged.
            p.push_back(i >= n - 11 ? Vec3{v, v, 0.5 * v} : Vec3{v, 0.5 * v, v});
        }
        return p;
    };
    const Json wb44 = describe(wb_set(44))["white_balance_ratio_rgb"];
    // Over the yellow pixels alone the blue ratio is 0.5 / (2.5 / 3) = 0.6; over all 44 it would
    // be about 0.98.
    EXPECT_LT(wb44[2].get<double>(), 0.8);  // the bright pixels are yellow
    const PixelSet p40 = wb_set(40);
    const Json d40 = describe(p40);
    // Ten pixels in the brightest quarter are too few, so the balance falls back to the mean of
    // the whole set, which is rebuilt here by hand.
    Vec3 m{0, 0, 0};
    for (const auto& c : p40)
        for (int k = 0; k < 3; ++k) m[k] += c[k] / 40.0;
    const double avg = (m[0] + m[1] + m[2]) / 3;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(d40["white_balance_ratio_rgb"][k], round_to(m[k] / avg, 4));
}

TEST(StatsDescribe, GuessTransferCountsFlags) {
    // Only the four values that raise flags are parameters; the other fields are fixed filler.
    auto record = [](double p1, double contrast, double chroma_p95, double p99) {
        return Json{{"luma_percentiles", {{"p1", p1}, {"p5", 0.1}, {"p50", 0.2}, {"p95", 0.5}, {"p99", p99}}},
                    {"chroma", {{"mean", 0.02}, {"p95", chroma_p95}}},
                    {"contrast_p95_minus_p5", contrast}};
    };
    struct Case { const char* name; Json stats; const char* want; };
    // Three flags out of four are needed for the log verdict. In the case with p1 at 0.035,
    // contrast and chroma already give two, so counting p1 as well would tip the result.
    const Case cases[] = {
        {"all four", record(0.05, 0.3, 0.05, 0.7), "log_oder_flach"},
        {"three", record(0.05, 0.3, 0.05, 0.9), "log_oder_flach"},
        {"two", record(0.01, 0.3, 0.05, 0.9), "display_referred"},
        {"p1 exactly 0.035 is no flag", record(0.035, 0.3, 0.05, 0.9), "display_referred"},
        {"limits exactly", record(0.036, 0.42, 0.075, 0.8), "display_referred"},
        {"none", record(0.0, 0.6, 0.2, 0.95), "display_referred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(guess_transfer(c.stats), c.want);
    }
}

TEST(StatsBands, ProfileAndSplitToneError) {
    // Equal lightness everywhere: every pixel falls into every band (30 pixels, 6 bands; split
    // up, no band would reach the 10 pixels that its a and b need).
    const Vec3 lab{0.5, 0.02, -0.01};
    const PixelSet flat(30, oklab_to_srgb(lab));
    const std::vector<Vec3> rows = band_profile(flat);
    ASSERT_EQ(rows.size(), 6u);
    // The expected row is converted back from the stored pixel, so any rounding on the way to sRGB
    // is the same on both sides.
    const Vec3 back = srgb_to_oklab(flat[0]);
    for (const auto& r : rows) expect_rows_equal(r, back);
    // Fewer than 10 pixels in a band: lightness only.
    const std::vector<Vec3> few = band_profile(PixelSet(flat.begin(), flat.begin() + 9), 3);
    for (const auto& r : few) EXPECT_EQ(r[1], 0.0);

    // Warm highlights against cool shadows, and the reverse course.
    auto course = [](double swing) {
        PixelSet p;
        for (int i = 0; i < 600; ++i) {
            const double L = 0.2 + 0.6 * i / 599.0;
            p.push_back(oklab_to_srgb(Vec3{L, 0.0, swing * (L - 0.5)}));
        }
        return p;
    };
    const PixelSet warm = course(0.1), cool = course(-0.1);
    const Json e = split_tone_error(warm, cool);
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"per_band_max", "per_band_mean", "b_swing_a", "b_swing_b", "swing_error"}));
    // The swing is the b of the brightest band minus that of the darkest. Six bands of 100 pixels
    // have outer mean lightness of about 0.2496 and 0.7504, so 0.1 times the difference gives
    // 0.0501, less than the 0.06 between the end pixels.
    EXPECT_GT(e["b_swing_a"].get<double>(), 0.04);
    EXPECT_NEAR(e["b_swing_b"].get<double>(), -e["b_swing_a"].get<double>(), 1e-4);
    EXPECT_NEAR(e["swing_error"].get<double>(), 2 * e["b_swing_a"].get<double>(), 2e-4);
    // In an outer band the two courses differ by 0.025 - (-0.025) = 0.05, which happens to equal
    // one swing. The margins allow for each field being rounded on its own.
    EXPECT_NEAR(e["per_band_max"].get<double>(), e["b_swing_a"].get<double>(), 2e-4);
    EXPECT_EQ(dump_json(split_tone_error(warm, warm)),
              "{\"per_band_max\": 0.0, \"per_band_mean\": 0.0, \"b_swing_a\": 0.0501, \"b_swing_b\": 0.0501, "
              "\"swing_error\": 0.0}");

    // Callers that keep the profiles get the same record from them.
    const LabPixels warm_lab(warm), cool_lab(cool);
    EXPECT_EQ(dump_json(split_tone_error_of_profiles(band_profile(warm_lab), band_profile(cool_lab))), dump_json(e));
    // Profiles of six and five bands cut the lightness range differently, so they are refused
    // instead of compared over the bands they share.
    EXPECT_THROW_MESSAGE(split_tone_error_of_profiles(band_profile(warm_lab), band_profile(cool_lab, 5)), ValueError,
                         "Bandprofile unterschiedlicher Laenge.");
}

TEST(StatsMatchQuality, DistanceOfMeansAndSpreads) {
    const PixelSet a{oklab_to_srgb(Vec3{0.4, 0.0, 0.0}), oklab_to_srgb(Vec3{0.6, 0.0, 0.0})};
    const PixelSet b{oklab_to_srgb(Vec3{0.5, 0.03, 0.04}), oklab_to_srgb(Vec3{0.5, 0.03, 0.04})};
    const Json q = match_quality(a, b);
    EXPECT_EQ(keys_of(q), (std::vector<std::string>{"delta_mean", "delta_spread", "score"}));
    // Both means have L = 0.5, so the distance is hypot(0.03, 0.04) = 0.05.
    EXPECT_NEAR(q["delta_mean"].get<double>(), 0.05, 1e-9);
    // Set b has no spread, so the whole 0.1 comes from a. With divisor N - 1, as in oklab_stats,
    // it would be about 0.141.
    EXPECT_NEAR(q["delta_spread"].get<double>(), 0.1, 1e-9);  // population deviation of L: 0.1
    // The score is the plain sum of both parts, 0.05 + 0.1, so lower means a closer match and
    // identical sets give zero.
    EXPECT_NEAR(q["score"].get<double>(), 0.15, 1e-9);
    EXPECT_EQ(dump_json(match_quality(a, a)), "{\"delta_mean\": 0.0, \"delta_spread\": 0.0, \"score\": 0.0}");
}
