/*
 * Generates small solid pictures and clips with ffmpeg, runs prepare_preview on them and reads the
 * written PNGs back pixel by pixel. The layout tests need no files and check the arithmetic that
 * fits a picture into a 480 × 252 canvas and turns a percentage into a cut column. The other tests
 * share a fixture that gives each one a fresh folder and puts the process-wide run limits back
 * afterwards. Most of them also check that no temporary frame folder stays in the cache, on
 * success as well as on failure.
 */
#include "lumivane/preview.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lumivane/frames.hpp"
#include "lumivane/imageio.hpp"
#include "media_test_support.hpp"
#include "support/errors.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/tempdir.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A failed ASSERT leaves just this helper, not the calling test: the test is marked as failed but
// runs on, so later errors about a missing file may stem from here.
void run_tool(std::vector<std::string> argv) {
    process::Command c;
    c.argv = std::move(argv);
    c.deadline = 120s;
    const auto r = process::run(c);
    ASSERT_TRUE(r.ok()) << r.err;
}

// A solid picture or clip made by the real ffmpeg; the format follows the extension.
void make_solid(const std::string& path, const std::string& colour, int w, int h, double seconds = 0) {
    // The lavfi colour source has no end of its own, so one of the two branches below must bound
    // it. At 5 frames a second, 2.0 seconds give 10 frames.
    std::vector<std::string> argv{real("ffmpeg"), "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                  "color=c=" + colour + ":s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=5"};
    if (seconds > 0) {
        argv.insert(argv.end(), {"-t", std::to_string(seconds), "-pix_fmt", "yuv420p"});
    } else {
        argv.insert(argv.end(), {"-frames:v", "1"});
    }
    // ffmpeg applies output options to the file named after them, so the path has to come last.
    argv.push_back(path);
    run_tool(argv);
}

Rgb8 read_png(const std::string& path) { return to_rgb8(load_image(path, 0)); }

// Rows lie one after another with three bytes per pixel. On a 480 wide canvas, (16, 126) starts at
// byte (126 * 480 + 16) * 3 = 181488. There is no range check, so callers must stay inside the
// picture.
std::array<int, 3> pixel(const Rgb8& r, int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * r.width + x) * 3;
    return {r.pixels[i], r.pixels[i + 1], r.pixels[i + 2]};
}

// The canvas colour around the fitted picture. The tests compare it exactly, without the tolerance
// of near(), because it does not pass through a lossy format.
const std::array<int, 3> BG{29, 32, 39};

// "preview_" + 32 lower-case hex digits + "_" + suffix + ".png".
bool is_preview_name(const std::string& name, const std::string& suffix) {
    const std::string tail = "_" + suffix + ".png";
    // The length is compared first, so the fixed offsets below stay inside the name: 8 for
    // "preview_" and 40 for the end of the digits. With the suffix "before" the tail has 11
    // characters and the whole name 51.
    if (name.size() != 8 + 32 + tail.size() || name.rfind("preview_", 0) != 0) return false;
    if (name.substr(40) != tail) return false;
    return name.substr(8, 32).find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The tolerance applies to each channel separately. It absorbs the rounding of colour conversion
// and lossy coding: an expected 254 accepts 248 to 255.
bool near(const std::array<int, 3>& a, const std::array<int, 3>& b, int tol = 6) {
    for (int k = 0; k < 3; ++k)
        if (std::abs(a[k] - b[k]) > tol) return false;
    return true;
}

class Preview : public ::testing::Test {
protected:
    void SetUp() override {
        if (real("ffmpeg").empty() || real("ffprobe").empty()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
        // Asks for a file that does not exist. FileNotFoundError shows that the loader works;
        // another exception skips the test instead of failing it.
        try {
            load_image("/nonexistent.png");
        } catch (const FileNotFoundError&) {
        } catch (...) {
            GTEST_SKIP() << "still-image loading not built yet";
        }
        dir_ = std::make_unique<TempDir>("lumivane-preview-test-");
        // A copy, not a reference, so that a test can change the shared limits and TearDown still
        // has the former values. Without it a shortened deadline would carry over into later tests
        // of the same process.
        old_limits_ = media_run_limits();
    }
    void TearDown() override { media_run_limits() = old_limits_; }
    std::string path(const std::string& name) const { return dir_->path() + "/" + name; }
    // The fixture does not create this folder; prepare_preview has to do so.
    std::string cache() const { return path("cache"); }
    std::vector<std::string> leftover_frame_folders() const { return entries_with_prefix(cache(), ".preview-frames-"); }

    std::unique_ptr<TempDir> dir_;
    MediaRunLimits old_limits_;
};

}  // namespace

TEST(PreviewLayout, CanvasPlacement) {
    struct Case { int w, h, cw, ch, x, y; };
    // The scale is the smaller of 480 / w and 252 / h, and the rest is split evenly and rounded
    // down. 1920 × 1080 gives 448 × 252 at x = (480 - 448) / 2 = 16; 3000 × 4000 gives 189 × 252
    // at x = 145, from 145.5. Sides round to the nearest pixel, 141.75 to 142, but stay at least
    // 1, as for 1 × 100000.
    const Case cases[] = {
        {1920, 1080, 448, 252, 16, 0}, {1080, 1920, 142, 252, 169, 0}, {1024, 768, 336, 252, 72, 0},
        {3000, 4000, 189, 252, 145, 0}, {1280, 720, 448, 252, 16, 0},  {4800, 100, 480, 10, 0, 121},
        {1, 100000, 1, 252, 239, 0},    {480, 252, 480, 252, 0, 0},    {100000, 1, 480, 1, 0, 125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const Placement p = canvas_placement(c.w, c.h);
        EXPECT_EQ(p.width, c.cw);
        EXPECT_EQ(p.height, c.ch);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
    }
    EXPECT_THROW_MESSAGE(canvas_placement(0, 10), ValueError, "Leere Bildabmessungen.");
    EXPECT_THROW_MESSAGE(canvas_placement(10, -1), ValueError, "Leere Bildabmessungen.");
}

TEST(PreviewLayout, FrameCuts) {
    // The cut is p * 480 / 100 rounded to the nearest column: 1 gives 4.8 and so 5, 33 gives 158.4
    // and so 158, 67 gives 321.6 and so 322. The ends must hit 0 and 480 exactly, so that the
    // first and last frames show one picture alone.
    const std::pair<int, int> cuts[] = {{0, 0}, {1, 5}, {50, 240}, {99, 475}, {100, 480}, {33, 158}, {67, 322}};
    for (const auto& [p, cut] : cuts) EXPECT_EQ(split_cut(p), cut) << p;

    // 4 × 2 pixels of three bytes make the 24 bytes. With the cut at 3, columns 0 to 2 come from
    // the first picture and column 3 from the second.
    Rgb8 a{4, 2, std::vector<std::uint8_t>(24, 10)}, b{4, 2, std::vector<std::uint8_t>(24, 200)};
    const Rgb8 f = split_frame(a, b, 3);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(f.pixels[(y * 4 + x) * 3 + 1], x < 3 ? 10 : 200);
}

TEST_F(Preview, HeaderSizesFollowTheOrientation) {
    make_solid(path("wide.png"), "red", 64, 36);
    make_solid(path("wide.jpg"), "red", 64, 36);
    make_solid(path("wide.bmp"), "red", 64, 36);
    make_solid(path("rot.jpg"), "red", 64, 36);
    // Orientation 6 means that the stored picture is shown turned by a quarter, so 64 × 36 must be
    // reported as 36 × 64. The -n switch makes exiftool take the 6 as a number.
    run_tool({real("exiftool"), "-q", "-overwrite_original", "-n", "-IFD0:Orientation=6", path("rot.jpg")});
    struct Case { std::string file; int w, h; };
    const Case cases[] = {{path("wide.png"), 64, 36}, {path("wide.jpg"), 64, 36}, {path("wide.bmp"), 64, 36},
                          {path("rot.jpg"), 36, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const ImageSize s = read_image_size(c.file);
        EXPECT_EQ(s.width, c.w);
        EXPECT_EQ(s.height, c.h);
        const Image decoded = load_image(c.file, 0);  // the decoder agrees on the upright size
        EXPECT_EQ(decoded.width, c.w);
        EXPECT_EQ(decoded.height, c.h);
    }
    // The hex escape ends before the P, which is no hex digit, so the file starts with the first
    // four bytes of a PNG signature and then breaks off from it.
    write_text(path("junk.png"), "\x89PNG but not really");
    EXPECT_THROW(read_image_size(path("junk.png")), OSError);
    EXPECT_THROW(read_image_size(path("missing.png")), FileNotFoundError);
    REQUIRE_CORPUS();
    const ImageSize dogs = read_image_size(corpus("photos/orient6_dogs_window_portrait.jpg").string());
    EXPECT_EQ(dogs.width, 682);
    EXPECT_EQ(dogs.height, 1024);
}

TEST_F(Preview, ReferenceModeOfARotatedLargeJpeg) {
    // Stored 4000 × 3000 with orientation 6: shown 3000 × 4000, content 189 × 252 at x = 145.
    make_solid(path("big.jpg"), "red", 4000, 3000);
    run_tool({real("exiftool"), "-q", "-overwrite_original", "-n", "-IFD0:Orientation=6", path("big.jpg")});
    // Neither the cache folder nor the two levels below it exist yet, so this also checks that
    // missing parents are created.
    const Json record = prepare_preview(path("big.jpg"), cache() + "/nested/deeper");
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record["width"], 480);
    EXPECT_EQ(record["height"], 252);
    const std::string image = record["image"];
    EXPECT_TRUE(is_preview_name(fs::path(image).filename().string(), "reference")) << image;
    // The expected folder is made canonical because the record holds resolved paths, and the
    // temporary folder may itself be reached through a link.
    EXPECT_EQ(fs::path(image).parent_path(), fs::canonical(cache() + "/nested/deeper"));
    // The record keeps the order in which keys were inserted; sorted by name, "height" would come
    // first.
    EXPECT_EQ(record.begin().key(), "image");

    const Rgb8 canvas = read_png(image);
    ASSERT_EQ(canvas.width, 480);
    ASSERT_EQ(canvas.height, 252);
    // The content fills columns 145 to 333, so 144 and 334 are the nearest background columns. The
    // red samples below sit one column inside the edge, where scaling has less effect, and the one
    // at y = 0 shows that there is no bar on top.
    EXPECT_EQ(pixel(canvas, 144, 126), BG);
    EXPECT_EQ(pixel(canvas, 334, 126), BG);
    EXPECT_TRUE(near(pixel(canvas, 146, 126), {254, 0, 0}));
    EXPECT_TRUE(near(pixel(canvas, 332, 126), {254, 0, 0}));
    EXPECT_TRUE(near(pixel(canvas, 240, 0), {254, 0, 0}));
    EXPECT_TRUE(leftover_frame_folders().empty());
}

TEST_F(Preview, ComparisonFramesSplitSourceAndResult) {
    // Both sizes are 16:9 and therefore land on the same 448 × 252 area at x = 16, which lets the
    // frames join them at any column.
    make_solid(path("source.png"), "red", 1920, 1080);
    make_solid(path("result.png"), "blue", 1280, 720);
    const Json record = prepare_preview(path("source.png"), cache(), path("result.png"));
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"image", "before", "after", "frames", "width", "height"}));
    // One frame for each percentage from 0 to 100; the main image is the one at 50.
    ASSERT_EQ(record["frames"].size(), 101u);
    EXPECT_EQ(record["image"], record["frames"][50]);

    const std::string before = record["before"];
    // Cutting off the ending leaves the stem with the random digits. All files of one call must
    // share it, with the percentage padded to three digits, as in "_007.png".
    const std::string prefix = before.substr(0, before.size() - std::string("_before.png").size());
    EXPECT_EQ(record["after"], prefix + "_after.png");
    EXPECT_TRUE(is_preview_name(fs::path(before).filename().string(), "before")) << before;
    for (int p = 0; p <= 100; ++p) EXPECT_EQ(record["frames"][p], prefix + format("_%03d.png", p));
    EXPECT_EQ(fs::path(prefix).parent_path(), fs::canonical(cache()));
    // 103 files, nothing else.
    EXPECT_EQ(entries_with_prefix(cache(), "").size(), 103u);

    const Rgb8 src = read_png(before), res = read_png(record["after"]);
    // Content covers columns 16 to 463, so 15 and 464 are the first background columns on either
    // side.
    EXPECT_EQ(pixel(src, 15, 126), BG);
    EXPECT_TRUE(near(pixel(src, 16, 126), {254, 0, 0}));
    EXPECT_TRUE(near(pixel(res, 16, 126), {0, 0, 254}));
    EXPECT_EQ(pixel(res, 464, 126), BG);
    // These percentages cut at 0, 5, 240, 475 and 480: both ends, their neighbours and the middle.
    for (const int p : {0, 1, 50, 99, 100}) {
        SCOPED_TRACE(p);
        const Rgb8 frame = read_png(record["frames"][p]);
        const int cut = split_cut(p);
        // Each column is checked in the top, middle and bottom row. The ASSERT stops at the first
        // difference, which avoids up to 1440 messages for one wrong frame.
        for (int x = 0; x < 480; ++x)
            for (const int y : {0, 126, 251}) {
                ASSERT_EQ(pixel(frame, x, y), pixel(x < cut ? src : res, x, y)) << "x " << x << " y " << y;
            }
    }
    // A second call never overwrites the first one's files.
    const Json again = prepare_preview(path("source.png"), cache(), path("result.png"));
    EXPECT_NE(again["before"], record["before"]);
    EXPECT_EQ(entries_with_prefix(cache(), "").size(), 206u);
}

TEST_F(Preview, DifferentProportionsAreRefused) {
    make_solid(path("source.png"), "red", 1920, 1080);
    make_solid(path("result.png"), "blue", 1024, 768);
    EXPECT_THROW_MESSAGE(prepare_preview(path("source.png"), cache(), path("result.png")), ValueError,
                         "Original und Ergebnis haben unterschiedliche Seitenverhaeltnisse.");
}

TEST_F(Preview, FolderSourceTakesTheFirstReadableFile) {
    // The two broken files sort first and must be passed over, one with a picture name and one
    // with a clip name. The red picture sorts last: seeing green shows that the search stopped at
    // the first readable file. The colour is "lime" because ffmpeg's "green" is the darker 0, 128,
    // 0.
    fs::create_directories(path("refs"));
    write_text(path("refs/a_broken.jpg"), "not a jpeg");
    write_text(path("refs/b_broken.mov"), "not a clip");
    make_solid(path("refs/c_green.png"), "lime", 100, 100);
    make_solid(path("refs/d_red.png"), "red", 100, 100);
    const Json record = prepare_preview(path("refs"), cache());
    const Rgb8 canvas = read_png(record["image"]);
    EXPECT_TRUE(near(pixel(canvas, 240, 126), {0, 254, 0}));
    EXPECT_TRUE(leftover_frame_folders().empty());
}

TEST_F(Preview, ClipSourcesUseTheirMiddleFrame) {
    make_solid(path("clip.mp4"), "blue", 320, 180, 2.0);
    make_solid(path("still.png"), "red", 640, 360);
    const Json reference = prepare_preview(path("clip.mp4"), cache());
    EXPECT_TRUE(near(pixel(read_png(reference["image"]), 240, 126), {0, 0, 254}, 12));
    // A clip as the result of a still: same proportions, compared frame by frame.
    const Json compared = prepare_preview(path("still.png"), cache(), path("clip.mp4"));
    // The main image is cut at column 240, so x = 200 shows the red still and x = 300 the blue
    // clip. The clip gets a wider tolerance for its lossy yuv420p coding.
    const Rgb8 mid = read_png(compared["image"]);
    EXPECT_TRUE(near(pixel(mid, 200, 126), {254, 0, 0}));
    EXPECT_TRUE(near(pixel(mid, 300, 126), {0, 0, 254}, 12));
    EXPECT_TRUE(leftover_frame_folders().empty());
    REQUIRE_CORPUS();
    const Json corpus_clip = prepare_preview(corpus("video/webcam_sign_language_again.mkv").string(), cache());
    EXPECT_EQ(read_png(corpus_clip["image"]).width, 480);
    EXPECT_TRUE(leftover_frame_folders().empty());
}

TEST_F(Preview, UnreadableSourcesEndWithTheLastReaderMessage) {
    // The bytes come from a fixed formula, so each run and both files below see the same content.
    std::string junk(20000, '\0');
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) % 251);
    write_text(path("broken.mp4"), junk);
    // The video reader fails first, then the still reader, whose message ends the error.
    std::string still_message;
    // The expected text is taken from the still reader itself, so the test does not depend on its
    // wording. The ASSERT below makes sure that there was a message to compare.
    try {
        load_image(path("broken.mp4"));
    } catch (const OSError& e) {
        still_message = e.what();
    }
    ASSERT_FALSE(still_message.empty());
    EXPECT_THROW_MESSAGE(prepare_preview(path("broken.mp4"), cache()), RuntimeError,
                         "Keine lesbare Bild- oder Clip-Vorschau: " + still_message);
    EXPECT_TRUE(leftover_frame_folders().empty());

    // A still name tries the video reader last: its message ends the error.
    write_text(path("broken.png"), junk);
    EXPECT_THROW_MESSAGE(prepare_preview(path("broken.png"), cache()), RuntimeError,
                         "Keine lesbare Bild- oder Clip-Vorschau: Konnte keine Frames aus " + path("broken.png") +
                             " extrahieren.");
    EXPECT_TRUE(leftover_frame_folders().empty());

    EXPECT_THROW_MESSAGE(prepare_preview(path("missing.png"), cache()), FileNotFoundError,
                         "Referenz nicht gefunden: " + path("missing.png"));
    // An unreadable result picture fails the comparison.
    make_solid(path("ok.png"), "red", 64, 36);
    EXPECT_THROW(prepare_preview(path("ok.png"), cache(), path("broken.png")), RuntimeError);
    EXPECT_TRUE(leftover_frame_folders().empty());
}

TEST_F(Preview, WithoutFfmpegOnlyTheStillReaderRuns) {
    // The clip and the expected message are made before the search path is replaced, while ffmpeg
    // can still be found.
    make_solid(path("clip.mov"), "blue", 320, 180, 1.0);
    std::string still_message;
    try {
        load_image(path("clip.mov"));
    } catch (const OSError& e) {
        still_message = e.what();
    }
    fs::create_directories(path("empty-bin"));
    PathPrefix p(path("empty-bin"), /*replace=*/true);
    EXPECT_THROW_MESSAGE(prepare_preview(path("clip.mov"), cache()), RuntimeError,
                         "Keine lesbare Bild- oder Clip-Vorschau: " + still_message);
    EXPECT_TRUE(leftover_frame_folders().empty());
}

TEST_F(Preview, HangingFfmpegLeavesNoProcessAndNoFolder) {
    make_solid(path("clip.mp4"), "blue", 320, 180, 1.0);
    fs::create_directories(path("bin"));
    // The script notes its own process id, starts a long sleep and waits for it. That leaves two
    // processes hanging, so stopping the script alone would not be enough.
    write_script(path("bin"), "ffmpeg", "echo $$ >> " + path("leaders") + "\nsleep 300 &\nwait\n");
    PathPrefix p(path("bin"));
    media_run_limits().frame_deadline = 200ms;
    EXPECT_THROW(prepare_preview(path("clip.mp4"), cache()), RuntimeError);
    EXPECT_TRUE(leftover_frame_folders().empty());
    const int leader = read_pid(path("leaders"));
    // Without a valid id the fake program never got as far as noting it, and the group check below
    // would prove nothing.
    ASSERT_GT(leader, 0);
    EXPECT_FALSE(group_alive(leader));
}

TEST_F(Preview, CacheFolderPaths) {
    make_solid(path("ok.png"), "red", 64, 36);
    // "~" and links are resolved; the record holds absolute paths.
    fs::create_directories(path("home/real"));
    fs::create_directory_symlink(path("home/real"), path("home/link"));
    const char* old = std::getenv("HOME");
    // Copied before setenv, which may invalidate the string that getenv returned. Afterwards the
    // old pointer just tells whether HOME was set at all, so that an unset variable is unset again
    // instead of becoming empty.
    const std::string saved = old ? old : "";
    ::setenv("HOME", path("home").c_str(), 1);
    const Json record = prepare_preview(path("ok.png"), "~/link/previews");
    if (old) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(fs::path(record["image"].get<std::string>()).parent_path(),
              fs::canonical(path("home/real/previews")));

    // A regular file stands where a parent folder is needed, so the folder cannot be created.
    write_text(path("blocker"), "a file where the folder should be");
    EXPECT_THROW(prepare_preview(path("ok.png"), path("blocker/previews")), OSError);
}
