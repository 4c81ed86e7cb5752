// LUT builders: the look function's reference values, normalisation, the reference-LUT
// combination, and matches on real pictures of two opposite looks.
#include "lumivane/grade.hpp"

#include <cmath>
#include <iostream>

#include "lumivane/colorspace.hpp"
#include "lumivane/imageio.hpp"
#include "lumivane/stats.hpp"
#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "test_support.hpp"

using namespace lumivane;

namespace {

// EXPECT rather than ASSERT, so one call reports each channel that is off and a loop around it
// goes on to the next colour.
void expect_near3(const Vec3& got, const Vec3& want, double tol) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tol) << "channel " << c;
}

// Oklab after the look, for one Oklab colour given as input.
Vec3 look_lab(const Vec3& lab, const Json& params) {
    // The look works on sRGB pixels, so the Oklab colour is converted in, graded as a set of one
    // pixel and converted back. The callers' tolerance of 1e-9 therefore has to absorb two
    // conversions as well, and a test colour should lie inside the sRGB gamut, where clamping does
    // not alter it.
    return srgb_to_oklab(apply_look(PixelSet{oklab_to_srgb(lab)}, look_params(params))[0]);
}

// Samples sit at cell centres, (i + 0.5) / n, so no channel is ever exactly 0 or 1: n = 9 runs
// from 0.056 to 0.944 and gives 729 colours. That keeps the input off the gamut faces, where
// clamping would hide small errors.
PixelSet colour_grid(int n) {
    PixelSet out;
    for (int r = 0; r < n; ++r)
        for (int g = 0; g < n; ++g)
            for (int b = 0; b < n; ++b) out.push_back({(r + 0.5) / n, (g + 0.5) / n, (b + 0.5) / n});
    return out;
}

// Each run is a pair of lightness and pixel count, so the counts fix which lightness a percentile
// falls on. The optional a and b tint all the runs alike, which gives the set a known cast.
PixelSet greys_with_lightness(const std::vector<std::pair<double, int>>& runs, double a = 0.0, double b = 0.0) {
    PixelSet out;
    for (const auto& [L, n] : runs)
        for (int i = 0; i < n; ++i) out.push_back(oklab_to_srgb(Vec3{L, a, b}));
    return out;
}

}  // namespace

TEST(GradeLook, ControlsHitTheirReferenceValues) {
    // The channel indexes the Oklab result: 0 is L, 1 is a, 2 is b. A row checks one channel, so a
    // control that moves two of them, like temperature, takes two rows.
    struct Case { const char* name; Json params; Vec3 in; int channel; double want; double tol; };
    // Rows with a closed form use 1e-9; the two wanted values typed with four decimals use 1e-4.
    // The gamma rows fit an exponent of 1 / (1 + 0.6 gamma): +1 gives 0.5^0.625 = 0.6484 and -1
    // gives 0.5^2.5. The gain row is 0.8 * 0.75 = 0.6. The shadow tint row is 0.5 * 0.06 = 0.03,
    // faded by (1 - 0.2 / 0.45)^1.5 = 0.414 to about 0.0124. The row that keeps L 0.42 without
    // naming a pivot also pins the default pivot.
    const Case cases[] = {
        {"lift raises black", {{"lift", 1.0}}, {0.0, 0, 0}, 0, 0.12, 1e-9},
        {"lift leaves L 0.5", {{"lift", 1.0}}, {0.5, 0, 0}, 0, 0.5, 1e-9},
        {"lift leaves L 0.8", {{"lift", 1.0}}, {0.8, 0, 0}, 0, 0.8, 1e-9},
        {"gamma +1", {{"gamma", 1.0}}, {0.5, 0, 0}, 0, 0.6484, 1e-4},
        {"gamma -1", {{"gamma", -1.0}}, {0.5, 0, 0}, 0, std::pow(0.5, 2.5), 1e-9},
        {"contrast +1 at 0.52", {{"contrast", 1.0}}, {0.52, 0, 0}, 0, 0.6025, 1e-4},
        {"contrast +1 keeps the pivot", {{"contrast", 1.0}}, {0.42, 0, 0}, 0, 0.42, 1e-9},
        {"contrast with own pivot", {{"contrast", 1.0}, {"pivot", 0.6}}, {0.6, 0, 0}, 0, 0.6, 1e-9},
        {"gain -1", {{"gain", -1.0}}, {0.8, 0, 0}, 0, 0.6, 1e-9},
        {"temperature +1: b", {{"temperature", 1.0}}, {0.6, 0.0, 0.0}, 2, 0.055, 1e-9},
        {"temperature +1: a", {{"temperature", 1.0}}, {0.6, 0.0, 0.0}, 1, 0.012, 1e-9},
        {"tint +1", {{"tint", 1.0}}, {0.6, 0.0, 0.0}, 1, 0.045, 1e-9},
        {"shadow tint above 0.45", {{"shadow_tint", {1.0, 1.0}}}, {0.45, 0.01, 0.01}, 1, 0.01, 1e-9},
        {"shadow tint at black", {{"shadow_tint", {0.5, -0.5}}}, {0.2, 0.0, 0.0}, 1,
         0.03 * std::pow(1 - 0.2 / 0.45, 1.5), 1e-9},
        {"highlight tint below 0.55", {{"highlight_tint", {1.0, 1.0}}}, {0.55, 0.01, 0.01}, 2, 0.01, 1e-9},
        {"highlight tint at 0.9", {{"highlight_tint", {0.0, -0.5}}}, {0.9, 0.0, 0.0}, 2,
         -0.03 * std::pow(0.35 / 0.45, 1.5), 1e-9},
        {"saturation -1 keeps 30 %", {{"saturation", -1.0}}, {0.6, 0.05, -0.04}, 1, 0.015, 1e-9},
        {"saturation -1 keeps 30 % of b", {{"saturation", -1.0}}, {0.6, 0.05, -0.04}, 2, -0.012, 1e-9},
        {"empty tint pair", {{"shadow_tint", Json::array()}}, {0.2, 0.01, 0.0}, 1, 0.01, 1e-9},
        {"unknown keys are ignored", {{"vibrance", 1.0}, {"strength", 0.2}}, {0.3, 0.02, 0.01}, 1, 0.02, 1e-9},
    };
    for (const auto& c : cases) {
        // Puts the row's name into any failure message, since the loop reports the same source
        // line for the whole table.
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(look_lab(c.in, c.params)[c.channel], c.want, c.tol);
    }
    // Gain +1 pushes white to L 1.25: no chroma survives, the clamp gives sRGB white.
    expect_near3(apply_look(PixelSet{{1, 1, 0.9}}, look_params({{"gain", 1.0}}))[0], {1, 1, 1}, 1e-12);
}

TEST(GradeLook, DefaultsAreTheIdentityAndStrengthZeroIsExact) {
    const PixelSet grid = colour_grid(9);
    // A null, the default record and an empty object are three ways to ask for no change, and
    // look_params has to accept them all. The comparison allows 1e-9 because the pixels may still
    // pass through Oklab and back.
    for (const Json& params : {Json(nullptr), DEFAULT_LOOK, Json::object()}) {
        const PixelSet out = apply_look(grid, look_params(params));
        for (std::size_t i = 0; i < grid.size(); ++i) expect_near3(out[i], grid[i], 1e-9);
    }
    std::vector<std::string> keys;
    // The keys are collected in iteration order and compared as a list, so a key that is moved
    // fails here just like one that is renamed, added or dropped.
    for (const auto& [k, v] : DEFAULT_LOOK.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"temperature", "tint", "contrast", "pivot", "saturation", "lift", "gain",
                                              "gamma", "shadow_tint", "highlight_tint"}));

    const Json strong{{"temperature", 0.8}, {"contrast", 0.6}, {"saturation", 0.9}};
    // The third argument is the strength. The data are compared with EXPECT_EQ, so at strength 0
    // not even the rounding of a trip through Oklab may show in the lattice.
    const Cube zero = build_look_lut(strong, 9, 0.0);
    EXPECT_EQ(zero.data, Cube::identity(9).data);
    EXPECT_EQ(zero.title, "Lumivane Look");
    const Cube full = build_look_lut(strong, 9, 1.0, 0.0, "Mein Look");
    EXPECT_EQ(full.title, "Mein Look");
    // At strength 1 and without skin protection the LUT has to be the look evaluated on the
    // lattice, bit for bit; any extra blending step on that path would show up as rounding.
    EXPECT_EQ(full.data, apply_look(Cube::identity_lattice(9), look_params(strong)));
}

TEST(GradeLook, SkinProtectionBlendsBackInSrgb) {
    const Vec3 skin_lab{0.6, 0.07 * std::cos(SKIN_HUE), 0.07 * std::sin(SKIN_HUE)};
    const Vec3 skin = oklab_to_srgb(skin_lab);
    // Both controls are at their limits, so that the graded lattice lies well away from the
    // original one and the blend between them can be measured.
    const Json params{{"temperature", -1.0}, {"saturation", 1.0}};
    const Cube half = build_look_lut(params, 5, 1.0, 0.5);
    // With protection 0 this is the plain graded lattice, the end point that the expected blends
    // for 0.5 and 1.0 are computed from.
    const Cube none = build_look_lut(params, 5, 1.0, 0.0);
    const Cube full = build_look_lut(params, 5, 1.0, 1.0);
    // Lattice points are sRGB colours; check the blend on every lattice point with the
    // smoothed skin weight (a per-pixel weight that jumps between neighbours mottles faces).
    const PixelSet lattice = Cube::identity_lattice(5);
    for (std::size_t i = 0; i < lattice.size(); ++i) {
        // The weight comes from the lattice colour before grading. Taken from the graded colour it
        // would depend on the look, and the expected values below would no longer hold.
        const double w = skin_protection_weight(srgb_to_oklab(lattice[i]));
        for (int k = 0; k < 3; ++k) {
            // Protection scales the weight, and the mix is done on sRGB values. With w = 0.8, half
            // protection keeps 0.6 of the graded value and takes 0.4 of the original; full
            // protection keeps 0.2 and takes 0.8.
            EXPECT_NEAR(half.data[i][k], none.data[i][k] * (1 - 0.5 * w) + lattice[i][k] * 0.5 * w, 1e-12);
            EXPECT_NEAR(full.data[i][k], none.data[i][k] * (1 - w) + lattice[i][k] * w, 1e-12);
        }
    }
    (void)skin;
}

TEST(GradeMatch, MethodsAndModesAreChecked) {
    const PixelSet src = colour_grid(12), ref = greys_with_lightness({{0.3, 2000}, {0.7, 2000}}, 0.02, -0.03);
    const char* msg = "Unbekannte Methode 'histogram'. Erlaubt: ['mk', 'reinhard']";
    EXPECT_THROW_MESSAGE(solve_match(src, ref, "histogram"), ValueError, msg);
    // solve_match solves for one global transform, so it refuses "banded" too, although
    // build_match_lut offers that method. The message lists the two names it does take.
    EXPECT_THROW_MESSAGE(solve_match(src, ref, "banded"), ValueError,
                         "Unbekannte Methode 'banded'. Erlaubt: ['mk', 'reinhard']");
    EXPECT_THROW_MESSAGE(transfer_mode("warm"), ValueError, "Unbekannter Modus: warm");
    // The two parsers treat an unknown name differently: banded_mode falls back to full, while
    // transfer_mode throws. Callers can depend on either, so both are pinned.
    EXPECT_EQ(banded_mode("warm"), MatchMode::full);
    EXPECT_EQ(transfer_mode("color"), MatchMode::color);

    // Only the size is set, so this also pins the defaults: the method is the banded one, which
    // the BandedParams alternative shows, and the title is "Lumivane Match".
    MatchOptions options;
    options.size = 5;
    const auto [banded, bp] = build_match_lut(src, ref, options);
    EXPECT_TRUE(std::holds_alternative<BandedParams>(bp));
    EXPECT_EQ(banded.size, 5);
    EXPECT_EQ(banded.title, "Lumivane Match");

    for (const MatchMethod method : {MatchMethod::mk, MatchMethod::reinhard}) {
        const char* name = method == MatchMethod::mk ? "mk" : "reinhard";
        SCOPED_TRACE(name);
        MatchOptions global;
        global.size = 7;
        global.strength = 0.8;
        global.method = method;
        global.mode = MatchMode::color;
        global.protect_skin = 0.3;
        global.title = "X";
        const auto [cube, p] = build_match_lut(src, ref, global);
        // Has to be an ASSERT: std::get on a variant that holds another alternative throws, which
        // would end the test with a less helpful message.
        ASSERT_TRUE(std::holds_alternative<Mat3>(p));
        const GlobalTransform t = solve_match(src, ref, name);
        EXPECT_EQ(std::get<Mat3>(p), t.T);
        EXPECT_EQ(cube.title, "X");
        // The LUT must equal its parts put together by hand: solve on the two pixel sets, then
        // apply the transform to the lattice with the same strength, protection and mode. An
        // option lost on the way inside build_match_lut would break the exact match.
        EXPECT_EQ(cube.data, apply_transform(Cube::identity_lattice(7), t, 0.8, 0.3, "color"));
    }
}

TEST(GradeNormalize, SpanStretchAndCaps) {
    // The fields lo and gain are what the transform will use; raw is the stretch before it is
    // capped, which the record keeps for information.
    struct Case { const char* name; PixelSet px; double lo; double gain; double raw; };
    // The raw stretch is 0.945 / span. A span of 0.5 gives 1.89, capped to 1.4; a span of 0.01
    // counts as 0.05 and gives 18.9, capped as well; a span of 0.8 gives 1.18125 and stays.
    // Uncapped, the top lands on 0.945 + 0.005 = 0.95. The outer runs hold 10 of 100 pixels each,
    // enough for the low and high ends to fall on them rather than on the middle run.
    const Case cases[] = {
        {"span 0.5", greys_with_lightness({{0.2, 10}, {0.45, 80}, {0.7, 10}}), 0.2, 1.4, 1.89},
        {"span 0.01 floored to 0.05", greys_with_lightness({{0.5, 10}, {0.505, 80}, {0.51, 10}}), 0.5, 1.4, 18.9},
        {"span 1.0", greys_with_lightness({{0.0, 10}, {0.5, 80}, {1.0, 10}}), 0.0, 0.945, 0.945},
        {"span 0.8", greys_with_lightness({{0.1, 10}, {0.5, 80}, {0.9, 10}}), 0.1, 0.945 / 0.8, 0.945 / 0.8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NormalizeParams p = normalize_params(c.px);
        EXPECT_NEAR(p.l_lo, c.lo, 1e-9);
        EXPECT_NEAR(p.l_gain, c.gain, 1e-9);
        EXPECT_NEAR(p.raw_stretch, c.raw, 1e-6);
        EXPECT_EQ(p.l_offset, 0.005);
        EXPECT_TRUE(p.tone);
        // With tone off the lightness mapping has to be the exact identity, lo 0, gain 1 and
        // offset 0, while raw_stretch is still measured and reported.
        const NormalizeParams off = normalize_params(c.px, false);
        EXPECT_EQ(off.l_lo, 0.0);
        EXPECT_EQ(off.l_gain, 1.0);
        EXPECT_EQ(off.l_offset, 0.0);
        EXPECT_FALSE(off.tone);
        EXPECT_NEAR(off.raw_stretch, c.raw, 1e-6);
    }
    std::vector<std::string> keys;
    const Json record = normalize_params(cases[0].px).to_json();
    for (const auto& [k, v] : record.items()) keys.push_back(k);
    // The order of the keys in the written record is part of the check, not just their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"cast", "l_lo", "l_gain", "l_offset", "tone", "raw_stretch"}));
}

TEST(GradeNormalize, CastFromNeutralMidtones) {
    // Near-neutral midtones with a cast, plus strongly coloured areas the estimate must ignore.
    PixelSet px = greys_with_lightness({{0.4, 300}, {0.6, 300}}, 0.01, -0.02);
    // This colour has a chroma of about 0.11 against 0.022 for the midtones. Were its 500 pixels
    // averaged in with the 600 midtones, a would come out near -0.017 instead of 0.01.
    const PixelSet sky = greys_with_lightness({{0.6, 500}}, -0.05, -0.1);
    px.insert(px.end(), sky.begin(), sky.end());
    const AB cast = estimate_cast(px);
    EXPECT_NEAR(cast[0], 0.01, 1e-9);
    EXPECT_NEAR(cast[1], -0.02, 1e-9);

    // Forty pixels: every one of them counts.
    PixelSet few;
    // The chroma of these pixels runs from 0.05 to about 0.063, and a rises evenly from 0 to
    // 0.039. Leaving out even one pixel at either end would shift the mean far beyond the
    // tolerance.
    for (int i = 0; i < 40; ++i) few.push_back(oklab_to_srgb(Vec3{0.5, 0.001 * i, 0.05}));
    double ma = 0, mb = 0;
    for (const auto& c : few) {
        // The expected mean is taken from the converted sRGB pixels, not from the numbers above,
        // so both sides carry the same conversion error and 1e-12 is a fair tolerance.
        const Vec3 lab = srgb_to_oklab(c);
        ma += lab[1] / 40;
        mb += lab[2] / 40;
    }
    const AB all = estimate_cast(few);
    EXPECT_NEAR(all[0], ma, 1e-12);
    EXPECT_NEAR(all[1], mb, 1e-12);

    // Low-chroma skin is held out of the selection when enough other pixels remain.
    const Vec3 skin_lab{0.6, 0.032 * std::cos(SKIN_HUE), 0.032 * std::sin(SKIN_HUE)};
    // Makes sure that the colour really counts as skin for the library; otherwise the rest of this
    // block would pass or fail for another reason.
    ASSERT_GT(skin_weight(skin_lab), 0.3);
    PixelSet with_skin = greys_with_lightness({{0.5, 400}}, 0.0, 0.0);
    // Skin at chroma 0.032 is nearly neutral, so a chroma limit alone may let it in. Averaged with
    // the 400 greys, its 300 pixels would give a cast of about 0.014 instead of 0.
    with_skin.insert(with_skin.end(), 300, oklab_to_srgb(skin_lab));
    const PixelSet colourful = greys_with_lightness({{0.5, 1000}}, 0.1, 0.0);
    with_skin.insert(with_skin.end(), colourful.begin(), colourful.end());
    const AB held = estimate_cast(with_skin);
    EXPECT_NEAR(held[0], 0.0, 1e-9);
    EXPECT_NEAR(held[1], 0.0, 1e-9);
}

TEST(GradeNormalize, ApplyAndBuild) {
    // Only the cast is set. The other fields keep their defaults, which leave the lightness as it
    // is, as the loop below checks.
    NormalizeParams off;
    off.cast = {0.01, -0.02};
    const PixelSet grid = colour_grid(6);
    const PixelSet lab_in = srgb_to_oklab(grid);
    const PixelSet out = apply_normalize(grid, off);
    for (std::size_t i = 0; i < grid.size(); ++i) {
        const Vec3& o = out[i];
        // A pixel with a channel at 0 or 1 may have been clipped, which changes its lightness and
        // hue, so the relations below are asked only of pixels strictly inside the gamut.
        if (std::min({o[0], o[1], o[2]}) <= 1e-6 || std::max({o[0], o[1], o[2]}) >= 1 - 1e-6) continue;
        const Vec3 lab = srgb_to_oklab(o);
        EXPECT_NEAR(lab[0], lab_in[i][0], 1e-9);
        // This is an exact comparison of doubles, so a shifted pixel that misses it by rounding
        // goes on to the hue check, which a pure shift passes too.
        if (lab[1] == lab_in[i][1] - 0.01) continue;
        // Either exactly shifted, or compressed towards grey along the shifted hue.
        const double shifted_a = lab_in[i][1] - 0.01, shifted_b = lab_in[i][2] + 0.02;
        // The cross product of two (a, b) vectors is zero when they lie on one line through grey.
        // A shifted (0.04, 0.02) compressed to (0.02, 0.01) gives 0.02 * 0.02 - 0.01 * 0.04 = 0.
        EXPECT_NEAR(lab[1] * shifted_b - lab[2] * shifted_a, 0.0, 1e-9);
    }
    const PixelSet none = apply_normalize(grid, off, 0.0);
    for (std::size_t i = 0; i < grid.size(); ++i) expect_near3(none[i], grid[i], 1e-9);

    const PixelSet src = greys_with_lightness({{0.2, 10}, {0.45, 80}, {0.7, 10}}, 0.01, 0.01);
    const auto [cube, params] = build_normalize_lut(src, 9, 1.0, 0.0, true);
    EXPECT_EQ(cube.title, "Lumivane Normalize");
    EXPECT_EQ(cube.size, 9);
    EXPECT_EQ(cube.data, apply_normalize(Cube::identity_lattice(9), params));
    // The source's own grey at 0.45 comes out neutral and stretched.
    const Vec3 g = srgb_to_oklab(cube.sample(oklab_to_srgb(Vec3{0.45, 0.01, 0.01})));
    // The wanted lightness is (0.45 - 0.2) * 1.4 + 0.005 = 0.355. The tolerance is wide because
    // the colour falls between lattice points of a 9-point cube and is interpolated.
    EXPECT_NEAR(g[0], (0.45 - 0.2) * 1.4 + 0.005, 2e-3);
    EXPECT_NEAR(std::hypot(g[1], g[2]), 0.0, 2e-3);
}

TEST(GradeReferenceLut, FrontCorrectionThenReference) {
    // A creative LUT of its own size: swap red and blue.
    PixelSet swapped = Cube::identity_lattice(5);
    // The swap makes the order of the two stages visible: taking out a cast before exchanging red
    // and blue gives another result than doing so afterwards.
    for (auto& c : swapped) std::swap(c[0], c[2]);
    const Cube creative(5, swapped, {0, 0, 0}, {1, 1, 1}, "Swap");
    const PixelSet src = greys_with_lightness({{0.3, 500}, {0.6, 500}}, 0.02, 0.03);

    ReferenceLutOptions off;
    // With the front correction off and no neutral target nothing is solved, so the parameter
    // variant holds monostate and the result is just the creative LUT at half strength, at that
    // LUT's own size.
    off.normalize = false;
    off.strength = 0.5;
    const auto [plain, none] = build_with_reference_lut(src, creative, off);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(none));
    EXPECT_EQ(plain.size, 5);
    EXPECT_EQ(plain.title, "Lumivane RefLUT");
    EXPECT_EQ(plain.data, creative.blend_with_identity(0.5).data);

    ReferenceLutOptions nine;
    nine.size = 9;
    const auto [norm, np] = build_with_reference_lut(src, creative, nine);
    ASSERT_TRUE(std::holds_alternative<NormalizeParams>(np));
    const auto [front, fp] = build_normalize_lut(src, 9);
    // Comparing the dumped records covers all the written fields in one go.
    EXPECT_EQ(dump_json(std::get<NormalizeParams>(np).to_json()), dump_json(fp.to_json()));
    EXPECT_EQ(norm.size, 9);
    // Each entry is the corrected lattice colour looked up in the creative LUT: correction first,
    // then look. The size of 9 is that of the front lattice, not of the 5-point creative LUT.
    for (std::size_t i = 0; i < norm.data.size(); ++i) expect_near3(norm.data[i], creative.sample(front.data[i]), 1e-12);

    const PixelSet neutral = greys_with_lightness({{0.3, 500}, {0.6, 500}});
    ReferenceLutOptions towards = nine;
    // A span does not own its pixels, so the neutral set has to outlive the build call; a
    // temporary here would leave the option dangling.
    towards.neutral_target = std::span<const Vec3>(neutral);
    towards.title = "Titel";
    const auto [matched, mp] = build_with_reference_lut(src, creative, towards);
    ASSERT_TRUE(std::holds_alternative<Mat3>(mp));
    // A neutral target takes the place of the normalisation even though that option is still on,
    // and the matrix handed back is the one the mk method solves for this pair.
    EXPECT_EQ(std::get<Mat3>(mp), solve_match(src, neutral, "mk").T);
    EXPECT_EQ(matched.title, "Titel");
}

// ---- Real pictures: a warm-golden photo towards the cool-blue set, and back ----

namespace {

// A name other than cool_blue gives the warm list, so a misspelt name would first show as a
// missing file when the pictures are loaded.
std::vector<std::string> family(const std::string& name) {
    if (name == "cool_blue") return {"blue_dusk_lake.jpg", "kite_blue_sky.jpg", "storm_road.jpg"};
    return {"autumn_leaf.jpg", "dandelions_backlit.jpg", "dune_grass.jpg"};
}

Image load(const std::string& relative) { return load_image(lumivane::testing::corpus(relative).string()); }

PixelSet reference_set(const std::string& name) {
    std::vector<std::optional<FrameList>> groups;
    // Each picture forms a group of its own with a single frame, so the sampler can balance
    // between pictures instead of seeing one long list of frames.
    for (const auto& f : family(name)) groups.emplace_back(FrameList{load("refsets/" + name + "/" + f)});
    return sample_balanced(groups).first;
}

}  // namespace

TEST(GradeCorpus, EveryMethodMovesTowardsTheReferenceOnlyThePaletteTransfersMoveThePalette) {
    REQUIRE_CORPUS();
    struct Case { const char* source; const char* reference; };
    // The two cases run in opposite directions, warm to cool and cool to warm, so a method that
    // merely pushes colours one way cannot pass both.
    for (const Case c : {Case{"refsets/warm_golden/autumn_leaf.jpg", "cool_blue"},
                         Case{"refsets/cool_blue/kite_blue_sky.jpg", "warm_golden"}}) {
        const PixelSet src = sample_pixels(load(c.source));
        const PixelSet ref = reference_set(c.reference);
        const Json q0 = match_quality(src, ref);
        const Json s0 = split_tone_error(src, ref);
        // Set by the banded run and read by the two global ones, so "banded" has to stay first in
        // the list below; otherwise they would be compared with 0.
        double banded_error = 0.0;
        for (const char* method : {"banded", "mk", "reinhard"}) {
            SCOPED_TRACE(::testing::Message() << c.source << " -> " << c.reference << " " << method);
            MatchOptions options;
            options.method = engine::match_method_named(method).value();
            const auto [cube, params] = build_match_lut(src, ref, options);
            // The LUT is applied to the very pixels it was solved from, so the scores before and
            // after differ by the grade alone and not by the sampling.
            const PixelSet graded = cube.sample(src);
            const Json q1 = match_quality(graded, ref);
            const Json s1 = split_tone_error(graded, ref);
            std::cout << "  " << c.source << " -> " << c.reference << " [" << method << "] score "
                      << dump_json(q0["score"]) << " -> " << dump_json(q1["score"]) << ", per_band_mean "
                      << dump_json(s0["per_band_mean"]) << " -> " << dump_json(s1["per_band_mean"]) << ", b swing "
                      << dump_json(s1["b_swing_a"]) << " (reference " << dump_json(s1["b_swing_b"]) << ")\n";
            // The scores are compared with the ungraded ones rather than with fixed numbers, so
            // tuning the methods does not break the test as long as they still improve the match.
            EXPECT_LT(q1["score"].get<double>(), q0["score"].get<double>());
            EXPECT_LT(s1["per_band_mean"].get<double>(), s0["per_band_mean"].get<double>());
            // The banded transfer gives the reference's look and leaves the things' colours alone;
            // the global methods move the whole palette, so they come closer to the reference's
            // colour per band, the things' colours included.
            if (std::string(method) == "banded")
                banded_error = s1["per_band_mean"].get<double>();
            else
                EXPECT_GT(banded_error, s1["per_band_mean"].get<double>());
        }
    }
}
