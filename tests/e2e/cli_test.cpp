// The engine program as a user and the Resolve script meet it: entry shapes, usage
// errors, the error boundary and `apply` checked against ffmpeg's lut3d filter.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "run_program.hpp"
#include "support/json_out.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
namespace fs = std::filesystem;

namespace {

// Starts the built engine with many argument lists and compares exit status, standard output and
// standard error byte by byte or by prefix. EngineTest supplies a temporary folder and two ways
// in: engine passes raw arguments, and cli puts the command-line module in front and goes through
// engine. The statuses separate the layers: 2 for arguments refused at the entry or by the parser,
// 1 for failures while a command runs. The `apply` tests also inspect the written picture, through
// decoded pixels or its PNG header.
const char* const SUPPORTED = "Supported: -m lumivane.cli or -m lumivane.mcp_server\n";

// Every test has its own folder, which is also the engine's HOME. Files created through path and
// write vanish with it in TearDown.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumivane-e2e-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // `args` is taken by value, so the program path can be put in front without touching the
    // caller's list. `input` becomes the engine's standard input.
    ProgramResult engine(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), engine_path());
        return run_program(args, input, {{"HOME", dir_}}, {"DEEPSEEK_API_KEY"});
    }
    ProgramResult cli(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"-m", "lumivane.cli"});
        return engine(args, input);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Binary mode keeps the bytes as given, and the temporary stream closes the file before the
    // next statement can start the engine.
    void write(const std::string& name, const std::string& text) const { std::ofstream(path(name), std::ios::binary) << text; }

    std::string dir_;
};

// Width and height from a PNG's IHDR chunk.
std::pair<int, int> png_size(const std::string& path) {
    const std::string bytes = read_all(path);
    // 24 bytes cover the 8-byte signature, the chunk's length and type (4 each), and width and
    // height (4 each). The comparison skips the signature's first, non-ASCII byte. A file that
    // fails here gives {0, 0}, which matches no expected size.
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    // PNG stores integers with the highest byte first: 00 00 01 55 is 256 + 85 = 341. Without the
    // casts, a byte from 0x80 up would be sign-extended where char is signed and spoil the higher
    // bits.
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

}  // namespace

TEST_F(EngineTest, SelfTestPrintsOneJsonLine) {
    const ProgramResult r = engine({"--self-test"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // The first newline is also the last character, so the output is exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    const Json j = Json::parse(r.out);
    ASSERT_EQ(j.size(), 5u);
    // The first and last keys are checked by position, so this test depends on the order in which
    // the engine writes them.
    EXPECT_EQ(j.begin().key(), "version");
    EXPECT_EQ(j["version"], "1.2.0b2");
    EXPECT_EQ(j.back(), true);
    EXPECT_EQ((--j.end()).key(), "standalone");
    // Checks the raw text, because parsing would hide a change in the spacing after colons and
    // commas.
    EXPECT_EQ(r.out.rfind("{\"version\": \"1.2.0b2\", ", 0), 0u);
}

TEST_F(EngineTest, UnsupportedEntryShapesExitWithTwo) {
    // "--help" is refused here because the engine itself knows only the entry forms in SUPPORTED;
    // help exists one level down, in the module.
    const std::vector<std::vector<std::string>> shapes{
        {}, {"--self-test", "extra"}, {"-m"}, {"-m", "lumivane.other"}, {"--help"}, {"lumivane.cli"}, {"-m", "-m"}};
    for (const auto& shape : shapes) {
        const ProgramResult r = engine(shape);
        SCOPED_TRACE(shape.empty() ? "(none)" : shape.back());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, SUPPORTED);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(EngineTest, UsageErrorsExitWithTwoBeforeAnyHandlerRuns) {
    write("broken.json", "{");  // would fail with status 1 if the configuration were read
    // No "x.jpg" is ever created, so a case that got past the parser would fail with status 1 and
    // not 2. "--config" after the subcommand is refused as well: it belongs in front of it. "0x21"
    // is refused although it is 33 in hexadecimal, so sizes are read as plain decimal numbers.
    const std::vector<std::vector<std::string>> cases{
        {},
        {"nosuch"},
        {"grade"},
        {"--config", path("broken.json"), "grade", "x.jpg", "--size", "20", "--json"},
        {"grade", "x.jpg", "--strength", "viel"},
        {"--config", path("broken.json"), "grade", "x.jpg", "--json=false"},
        {"--config", path("broken.json"), "grade", "x.jpg", "--size", "0x21", "--json"},
        {"grade", "x.jpg", "--method", "lab"},
        {"grade", "x.jpg", "--mode", "all"},
        {"grade", "x.jpg", "--input-transfer", "slog3"},
        {"grade", "x.jpg", "--bogus"},
        {"grade", "x.jpg", "--config", "c.json"},
        {"apply", "a.cube", "b.jpg"},
        {"apply", "a.cube", "b.jpg", "c.png", "--max-side", "gross"},
        {"preview", "x.jpg"},
        {"agent"},
        {"review"},
        {"check", "--json", "extra"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c) shown += a + " ";
        SCOPED_TRACE(shown);
        const ProgramResult r = cli(c);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("usage: lumivane", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    }
}

TEST_F(EngineTest, HelpListsTheGermanTexts) {
    const ProgramResult top = cli({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("Automatische LUT-Erstellung fuer DaVinci Resolve"), std::string::npos);
    for (const char* sub : {"grade", "check", "review", "dji", "apply", "preview", "connections", "agent"})
        EXPECT_NE(top.out.find(sub), std::string::npos) << sub;
    // The subcommand has its own help, which must also go to standard output with status 0.
    const ProgramResult grade = cli({"grade", "-h"});
    EXPECT_EQ(grade.status, 0);
    for (const char* text : {"Bild oder Videodatei", "Gittergroesse", "komplett ohne API arbeiten", "--reference-lut"})
        EXPECT_NE(grade.out.find(text), std::string::npos) << text;
}

TEST_F(EngineTest, MissingSourceReachesTheErrorBoundaryInBothForms) {
    // The name contains a space, which has to come through unchanged in both messages.
    const std::string missing = path("fehlt/Mein Clip.mov");
    const ProgramResult json = cli({"grade", missing, "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\"error\": \"FileNotFoundError: Quelle nicht gefunden: " + missing + "\"}\n");
    EXPECT_EQ(json.err, "");
    const ProgramResult text = cli({"grade", missing});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "FEHLER: FileNotFoundError: Quelle nicht gefunden: " + missing + "\n");
}

TEST_F(EngineTest, ApplyFailuresUseTheStandardErrorFormAndWriteNothing) {
    write("no_size.cube", "0 0 0\n1 1 1\n");
    write("truncated.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
    write("ok.cube", "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    struct Case { const char* name; std::string lut, image; std::string prefix; };
    // The first two cases pair a bad LUT with a bad picture and expect the LUT's error, so the LUT
    // has to be read before the picture. The second case gives the complete message as its prefix;
    // the others fix only the error type.
    const Case cases[] = {
        {"missing lut", path("none.cube"), path("truncated.png"), "FEHLER: FileNotFoundError: "},
        {"lut without size", path("no_size.cube"), path("truncated.png"),
         "FEHLER: ValueError: " + path("no_size.cube") + ": kein LUT_3D_SIZE gefunden.\n"},
        {"missing image", path("ok.cube"), path("none.png"), "FEHLER: FileNotFoundError: "},
        {"truncated image", path("ok.cube"), path("truncated.png"), "FEHLER: OSError: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult r = cli({"apply", c.lut, c.image, path("out.png")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << r.err;
        // out.png is shared by all cases, so a file left by one of them would also fail the ones
        // after it.
        EXPECT_FALSE(fs::exists(path("out.png")));
    }
}

TEST_F(EngineTest, ApplyAgreesWithFfmpegLut3d) {
    REQUIRE_CORPUS();
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    struct Case { const char* photo; const char* lut; };
    const Case cases[] = {
        {"photos/interior_warm_coffee.png", "luts/teal_punch_33.cube"},
        {"photos/people_beach_kodim12.png", "luts/city_neon_cinema_32.cube"},
        {"photos/landscape_meadow_autumn_1024.jpg", "luts/color_pop_17_resampled.cube"},
        {"photos/portrait_red_hat_kodim04.png", "luts/signature_teal_orange_33.cube"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lut);
        // Both sides start from the same decoded pixels: JPEG decoders differ in chroma upsampling.
        const std::string photo = path("source.png"), lut = corpus(c.lut).string(), out = path("applied.png");
        // -y is needed because source.png is left over from the previous round. rgb24 fixes 8 bits
        // per channel without alpha.
        ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-y", "-i", corpus(c.photo).string(), "-pix_fmt", "rgb24", photo}).status, 0);
        const ProgramResult r = cli({"apply", lut, photo, out, "--max-side", "0"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, out + "\n");
        const std::string ours = ffmpeg_rgb24(out);
        // ffmpeg has to be told to interpolate tetrahedrally: another method gives different
        // values between grid points, and the tolerance below would no longer fit.
        const std::string theirs = ffmpeg_rgb24(photo, "lut3d=file=" + lut + ":interp=tetrahedral");
        ASSERT_EQ(ours.size(), theirs.size());
        // Two empty results would compare as equal and leave `worst` at 0, so they are ruled out
        // first.
        ASSERT_FALSE(ours.empty());
        int worst = 0;
        // The bytes are compared as unsigned. As signed chars, 127 and 128 would become 127 and
        // -128 and differ by 255 instead of 1.
        for (std::size_t i = 0; i < ours.size(); ++i)
            worst = std::max(worst, std::abs(static_cast<unsigned char>(ours[i]) - static_cast<unsigned char>(theirs[i])));
        // One step of 255 is allowed, which leaves room for different rounding on the two sides.
        EXPECT_LE(worst, 1);
    }
}

TEST_F(EngineTest, ApplyLimitsTheLongerSide) {
    REQUIRE_CORPUS();
    // An identity LUT with red changing fastest: the second row is pure red. Only the size of the
    // picture is of interest here.
    write("id.cube", "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    struct Case { const char* photo; std::vector<std::string> extra; std::pair<int, int> size; };
    // Without the option the limit is 1600: 3264x2448 shrinks by 1600/3264 to 1600x1200. The
    // 600x400 picture stays as it is, so nothing is enlarged. In the last case the height is the
    // longer side and becomes 512, and the width follows to 341.
    const Case cases[] = {
        {"photos_full/full_mountains_3264x2448.jpg", {}, {1600, 1200}},
        {"photos/screenshot_kde_desktop_1920x1080.jpg", {}, {1600, 900}},
        {"photos/interior_warm_coffee.png", {}, {600, 400}},
        {"photos/orient6_dogs_window_portrait.jpg", {"--max-side", "512"}, {341, 512}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.photo);
        std::vector<std::string> args{"apply", path("id.cube"), corpus(c.photo).string(), path("o.png")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramResult r = cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(png_size(path("o.png")), c.size);
    }
}
