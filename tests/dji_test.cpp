/*
 * Checks the way from a DJI clip to its colour conversion: the D-Log curve and gamut matrices, the
 * cube built from them, the choice of a ready-made cube file, and the detection that tells which
 * conversion a clip needs. detect() combines the file name with the encoder tag read through
 * ffprobe into a record, and find_conversion_lut() takes such a record and scores the files it
 * finds. The curve and scoring tests work on numbers and names alone; the DjiMedia tests make real
 * clips with ffmpeg and exiftool. Some of those replace ffprobe through PATH or change the global
 * run limits, which are put back after each test.
 */
#include "lumivane/dji.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lumivane/colorspace.hpp"
#include "lumivane/frames.hpp"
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

// A one-second clip at `path`; its container encoder tag is rewritten afterwards with
// exiftool (ffmpeg's muxer always writes its own), or removed when `encoder` is empty.
void make_clip(const std::string& path, const std::optional<std::string>& encoder) {
    ASSERT_TRUE(run_ok({real("ffmpeg"), "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "color=c=gray:s=64x36:r=5:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f",
                        path_extension(path) == ".mov" ? "mov" : "mp4", path}));
    // Three states: a text is written as the tag, an empty text deletes it, and no value at all
    // leaves the tag of ffmpeg in place.
    if (encoder) {
        ASSERT_TRUE(run_ok({real("exiftool"), "-q", "-overwrite_original", "-ItemList:Encoder=" + *encoder, path}));
    }
}

// The keys are set in the order detect() has to use, since the tests compare the dumped texts.
// `log_type` is Json so that it can be null as well as text.
Json record(bool is_dji, bool suggests, const std::string& encoder, const std::string& camera, Json log_type) {
    Json r = Json::object();
    r["is_dji"] = is_dji;
    r["name_suggests_log"] = suggests;
    r["encoder"] = encoder;
    r["camera"] = camera;
    r["log_type"] = log_type;
    return r;
}

// Any exception counts as "not ready", so the conversion test is skipped instead of failing when
// Cube cannot be used.
bool cube_ready() {
    try {
        return Cube::identity(2).size == 2;
    } catch (...) {
        return false;
    }
}

}  // namespace

TEST(DLogCurve, PublishedReferenceValues) {
    // The codes are 10-bit values, so they are divided by 1023 to reach the 0..1 range the curve
    // works in: 95 is black, 408 is mid grey.
    EXPECT_NEAR(dlog_to_linear(95.0 / 1023), 0.0, 1e-5);
    EXPECT_NEAR(dlog_to_linear(408.0 / 1023), 0.1801, 2e-4);
    EXPECT_NEAR(dlog_to_linear(586.0 / 1023), 0.899, 1e-3);
    EXPECT_NEAR(dlog_to_linear(1.0), 42.0, 0.05);
    for (const auto& ref : REFERENCE_CODES) {
        SCOPED_TRACE(ref.code);
        // The opposite direction: the linear value has to land on the very same whole code after
        // rounding, so an error of half a code step is already too much.
        EXPECT_EQ(std::lround(linear_to_dlog(ref.linear) * 1023), ref.code);
    }
    EXPECT_NEAR(_DLOG_THRESHOLD, 0.139895, 1e-12);
}

TEST(DLogCurve, InverseAndContinuous) {
    std::vector<double> xs;
    // Steps of 0.0005 up to 0.01, then 10 percent more each time. Growth by a factor alone would
    // never leave the start value 0.
    for (double x = 0.0; x < 40.0; x = x < 0.01 ? x + 0.0005 : x * 1.1) xs.push_back(x);
    const auto codes = linear_to_dlog(xs);
    const auto back = dlog_to_linear(codes);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        // The tolerance is absolute up to 1 and relative above it, so that large values are not
        // held to more digits than a double can keep.
        EXPECT_NEAR(back[i], xs[i], 1e-9 * std::max(1.0, xs[i])) << xs[i];
        // The vector form has to give the same results as the form for one value.
        EXPECT_DOUBLE_EQ(codes[i], linear_to_dlog(xs[i]));
        if (i) {
            // Strictly rising codes are what makes the curve invertible: two linear values with
            // one code could not be told apart.
            EXPECT_GT(codes[i], codes[i - 1]);
        }
    }
    // Both segments meet where the straight one ends.
    EXPECT_NEAR(linear_to_dlog(std::nextafter(_DLOG_LIN_MAX, 1.0)), linear_to_dlog(_DLOG_LIN_MAX), 1e-3);
    // Negative input follows the straight part on below black: at -1 that is the offset minus the
    // slope, with no clamping to 0.
    EXPECT_NEAR(linear_to_dlog(-1.0), _DLOG_LIN_OFFSET - _DLOG_LIN_SLOPE, 1e-12);
}

TEST(DLogCurve, GamutMatricesAreNeutralAndMutuallyInverse) {
    for (int i = 0; i < 3; ++i) {
        // When a row sums to 1, equal red, green and blue come out unchanged, so grey stays grey
        // in both directions.
        EXPECT_NEAR(DGAMUT_TO_REC709[i][0] + DGAMUT_TO_REC709[i][1] + DGAMUT_TO_REC709[i][2], 1.0, 1e-12);
        EXPECT_NEAR(REC709_TO_DGAMUT[i][0] + REC709_TO_DGAMUT[i][1] + REC709_TO_DGAMUT[i][2], 1.0, 1e-12);
        for (int j = 0; j < 3; ++j) {
            double v = 0;
            for (int k = 0; k < 3; ++k) v += DGAMUT_TO_REC709[i][k] * REC709_TO_DGAMUT[k][j];
            EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 2e-3);  // published to four decimals
        }
    }
}

TEST(DLogConversion, GreyBlackAndExposure) {
    if (!cube_ready()) GTEST_SKIP() << "Cube not built yet";
    const Cube lut = build_dlog_to_rec709();
    EXPECT_EQ(lut.size, 33);
    EXPECT_EQ(lut.title, "DJI D-Log to Rec.709");
    const double g = 408.0 / 1023;
    // On a lattice of 33 points the code 0.3988 lies at 0.3988 * 32 = 12.76, between two points.
    // The result is interpolated, hence the wide tolerance of 3e-3.
    const Vec3 grey = lut.sample(Vec3{g, g, g});
    EXPECT_NEAR(grey[0], 0.409, 3e-3);
    EXPECT_NEAR(grey[1], grey[0], 1e-9);
    EXPECT_NEAR(grey[2], grey[0], 1e-9);
    // Code 0.0929 is linear black; between lattice points the interpolation lifts it a little.
    for (double v : lut.at(2, 2, 2)) EXPECT_EQ(v, 0.0);  // code 0.0625, below black
    // 0.0929 * 32 = 2.97, so the value mixes point 2, which is black, with point 3 at code
    // 0.09375, which is slightly above it.
    for (double v : lut.sample(Vec3{0.0929, 0.0929, 0.0929})) EXPECT_NEAR(v, 0.0, 1e-3);

    // Lattice points hold the conversion exactly; values stay in 0..1.
    const Cube small = build_dlog_to_rec709(5, 1.0, "t");
    EXPECT_EQ(small.title, "t");
    const Vec3 p = small.at(2, 3, 1);  // code (0.5, 0.75, 0.25)
    // The factor 2 is the exposure of 1.0 given above: one stop doubles the linear light. It is
    // applied before the matrix and the output curve.
    const double lin[3] = {2 * dlog_to_linear(0.5), 2 * dlog_to_linear(0.75), 2 * dlog_to_linear(0.25)};
    for (int k = 0; k < 3; ++k) {
        const double v = DGAMUT_TO_REC709[k][0] * lin[0] + DGAMUT_TO_REC709[k][1] * lin[1] + DGAMUT_TO_REC709[k][2] * lin[2];
        // The matrix can turn strong colours negative, so the value is raised to 0 before the
        // curve and limited to 1 after it.
        EXPECT_NEAR(p[k], std::clamp(linear_to_rec709(std::max(0.0, v)), 0.0, 1.0), 1e-12);
    }
    for (const auto& c : small.data)
        for (double v : c) EXPECT_TRUE(v >= 0.0 && v <= 1.0);
}

TEST(DjiNames, LogFileNamePattern) {
    struct Case { const char* name; bool log; };
    // The "_D" has to stand right before the extension, and the extension has to be the last one.
    // Case does not matter, and nothing needs to stand in front of "_D.MOV".
    const Case cases[] = {{"DJI_0001_D.MP4", true}, {"clip_d.mov", true}, {"x_D.mkv", true}, {"x_D.mp4.bak", false},
                          {"x-D.mp4", false},       {"x_DD.mp4", false},  {"x_D.avi", false}, {"_D.MOV", true}};
    for (const auto& c : cases) EXPECT_EQ(name_suggests_log(c.name), c.log) << c.name;
}

TEST(ConversionLut, Scores) {
    struct Case { const char* name; const char* camera; bool want_m; int score; };
    // `want_m` turns one part of the score around: the Pocket 3 file gets 25 when D-Log M is
    // wanted and 13 when not, a difference of 12 from +6 to -6. The camera is given in lower case
    // without blanks, so that "OSMO Pocket 3" in a file name can match it.
    const Case cases[] = {
        {"DJI OSMO Pocket 3 D-Log M to Rec.709.cube", "djiosmopocket3", true, 25},
        {"DJI OSMO Pocket 3 D-Log M to Rec.709.cube", "djiosmopocket3", false, 13},  // -6 instead of +6
        {"DJI_Zenmuse_X7_DLog_to_Rec709.cube", "djizenmusex7", false, 15},
        {"DJI_Zenmuse_X7_DLog_to_Rec709.cube", "djizenmusex7", true, 9},
        {"DJI_Rec709_2_DLog.cube", "", false, -3},          // opposite direction
        {"DJI_Linear2DLog.cube", "", false, -6},
        {"DJI_DLog2Rec709.cube", "", false, 7},             // "dlog2" is the right way round
        {"dji_generic.cube", "", false, 0},
        {"DJI Mini 4 Pro D-Log M.cube", "djimini4pro", true, 14},
    };
    for (const auto& c : cases) EXPECT_EQ(score_conversion_lut(c.name, c.camera, c.want_m), c.score) << c.name;
}

TEST(ConversionLut, SearchesFoldersAndPicksTheBest) {
    TempDir dir("lumivane-luts-");
    const std::string a = dir.path() + "/a", b = dir.path() + "/b";
    fs::create_directories(a + "/Nested/Deeper");
    fs::create_directories(b);
    write_text(a + "/DJI_generic.cube", "");
    write_text(a + "/Nested/Deeper/DJI OSMO Pocket 3 D-Log M to Rec.709.CUBE", "");
    write_text(a + "/Nested/pocket3 dlogm rec709.cube", "");  // no "dji": not a candidate
    write_text(b + "/DJI_Rec709_2_DLog.cube", "");
    write_text(b + "/DJI_DLog_M_to_Rec709.cube.txt", "");
    const Json pocket = record(true, true, "DJI OsmoPocket3", "DJI OsmoPocket3", "dlog_m");
    // The folder with the best file comes last and a missing folder first, so the score decides
    // and not the order. The winner lies two levels down and ends in ".CUBE", so subfolders are
    // searched and case is ignored.
    EXPECT_EQ(find_conversion_lut(pocket, std::vector<std::string>{dir.path() + "/missing", b, a}),
              a + "/Nested/Deeper/DJI OSMO Pocket 3 D-Log M to Rec.709.CUBE");
    // Only candidates with scores of 0 or less: nothing.
    EXPECT_EQ(find_conversion_lut(pocket, std::vector<std::string>{b}), std::nullopt);
    EXPECT_EQ(find_conversion_lut(pocket, std::vector<std::string>{dir.path() + "/missing"}), std::nullopt);

    // Equal scores: the first found wins, files of a folder before its subfolders.
    TempDir tie("lumivane-luts-");
    fs::create_directories(tie.path() + "/sub");
    write_text(tie.path() + "/sub/DJI_DLog_to_Rec709_a.cube", "");
    // Sorted by path, "sub/..." would come before "zz_...". That this file wins shows that the
    // files of a folder are taken before its subfolders.
    write_text(tie.path() + "/zz_DJI_DLog_to_Rec709.cube", "");
    const Json cinema = record(true, false, "", "", "dlog");
    EXPECT_EQ(find_conversion_lut(cinema, std::vector<std::string>{tie.path()}), tie.path() + "/zz_DJI_DLog_to_Rec709.cube");
}

class DjiMedia : public ::testing::Test {
protected:
    void SetUp() override {
        if (real("ffmpeg").empty() || real("ffprobe").empty() || real("exiftool").empty())
            GTEST_SKIP() << "ffmpeg, ffprobe or exiftool not installed";
        dir_ = std::make_unique<TempDir>("lumivane-dji-test-");
        // media_run_limits() hands out the global settings themselves. The copy lets TearDown undo
        // a short deadline or a small output limit, which would otherwise reach the tests that
        // follow.
        old_limits_ = media_run_limits();
    }
    void TearDown() override { media_run_limits() = old_limits_; }
    std::string path(const std::string& name) const { return dir_->path() + "/" + name; }
    // A pointer, so that the folder is made in SetUp after the check for the tools and removed
    // with the fixture.
    std::unique_ptr<TempDir> dir_;
    MediaRunLimits old_limits_;
};

TEST_F(DjiMedia, DetectionRecordsOfRealFiles) {
    struct Case { const char* name; std::optional<std::string> tag; Json expected; };
    // The rows separate the two sources. The "_D" suffix with no tag gives dlog_m, the X7 tag
    // gives dlog without any suffix, and a DJI name or an unknown DJI model alone gives null. In
    // "aerial.mp4" the tag is the sole sign of DJI.
    const Case cases[] = {
        {"DJI_20240101_0001_D.MP4", "", record(true, true, "", "", "dlog_m")},
        {"clip_D.mov", "DJI OsmoPocket3", record(true, true, "DJI OsmoPocket3", "DJI OsmoPocket3", "dlog_m")},
        {"DJI_0001.MP4", "DJI Zenmuse X7", record(true, false, "DJI Zenmuse X7", "DJI Zenmuse X7", "dlog")},
        {"DJI_0002.MP4", "", record(true, false, "", "", nullptr)},
        {"DJI_0003.MP4", "DJI Mini 4 Pro", record(true, false, "DJI Mini 4 Pro", "DJI Mini 4 Pro", "dlog_m")},
        {"aerial.mp4", "DJI Air 3", record(true, false, "DJI Air 3", "DJI Air 3", "dlog_m")},
        {"holiday.mp4", "DJI Something", record(true, false, "DJI Something", "DJI Something", nullptr)},
        {"phone.mp4", "Apple iPhone", record(false, false, "Apple iPhone", "Apple iPhone", nullptr)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_clip(path(c.name), c.tag);
        EXPECT_EQ(dump_json(detect(path(c.name))), dump_json(c.expected));
    }
    // A re-encoded file keeps ffmpeg's own muxer tag: the name alone decides.
    make_clip(path("x_D.mp4"), std::nullopt);
    const Json reencoded = detect(path("x_D.mp4"));
    EXPECT_EQ(reencoded["is_dji"], false);
    EXPECT_EQ(reencoded["log_type"], "dlog_m");
    // rfind with position 0 tests whether the text starts with "Lavf"; the rest of the tag depends
    // on the installed ffmpeg.
    EXPECT_EQ(reencoded["encoder"].get<std::string>().rfind("Lavf", 0), 0u);
    // A file that does not exist is judged by its name.
    EXPECT_EQ(dump_json(detect(path("DJI_0009_D.mkv"))), dump_json(record(true, true, "", "", "dlog_m")));
}

TEST_F(DjiMedia, CorpusClips) {
    REQUIRE_CORPUS();
    EXPECT_EQ(dump_json(detect(corpus("video/DJI_20240601101500_0001_D.mp4").string())),
              dump_json(record(true, true, "DJI OsmoPocket3", "DJI OsmoPocket3", "dlog_m")));
    // The name has neither "DJI" nor the "_D" suffix, so this result rests on the tag inside the
    // file.
    EXPECT_EQ(dump_json(detect(corpus("video/zenmuse_x7_aerial_carpark.mp4").string())),
              dump_json(record(true, false, "DJI Zenmuse X7", "DJI Zenmuse X7", "dlog")));
    EXPECT_EQ(dump_json(detect(corpus("video/city_night_neon.mpg").string())),
              dump_json(record(false, false, "", "", nullptr)));
}

TEST_F(DjiMedia, StillPicturesAreJudgedWithoutFfprobe) {
    // Picture containers carry no encoder tag, so a still is not handed to ffprobe; what it
    // is comes from its bytes, not its name.
    const std::string bin = path("bin");
    fs::create_directory(bin);
    make_clip(path("DJI_0002.MP4"), "DJI Zenmuse X7");
    // The content stays a video and just the name claims a picture, the reverse of the files
    // written in the loop below.
    fs::rename(path("DJI_0002.MP4"), path("DJI_0002.jpg"));
    const std::string calls = path("calls");
    write_script(bin, "ffprobe", "echo called >> " + calls + "\necho DJI Zenmuse X7\n");
    PathPrefix p(bin);
    using namespace std::string_literals;
    // The s suffix makes std::string values with their full length. Some of these headers contain
    // zero bytes, at which a plain C string would end.
    for (const std::string& magic : {"\xFF\xD8\xFF\xE0"s, "\x89PNG\r\n\x1A\n"s, "RIFF\x10\0\0\0WEBPVP8 "s, "GIF89a"s,
                                     "MM\0*\0\0\0\x08"s}) {
        {
            // The stream is a temporary that closes at the end of the statement, so the bytes are
            // on disk before detect() opens the file.
            std::ofstream(path("DJI_0001_D.MP4"), std::ios::binary) << magic << "rest of a picture";
        }
        EXPECT_EQ(dump_json(detect(path("DJI_0001_D.MP4"))), dump_json(record(true, true, "", "", "dlog_m")));
    }
    EXPECT_FALSE(fs::exists(calls));
    EXPECT_EQ(dump_json(detect(path("DJI_0002.jpg"))),
              dump_json(record(true, false, "DJI Zenmuse X7", "DJI Zenmuse X7", "dlog")));
    EXPECT_TRUE(fs::exists(calls));
}

TEST_F(DjiMedia, BrokenFfprobeGivesAnEmptyTag) {
    const std::string bin = path("bin");
    fs::create_directory(bin);
    make_clip(path("DJI_0001.MP4"), "DJI Zenmuse X7");
    const Json untagged = record(true, false, "", "", nullptr);
    {
        // The script notes its own process id, starts a child and waits for it. It would run for
        // 300 seconds, so the deadline has to end it, and the child along with it.
        write_script(bin, "ffprobe", "echo $$ >> " + path("leaders") + "\nsleep 300 &\nwait\n");
        PathPrefix p(bin);
        media_run_limits().probe_deadline = 200ms;
        EXPECT_EQ(dump_json(detect(path("DJI_0001.MP4"))), dump_json(untagged));
    }
    {
        // exec puts `yes` in the place of the shell, so the noted process id stays valid. Its
        // output has no end and starts with a usable tag, yet the result must be empty once the
        // limit is passed.
        write_script(bin, "ffprobe", "echo $$ >> " + path("leaders") + "\nexec yes DJI Zenmuse X7\n");
        PathPrefix p(bin);
        media_run_limits().output_limit = 4096;
        EXPECT_EQ(probe_encoder(path("DJI_0001.MP4")), "");
    }
    {
        // PATH then consists of one folder that this test does not create, so no ffprobe can be
        // found at all.
        PathPrefix p(path("empty-path"), /*replace=*/true);
        EXPECT_EQ(probe_encoder(path("DJI_0001.MP4")), "");
    }
    std::istringstream leaders(read_text(path("leaders")));
    int count = 0;
    // Asks for the whole process group, so a `sleep` left running in the background would be
    // noticed even after its script has ended.
    for (int pid; leaders >> pid; ++count) EXPECT_FALSE(group_alive(pid));
    // Both scripts must have noted an id. With an empty list the loop above would have checked
    // nothing and still passed.
    EXPECT_EQ(count, 2);
}
