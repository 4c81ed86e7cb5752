// The report page as text: self-contained, every outside text escaped, the figures of the
// record in their places, charts that follow the band profiles; and the LUT's response curves.
#include "lumivane/report.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>

#include "lumivane/colorspace.hpp"
#include "lumivane/imageio.hpp"
#include "support/base64.hpp"
#include "support/errors.hpp"
#include "support/tempdir.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::report;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte comparison with an
// embedded PNG needs. A file that cannot be opened gives an empty string, not an error.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The raster is fixed, so only the caption differs between calls. The self-containment test relies
// on this: it encodes the picture again under another caption and looks for the same bytes in the
// page.
Picture tiny_picture(const std::string& caption) {
    // Four pixels of three channel bytes, 2 × 2 × 3 = 12 values.
    Rgb8 raster{2, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 128, 128, 128}};
    return {caption, "image/jpeg", encode_jpeg(raster, 90), 2, 2};
}

// Six bands with L from 0.1 to 0.85. The slopes are what the chart test checks: reference and
// after rise in both a and b, before falls in a from 0 to -0.025 and stays at 0 in b. With
// `with_reference` false the reference list stays empty, as for a run without references.
BandProfiles profiles(bool with_reference) {
    BandProfiles b;
    for (int i = 0; i < 6; ++i) {
        const double l = 0.1 + 0.15 * i;
        // b runs from -0.04 to 0.02 * 5 - 0.04 = 0.06, so it crosses zero inside the chart.
        if (with_reference) b.reference.push_back({l, 0.01 * i, 0.02 * i - 0.04});
        b.before.push_back({l, -0.005 * i, 0.0});
        b.after.push_back({l, 0.009 * i, 0.018 * i - 0.03});
    }
    return b;
}

// A record as a reference match writes it, trimmed to what the page reads.
Json match_record() {
    // The JSON delimiter on the raw string is needed: the step "Referenz-Match (banded)" contains
    // a closing parenthesis followed by a quote, which would end a plain raw literal there.
    return Json::parse(R"JSON({
        "source": "/m/quelle.jpg", "reference": ["/m/refs"], "reference_lut": null,
        "steps": ["1 Frame(s) analysiert", "Referenz-Match (banded)"], "warnings": [],
        "ai": {"requested": false, "used": false, "backend": "api", "provider": "deepseek", "model": null},
        "conversion": {"applied": false, "source": null, "detection": null, "log_type": null},
        "belichtung": {"median_L": 0.31, "befund": "unterbelichtet", "tonumfang": 0.52,
                       "clipping_lichter": 0.0123, "clipping_schatten": 0.004},
        "belichtung_korrektur": {"stops_gewuenscht": 3.41, "stops_angewendet": 3.0, "gedeckelt": true},
        "reference_files": ["a.jpg", "b.jpg"],
        "reference_spread": {"count": 2, "colour_spread": 0.0371, "lightness_spread": 0.117, "verdict": "einig"},
        "method": "reference_match",
        "match_before": {"score": 0.11132}, "match_after": {"score": 0.02351}, "improvement_pct": 78.9,
        "split_tone_before": {"per_band_max": 0.1004, "per_band_mean": 0.06243, "b_swing_a": -0.029, "b_swing_b": 0.02},
        "split_tone_after": {"per_band_max": 0.0228, "per_band_mean": 0.00751, "b_swing_a": 0.011, "b_swing_b": 0.02},
        "cdl": {"slope": [0.9699, 0.8777, 0.8879], "offset": [0.1677, 0.082, -0.04], "power": [1.1961, 1.0123, 1.0163],
                "saturation": 1.2313, "rms_error": 0.10774, "max_error": 0.42882, "explains_fraction": 0.415},
        "max_deviation_from_identity": 0.87489, "lut_path": "/m/out/look.cube", "lut_size": 33,
        "dctl_path": "/m/out/look.dctl",
        "preview_before": "/m/out/previews/look_vorher.png", "preview_after": "/m/out/previews/look_nachher.png"
    })JSON");
}

// Built anew on each call, so a test can change or erase fields without touching another test. The
// two pictures and two references add up to the four embedded sources the self-containment test
// counts, and the reference captions match `reference_files` in the record.
ReportInput match_input() {
    ReportInput in;
    in.record = match_record();
    in.created = "15.12.2025 13:45:02";
    in.lut_title = "Lumivane Match";
    in.pictures = {tiny_picture("Vorher"), tiny_picture("Nachher")};
    in.references = {tiny_picture("a.jpg"), tiny_picture("b.jpg")};
    in.bands = profiles(true);
    // The 9-point cube only supplies the curves. The grid size the page is expected to state, 33³,
    // is the record's `lut_size`, so the two need not agree.
    in.response = lut_response(Cube::identity(9));
    LookFigures look;
    look.hue_p90 = 12.34;
    look.hue_gt45 = 0.5;
    // Already a percentage, shown as 0.40 %, whereas the record's clipping values are fractions:
    // 0.0123 is shown as 1.2 %.
    look.new_colour = 0.4;
    look.tint_before = 0.072;
    look.tint_after = 0.015;
    // 1 - 0.015 / 0.072 is about 0.792, the 79 % expected in the row for the neutrals. It is a
    // fraction, unlike `new_colour` and `lifted_blacks`.
    look.tint_reach = 1.0 - 0.015 / 0.072;
    // 1.25 is exact in binary and so a true tie at one decimal; the page is expected to show 1.2,
    // the even neighbour, not 1.3.
    look.lifted_blacks = 1.25;
    in.look = look;
    in.report_path = "/m/out/previews/look_bericht.html";
    return in;
}

// The <svg> element of one chart.
std::string chart(const std::string& page, const std::string& css) {
    // The quote after `css` makes the class match whole, so a longer class with the same beginning
    // is not taken. A missing chart gives an empty string, in which `series_y` finds no points.
    const auto start = page.find("<svg class=\"chart " + css + "\"");
    if (start == std::string::npos) return "";
    return page.substr(start, page.find("</svg>", start) - start);
}

// y coordinates of one series' polyline inside a chart.
std::vector<double> series_y(const std::string& svg, const std::string& series) {
    // The pattern fixes the order of the attributes, class before points, with one space between
    // them. If the page writes its polylines differently, this finds nothing and the size checks
    // fail.
    const std::regex line("<polyline class=\"series " + series + "\" points=\"([^\"]*)\"");
    std::smatch m;
    std::vector<double> ys;
    if (!std::regex_search(svg, m, line)) return ys;
    std::istringstream points(m[1].str());
    // Points are pairs split by white space: from "12.5,40.25" the part after the comma gives
    // 40.25.
    for (std::string point; points >> point;) ys.push_back(std::stod(point.substr(point.find(',') + 1)));
    return ys;
}

}  // namespace

TEST(ReportPage, IsSelfContained) {
    const std::string page = render_report(match_input());
    // `rfind` with position 0 can only match at the very start, so this is a test for a prefix.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"de\">", 0), 0u);
    // The policy makes the browser refuse whatever is not an embedded image or an inline style,
    // scripts included.
    EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                                "img-src data:; style-src 'unsafe-inline'\">"));
    // "http:" also rules out an SVG namespace declaration, which inline SVG in HTML does not need.
    // The `http-equiv` attribute does not match, as no colon follows "http".
    for (const char* outside : {"http:", "https:", "<script", "<link", "url(", "@import", "@font-face", "<iframe"})
        EXPECT_THAT(page, Not(HasSubstr(outside))) << outside;
    // Every source the page names is embedded data.
    const std::regex attribute(R"((src|href)="([^"]*)\")");
    std::size_t sources = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), attribute); it != std::sregex_iterator(); ++it) {
        // Group 2 is the attribute's value; it has to begin with the data prefix.
        EXPECT_EQ((*it)[2].str().rfind("data:image/jpeg;base64,", 0), 0u) << (*it)[0];
        ++sources;
    }
    // Two pictures and two references. Without the count, the loop would also pass on a page with
    // no sources.
    EXPECT_EQ(sources, 4u);
    // The closing quote shows that the base64 text ends there and was embedded whole.
    EXPECT_THAT(page, HasSubstr("data:image/jpeg;base64," + base64_encode(tiny_picture("x").bytes) + "\""));
}

TEST(ReportPage, EscapesEveryOutsideText) {
    ReportInput in = match_input();
    // Holds the five characters that `escape_html` replaces, and no slash: the heading shows the
    // file name of the source, and a slash would cut the text short.
    const std::string evil = "<img src=x onerror=alert(1)>\"'&";
    const std::string shown = "&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;";
    in.record["source"] = "/m/" + evil + ".jpg";
    in.record["warnings"] = Json::array({"Warnung " + evil});
    in.record["steps"] = Json::array({"Schritt " + evil});
    in.record["reference_files"] = Json::array({evil + ".jpg"});
    in.record["ai"]["used"] = true;
    in.record["ai"]["model"] = evil;
    in.record["rationale"] = "</script>" + evil;
    in.record["lut_path"] = "/m/" + evil + "/look.cube";
    in.lut_title = evil;
    in.references = {tiny_picture(evil + ".jpg")};
    const std::string page = render_report(in);
    EXPECT_THAT(page, Not(HasSubstr(evil)));
    // Catches text that was escaped only in part. The escaped form has `&gt;` after the
    // parenthesis, so this matches only if the closing bracket came through raw.
    EXPECT_THAT(page, Not(HasSubstr("onerror=alert(1)>")));
    EXPECT_THAT(page, Not(HasSubstr("</script>")));
    EXPECT_THAT(page, HasSubstr("<h1>" + shown + ".jpg</h1>"));
    EXPECT_THAT(page, HasSubstr("<title>Grading-Bericht: " + shown + ".jpg</title>"));
    EXPECT_THAT(page, HasSubstr("<li>Warnung " + shown + "</li>"));
    EXPECT_THAT(page, HasSubstr("&lt;/script&gt;" + shown));
    EXPECT_THAT(page, HasSubstr("alt=\"" + shown + ".jpg\""));

    // An ampersand must be replaced once only, not again inside the entities made for the other
    // characters, and the UTF-8 umlaut passes through unchanged.
    EXPECT_EQ(escape_html("Grün & <b>\"a\"</b> 'b'"), "Grün &amp; &lt;b&gt;&quot;a&quot;&lt;/b&gt; &#39;b&#39;");
}

TEST(ReportPage, ShowsTheRecordsFigures) {
    const std::string page = render_report(match_input());
    // The strings fix the rounding as well as the place: 0.11132 becomes 0.1113, 0.082 is padded
    // to 0.0820, and the wanted 3.41 stops become +3.4. The swing row mixes two fields: the
    // reference value is `b_swing_b`, before and after are `b_swing_a`.
    for (const char* expected : {
             "0.1113 → 0.0235 (78.9 % besser)",
             "Mittel 0.0624 → 0.0075 · größter 0.1004 → 0.0228",
             "Referenz +0.020 · vorher -0.029 · nachher +0.011",
             "Farbe 0.0371 (einig) · Helligkeit 0.1170 (Motivunterschied)",
             "unterbelichtet (L=0.31, Tonumfang 0.52)",
             "+3.00 Blenden, gedeckelt (nötig wären +3.4)",
             "Lichter 1.2 % ausgefressen · Schatten 0.4 % abgesoffen",
             "<td>0.9699 0.8777 0.8879</td>",
             "<td>0.1677 0.0820 -0.0400</td>",
             "<td>1.2313</td>",
             "erklärt 41.5 % · RMS 0.10774 · größter Fehler 0.42882",
             "33³ = 35937 Gitterpunkte",
             "<td>0.87489</td>",
             "/m/out/previews/look_bericht.html",
             "Referenzen (2)",
             "LUT „Lumivane Match“",
             "15.12.2025 13:45:02",
             "<th>Look: Farbtreue</th><td>p90 12.3° gedreht · 0.40 % neu gefärbt</td>",
             "<th>Look: erreicht</th><td>Neutrale 79 % · Schwärzen 1.2 % gehoben</td>",
         })
        EXPECT_THAT(page, HasSubstr(expected));
    // A picture with too few coloured things or neutrals to judge says so.
    ReportInput plain = match_input();
    // A present but default `LookFigures` keeps both look rows and words the missing judgements;
    // only an empty optional removes the rows.
    plain.look = LookFigures{};
    const std::string without = render_report(plain);
    EXPECT_THAT(without, HasSubstr("<td>kaum Buntes · 0.00 % neu gefärbt</td>"));
    EXPECT_THAT(without, HasSubstr("<td>kaum Neutrale · Schwärzen 0.0 % gehoben</td>"));
    // Without references there are no look figures.
    plain.look.reset();
    EXPECT_THAT(render_report(plain), Not(HasSubstr("Look: ")));
    EXPECT_THAT(page, HasSubstr("Keine Hinweise."));
    // A match that got worse or stayed says so, not "-3.4 % besser".
    for (const auto& [percent, wording] : {std::pair{-3.4, "(3.4 % schlechter)"}, std::pair{0.0, "(unverändert)"},
                                           std::pair{-0.04, "(unverändert)"}}) {
        // The wording follows the figure rounded to one decimal: -0.04 rounds to zero and counts
        // as unchanged, while -3.4 is shown as 3.4 without its sign.
        ReportInput changed = match_input();
        changed.record["improvement_pct"] = percent;
        EXPECT_THAT(render_report(changed), HasSubstr(wording)) << percent;
    }
    // Resolve's menus and the files to load.
    EXPECT_THAT(page, HasSubstr("Project Settings → Color Management → Lookup Tables → Update Lists"));
    EXPECT_THAT(page, HasSubstr("Diese LUT: <span class=\"path\">look.cube</span>"));
    EXPECT_THAT(page, HasSubstr("Ihre DCTL: <span class=\"path\">look.dctl</span>"));
}

TEST(ReportPage, WarningsMissingPicturesAndAFailedCdl) {
    ReportInput in = match_input();
    in.record["warnings"] = Json::array({"Erste", "Zweite"});
    // The keys are removed, not set to null, so the page has to cope with a record that lacks
    // them. Both go, because the last check wants no mention of a DCTL anywhere.
    in.record.erase("cdl");
    in.record.erase("dctl_path");
    // Empty bytes and zero size stand for a preview that was not made. Its figure keeps the
    // caption, so the before and after places stay recognisable.
    in.pictures = {Picture{"Vorher", "", "", 0, 0}, tiny_picture("Nachher")};
    const std::string page = render_report(in);
    EXPECT_THAT(page, HasSubstr("<h2>Hinweise (2)</h2><ul><li>Erste</li><li>Zweite</li></ul>"));
    EXPECT_THAT(page, Not(HasSubstr("Keine Hinweise.")));
    EXPECT_THAT(page, HasSubstr("<div class=\"missing\">nicht erzeugt</div><figcaption title=\"Vorher\">Vorher"));
    EXPECT_THAT(page, HasSubstr("nicht ableitbar (siehe Hinweise)"));
    EXPECT_THAT(page, Not(HasSubstr(".dctl")));
}

TEST(ReportPage, ReferenceSideByPath) {
    struct Case {
        const char* name;
        // A `nullptr` here becomes JSON null, the value `match_record` has for a run without a
        // reference LUT.
        Json reference_lut;
        std::size_t thumbnails;
        const char* shown;
    };
    const Case cases[] = {
        {"reference LUT", "/luts/teal punch.cube", 0, "Referenz-LUT<br><span class=\"path\">teal punch.cube</span>"},
        {"references", nullptr, 2, "<div class=\"thumbs many\">"},
        {"normalisation", nullptr, 0, "Keine Referenz: die Quelle wurde nur normalisiert."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportInput in = match_input();
        in.record["reference_lut"] = c.reference_lut;
        // Only ever shrinks the two references of `match_input`. The record keeps its
        // `reference_files` in all three cases, so the normalisation text has to depend on the
        // thumbnails and the LUT, not on that list.
        in.references.resize(c.thumbnails);
        const std::string page = render_report(in);
        EXPECT_THAT(page, HasSubstr(c.shown));
    }
}

TEST(ReportPage, SplitToneChartsFollowTheBands) {
    const std::string page = render_report(match_input());
    const std::string a = chart(page, "chart-split-a");
    const std::string b = chart(page, "chart-split-b");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // SVG y grows downwards: a rising a or b over the bands is a falling y coordinate.
    for (const std::string& svg : {a, b})
        for (const char* series : {"ref", "after"}) {
            const std::vector<double> ys = series_y(svg, series);
            // Stops here on a wrong count, since an empty series would pass the loop below without
            // a single comparison.
            ASSERT_EQ(ys.size(), 6u) << series;
            for (std::size_t i = 1; i < ys.size(); ++i) EXPECT_LT(ys[i], ys[i - 1]) << series << " band " << i;
        }
    // The before series of a falls while the reference's rises; its b stays on the zero line.
    const std::vector<double> before_a = series_y(a, "before");
    // Must be fatal: `front` and `back` on an empty vector are undefined.
    ASSERT_EQ(before_a.size(), 6u);
    EXPECT_GT(before_a.back(), before_a.front());
    const std::vector<double> before_b = series_y(b, "before");
    ASSERT_EQ(before_b.size(), 6u);
    // Exact comparison is right here, as equal b values are written as the same text and parse to
    // the same number.
    EXPECT_TRUE(std::all_of(before_b.begin(), before_b.end(), [&](double y) { return y == before_b.front(); }));

    ReportInput without = match_input();
    without.bands = profiles(false);
    const std::string plain = render_report(without);
    EXPECT_TRUE(series_y(chart(plain, "chart-split-a"), "ref").empty());
    EXPECT_EQ(series_y(chart(plain, "chart-split-a"), "after").size(), 6u);
    // 33 points from a cube of 9 per axis: the curve follows the sampling ramp, not the lattice.
    // These two charts do not depend on a reference.
    for (const char* css : {"chart-tone", "chart-saturation"}) EXPECT_EQ(series_y(chart(plain, css), "lut").size(), 33u);
}

TEST(LutResponse, IdentityKeepsGreyAndChroma) {
    const LutResponse r = lut_response(Cube::identity(17));
    ASSERT_EQ(r.tone.size(), static_cast<std::size_t>(RAMP_STEPS));
    ASSERT_EQ(r.saturation.size(), static_cast<std::size_t>(RAMP_STEPS));
    EXPECT_NEAR(r.tone.front().x, 0.0, 1e-12);
    EXPECT_NEAR(r.tone.back().x, 1.0, 1e-7);  // Oklab L of white, to the rounding of its matrices
    // x is the lightness that goes in and y the one that comes out, so an identity lies on the
    // diagonal.
    for (const Point& p : r.tone) EXPECT_NEAR(p.y, p.x, 1e-9);
    EXPECT_DOUBLE_EQ(r.saturation.back().x, SATURATION_RAMP_MAX_C);
    // The tetrahedral identity reproduces every colour, so chroma comes back unchanged.
    for (const Point& p : r.saturation) EXPECT_NEAR(p.y, p.x, 1e-6);
}

TEST(LutResponse, ShowsWhatALookDoes) {
    // Every colour to the grey of its own Oklab lightness: the tone curve stays, chroma is gone.
    const Cube grey = Cube::from_lattice_fn(
        [](const PixelSet& in) {
            // The function gets the lattice colours as one list and has to return one colour for
            // each, in the same order.
            PixelSet out;
            for (const Vec3& c : in) out.push_back(oklab_to_srgb(Vec3{srgb_to_oklab(c)[0], 0.0, 0.0}));
            return out;
        },
        33);
    const LutResponse g = lut_response(grey);
    for (const Point& p : g.tone) EXPECT_NEAR(p.y, p.x, 2e-3);
    // Weighted means of greys are grey, so chroma stays near zero between lattice points too.
    for (const Point& p : g.saturation) EXPECT_NEAR(p.y, 0.0, 2e-3);

    // An inverting LUT turns the tone curve round.
    const Cube invert = Cube::from_lattice_fn(
        [](const PixelSet& in) {
            PixelSet out;
            // 1 - c is linear, so interpolation reproduces it between lattice points and 5 per
            // axis are enough.
            for (const Vec3& c : in) out.push_back({1 - c[0], 1 - c[1], 1 - c[2]});
            return out;
        },
        5);
    const LutResponse i = lut_response(invert);
    // Black goes in and white comes out, so the curve starts at L = 1 and has to fall strictly to
    // 0.
    EXPECT_NEAR(i.tone.front().y, 1.0, 1e-7);
    EXPECT_NEAR(i.tone.back().y, 0.0, 1e-9);
    for (std::size_t k = 1; k < i.tone.size(); ++k) EXPECT_LT(i.tone[k].y, i.tone[k - 1].y);
}

TEST(ReportPath, BesideThePreviews) {
    const std::pair<const char*, const char*> cases[] = {
        {"/x/luts/Abend_20250301_090502.cube", "/x/luts/previews/Abend_20250301_090502_bericht.html"},
        {"look.cube", "previews/look_bericht.html"},
        {"/x/Mein Clip (1).cube", "/x/previews/Mein Clip (1)_bericht.html"},
    };
    // The page goes into a `previews` folder beside the LUT, with `_bericht.html` in place of
    // `.cube`. Spaces and parentheses are kept, and a bare file name gives a relative path.
    for (const auto& [lut, page] : cases) EXPECT_EQ(report_path_for(lut), page) << lut;
}

TEST(EmbedPreview, PngAsWrittenOtherPicturesReencoded) {
    const TempDir folder("lumivane-report-test-");
    // Unequal sides, so that swapped width and height would show.
    Rgb8 raster{7, 3, std::vector<std::uint8_t>(7 * 3 * 3, 90)};
    raster.pixels[0] = 255;
    const std::string png = save_rgb8(raster, folder.path() + "/vorher.png");
    const Picture p = embed_preview(png, "Vorher");
    EXPECT_EQ(p.mime, "image/png");
    EXPECT_EQ(p.bytes, read_all(png));
    EXPECT_EQ(p.width, 7);
    EXPECT_EQ(p.height, 3);
    EXPECT_EQ(p.caption, "Vorher");

    // A preview path that holds another format is decoded and embedded as JPEG.
    const std::string jpeg = save_rgb8(raster, folder.path() + "/nachher.jpg");
    const std::string disguised = folder.path() + "/nachher.png";
    // Now the name says PNG and the content is JPEG, so the MIME type has to come from the bytes,
    // not the extension.
    std::filesystem::rename(jpeg, disguised);
    const Picture j = embed_preview(disguised, "Nachher");
    EXPECT_EQ(j.mime, "image/jpeg");
    EXPECT_EQ(j.width, 7);
    EXPECT_EQ(j.height, 3);
    // Decoding the embedded bytes again proves they are a whole picture and not just labelled as
    // one.
    EXPECT_EQ(decode_image(j.bytes, "j", 0).width, 7);

    // A missing file is an error here, not an empty `Picture`; the "nicht erzeugt" placeholder has
    // to be made by the caller.
    EXPECT_THROW(embed_preview(folder.path() + "/fehlt.png", "x"), FileNotFoundError);
}
