/*
 * Checks the way from paths to frames: sorting names into clips and stills, expanding reference
 * lists, probing durations, extracting frames and loading them with or without a border crop. The
 * media tests use clips generated once by the real ffmpeg, whose luma grows with time, so a
 * frame's brightness tells where it was taken. Scripts named ffmpeg or ffprobe in a per-test
 * folder log, fail, hang or flood, and take effect once PathPrefix puts that folder on PATH. The
 * fixture redirects TMPDIR and saves the run limits before each test and restores both afterwards.
 */
#include "lumivane/frames.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "lumivane/imageio.hpp"
#include "media_test_support.hpp"
#include "support/errors.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the real ffmpeg with an argument list; the test fails when it does not succeed.
void make_media(std::vector<std::string> args, const std::string& out) {
    process::Command c;
    c.argv = {real("ffmpeg"), "-v", "error", "-nostdin", "-y"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    // The output name has to come last: ffmpeg applies options to the file that follows them.
    c.argv.push_back(out);
    c.deadline = 120s;
    const auto r = process::run(c);
    // ASSERT_TRUE returns from this helper alone, which is why it is void; the caller carries on
    // with the failure recorded.
    ASSERT_TRUE(r.ok()) << r.err;
}

// One folder per test run with the clips the tests need, made once.
class Media : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves dir_ null, which is the sign for SetUp to skip each test of the suite.
        if (real("ffmpeg").empty() || real("ffprobe").empty()) return;
        dir_ = new TempDir("lumivane-frames-test-");
        // 60 s at 1 frame/s, every frame a key frame, luma 4·t: a frame shows its own time.
        make_media({"-f", "lavfi", "-i", "nullsrc=s=64x36:r=1:d=60,geq=lum='4*T':cb=128:cr=128", "-c:v", "ffv1",
                    "-g", "1"},
                   clip60());
        // Frames at 0, 1 and 2 s with luma 40, 44 and 48: a clip short enough to be asked for
        // times past its end.
        make_media({"-f", "lavfi", "-i", "nullsrc=s=64x36:r=1:d=3,geq=lum='4*T+40':cb=128:cr=128", "-c:v", "ffv1",
                    "-g", "1"},
                   clip3());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
        scratch_ = std::make_unique<TempDir>("lumivane-frames-case-");
        // Temporary folders of the code under test land here, where the test can see them.
        const char* old = std::getenv("TMPDIR");
        // The optional keeps "unset" apart from "set but empty", so TearDown can restore either
        // state. The value is copied because setenv may invalidate the pointer.
        old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
        fs::create_directory(tmp());
        ::setenv("TMPDIR", tmp().c_str(), 1);
        // media_run_limits() hands out a modifiable reference; this copy lets a test shorten a
        // deadline or limit without affecting the next one.
        old_limits_ = media_run_limits();
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when nothing has been saved that could be
        // restored.
        if (!dir_) return;
        media_run_limits() = old_limits_;
        if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    static std::string clip60() { return dir_->path() + "/clip60.mkv"; }
    static std::string clip3() { return dir_->path() + "/clip3.mkv"; }
    std::string scratch() const { return scratch_->path(); }
    std::string tmp() const { return scratch() + "/tmp"; }
    std::string bin() const {
        // Created on first use; create_directories accepts an existing folder, so bin() can be
        // called repeatedly within a test.
        fs::create_directories(scratch() + "/bin");
        return scratch() + "/bin";
    }

    // A fake ffmpeg on PATH that logs its arguments (one per line, runs separated by
    // "--") and then runs `then` (by default the real ffmpeg).
    std::string recording_ffmpeg(const std::string& then = "") {
        // The path of the real ffmpeg is written into the script, since a plain "ffmpeg" would
        // find the script itself on the changed PATH. exec replaces the shell, so exit status and
        // signals are those of ffmpeg.
        write_script(bin(), "ffmpeg",
                     "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + scratch() + "/ffmpeg.log; done\n"
                     "echo -- >> " + scratch() + "/ffmpeg.log\n" +
                     (then.empty() ? "exec " + real("ffmpeg") + " \"$@\"\n" : then));
        return scratch() + "/ffmpeg.log";
    }

    // The -ss values of every logged run.
    std::vector<std::string> logged_times() const {
        // Arguments are logged one per line, so a time is the line right after "-ss". The log
        // grows over all runs of the test.
        std::vector<std::string> times;
        std::istringstream in(read_text(scratch() + "/ffmpeg.log"));
        std::string line, prev;
        while (std::getline(in, line)) {
            if (prev == "-ss") times.push_back(line);
            prev = line;
        }
        return times;
    }

    static TempDir* dir_;
    std::unique_ptr<TempDir> scratch_;
    std::optional<std::string> old_tmpdir_;
    MediaRunLimits old_limits_;
};

// A static member that is not inline needs this definition outside the class.
TempDir* Media::dir_ = nullptr;

// Averages the three channels of each pixel and then all pixels. The result is on the 0..1 scale,
// hence the factor 255 in the comparisons. The image must not be empty.
double mean_grey(const Image& image) {
    double sum = 0;
    for (const auto& p : image.pixels) sum += (p[0] + p[1] + p[2]) / 3;
    return sum / static_cast<double>(image.pixels.size());
}

// Grey level in 8-bit full range of the test clip's frame at `t` seconds.
double expected_grey(double t) { return std::max(0.0, (4 * t - 16) * 255.0 / 219.0); }

// Asks for a file that does not exist. FileNotFoundError shows that the loader got as far as
// looking for it; another exception, or none, counts as not ready.
bool imageio_ready() {
    try {
        load_image("/nonexistent/file.png");
    } catch (const FileNotFoundError&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace

// Only the last suffix counts, in lower case. Leading dots belong to the name, so "..hidden" has
// no extension while ".hidden.mp4" has one; dots in folder names are ignored, and a trailing dot
// gives ".".
TEST(FramesNames, Extensions) {
    struct Case { const char* path; const char* ext; bool video; bool image; };
    const Case cases[] = {
        {"a/b/clip.MOV", ".mov", true, false},   {"shot.PNG", ".png", false, true},
        {"x.tar.gz", ".gz", false, false},       {".DS_Store", "", false, false},
        {"..hidden", "", false, false},          {".hidden.mp4", ".mp4", true, false},
        {"noext", "", false, false},             {"dir.d/file", "", false, false},
        {"A.TIFF", ".tiff", false, true},        {"r.braw", ".braw", true, false},
        {"frame.dpx", ".dpx", false, true},      {"trailing.", ".", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_extension(c.path), c.ext);
        EXPECT_EQ(is_video_path(c.path), c.video);
        EXPECT_EQ(is_image_path(c.path), c.image);
    }
    EXPECT_EQ(VIDEO_EXT.size(), 23u);
    EXPECT_EQ(IMAGE_EXT.size(), 10u);
    EXPECT_TRUE(std::is_sorted(VIDEO_EXT.begin(), VIDEO_EXT.end()));
}

TEST(ExpandReferences, FolderContentsSortedAndFiltered) {
    TempDir dir("lumivane-refs-");
    const std::string d = dir.path();
    for (const char* name : {"._clip.mov", ".DS_Store", "notes.txt", "b.jpg", "A.tif", "c.MOV", "Z.PNG"})
        write_text(d + "/" + name, "x");
    fs::create_directory(d + "/sub");
    write_text(d + "/sub/inner.jpg", "x");
    fs::create_directory(d + "/folder.jpg");  // a folder with an image name is not a file
    // Inside a folder a dead link is silently passed over; named directly, the same kind of link
    // is an error (see Failures).
    fs::create_symlink(d + "/missing.png", d + "/broken.png");
    fs::create_symlink(d + "/b.jpg", d + "/linked.jpg");
    // The order is by byte value, so capitals come first: "Z.PNG" stands before "b.jpg". The
    // folder "sub" is not descended into, and a live link keeps its own name.
    EXPECT_EQ(expand_references(d), (std::vector<std::string>{d + "/A.tif", d + "/Z.PNG", d + "/b.jpg",
                                                                d + "/c.MOV", d + "/linked.jpg"}));
    // A trailing slash is kept in the joined paths.
    EXPECT_EQ(expand_references(d + "/").front(), d + "/A.tif");
}

TEST(ExpandReferences, ItemsKeepTheirOrderAndAnyExtension) {
    TempDir dir("lumivane-refs-");
    const std::string d = dir.path();
    write_text(d + "/photo.heic", "x");
    fs::create_directory(d + "/set");
    write_text(d + "/set/one.png", "x");
    write_text(d + "/._meta.jpg", "x");
    // A folder's files take the folder's place in the list. The "._" file is dropped without an
    // error even though it is named directly.
    EXPECT_EQ(expand_references(std::vector<std::string>{d + "/set", d + "/photo.heic", d + "/._meta.jpg"}),
              (std::vector<std::string>{d + "/set/one.png", d + "/photo.heic"}));
    // No references given is a valid, empty answer, unlike a list from which nothing usable
    // remains.
    EXPECT_TRUE(expand_references(std::nullopt).empty());
}

TEST(ExpandReferences, HomeFolderIsExpanded) {
    TempDir home("lumivane-home-");
    fs::create_directory(home.path() + "/refs");
    write_text(home.path() + "/refs/a.jpg", "x");
    const char* old = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer; afterwards `old` serves merely to
    // tell whether HOME was set.
    const std::string saved = old ? old : "";
    ::setenv("HOME", home.path().c_str(), 1);
    const auto got = expand_references(std::string("~/refs"));
    EXPECT_THROW_MESSAGE(expand_references(std::string("~/nothing.jpg")), FileNotFoundError,
                         "Referenz nicht gefunden: " + home.path() + "/nothing.jpg");
    fs::remove(home.path() + "/refs/a.jpg");
    // The two messages differ: a missing file is reported with its expanded path, an unusable list
    // with the items as they were given, "~" included.
    EXPECT_THROW_MESSAGE(expand_references(std::vector<std::string>{"~/refs"}), FileNotFoundError,
                         "Keine verwertbaren Referenzdateien in: ['~/refs']");
    if (old) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(got, std::vector<std::string>{home.path() + "/refs/a.jpg"});
}

TEST(ExpandReferences, Failures) {
    TempDir dir("lumivane-refs-");
    const std::string d = dir.path();
    fs::create_symlink(d + "/gone.jpg", d + "/broken.jpg");
    fs::create_directory(d + "/empty");
    write_text(d + "/real.jpg", "x");
    EXPECT_THROW_MESSAGE(expand_references(d + "/nope.jpg"), FileNotFoundError,
                         "Referenz nicht gefunden: " + d + "/nope.jpg");
    // A link whose target is gone is a missing reference, not a file.
    EXPECT_THROW_MESSAGE(expand_references(d + "/broken.jpg"), FileNotFoundError,
                         "Referenz nicht gefunden: " + d + "/broken.jpg");
    // The missing item fails even when an earlier one was usable.
    EXPECT_THROW_MESSAGE(expand_references(std::vector<std::string>{d + "/real.jpg", d + "/nope.jpg"}),
                         FileNotFoundError, "Referenz nicht gefunden: " + d + "/nope.jpg");
    // Ignored names are dropped before existence matters: nothing creates "._x.jpg" here, yet the
    // message is the one for an unusable list, not for a missing file.
    EXPECT_THROW_MESSAGE(expand_references(std::vector<std::string>{"._x.jpg"}), FileNotFoundError,
                         "Keine verwertbaren Referenzdateien in: ['._x.jpg']");
    EXPECT_THROW_MESSAGE(expand_references(std::vector<std::string>{d + "/empty", "dir/.DS_Store"}), FileNotFoundError,
                         "Keine verwertbaren Referenzdateien in: ['" + d + "/empty', 'dir/.DS_Store']");
}

TEST_F(Media, ProbeDurationOfARealClip) {
    EXPECT_NEAR(probe_duration(clip60()), 60.0, 1e-6);
    // A failed probe gives 0.0 instead of an exception; extract_frames takes that as an unknown
    // duration.
    EXPECT_EQ(probe_duration(scratch() + "/missing.mkv"), 0.0);
    REQUIRE_CORPUS();
    EXPECT_NEAR(probe_duration(corpus("video/city_night_neon.mpg").string()), 7.6, 0.1);
}

TEST_F(Media, FramesAreEvenlySpacedAndShowTheirTime) {
    const auto log = recording_ffmpeg();
    PathPrefix path(bin());
    const std::string out = scratch() + "/out/nested";
    const auto frames = extract_frames(clip60(), 5, out);
    ASSERT_EQ(frames.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(frames[i], out + "/frame_00" + std::to_string(i) + ".png");
    // n frames divide the clip into n + 1 equal parts: 60 / 6 = 10 s apart, so neither the very
    // start nor the very end is taken.
    EXPECT_EQ(logged_times(), (std::vector<std::string>{"10.000", "20.000", "30.000", "40.000", "50.000"}));

    // The complete argument list of the first run.
    std::istringstream in(read_text(log));
    // The "--" line closes each logged run, so reading stops after the first one.
    std::vector<std::string> first;
    for (std::string line; std::getline(in, line) && line != "--";) first.push_back(line);
    // "-ss" stands before "-i" to seek in the input. min(1024,iw) keeps small pictures from being
    // enlarged, with quotes because a bare comma would separate filters; -2 keeps the aspect ratio
    // with an even height.
    EXPECT_EQ(first, (std::vector<std::string>{"-nostdin", "-loglevel", "error", "-y", "-ss", "10.000", "-i", clip60(),
                                               "-frames:v", "1", "-vf", "scale='min(1024,iw)':-2", frames[0]}));
    if (!imageio_ready()) GTEST_SKIP() << "still-image loading not built yet";
    for (int i = 0; i < 5; ++i) {
        const Image image = load_image(frames[i]);
        EXPECT_EQ(image.width, 64);
        EXPECT_EQ(image.height, 36);
        // For i = 0 the time is 10 s and the luma 40, so (40 - 16) * 255 / 219 is about 27.9. The
        // tolerance of two levels leaves room for rounding in the conversion.
        EXPECT_NEAR(mean_grey(image) * 255, expected_grey(10.0 * (i + 1)), 2.0) << "frame " << i;
    }
}

TEST_F(Media, OneFrameTakesTheMiddleAndMaxSideScales) {
    const auto log = recording_ffmpeg();
    PathPrefix path(bin());
    const auto frames = extract_frames(clip60(), 1, scratch() + "/one", 32);
    ASSERT_EQ(frames.size(), 1u);
    // The same spacing rule with one frame: 60 / 2 = 30 s.
    EXPECT_EQ(logged_times(), std::vector<std::string>{"30.000"});
    EXPECT_NE(read_text(log).find("scale='min(32,iw)':-2\n"), std::string::npos);
    if (!imageio_ready()) GTEST_SKIP() << "still-image loading not built yet";
    const Image image = load_image(frames[0], 0);
    // The 64 x 36 frame is limited to 32 pixels in width, and the height follows as 18.
    EXPECT_EQ(image.width, 32);
    EXPECT_EQ(image.height, 18);
}

TEST_F(Media, UnreadableDurationMeansWholeSeconds) {
    recording_ffmpeg();
    // "N/A" is not a number, so the duration counts as 0 and frame i is taken at i seconds.
    write_script(bin(), "ffprobe", "echo N/A\n");
    PathPrefix path(bin());
    EXPECT_EQ(probe_duration(clip60()), 0.0);
    const auto frames = extract_frames(clip60(), 5, scratch() + "/out");
    EXPECT_EQ(frames.size(), 5u);
    // Read before the next extraction, which appends its own times to the same log.
    EXPECT_EQ(logged_times(), (std::vector<std::string>{"0.000", "1.000", "2.000", "3.000", "4.000"}));
    // On a 3 s clip the frames at 3 and 4 s lie past the end and are simply missing.
    const std::string out3 = scratch() + "/out3";
    EXPECT_EQ(extract_frames(clip3(), 5, out3),
              (std::vector<std::string>{out3 + "/frame_000.png", out3 + "/frame_001.png", out3 + "/frame_002.png"}));
    if (!imageio_ready()) GTEST_SKIP() << "still-image loading not built yet";
    // At 3 s the luma is 12, below video black at 16, so expected_grey clamps to 0.
    EXPECT_NEAR(mean_grey(load_image(frames[3])) * 255, expected_grey(3.0), 2.0);
}

TEST_F(Media, FailedRunsAreLeftOut) {
    // Runs at 20 s and 40 s fail; the others go to the real ffmpeg.
    recording_ffmpeg("case \"$*\" in *' 20.000 '*|*' 40.000 '*) exit 1;; esac\nexec " + real("ffmpeg") + " \"$@\"\n");
    // In the script, "$*" joins the arguments with spaces, and the spaces in the pattern make it
    // match a whole argument, not a part of a path.
    PathPrefix path(bin());
    const std::string out = scratch() + "/out";
    const auto frames = extract_frames(clip60(), 5, out);
    // Surviving frames keep the number of their position, so gaps stay visible: 001 and 003 are
    // the runs at 20 s and 40 s.
    EXPECT_EQ(frames, (std::vector<std::string>{out + "/frame_000.png", out + "/frame_002.png", out + "/frame_004.png"}));
}

TEST_F(Media, DefaultFolderIsAFreshFramesFolderThatStays) {
    const auto a = extract_frames(clip60(), 1);
    const auto b = extract_frames(clip60(), 1);
    ASSERT_EQ(a.size(), 1u);
    const fs::path folder = fs::path(a[0]).parent_path();
    EXPECT_EQ(folder.parent_path(), fs::path(tmp()));
    EXPECT_EQ(folder.filename().string().rfind("lumivane_frames_", 0), 0u);
    EXPECT_NE(folder, fs::path(b[0]).parent_path());
    EXPECT_TRUE(fs::exists(a[0]));
    // Exactly the two result folders remain in TMPDIR, so extraction leaves no other temporary
    // entries behind.
    EXPECT_EQ(entries_with_prefix(tmp(), "").size(), 2u);
}

TEST_F(Media, MissingFfmpeg) {
    write_script(bin(), "ffprobe", "exec " + real("ffprobe") + " \"$@\"\n");
    // Replacing PATH instead of extending it hides an installed ffmpeg. The ffprobe script still
    // works because it holds the path of the real program.
    PathPrefix path(bin(), /*replace=*/true);
    EXPECT_FALSE(have_ffmpeg());
    EXPECT_THROW_MESSAGE(extract_frames(clip60()), RuntimeError,
                         "ffmpeg nicht gefunden - wird fuer Videodateien benoetigt.");
    // A clip with a video name is then tried as a still, and that failure propagates.
    write_text(scratch() + "/clip.mov", "not a picture");
    EXPECT_THROW(load_any(scratch() + "/clip.mov"), OSError);
    // Stills the image library cannot read are not handed to a missing ffmpeg.
    write_text(scratch() + "/frame.dpx", "not a picture");
    EXPECT_THROW(load_any(scratch() + "/frame.dpx"), OSError);
    // The missing program is noticed before a frames folder is made, so nothing is left over.
    EXPECT_TRUE(entries_with_prefix(tmp(), "").empty());
}

TEST_F(Media, LoadAnyReadsStillsClipsAndStillsWithVideoNames) {
    if (!imageio_ready()) GTEST_SKIP() << "still-image loading not built yet";
    const std::string png = scratch() + "/red.png";
    make_media({"-f", "lavfi", "-i", "color=c=red:s=40x20", "-frames:v", "1"}, png);
    const auto still = load_any(png);
    ASSERT_EQ(still.size(), 1u);
    EXPECT_EQ(still[0].width, 40);

    const auto clip = load_any(clip60(), 3, 32);
    ASSERT_EQ(clip.size(), 3u);
    EXPECT_EQ(clip[0].width, 32);
    // The second of three frames lies at 60 * 2 / 4 = 30 s: luma 120, which is about 121 in full
    // range.
    EXPECT_NEAR(mean_grey(clip[1]) * 255, expected_grey(30.0), 3.0);  // ffmpeg's scaler rounds a little more

    // A still saved under a video name: ffmpeg reads it as one frame, at most.
    fs::copy_file(png, scratch() + "/still.mov");
    const auto as_video = load_any(scratch() + "/still.mov");
    // A single picture may yield fewer frames than asked for, so just a lower bound is checked;
    // the pixel read next is the centre of the 40 x 20 picture.
    ASSERT_GE(as_video.size(), 1u);
    EXPECT_NEAR(as_video[0].at(10, 20)[0], 1.0, 0.02);

    // DPX is not a format of the image library: read through ffmpeg.
    make_media({"-f", "lavfi", "-i", "color=c=blue:s=40x20", "-frames:v", "1"}, scratch() + "/blue.dpx");
    const auto dpx = load_any(scratch() + "/blue.dpx", 2);
    ASSERT_GE(dpx.size(), 1u);
    EXPECT_NEAR(dpx[0].at(10, 20)[2], 1.0, 0.02);
    EXPECT_LT(dpx[0].at(10, 20)[0], 0.05);
}

TEST_F(Media, LoadCroppedCutsEveryFrameAndRecordsTheFirst) {
    if (!imageio_ready()) GTEST_SKIP() << "still-image loading not built yet";
    const std::string boxed = scratch() + "/boxed.mkv";
    make_media({"-f", "lavfi", "-i", "nullsrc=s=64x36:r=1:d=6,geq=lum='4*T+60':cb=128:cr=128,pad=64:52:0:8", "-c:v",
                "ffv1", "-g", "1"},
               boxed);
    const CroppedFrames cut = load_cropped(boxed, 3, true);
    ASSERT_EQ(cut.frames.size(), 3u);
    for (const Image& frame : cut.frames) {
        EXPECT_EQ(frame.width, 64);
        EXPECT_EQ(frame.height, 36);
    }
    // Must be fatal: the lines below dereference the optional.
    ASSERT_TRUE(cut.first_crop);
    EXPECT_EQ((*cut.first_crop)["top"], 8);
    EXPECT_EQ((*cut.first_crop)["bottom"], 8);

    const CroppedFrames kept = load_cropped(boxed, 3, false);
    ASSERT_EQ(kept.frames.size(), 3u);
    EXPECT_EQ(kept.frames[0].height, 52);
    // With cropping switched off the bars stay, and no crop is recorded.
    EXPECT_FALSE(kept.first_crop);

    // A picture without borders has no record.
    EXPECT_FALSE(load_cropped(clip3(), 1, true).first_crop);
}

TEST_F(Media, CorpusClips) {
    REQUIRE_CORPUS();
    if (!imageio_ready()) GTEST_SKIP() << "still-image loading not built yet";
    struct Case { const char* file; int width; int height; };
    // The frame filter makes the height even.
    const Case cases[] = {{"video/city_night_neon.mpg", 720, 406},
                          {"video/webcam_sign_language_again.mkv", 640, 480},
                          {"video/DJI_20240601101500_0001_D.mp4", 768, 432}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto images = load_any(corpus(c.file).string(), 3);
        ASSERT_EQ(images.size(), 3u);
        EXPECT_EQ(images[0].width, c.width);
        EXPECT_EQ(images[0].height, c.height);
    }
}

TEST_F(Media, CorruptClip) {
    std::string junk(20000, '\0');
    // A fixed arithmetic pattern instead of random bytes, so each run tests the same junk.
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) % 251);
    write_text(scratch() + "/broken.mp4", junk);
    EXPECT_EQ(probe_duration(scratch() + "/broken.mp4"), 0.0);
    // When every single run fails, the result is an error and not an empty list.
    EXPECT_THROW_MESSAGE(extract_frames(scratch() + "/broken.mp4", 2, scratch() + "/out"), RuntimeError,
                         "Konnte keine Frames aus " + scratch() + "/broken.mp4 extrahieren.");
    // load_any falls back to the still path, whose failure ends the call.
    EXPECT_THROW(load_any(scratch() + "/broken.mp4", 2), OSError);
    // Only the documented frames folders are left in the temporary location.
    for (const auto& name : entries_with_prefix(tmp(), "")) EXPECT_EQ(name.rfind("lumivane_frames_", 0), 0u) << name;
}

TEST_F(Media, HangingFfmpegIsStoppedWithItsChildren) {
    // $$ is the script's own pid and $! that of the sleep it starts. wait keeps the script alive,
    // so each run ends up at the deadline with a child that has to be stopped too.
    write_script(bin(), "ffmpeg",
                 "echo $$ >> " + scratch() + "/leaders\nsleep 300 &\necho $! >> " + scratch() +
                     "/children\nwait\n");
    PathPrefix path(bin());
    media_run_limits().frame_deadline = 200ms;
    EXPECT_THROW_MESSAGE(extract_frames(clip60(), 2, scratch() + "/out"), RuntimeError,
                         "Konnte keine Frames aus " + clip60() + " extrahieren.");
    std::istringstream leaders(read_text(scratch() + "/leaders")), children(read_text(scratch() + "/children"));
    int count = 0;
    for (int pid; leaders >> pid; ++count) EXPECT_FALSE(group_alive(pid));
    for (int pid; children >> pid;) EXPECT_FALSE(process_alive(pid));
    // Two frames mean two runs. The count also proves that the scripts started, since the loops
    // above would pass on empty files.
    EXPECT_EQ(count, 2);
}

TEST_F(Media, FloodingProgramsAreCut) {
    // exec keeps the pid that was just logged. This script floods stderr and the ffprobe one
    // stdout, so both streams are put to the test.
    write_script(bin(), "ffmpeg", "echo $$ >> " + scratch() + "/leaders\nexec yes flood >&2\n");
    write_script(bin(), "ffprobe", "echo $$ >> " + scratch() + "/leaders\nexec yes 12.5\n");
    PathPrefix path(bin());
    media_run_limits().output_limit = 64 * 1024;
    // The output starts with a valid "12.5", but a run cut off at the limit counts as failed.
    EXPECT_EQ(probe_duration(clip60()), 0.0);
    EXPECT_THROW(extract_frames(clip60(), 2, scratch() + "/out"), RuntimeError);
    std::istringstream leaders(read_text(scratch() + "/leaders"));
    int count = 0;
    for (int pid; leaders >> pid; ++count) EXPECT_FALSE(group_alive(pid));
    // One ffprobe for the direct call, one inside extract_frames, and two ffmpeg runs for the two
    // frames.
    EXPECT_EQ(count, 4);
}

TEST_F(Media, SecretsStayInTheEngine) {
    write_script(bin(), "ffprobe", "env > " + scratch() + "/probe.env\necho 60\n");
    recording_ffmpeg("env > " + scratch() + "/ffmpeg.env\nexec " + real("ffmpeg") + " \"$@\"\n");
    PathPrefix path(bin());
    ::setenv("DEEPSEEK_API_KEY", "sk-not-for-children", 1);
    ::setenv("LV_VISIBLE", "1", 1);
    // One call starts both programs. The variables are removed again before the first check.
    const auto frames = extract_frames(clip60(), 1, scratch() + "/out");
    ::unsetenv("DEEPSEEK_API_KEY");
    ::unsetenv("LV_VISIBLE");
    EXPECT_EQ(frames.size(), 1u);
    for (const char* file : {"/probe.env", "/ffmpeg.env"}) {
        const std::string env = read_text(scratch() + file);
        // The harmless variable shows that the environment was passed on and dumped; without it,
        // the missing key would prove nothing.
        EXPECT_NE(env.find("LV_VISIBLE=1"), std::string::npos) << file;
        EXPECT_EQ(env.find("sk-not-for-children"), std::string::npos) << file;
    }
}
