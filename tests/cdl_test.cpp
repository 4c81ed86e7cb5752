// CDL application, the pairwise fit and the SetCDL texts.
#include "lumivane/cdl.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "test_support.hpp"

using namespace lumivane;

namespace {

// Values depend on the seed alone within one standard library, but uniform_real_distribution may
// map the generator's output differently in another. Expectations on these pixels therefore use
// tolerances or a reference computed from the same set, not pinned numbers.
PixelSet random_pixels(std::size_t n, std::uint32_t seed, double lo = 0.0, double hi = 1.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    PixelSet px(n);
    for (auto& p : px) p = {u(rng), u(rng), u(rng)};
    return px;
}

Vec3 vec3(const Json& v) { return {v.at(0).get<double>(), v.at(1).get<double>(), v.at(2).get<double>()}; }

// A tolerance of 0 demands equality, which the starting-value test uses for the untouched power.
void expect_near3(const Vec3& got, const Vec3& want, double tol) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tol) << "channel " << c;
}

}  // namespace

TEST(CdlApply, WorkedValues) {
    struct Case { const char* name; Vec3 rgb, slope, offset, power; double sat; Vec3 want; };
    // The rows follow the order slope, offset, clamp at 0, power, saturation, final clamp. Second
    // row: 0.5 * 2 - 0.1 = 0.9, squared 0.81. In the soft colour, 0.42808 is the luma 0.2126 * 0.6
    // + 0.7152 * 0.4 + 0.0722 * 0.2. Saturation 2 on red gives 0.2126 + 2 * 0.7874 = 1.7874 for
    // red and -0.2126 for the others, hence {1, 0, 0} after the clamp.
    const Case cases[] = {
        {"identity", {0.3, 0.5, 0.7}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 1.0, {0.3, 0.5, 0.7}},
        {"slope offset power", {0.5, 0.5, 0.5}, {2, 2, 2}, {-0.1, -0.1, -0.1}, {2, 2, 2}, 1.0, {0.81, 0.81, 0.81}},
        {"negative clamps before the power", {0.1, 0.1, 0.1}, {1, 1, 1}, {-0.2, -0.2, -0.2}, {0.5, 0.5, 0.5}, 1.0, {0, 0, 0}},
        // No upper clamp before the power: 1.6^0.5 = 1.26 still ends at 1.
        {"upper clamp only at the end", {0.8, 0.8, 0.8}, {2, 2, 2}, {0, 0, 0}, {0.5, 0.5, 0.5}, 1.0, {1, 1, 1}},
        {"saturation 0 gives luma", {1, 0, 0}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 0.0, {0.2126, 0.2126, 0.2126}},
        {"saturation 2 then clamp", {1, 0, 0}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 2.0, {1, 0, 0}},
        {"saturation 1.5 on a soft colour", {0.6, 0.4, 0.2}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 1.5,
         {0.42808 + 1.5 * (0.6 - 0.42808), 0.42808 + 1.5 * (0.4 - 0.42808), 0.42808 + 1.5 * (0.2 - 0.42808)}},
        {"NaN channel becomes 0", {std::nan(""), 0.5, 0.5}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 1.0, {0, 0.5, 0.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_near3(apply_cdl(c.rgb, c.slope, c.offset, c.power, c.sat), c.want, 1e-12);
    }
}

TEST(CdlApply, NonFiniteInputStaysInsideTheCube) {
    const double inf = std::numeric_limits<double>::infinity();
    // Saturation 1.2 matters here because it mixes in the luma: one infinite channel makes the
    // luma infinite, and infinity minus infinity is NaN. At 1.0 that mix is skipped.
    for (const double sat : {1.0, 1.2})
        for (const Vec3& rgb : {Vec3{inf, 0.5, 0.5}, Vec3{-inf, 0.5, std::nan("")}}) {
            const Vec3 out = apply_cdl(rgb, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, sat);
            for (double v : out) {
                // A NaN fails both comparisons, so the two bounds also prove that the output is a
                // number.
                EXPECT_GE(v, 0.0);
                EXPECT_LE(v, 1.0);
            }
        }
}

TEST(CdlApply, SaturationWithinOneBillionthIsNotApplied) {
    // A saturation 1 + 1e-10 must not touch values above 1 before the final clamp nor mix channels.
    const Vec3 rgb{0.9, 0.2, 0.4}, slope{1.3, 0.7, 1.1}, offset{0.02, -0.03, 0.0}, power{0.9, 1.4, 1.0};
    const Vec3 plain = apply_cdl(rgb, slope, offset, power, 1.0);
    EXPECT_EQ(apply_cdl(rgb, slope, offset, power, 1.0 + 1e-10), plain);
    // Red reaches 0.9 * 1.3 + 0.02 = 1.19 and is still above 1 after the power, so it shows the
    // final clamp. Green, 0.11 to the power 1.4, shows that no luma was mixed in.
    EXPECT_EQ(plain[0], 1.0);
    EXPECT_DOUBLE_EQ(plain[1], std::pow(0.2 * 0.7 - 0.03, 1.4));
    // The other side of the threshold: a deviation of 1e-8 is large enough to be applied.
    EXPECT_NE(apply_cdl(rgb, slope, offset, power, 1.0 + 1e-8), plain);

    const PixelSet px = random_pixels(100, 3);
    const PixelSet out = apply_cdl(px, slope, offset, power, 1.2);
    ASSERT_EQ(out.size(), px.size());
    // The overload for whole sets must agree with the single-pixel one to the last bit, not merely
    // within a tolerance.
    for (std::size_t i = 0; i < px.size(); ++i) EXPECT_EQ(out[i], apply_cdl(px[i], slope, offset, power, 1.2));
}

TEST(CdlSampling, ChoosesDistinctPairsReproducibly) {
    const auto a = sample_pair_indices(50000, 40000, 0);
    ASSERT_EQ(a.size(), 40000u);
    // A set drops duplicates, so an unchanged count proves the indices distinct. Because they are
    // also sorted, checking the last one against 50000 bounds the rest.
    EXPECT_EQ(std::set<std::size_t>(a.begin(), a.end()).size(), 40000u);
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
    EXPECT_LT(a.back(), 50000u);
    EXPECT_EQ(sample_pair_indices(50000, 40000, 0), a);
    EXPECT_NE(sample_pair_indices(50000, 40000, 1), a);
    // Pinned: the generator is integer arithmetic only, so these hold on every machine.
    const auto sparse = sample_pair_indices(1000000, 40000, 0);
    EXPECT_EQ(std::vector<std::size_t>(sparse.begin(), sparse.begin() + 5), (std::vector<std::size_t>{17, 19, 29, 31, 36}));
    EXPECT_EQ(sparse.back(), 999992u);

    // With fewer pairs than requested samples nothing is drawn: the result is each index once, in
    // order.
    const auto all = sample_pair_indices(30000, 40000, 0);
    ASSERT_EQ(all.size(), 30000u);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
}

TEST(CdlFit, FiftyThousandPairsUseTheSameFortyThousandEachRun) {
    const PixelSet src = random_pixels(50000, 11);
    PixelSet tgt(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) {
        // Per-pixel noise makes every subset give its own fit.
        const double k = 0.9 + 0.2 * static_cast<double>((i * 2654435761u) % 1000) / 1000.0;
        // k lies between 0.9 and just under 1.1 and depends on the index alone. For i = 1 the
        // remainder is 761, so k = 0.9 + 0.2 * 0.761 = 1.0522. No single CDL reproduces this
        // noise, so a different choice of pairs shows in the result.
        tgt[i] = {src[i][0] * k, std::sqrt(src[i][1]), src[i][2] * 0.8};
    }
    const Json first = fit_cdl(src, tgt);
    EXPECT_EQ(dump_json(fit_cdl(src, tgt)), dump_json(first));

    PixelSet sub_src, sub_tgt;
    // Picks the pairs by hand with seed 0. The smaller set has exactly 40000 pairs, so fitting it
    // uses them all in the same order and must give the identical record.
    for (std::size_t i : sample_pair_indices(src.size(), 40000, 0)) {
        sub_src.push_back(src[i]);
        sub_tgt.push_back(tgt[i]);
    }
    EXPECT_EQ(dump_json(fit_cdl(sub_src, sub_tgt)), dump_json(first));
    // Counter-check with seed 5: a different subset changes the record, so the equalities above
    // are not true by accident.
    EXPECT_NE(dump_json(fit_cdl(src, tgt, CDL_ROUNDS, CDL_SAMPLES, 5)), dump_json(first));
}

TEST(CdlFit, RecordShapeAndIdentity) {
    const PixelSet px = random_pixels(5000, 1);
    const Json r = fit_cdl(px, px);
    std::vector<std::string> keys;
    for (const auto& item : r.items()) keys.push_back(item.key());
    // The comparison includes the order of the keys, so inserting a field elsewhere in the record
    // breaks it.
    EXPECT_EQ(keys, (std::vector<std::string>{"slope", "offset", "power", "saturation", "rms_error", "max_error",
                                              "explains_fraction"}));
    EXPECT_EQ(r["explains_fraction"].get<double>(), 1.0);
    EXPECT_LT(r["rms_error"].get<double>(), 2e-3);
    expect_near3(vec3(r["slope"]), {1, 1, 1}, 0.01);
    expect_near3(vec3(r["offset"]), {0, 0, 0}, 0.01);
    expect_near3(vec3(r["power"]), {1, 1, 1}, 0.01);
    EXPECT_NEAR(r["saturation"].get<double>(), 1.0, 0.01);
}

TEST(CdlFit, RecoversAUniformGain) {
    // Target = source × 1.2 with everything inside 0..1. The coarse coordinate descent
    // trades some slope for offset and power (slopes end near 1.07..1.17 on such data), so
    // "near" is judged with the overall fit quality as the firmer check.
    const PixelSet src = random_pixels(20000, 2, 0.02, 0.8);
    // The source ends at 0.8, so the brightest target is 0.96 and nothing clips; clipped targets
    // would no longer follow a pure gain.
    PixelSet tgt(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) tgt[i] = {src[i][0] * 1.2, src[i][1] * 1.2, src[i][2] * 1.2};
    const Json r = fit_cdl(src, tgt);
    expect_near3(vec3(r["slope"]), {1.2, 1.2, 1.2}, 0.15);
    expect_near3(vec3(r["offset"]), {0, 0, 0}, 0.08);
    expect_near3(vec3(r["power"]), {1, 1, 1}, 0.1);
    EXPECT_NEAR(r["saturation"].get<double>(), 1.0, 0.15);
    EXPECT_GT(r["explains_fraction"].get<double>(), 0.95);
    EXPECT_LT(r["rms_error"].get<double>(), 0.02);
}

TEST(CdlFit, MatchesAStraightforwardDescent) {
    // The fit caches powered channels; this reference recomputes apply_cdl in full for
    // every one of the trials and must land on the same parameters.
    const auto mean = [](const PixelSet& p, int c) {
        double a = 0;
        for (const auto& x : p) a += x[c];
        return a / static_cast<double>(p.size());
    };
    // Population deviation, divided by n and not n - 1. The reference has to start from the same
    // slope as the fit, or the descent could settle elsewhere.
    const auto sd = [&](const PixelSet& p, int c) {
        const double mu = mean(p, c);
        double a = 0;
        for (const auto& x : p) a += (x[c] - mu) * (x[c] - mu);
        return std::sqrt(a / static_cast<double>(p.size()));
    };
    // Mean distance of a pixel from its own luma; the ratio of this value between target and
    // source gives the starting saturation.
    const auto colourful = [](const PixelSet& p) {
        double a = 0;
        for (const auto& x : p) {
            const double l = 0.2126 * x[0] + 0.7152 * x[1] + 0.0722 * x[2];
            a += std::sqrt((x[0] - l) * (x[0] - l) + (x[1] - l) * (x[1] - l) + (x[2] - l) * (x[2] - l));
        }
        return a / static_cast<double>(p.size());
    };
    // Sources of 8-bit levels, as decoded pictures hold, take the fit's look-up path.
    struct Case { const char* name; Vec3 slope, offset, power; double sat; bool levels; };
    const Case cases[] = {
        {"warm lift", {1.1, 0.95, 0.85}, {0.02, 0.0, 0.05}, {0.9, 1.1, 1.2}, 1.25, false},
        {"desaturated crush", {1.4, 1.3, 1.2}, {-0.1, -0.08, -0.05}, {1.3, 1.2, 1.0}, 0.6, false},
        {"warm lift on 8-bit levels", {1.1, 0.95, 0.85}, {0.02, 0.0, 0.05}, {0.9, 1.1, 1.2}, 1.25, true},
        {"crush on 8-bit levels", {1.4, 1.3, 1.2}, {-0.1, -0.08, -0.05}, {1.3, 1.2, 1.0}, 0.6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PixelSet s = random_pixels(3000, 9);
        if (c.levels)
            for (auto& x : s)
                for (double& v : x) v = std::round(v * 255.0) / 255.0;
        const PixelSet t = apply_cdl(s, c.slope, c.offset, c.power, c.sat);
        // Mean squared error over 3n channel values. The descent compares it without a root, which
        // is taken only when checking rms_error.
        const auto err = [&](const Vec3& sl, const Vec3& of, const Vec3& pw, double sat) {
            double e = 0;
            for (std::size_t i = 0; i < s.size(); ++i) {
                const Vec3 o = apply_cdl(s[i], sl, of, pw, sat);
                for (int k = 0; k < 3; ++k) e += (o[k] - t[i][k]) * (o[k] - t[i][k]);
            }
            return e / (3.0 * static_cast<double>(s.size()));
        };
        double sat = std::clamp(colourful(t) / (colourful(s) + 1e-9), 0.0, 3.0);
        Vec3 sl, of, pw{1, 1, 1};
        for (int k = 0; k < 3; ++k) {
            // Saturation widens the spread of the channels later, so the starting slope is divided
            // by it. The floor of 0.2 keeps a nearly grey target from blowing the slope up.
            sl[k] = std::clamp((sd(t, k) + 1e-6) / ((sd(s, k) + 1e-6) * std::max(sat, 0.2)), 0.2, 3.0);
            // Aligns the means once the slope is known, so it has to follow the slope line.
            of[k] = std::clamp(mean(t, k) - mean(s, k) * sl[k], -0.4, 0.4);
        }
        double best = err(sl, of, pw, sat);
        // Steps for slope, offset, power and saturation, in that order; p indexes the first three
        // here as well as the bounds in lo and hi.
        double steps[4] = {0.4, 0.12, 0.4, 0.4};
        const double lo[3] = {0.2, -0.4, 0.4}, hi[3] = {3.0, 0.4, 2.5};
        // The order of the trials is part of the result, because an improvement is kept at once
        // and later trials build on it. Steps shrink by 1.7 per round: the slope step falls from
        // 0.4 to about 0.0012 in the twelfth.
        for (int round = 0; round < 12; ++round) {
            for (int k = 0; k < 3; ++k)
                for (int p = 0; p < 3; ++p) {
                    Vec3& v = p == 0 ? sl : p == 1 ? of : pw;
                    // Minus comes first, and plus starts from whatever minus left. If 1.0 - 0.4 =
                    // 0.6 is accepted, plus tries 1.0 again, gains nothing and is undone.
                    for (double sign : {-1.0, 1.0}) {
                        const double old = v[k];
                        v[k] = std::clamp(old + sign * steps[p], lo[p], hi[p]);
                        const double e = err(sl, of, pw, sat);
                        // A gain has to exceed 1e-12, so rounding differences between cached and
                        // full computation do not decide a trial. A value already at its bound
                        // clamps to itself, gains nothing and is put back.
                        if (e < best - 1e-12) best = e;
                        else v[k] = old;
                    }
                }
            for (double sign : {-1.0, 1.0}) {
                const double trial = std::clamp(sat + sign * steps[3], 0.0, 3.0);
                const double e = err(sl, of, pw, trial);
                if (e < best - 1e-12) {
                    best = e;
                    sat = trial;
                }
            }
            for (double& st : steps) st /= 1.7;
        }
        const Json r = fit_cdl(s, t);
        for (int k = 0; k < 3; ++k) {
            // Exact equality is intended: both sides are rounded to four decimals, so the fit must
            // take the same accepted steps as this loop.
            EXPECT_EQ(r["slope"][k].get<double>(), round_to(sl[k], 4));
            EXPECT_EQ(r["offset"][k].get<double>(), round_to(of[k], 4));
            EXPECT_EQ(r["power"][k].get<double>(), round_to(pw[k], 4));
        }
        EXPECT_EQ(r["saturation"].get<double>(), round_to(sat, 4));
        EXPECT_NEAR(r["rms_error"].get<double>(), std::sqrt(best), 1e-5);
        EXPECT_EQ(r["rms_error"].get<double>(), round_to(std::sqrt(best), 5));
    }
}

TEST(CdlFit, ReproducesAKnownCdl) {
    // 30000 pairs lie below the sample limit of 40000, so the fit sees the whole set and its
    // errors can be recomputed over all of src below.
    const PixelSet src = random_pixels(30000, 4);
    const Vec3 slope{1.1, 0.95, 0.85}, offset{0.02, 0.0, 0.05}, power{0.9, 1.1, 1.2};
    const PixelSet tgt = apply_cdl(src, slope, offset, power, 1.25);
    const Json r = fit_cdl(src, tgt);
    EXPECT_GT(r["explains_fraction"].get<double>(), 0.98);
    EXPECT_LT(r["rms_error"].get<double>(), 0.01);

    // The reported errors are those of the reported parameters (up to their 4-decimal rounding).
    const PixelSet out = apply_cdl(src, vec3(r["slope"]), vec3(r["offset"]), vec3(r["power"]),
                                   r["saturation"].get<double>());
    double sq = 0.0, worst = 0.0;
    for (std::size_t i = 0; i < src.size(); ++i)
        for (int c = 0; c < 3; ++c) {
            const double d = out[i][c] - tgt[i][c];
            sq += d * d;
            worst = std::max(worst, std::fabs(d));
        }
    EXPECT_NEAR(std::sqrt(sq / (3.0 * static_cast<double>(src.size()))), r["rms_error"].get<double>(), 5e-4);
    EXPECT_NEAR(worst, r["max_error"].get<double>(), 2e-3);
}

TEST(CdlFit, StartingValues) {
    // With no rounds the record shows the starting values. A grey source has only the
    // 1e-9 guard as colourfulness, so saturation starts at its bound 3 and the slope is
    // divided by it.
    PixelSet grey, warm;
    for (int i = 0; i < 1000; ++i) {
        // A ramp from 0.05 to 0.95 with mean 0.5. In the warm set only red can clip, since 0.95 *
        // 1.1 = 1.045.
        const double v = 0.05 + 0.9 * i / 999.0;
        grey.push_back({v, v, v});
        warm.push_back({std::min(1.0, v * 1.1), v, v * 0.8});
    }
    const Json g = fit_cdl(grey, warm, 0);
    EXPECT_EQ(g["saturation"].get<double>(), 3.0);
    // Green is identical in both sets, so the ratio of spreads is 1 and the slope is 1 / 3. The
    // offset then lifts the mean back by 0.5 - 0.5 / 3 = 0.3333, just inside its bound of 0.4.
    EXPECT_NEAR(g["slope"][1].get<double>(), 1.0 / 3.0, 1e-4);
    EXPECT_NEAR(g["offset"][1].get<double>(), 0.5 - 0.5 / 3.0, 1e-4);
    expect_near3(vec3(g["power"]), {1, 1, 1}, 0);

    // Colourful source, grey target: saturation 0, and the slope uses the 0.2 floor.
    const Json w = fit_cdl(warm, grey, 0);
    EXPECT_EQ(w["saturation"].get<double>(), 0.0);
    // Equal spreads divided by the floor of 0.2 give 5, which the upper slope bound cuts to 3.
    EXPECT_EQ(w["slope"][1].get<double>(), 3.0);
}

TEST(CdlFit, RejectsUnpairedOrEmptySets) {
    const PixelSet a = random_pixels(10, 1), b = random_pixels(9, 1);
    EXPECT_THROW_MESSAGE(fit_cdl(a, b), ValueError, "fit_cdl braucht paarweise Pixel (gleiche Laenge).");
    // Two empty sets have equal length and pass the pairing check, so they need this message of
    // their own.
    EXPECT_THROW_MESSAGE(fit_cdl(PixelSet{}, PixelSet{}), ValueError, "fit_cdl braucht mindestens ein Pixelpaar.");
}

TEST(CdlResolve, Texts) {
    Json cdl;
    cdl["slope"] = Json::array({1.0, 0.95, 1.02});
    cdl["offset"] = Json::array({0.0, -0.01, 0.0});
    cdl["power"] = Json::array({1.0, 1.0, 1.0});
    cdl["saturation"] = 1.1;
    // Every value becomes text, the node index included, and numbers carry four decimals: -0.01
    // turns into -0.0100.
    const Json t = to_resolve(cdl, 2);
    EXPECT_EQ(dump_json(t), R"({"NodeIndex": "2", "Slope": "1.0000 0.9500 1.0200", "Offset": "0.0000 -0.0100 0.0000", )"
                            R"("Power": "1.0000 1.0000 1.0000", "Saturation": "1.1000"})");
}
