// Exposure analysis and correction: the quoted stop cases, the highlight guard, clipping
// on raw pixels, and the lightness-only correction with its LUT.
#include "lumivane/exposure.hpp"

#include <cmath>
#include <random>

#include "lumivane/colorspace.hpp"
#include "support/pyfmt.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::exposure;

namespace {

// The sRGB grey whose Oklab lightness is `l` (bisection; L rises with the grey value).
double grey_for_lightness(double l) {
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (srgb_to_oklab(Vec3{mid, mid, mid})[0] < l ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// n pixels, the first n - top at lightness `body`, the last `top` at lightness `high`.
PixelSet greys(std::size_t n, double body, std::size_t top = 0, double high = 0.0) {
    const double g = grey_for_lightness(body);
    PixelSet px(n, Vec3{g, g, g});
    if (top > 0) {
        const double h = grey_for_lightness(high);
        for (std::size_t i = n - top; i < n; ++i) px[i] = {h, h, h};
    }
    return px;
}

std::vector<std::string> keys(const Json& record) {
    std::vector<std::string> k;
    for (const auto& item : record.items()) k.push_back(item.key());
    return k;
}

}  // namespace

TEST(ExposureAnalyze, RecordOfAMidGreyFrame) {
    // Oklab L of sRGB 0.5 grey is 0.598181 (published value): inside the normal window.
    const PixelSet px(1000, Vec3{0.5, 0.5, 0.5});
    const Json r = analyze(px);
    EXPECT_EQ(keys(r), (std::vector<std::string>{"median_L", "befund", "stops_bis_ziel", "tonumfang", "flau",
                                                 "clipping_lichter", "clipping_schatten", "clipping_einzelkanal",
                                                 "clipping_kritisch"}));
    EXPECT_EQ(r["median_L"].get<double>(), 0.5982);
    EXPECT_EQ(r["befund"], "normal");
    EXPECT_EQ(r["stops_bis_ziel"].get<double>(), round_to(3.0 * std::log2(0.52 / 0.598181), 2));
    EXPECT_EQ(r["tonumfang"].get<double>(), 0.0);
    EXPECT_EQ(r["flau"], true);
    EXPECT_EQ(r["clipping_kritisch"], false);
}

TEST(ExposureAnalyze, FindingAndStopsFromTheMedian) {
    struct Case { const char* name; double median; const char* befund; double stops; };
    const Case cases[] = {
        {"three below", 0.26, "unterbelichtet", 3.0},
        {"six below", 0.13, "unterbelichtet", 6.0},
        {"on target", 0.52, "normal", 0.0},
        {"bright", 0.52 * std::pow(2.0, 2.5 / 3.0), "ueberbelichtet", -2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json r = analyze(greys(500, c.median));
        EXPECT_EQ(r["befund"], c.befund);
        EXPECT_EQ(r["stops_bis_ziel"].get<double>(), c.stops);
        EXPECT_NEAR(r["median_L"].get<double>(), c.median, 1e-4);
    }
    // All black: the median is at most 0.0001, so 0 stops instead of an infinite value.
    const Json black = analyze(PixelSet(10, Vec3{0, 0, 0}));
    EXPECT_EQ(black["stops_bis_ziel"].get<double>(), 0.0);
    EXPECT_EQ(black["befund"], "unterbelichtet");
}

TEST(ExposureAnalyze, WindowBoundsComputedInDouble) {
    // 0.52 - 0.1 is 0.42000000000000004, so the double nearest 0.42 lies below it;
    // 0.52 + 0.1 is exactly the double nearest 0.62.
    const struct { double median; const char* befund; } cases[] = {
        {0.42, "unterbelichtet"}, {0.52 - 0.1, "normal"}, {0.62, "normal"},
        {std::nextafter(0.62, 1.0), "ueberbelichtet"}, {0.4199, "unterbelichtet"}, {0.6201, "ueberbelichtet"}};
    for (const auto& c : cases) EXPECT_EQ(classify(c.median), c.befund) << c.median;
}

TEST(ExposureAnalyze, ClippingCountsRawPixels) {
    // A third of the frame fully blown: the pixel set (sampled) holds none of it, the raw
    // pixels do.
    PixelSet raw(3000, Vec3{0.4, 0.5, 0.6});
    for (std::size_t i = 0; i < 1000; ++i) raw[i] = {1.0, 1.0, 1.0};
    for (std::size_t i = 1000; i < 1300; ++i) raw[i] = {1.0, 0.7, 0.2};     // one channel blown
    for (std::size_t i = 1300; i < 1420; ++i) raw[i] = {0.0, 0.004, 0.003};  // crushed
    const PixelSet sampled(raw.begin() + 1000, raw.end());
    const Json without = analyze(sampled);
    EXPECT_EQ(without["clipping_lichter"].get<double>(), 0.0);
    const Json with = analyze(sampled, std::span<const Vec3>(raw));
    EXPECT_EQ(with["clipping_lichter"].get<double>(), 0.33333);
    EXPECT_EQ(with["clipping_einzelkanal"].get<double>(), 0.43333);
    EXPECT_EQ(with["clipping_schatten"].get<double>(), 0.04);
    EXPECT_EQ(with["clipping_kritisch"], true);
    // The lightness figures still come from the pixel set alone.
    EXPECT_EQ(with["median_L"], without["median_L"]);
}

TEST(ExposureAnalyze, ClippingOverFramesCountsLikeTheJoinedPixels) {
    // Frames of different sizes, the blown and crushed pixels unevenly spread over them.
    std::vector<Image> frames{Image(10, 30), Image(7, 11), Image(1, 1)};
    PixelSet joined;
    std::size_t i = 0;
    for (Image& f : frames)
        for (Vec3& c : f.pixels) {
            c = i % 7 == 0 ? Vec3{1, 1, 1} : i % 11 == 0 ? Vec3{0, 0.001, 0} : i % 5 == 0 ? Vec3{1, 0.3, 0.2}
                                                                                          : Vec3{0.3, 0.4, 0.5};
            joined.push_back(c);
            ++i;
        }
    const PixelSet px(joined.begin(), joined.begin() + 50);
    EXPECT_EQ(dump_json(analyze(px, std::span<const Image>(frames))),
              dump_json(analyze(px, std::span<const Vec3>(joined))));
    EXPECT_EQ(analyze(px, std::span<const Image>(frames))["clipping_lichter"].get<double>(), round_to(54.0 / 378, 5));
}

TEST(ExposureAnalyze, CriticalClippingUsesUnroundedFractions) {
    struct Case { const char* name; std::size_t blown, crushed; bool critical; };
    const Case cases[] = {
        {"2 % blown is not above 2 %", 200, 0, false},
        {"2.01 % blown", 201, 0, true},
        {"5 % crushed is not above 5 %", 0, 500, false},
        {"5.01 % crushed", 0, 501, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PixelSet raw(10000, Vec3{0.5, 0.5, 0.5});
        for (std::size_t i = 0; i < c.blown; ++i) raw[i] = {0.995, 0.995, 0.995};
        for (std::size_t i = 0; i < c.crushed; ++i) raw[9999 - i] = {0.004, 0.004, 0.004};
        EXPECT_EQ(analyze(raw)["clipping_kritisch"], c.critical);
    }
}

TEST(ExposureAnalyze, TonalRangeAndFlatness) {
    // Lightness spread evenly over 0.2 .. 0.8: p95 - p5 = 0.54, not flat.
    PixelSet px;
    for (int i = 0; i <= 1000; ++i) {
        const double g = grey_for_lightness(0.2 + 0.6 * i / 1000.0);
        px.push_back({g, g, g});
    }
    const Json r = analyze(px);
    EXPECT_NEAR(r["tonumfang"].get<double>(), 0.54, 1e-4);
    EXPECT_EQ(r["flau"], false);
}

TEST(ExposureCorrect, StopCases) {
    struct Case {
        const char* name;
        PixelSet px;
        double faktor, gewuenscht, angewendet;
        bool gedeckelt;
    };
    const double guard = 0.985 / 0.9;
    const Case cases[] = {
        {"three stops below: factor 2", greys(1000, 0.26), 2.0, 3.0, 3.0, false},
        {"six stops below: capped at three", greys(1000, 0.13), 2.0, 6.0, 3.0, true},
        {"highlights at 0.9 limit the brightening", greys(1000, 0.26, 6, 0.9), round_to(guard, 4), 3.0,
         round_to(3.0 * std::log2(guard), 3), true},
        {"highlights at 0.985: no brightening at all", greys(1000, 0.26, 6, 0.985), 1.0, 3.0, 0.0, true},
        {"darkening keeps whites with detail at 0.9", greys(1000, 0.52 * std::pow(2.0, 2.5 / 3.0), 6, 0.99),
         round_to(0.9 / 0.99, 4), -2.5, round_to(3.0 * std::log2(0.9 / 0.99), 3), true},
        {"darkening with blown highlights is applied in full", greys(1000, 0.52 * std::pow(2.0, 2.5 / 3.0), 30, 1.0),
         round_to(std::pow(2.0, -2.5 / 3.0), 4), -2.5, -2.5, false},
        {"on target", greys(1000, 0.52), 1.0, 0.0, 0.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json r = correct(c.px);
        EXPECT_EQ(keys(r), (std::vector<std::string>{"faktor", "stops_gewuenscht", "stops_angewendet", "gedeckelt",
                                                     "befund"}));
        EXPECT_EQ(r["faktor"].get<double>(), c.faktor);
        EXPECT_EQ(r["stops_gewuenscht"].get<double>(), c.gewuenscht);
        EXPECT_EQ(r["stops_angewendet"].get<double>(), c.angewendet);
        EXPECT_EQ(r["gedeckelt"], c.gedeckelt);
        EXPECT_EQ(r["befund"], analyze(c.px));
    }
    EXPECT_NEAR(guard, 1.0944, 1e-4);
    EXPECT_NEAR(3.0 * std::log2(guard), 0.39, 0.005);
}

TEST(ExposureCorrect, OptionsAndAGivenFinding) {
    const PixelSet px = greys(1000, 0.26, 6, 0.9);
    // Without the guard the full three stops are applied.
    const Json free = correct(px, std::nullopt, MAX_STOPS, false);
    EXPECT_EQ(free["faktor"].get<double>(), 2.0);
    EXPECT_EQ(free["gedeckelt"], false);
    // A smaller cap cuts the desired correction.
    const Json capped = correct(greys(1000, 0.26), std::nullopt, 1.5, true);
    EXPECT_EQ(capped["stops_angewendet"].get<double>(), 1.5);
    EXPECT_EQ(capped["faktor"].get<double>(), round_to(std::pow(2.0, 0.5), 4));
    EXPECT_EQ(capped["gedeckelt"], true);
    // A given finding is used as it stands (its rounded stops), not recomputed. (Without the
    // guard, which would keep this picture's whites at 0.9 and so not darken it at all.)
    Json finding = analyze(px);
    finding["stops_bis_ziel"] = -1.5;
    const Json given = correct(px, finding, MAX_STOPS, false);
    EXPECT_EQ(given["stops_gewuenscht"].get<double>(), -1.5);
    EXPECT_EQ(given["faktor"].get<double>(), round_to(std::pow(2.0, -0.5), 4));
    EXPECT_EQ(given["befund"], finding);
}

TEST(ExposureApply, ScalesLightnessOnly) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.15, 0.45);
    PixelSet px(500);
    for (auto& c : px) c = {u(rng), u(rng), u(rng)};
    Json p;
    p["faktor"] = 1.3;
    const PixelSet out = apply_correction(px, p);
    ASSERT_EQ(out.size(), px.size());
    for (std::size_t i = 0; i < px.size(); ++i) {
        const Vec3 a = srgb_to_oklab(px[i]), b = srgb_to_oklab(out[i]);
        // Dim, moderate colours stay inside the gamut: L scales, a and b stay.
        EXPECT_NEAR(b[0], 1.3 * a[0], 1e-9);
        EXPECT_NEAR(b[1], a[1], 1e-9);
        EXPECT_NEAR(b[2], a[2], 1e-9);
    }

    // Strength blends the factor toward 1; strength 0 returns the input (in gamut here).
    const PixelSet half = apply_correction(px, p, 0.5), none = apply_correction(px, p, 0.0), over = apply_correction(px, p, 7.0);
    for (std::size_t i = 0; i < px.size(); ++i) {
        EXPECT_NEAR(srgb_to_oklab(half[i])[0], 1.15 * srgb_to_oklab(px[i])[0], 1e-9);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(none[i][c], px[i][c], 1e-9);
            EXPECT_EQ(over[i][c], out[i][c]);
        }
    }
}

TEST(ExposureApply, OutputStaysInsideTheCube) {
    Json p;
    p["faktor"] = 2.0;
    const PixelSet in = {{1.0, 1.0, 1.0}, {0.5, 0.0, 0.0}, {0.0, 0.0, 1.0}, {0.9, 0.8, 0.1}, {0.0, 0.0, 0.0},
                         {std::nan(""), 0.5, 0.5}, {2.0, -1.0, 0.5}};
    const PixelSet out = apply_correction(in, p);
    for (const Vec3& c : out)
        for (double v : c) {
            EXPECT_GE(v, 0.0);
            EXPECT_LE(v, 1.0);
        }
    // White doubled is clamped at L 1.2, beyond the cube: chroma goes, white stays white.
    for (double v : out[0]) EXPECT_NEAR(v, 1.0, 1e-9);
    EXPECT_EQ(out[4], (Vec3{0.0, 0.0, 0.0}));
    // A brightening that leaves the gamut keeps the hue: dark red turns into a lighter red.
    EXPECT_GT(out[1][0], 0.5);
    EXPECT_GT(out[1][0], out[1][1]);
    EXPECT_GT(out[1][0], out[1][2]);
}

TEST(ExposureLut, BakesTheCorrectionOfItsOwnAnalysis) {
    const PixelSet px = greys(1000, 0.26, 6, 0.9);
    const auto [lut, record] = build_exposure_lut(px, 9, 0.8);
    EXPECT_EQ(record, correct(px));
    EXPECT_EQ(lut.size, 9);
    EXPECT_EQ(lut.title, "Lumivane Belichtung");
    const PixelSet lattice = Cube::identity_lattice(9);
    const PixelSet want = apply_correction(lattice, record, 0.8);
    ASSERT_EQ(lut.data.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(lut.data[i][c], want[i][c]);

    // On target: factor 1, the LUT is the identity up to the Oklab round trip.
    const auto [identity, normal] = build_exposure_lut(greys(100, 0.52), 5, 1.0, "T");
    EXPECT_EQ(normal["faktor"].get<double>(), 1.0);
    EXPECT_EQ(identity.title, "T");
    EXPECT_LT(identity.max_deviation_from_identity(), 1e-9);
}
