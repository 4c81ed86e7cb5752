// The scene page in headless Chromium: a batch of shots made from small real PNGs written here,
// one shot failed and one preview gone, rendered without console errors or requests, readable
// at three widths without sideways scrolling, and printed to A4.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "browser_check.hpp"
#include "lumivane/colorspace.hpp"
#include "lumivane/imageio.hpp"
#include "lumivane/scene_report.hpp"
#include "support/tempdir.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
using namespace lumivane::scene_report;
namespace fs = std::filesystem;

namespace {

// A picture of `width` × `height`: a dark-to-light ramp tinted by `tint`, with a bright block as
// a subject. Returns the picture's Oklab mean, as the batch would measure it.
Vec3 write_picture(const std::string& path, const Vec3& tint, int width = 320, int height = 180) {
    Rgb8 raster{width, height, {}};
    Vec3 sum{0, 0, 0};
    for (int y = 0; y < raster.height; ++y)
        for (int x = 0; x < raster.width; ++x) {
            // The bounds are integers: for 320 × 180 the block covers x from 201 to 259 and y from
            // 61 to 149.
            const bool subject = x > width * 5 / 8 && x < width * 13 / 16 && y > height / 3 && y < height * 5 / 6;
            // Outside the block the ramp runs from 0.15 at the left edge to just under 0.85 at the
            // right; `0.7 * x` comes first and makes the division floating point.
            const double level = subject ? 0.9 : 0.15 + 0.7 * x / raster.width;
            Vec3 rgb{};
            for (int c = 0; c < 3; ++c) {
                // Clamped and rounded before the cast: level 0.9 with tint 0.85 gives 0.765, hence
                // the byte 195.
                const auto v = static_cast<std::uint8_t>(std::lround(255 * std::clamp(level * tint[c], 0.0, 1.0)));
                raster.pixels.push_back(v);
                // The mean uses the rounded byte, so it belongs to the pixels as saved and not to
                // the ideal colours.
                rgb[c] = v / 255.0;
            }
            const Vec3 lab = srgb_to_oklab(rgb);
            for (int c = 0; c < 3; ++c) sum[c] += lab[c];
        }
    save_rgb8(raster, path);
    const double n = static_cast<double>(raster.width) * raster.height;
    return {sum[0] / n, sum[1] / n, sum[2] / n};
}

// Root mean square distance of the means from their common centre: two means 0.2 apart give 0.1.
// With no means it divides 0 by 0 and returns NaN.
double rms_to_centroid(const std::vector<Vec3>& means) {
    Vec3 centre{0, 0, 0};
    for (const Vec3& m : means)
        for (int c = 0; c < 3; ++c) centre[c] += m[c] / static_cast<double>(means.size());
    double sum = 0;
    for (const Vec3& m : means)
        for (int c = 0; c < 3; ++c) sum += (m[c] - centre[c]) * (m[c] - centre[c]);
    return std::sqrt(sum / static_cast<double>(means.size()));
}

// A scene of `count` shots whose tints scatter before and gather toward a warm reference after.
SceneInput scene_in(const std::string& folder, int count) {
    SceneInput in;
    in.title = "Drehtag 3 <Kirche> & \"Hof\"";
    in.created = "18.12.2026 04:30:00";
    in.folder = folder;
    fs::create_directories(folder + "/referenzen");
    // The clip is only named and never written, so just the two stills can yield pictures, and the
    // reference mean comes from them alone.
    in.reference_files = {folder + "/referenzen/warm_1.png", folder + "/referenzen/warm_2.png",
                          folder + "/referenzen/abend.mp4"};
    const Vec3 a = write_picture(in.reference_files[0], {1.0, 0.85, 0.62});
    const Vec3 b = write_picture(in.reference_files[1], {1.0, 0.8, 0.6});
    in.reference_mean = Vec3{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
    std::vector<Vec3> before_means, after_means;
    // Fixed indexes mark the special shots, up to i = 6, so `count` must be at least 7 for the
    // scene to hold them all.
    for (int i = 0; i < count; ++i) {
        const std::string name = "shot_" + std::to_string(i + 1);
        const std::string dir = folder + "/" + name;
        fs::create_directories(dir + "/previews");
        ShotRow shot{name, "/Volumes/Karte A/" + name + ".mov", false, "", Json::object(), {}, {}};
        // The failed shot gets no previews and a null record, and by leaving early it stays out of
        // both lists of means: 12 shots give 11 means.
        if (i == 3) {
            shot.failed = true;
            shot.message = "Videodatei nicht lesbar: /Volumes/Karte A/" + name + ".mov";
            shot.record = nullptr;
            in.shots.push_back(shot);
            continue;
        }
        // As `t` grows from 0 toward 1, the red tint moves by up to 0.25 before but only 0.03
        // after, so the spread shrinks. At i = 6 of 12, t = 0.5 gives 0.875, 0.85, 0.8 before and
        // 0.985, 0.83, 0.625 after.
        const double t = static_cast<double>(i) / count;
        const Vec3 before_tint{0.75 + 0.25 * t, 0.9 - 0.1 * t, 1.0 - 0.4 * t};
        const Vec3 after_tint{0.97 + 0.03 * t, 0.83, 0.6 + 0.05 * t};
        // One shot from a phone held upright.
        const int width = i == 6 ? 180 : 320, height = i == 6 ? 320 : 180;
        // write_picture saves the file and returns its mean in one step, so the figures handed to
        // the page fit the pictures beside them.
        shot.mean_before = write_picture(dir + "/previews/look_vorher.png", before_tint, width, height);
        shot.mean_after = write_picture(dir + "/previews/look_nachher.png", after_tint, width, height);
        before_means.push_back(*shot.mean_before);
        after_means.push_back(*shot.mean_after);
        shot.record["method"] = "reference_match";
        shot.record["lut_path"] = dir + "/look.cube";
        shot.record["preview_before"] = dir + "/previews/look_vorher.png";
        shot.record["preview_after"] = dir + "/previews/look_nachher.png";
        shot.record["match_before"] = {{"score", 0.09 + 0.01 * i}};
        shot.record["match_after"] = {{"score", 0.02 + 0.002 * i}};
        shot.record["warnings"] = Json::array();
        if (i == 1) shot.record["warnings"].push_back("Referenzen uneinig: Farbstreuung 0.0912");
        // Removed only after its mean was taken: the record still names the file and the shot
        // still counts in the spread, but the picture is gone.
        if (i == 5) fs::remove(dir + "/previews/look_vorher.png");
        // The third shot gets no `report_path`, so the scene page is also built from a record
        // without one.
        if (i != 2) {
            const std::string page = dir + "/previews/look_bericht.html";
            std::ofstream(page) << "<!DOCTYPE html><title>Shot</title>";
            shot.record["report_path"] = page;
        }
        in.shots.push_back(shot);
    }
    in.spread_before = rms_to_centroid(before_means);
    in.spread_after = rms_to_centroid(after_means);
    return in;
}

}  // namespace

TEST(ScenePageInChromium, RendersAndPrintsWithoutErrorsOrRequests) {
    const std::optional<Browser> browser = find_browser();
    if (!browser) GTEST_SKIP() << "chromium or node not installed (scripts/setup installs both)";
    const TempDir dir("lumivane-scene-e2e-");
    const std::string folder = dir.path() + "/Drehtag 3";
    const SceneInput in = scene_in(folder, 12);
    const std::string page = write_scene_page(in);

    // The screenshots stay in the build folder, for a person to look at after the run.
    const std::string prefix = std::string(LUMIVANE_BINARY_DIR) + "/scene_page";
    const std::vector<int> widths{1366, 800, 400};
    const Json facts = browse(*browser, page, prefix, widths);
    ASSERT_TRUE(facts.contains("images")) << dump_json(facts);
    EXPECT_EQ(facts["console"], Json::array()) << dump_json(facts["console"]);
    // Inlined pictures may turn up in the list as data URLs; anything else would mean that the
    // page fetches from outside itself.
    for (const Json& url : facts["requests"])
        EXPECT_EQ(url.get<std::string>().rfind("data:image/", 0), 0u) << "request to " << url;
    EXPECT_EQ(facts["csp"], "default-src 'none'; img-src data:; style-src 'unsafe-inline'");
    EXPECT_EQ(facts["scripts"], 0);
    EXPECT_EQ(facts["heading"], in.title);
    EXPECT_EQ(facts["title"], "Szenen-Bericht: " + in.title);

    // Eleven graded shots with two previews each, one of them gone, and two reference stills.
    ASSERT_EQ(facts["images"].size(), 11u * 2 - 1 + 2);
    for (std::size_t i = 0; i < facts["images"].size(); ++i) {
        const Json& image = facts["images"][i];
        EXPECT_EQ(image["src"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u) << image;
        EXPECT_TRUE(image["complete"].get<bool>());
        EXPECT_GT(image["naturalWidth"].get<int>(), 0) << image;
        // The first two images are the reference stills; the thumbnail limit is checked on the
        // shot previews after them, for the stored and the shown width alike.
        if (i >= 2) {
            EXPECT_LE(image["naturalWidth"].get<int>(), SHOT_THUMBNAIL_SIDE) << image;
            EXPECT_LE(image["shownWidth"].get<double>(), SHOT_THUMBNAIL_SIDE) << image;
        }
        EXPECT_GT(image["shownWidth"].get<double>(), 60) << image;
    }
    ASSERT_EQ(facts["charts"].size(), 1u);
    EXPECT_GT(facts["charts"][0]["width"].get<double>(), 250);

    ASSERT_EQ(facts["widths"].size(), widths.size());
    for (const Json& w : facts["widths"]) {
        SCOPED_TRACE("width " + dump_json(w["width"]));
        EXPECT_LE(w["scrollWidth"].get<int>(), w["clientWidth"].get<int>()) << "the page scrolls sideways";
        // More than a fifth of the screenshot must differ from the background, which a blank page
        // would not reach.
        EXPECT_GT(non_background_share(w["screenshot"]), 0.2);
    }
    const std::string pdf = facts["pdf"];
    EXPECT_EQ(read_all(pdf).rfind("%PDF-", 0), 0u);
    // Twelve shots must run past a single page; there is no upper limit here.
    EXPECT_GE(pdf_pages(pdf), 2u);
}
