// The scene page as text: every shot with its small pictures and figures, failed shots with
// their message, missing pictures as notes, every outside text escaped, links relative to the
// batch folder, and the chart of shot means placed on one scale in the a/b plane.
#include "lumivane/scene_report.hpp"

#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>

#include "lumivane/imageio.hpp"
#include "support/errors.hpp"
#include "support/tempdir.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::scene_report;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// Builds a complete scene with two graded shots, changes one aspect per test, renders the page and
// looks for exact HTML fragments in it. The fixture writes the preview pictures to disk because
// the page embeds their contents, and each call of scene() returns a fresh input, so changes made
// for one case do not reach the next. article() cuts out a single shot, which keeps text elsewhere
// on the page from satisfying a check. The chart test goes further and calculates the drawing
// scale from the circle positions.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Continues behind each hit, so overlapping hits count once. The needle must not be empty, or
    // the search would stop advancing.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

void write_png(const std::string& path, int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Rgb8 raster{width, height, {}};
    // Appends one RGB triple per pixel, giving the width * height * 3 bytes of a flat picture.
    for (int i = 0; i < width * height; ++i) raster.pixels.insert(raster.pixels.end(), {r, g, b});
    save_rgb8(raster, path);
}

class ScenePage : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    // A graded shot as the batch lays it out: previews and page in the shot's own folder.
    ShotRow graded(const std::string& name) const {
        // Only the previews are really written. The LUT and the shot page are just paths in the
        // record, which is enough for showing a name and building a link.
        const std::string shot = path("batch/" + name);
        fs::create_directories(shot + "/previews");
        write_png(shot + "/previews/look_vorher.png", 600, 400, 90, 110, 140);
        write_png(shot + "/previews/look_nachher.png", 600, 400, 150, 120, 90);
        ShotRow row{name, "/quellen/" + name + ".mov", false, "", Json::object(), Vec3{0.5, -0.01, -0.03},
                    Vec3{0.6, 0.02, 0.04}};
        // The scores have five decimals while the page shows four, so the checks also cover
        // rounding: 0.11132 appears as 0.1113.
        row.record = Json::parse(R"({"method": "reference_match", "match_before": {"score": 0.11132},
            "match_after": {"score": 0.02351}, "improvement_pct": 78.9, "warnings": []})");
        row.record["source"] = row.source;
        row.record["lut_path"] = shot + "/look.cube";
        row.record["preview_before"] = shot + "/previews/look_vorher.png";
        row.record["preview_after"] = shot + "/previews/look_nachher.png";
        row.record["report_path"] = shot + "/previews/look_bericht.html";
        return row;
    }

    SceneInput scene() const {
        SceneInput in;
        in.title = "Hochzeit Kirche";
        in.created = "18.12.2026 04:10:00";
        in.folder = path("batch");
        in.reference_mean = Vec3{0.62, 0.012, 0.034};
        // Calling graded here also creates the batch folder, which write_scene_page needs to
        // exist.
        in.shots = {graded("shot_a"), graded("shot_b")};
        in.spread_before = 0.0312;
        in.spread_after = 0.0108;
        return in;
    }

    TempDir dir_{"lumivane-scene-test-"};
};

// The <article> of the shot called `name`.
std::string article(const std::string& page, const std::string& name) {
    // The name is searched exactly as it stands in the page, so one containing markup characters
    // would have to be given in escaped form.
    const auto heading = page.find("<h3>" + name + "</h3>");
    // An absent shot gives an empty text, in which any "does not contain" check would succeed.
    // Tests relying on such checks first assert that the text is not empty.
    if (heading == std::string::npos) return "";
    // Searches backwards from the heading to the nearest opening tag, so the shot's own attributes
    // and class are included; the closing tag is not.
    const auto start = page.rfind("<article", heading);
    return page.substr(start, page.find("</article>", heading) - start);
}

}  // namespace

TEST_F(ScenePage, ShowsEveryShotWithSmallPicturesAndItsFigures) {
    const std::string page = render_scene_page(scene());
    // rfind with position 0 finds the text only at the very beginning of the page.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"de\">", 0), 0u);
    EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                                "img-src data:; style-src 'unsafe-inline'\">"));
    // The page has to stand alone: none of these ways of pulling in an outside resource may occur,
    // and pictures are embedded as data URLs.
    for (const char* outside : {"http:", "https:", "<script", "<link", "url(", "@import"})
        EXPECT_THAT(page, Not(HasSubstr(outside))) << outside;
    EXPECT_THAT(page, HasSubstr("<h1>Hochzeit Kirche</h1>"));
    // 0.0108 / 0.0312 is about 0.346, so the spread shrank by 65 %.
    EXPECT_THAT(page, HasSubstr("0.0312 → 0.0108 (65 % enger)"));
    EXPECT_THAT(page, HasSubstr("L 0.620 · a +0.012 · b +0.034"));
    EXPECT_THAT(page, HasSubstr("2 gegradet</td>"));

    const std::string shot = article(page, "shot_a");
    ASSERT_FALSE(shot.empty());
    // 600 × 400 previews come down to 240 px wide JPEGs.
    EXPECT_EQ(count_of(shot, "<img src=\"data:image/jpeg;base64,"), 2u);
    // The width is reduced to 240 and the height follows in proportion: 400 * 240 / 600 = 160.
    EXPECT_EQ(count_of(shot, "width=\"240\" height=\"160\""), 2u);
    EXPECT_THAT(shot, HasSubstr("Referenz-Match"));
    EXPECT_THAT(shot, HasSubstr("0.1113 → 0.0235 (78.9 % besser)"));
    // Shows a and b of the shot's mean before and after, with signs; L is left out here.
    EXPECT_THAT(shot, HasSubstr("-0.010 / -0.030 → +0.020 / +0.040"));
    // The record's warnings list is empty, and the page says so in words.
    EXPECT_THAT(shot, HasSubstr("Keine Hinweise."));
    EXPECT_THAT(shot, HasSubstr("look.cube"));
}

TEST_F(ScenePage, SpreadSaysHowMuchTighterTheSceneGot) {
    struct Case {
        std::optional<double> before, after;
        const char* shown;
    };
    // A growing spread is given relative to the old one: 0.025 / 0.01 - 1 = 150 %. From zero no
    // ratio can be formed, and missing values become dashes; the </td> straight after the figures
    // proves that no percentage follows in either case.
    const Case cases[] = {
        {0.0312, 0.0108, "0.0312 → 0.0108 (65 % enger)"},
        {0.01, 0.025, "0.0100 → 0.0250 (150 % weiter)"},
        {0.0, 0.0, "0.0000 → 0.0000</td>"},
        {std::nullopt, std::nullopt, "– → –</td>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        SceneInput in = scene();
        in.spread_before = c.before;
        in.spread_after = c.after;
        EXPECT_THAT(render_scene_page(in), HasSubstr(c.shown));
    }
}

TEST_F(ScenePage, EscapesEveryOutsideText) {
    SceneInput in = scene();
    struct Field {
        const char* where;
        std::string raw;
    };
    // Contains all five characters that matter in HTML text and attributes. The label inside makes
    // each field's text unique, so a failure points to the field it came from.
    const auto evil = [](const char* where) { return std::string("<i x='") + where + "'>\"&"; };
    // The assignments below pick entries by position, and message (3) comes before warning (4), so
    // reordering this list means changing the indices too.
    const Field fields[] = {{"title", evil("title")},     {"name", evil("name")},       {"source", evil("source")},
                            {"message", evil("message")}, {"warning", evil("warning")}, {"method", evil("method")},
                            {"reference", evil("reference")}, {"created", evil("created")}};
    in.title = fields[0].raw;
    in.shots[0].name = fields[1].raw;
    in.shots[0].source = fields[2].raw;
    in.shots[0].record["warnings"] = Json::array({fields[4].raw});
    in.shots[0].record["method"] = fields[5].raw;
    // The second shot has to be failed, since the message is what a failed shot displays.
    in.shots[1].failed = true;
    in.shots[1].message = fields[3].raw;
    in.shots[1].record = nullptr;
    // The text contains no slash, so it stays a single file name when joined to the folder.
    in.reference_files = {path(fields[6].raw + ".jpg")};
    in.created = fields[7].raw;
    const std::string page = render_scene_page(in);
    for (const Field& f : fields) {
        SCOPED_TRACE(f.where);
        EXPECT_THAT(page, Not(HasSubstr(f.raw)));
        // Requiring the escaped form as well rules out passing simply because the field was left
        // off the page.
        EXPECT_THAT(page, HasSubstr("&lt;i x=&#39;" + std::string(f.where) + "&#39;&gt;&quot;&amp;"));
    }
    EXPECT_THAT(page, Not(HasSubstr("<i ")));
}

TEST_F(ScenePage, FailedShotShowsItsMessageAndNothingElse) {
    SceneInput in = scene();
    // A failed shot has neither a record nor means, so the page must manage with name, source and
    // message.
    in.shots[1] = ShotRow{"shot_b", "/quellen/shot_b.mov", true, "Quelle nicht gefunden: /quellen/shot_b.mov",
                          nullptr, std::nullopt, std::nullopt};
    const std::string page = render_scene_page(in);
    const std::string failed = article(page, "shot_b");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.rfind("<article class=\"shot failed\">", 0), 0u);
    EXPECT_THAT(failed, HasSubstr("Fehlgeschlagen:</strong> Quelle nicht gefunden: /quellen/shot_b.mov"));
    EXPECT_THAT(failed, Not(HasSubstr("<img")));
    EXPECT_THAT(failed, Not(HasSubstr("<a ")));
    EXPECT_THAT(page, HasSubstr("1 gegradet, 1 fehlgeschlagen"));
    // The failure of one shot leaves the pictures of the other in place.
    EXPECT_EQ(count_of(article(page, "shot_a"), "<img "), 2u);
}

TEST_F(ScenePage, MissingPictureIsANoteAndThePageGoesOn) {
    struct Case {
        const char* name;
        std::string before;  // what the record names as before preview; "" leaves the key out
        const char* note;
    };
    // Exists and can be opened but cannot be decoded, unlike weg.png, which is never created.
    std::ofstream(path("kaputt.png")) << "kein Bild";
    const Case cases[] = {
        {"gone", path("weg.png"), "nicht lesbar"},
        {"not a picture", path("kaputt.png"), "nicht lesbar"},
        {"a folder", path("batch"), "nicht lesbar"},
        {"never written", "", "nicht erzeugt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneInput in = scene();
        // An absent key and an unusable path are separate cases with different notes: the first
        // means the picture was never produced, the second that it could not be read.
        if (c.before.empty())
            in.shots[0].record.erase("preview_before");
        else
            in.shots[0].record["preview_before"] = c.before;
        const std::string shot = article(render_scene_page(in), "shot_a");
        // The note must stand inside the before figure, where the picture would have been.
        EXPECT_THAT(shot, HasSubstr("<figure class=\"before\"><div class=\"missing\">" + std::string(c.note) + "</div>"));
        EXPECT_EQ(count_of(shot, "<img "), 1u) << "the after picture stays";
    }
}

TEST_F(ScenePage, LinksToShotPagesAreRelativeToTheBatchFolder) {
    struct Case {
        const char* name;
        std::string folder;
        std::string page;
        const char* href;
    };
    // None of these shot pages is created, so the link follows from the paths alone. Steps such as
    // x/../a/./ collapse to a/, and a page outside the folder is reached through "../". Bytes with
    // a meaning in links are percent-encoded while slashes stay: # would otherwise start a
    // fragment and ? a query, and ü becomes its two UTF-8 bytes, %C3%BC.
    const Case cases[] = {
        {"inside", path("batch"), path("batch/a/previews/a_bericht.html"), "a/previews/a_bericht.html"},
        {"trailing slash", path("batch/"), path("batch/a/previews/a_bericht.html"), "a/previews/a_bericht.html"},
        {"dots in the path", path("batch"), path("batch/x/../a/./a_bericht.html"), "a/a_bericht.html"},
        {"outside", path("batch"), path("andere/a_bericht.html"), "../andere/a_bericht.html"},
        {"blank, hash and umlaut", path("batch"), path("batch/Grün #2/a b?.html"),
         "Gr%C3%BCn%20%232/a%20b%3F.html"},
        {"markup", path("batch"), path("batch/\"><b>.html"), "%22%3E%3Cb%3E.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneInput in = scene();
        in.folder = c.folder;
        in.shots[0].record["report_path"] = c.page;
        const std::string shot = article(render_scene_page(in), "shot_a");
        EXPECT_THAT(shot, HasSubstr(std::string("<a href=\"") + c.href + "\">"));
    }
    SceneInput in = scene();
    // Without a page to point to, the shot gets no link at all.
    in.shots[0].record.erase("report_path");
    EXPECT_THAT(article(render_scene_page(in), "shot_a"), Not(HasSubstr("<a ")));
}

TEST_F(ScenePage, ChartPlacesShotMeansOnOneScaleWithBUp) {
    SceneInput in = scene();
    // The four points differ in both a and b, so the distances divided by further down are not
    // zero.
    in.shots[0].mean_before = Vec3{0.5, -0.04, 0.00};
    in.shots[0].mean_after = Vec3{0.5, 0.01, 0.03};
    in.shots[1].mean_before = Vec3{0.5, 0.05, -0.02};
    in.shots[1].mean_after = Vec3{0.5, 0.02, 0.02};
    ShotRow unmeasured = graded("shot_c");
    // A shot without means is still listed on the page but must leave no mark in the chart, which
    // is why two circles of each kind are expected for three shots.
    unmeasured.mean_before.reset();
    unmeasured.mean_after.reset();
    in.shots.push_back(unmeasured);
    const std::string page = render_scene_page(in);
    const auto start = page.find("<svg class=\"chart chart-scene\"");
    ASSERT_NE(start, std::string::npos);
    // Cut down to this one chart, so that marks in any other drawing are not counted.
    const std::string svg = page.substr(start, page.find("</svg>", start) - start);

    const auto centres = [&](const char* css) {
        std::vector<std::pair<double, double>> at;
        // Expects class, cx and cy in exactly this order, so rearranging the circle's attributes
        // breaks the test even if the drawing looks the same.
        const std::regex circle(std::string("<circle class=\"") + css + "\" cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\"");
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), circle); it != std::sregex_iterator(); ++it)
            at.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
        return at;
    };
    // Marks come in drawing order, and the calculation below takes index 0 as shot_a and index 1
    // as shot_b.
    const auto before = centres("before-mark"), after = centres("after-mark");
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(count_of(svg, "<line class=\"move\""), 2u);
    EXPECT_EQ(count_of(svg, "<g class=\"ref-mark\">"), 1u);
    EXPECT_EQ(count_of(svg, "<title>shot_c</title>"), 0u);
    EXPECT_THAT(svg, HasSubstr("a: − Grün … Magenta +"));
    EXPECT_THAT(svg, HasSubstr("b: − Blau … Gelb +"));

    // Shot a before (-0.04, 0.00) to shot b before (0.05, -0.02): a grows to the right, b upwards,
    // and one unit of a is as long as one unit of b.
    const double per_a = (before[1].first - before[0].first) / 0.09;
    // Drawing y runs downwards, so b upwards is minus y.
    const double per_b = -(before[1].second - before[0].second) / (-0.02 - 0.00);
    EXPECT_GT(per_a, 0);
    // The 2 % margin leaves room for rounded coordinates. As per_a is positive, this also proves
    // that b points upwards.
    EXPECT_NEAR(per_b, per_a, 0.02 * per_a);
    // Repeats the measurement with the after marks, where b falls by 0.01, to show that both kinds
    // of mark share one scale.
    const double per_b_after = -(after[1].second - after[0].second) / (0.02 - 0.03);
    EXPECT_NEAR(per_b_after, per_a, 0.02 * per_a);
}

TEST_F(ScenePage, ReferencesShowStillsClipsByNameAndHowManyMore) {
    SceneInput in = scene();
    write_png(path("ref.png"), 64, 48, 200, 150, 100);
    in.reference_files = {path("ref.png"), path("flug.mp4"), path("fehlt.jpg")};
    // Brings the list to eight files, two more than the six the page shows.
    for (int i = 0; i < 5; ++i) in.reference_files.push_back(path("ref.png"));
    const std::string page = render_scene_page(in);
    const auto start = page.find("<section class=\"refs\">");
    ASSERT_NE(start, std::string::npos);
    const std::string refs = page.substr(start, page.find("</section>", start) - start);
    EXPECT_EQ(count_of(refs, "<figure class=\"thumb\">"), 6u);
    // Of the six places, the clip and the missing file take two, which leaves four pictures.
    EXPECT_EQ(count_of(refs, "<img "), 4u);
    // flug.mp4 does not exist either, yet it is labelled as a clip and not as unreadable.
    EXPECT_THAT(refs, HasSubstr("<div class=\"missing\">Clip</div><figcaption title=\"flug.mp4\">"));
    EXPECT_THAT(refs, HasSubstr("<div class=\"missing\">nicht lesbar</div><figcaption title=\"fehlt.jpg\">"));
    EXPECT_THAT(refs, HasSubstr("und 2 weitere"));
}

TEST_F(ScenePage, WritesIntoTheBatchFolder) {
    const SceneInput in = scene();
    const std::string written = write_scene_page(in);
    EXPECT_EQ(written, path("batch/szene_bericht.html"));
    // Opened in binary mode so that line ends are compared byte for byte.
    std::ifstream file(written, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Rendering again must give the same text, so the page may depend only on its input; the
    // creation time, for instance, comes from the scene.
    EXPECT_EQ(content, render_scene_page(in));

    SceneInput elsewhere = scene();
    elsewhere.folder = path("gibt-es-nicht");
    // A missing folder is reported as an error and not created on the way.
    EXPECT_THROW(write_scene_page(elsewhere), OSError);
    EXPECT_FALSE(fs::exists(path("gibt-es-nicht")));
}
