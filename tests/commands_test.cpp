// The command handlers: the grade command's overrides, choices and summary, and what each
// command prints (one JSON line with --json, else its text) on small inputs made here.
#include "lumivane/commands.hpp"

#include <gmock/gmock.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_provider.hpp"
#include "lumivane/config.hpp"
#include "lumivane/dji.hpp"
#include "lumivane/imageio.hpp"
#include "media_test_support.hpp"
#include "support/errors.hpp"
#include "support/process.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::commands;
using lumivane::testing::keys_of;
using lumivane::testing::real;
using lumivane::testing::run_ok;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

// What a handler printed on standard output, and its status.
struct Printed {
    // The value the handler returned. Every call that is expected to succeed gives 0 here.
    int status;
    std::string out;
};
// Runs a handler between the start and the end of GoogleTest's capture. Only standard output is
// collected, so text a handler sends to standard error doesn't show up in out.
Printed printed(const std::function<int()>& handler) {
    ::testing::internal::CaptureStdout();
    // The status is taken first because the captured text is complete only after the handler has
    // returned. Fetching the text also ends the capture, which lets one test call printed several
    // times in a row.
    const int status = handler();
    return {status, ::testing::internal::GetCapturedStdout()};
}

// A folder of its own, used as HOME too, so that no Resolve folder of the machine is searched.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the folder's final name over the X characters, so the template has to be
        // a writable array and not a string literal.
        char tmpl[] = "/tmp/lumivane-commands-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // The value is copied into a string before setenv runs, since setenv may invalidate the
        // pointer that getenv returned.
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("HOME", old_home_.c_str(), 1);
        // Removes everything a test made: pictures, configuration, LUTs and the preview cache.
        // Tests therefore write below path() and need no cleanup of their own.
        fs::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Paints a 64 x 48 colour gradient, shifts each channel by its cast and saves it. With the
    // cast {0.06, 0, -0.06} the top left pixel is {0.16, 0.15, 0.14} instead of {0.1, 0.15, 0.2}.
    // The clamp keeps larger casts within 0 to 1.
    std::string picture(const std::string& name, Vec3 cast) const {
        Image img(48, 64);
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                // The divisors are width - 1 and height - 1, so u and v reach exactly 1 in the
                // last column and row. Change them together with the image size.
                const double u = x / 63.0, v = y / 47.0;
                img.at(y, x) = {std::clamp(0.1 + 0.7 * u + cast[0], 0.0, 1.0),
                                std::clamp(0.15 + 0.5 * v + 0.2 * u + cast[1], 0.0, 1.0),
                                std::clamp(0.2 + 0.6 * (1 - u) * v + cast[2], 0.0, 1.0)};
            }
        return save_preview(img, path(name));
    }

    // Writes the settings as a configuration file and returns its path. The lut_dir is replaced in
    // every case, so a grade puts its files into the test folder. Each call overwrites the same
    // config.json, so an earlier configuration is gone after the next call.
    std::string config(const Json& settings) const {
        Json cfg = settings;
        cfg["lut_dir"] = path("luts");
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the path is returned.
        std::ofstream(path("config.json")) << cfg.dump();
        return path("config.json");
    }

    std::string dir_, old_home_;
};

}  // namespace

TEST(GradeOverrides, SetOnlyWhatWasGiven) {
    // Arguments that were not given must leave the configuration equal to its defaults, not merely
    // similar.
    const Json base = config::defaults();
    cli::GradeArgs none;
    EXPECT_EQ(apply_grade_overrides(base, none), base);

    cli::GradeArgs all;
    all.size = 65;
    all.protect_skin = 0.25;
    all.method = engine::MatchMethod::mk;
    all.mode = engine::MatchMode::tone;
    // An empty style counts as given and replaces the default, whereas an empty lut_dir, tested at
    // the end, is ignored.
    all.style = "";
    all.lut_dir = "~/LUTs/x";
    all.no_exposure = true;
    const Json cfg = apply_grade_overrides(base, all);
    EXPECT_EQ(cfg["lut_size"], 65);
    EXPECT_EQ(cfg["protect_skin"], 0.25);
    // The choices go to the run as options, not through the configuration.
    EXPECT_EQ(cfg["method"], base["method"]);
    EXPECT_EQ(cfg["mode"], base["mode"]);
    EXPECT_EQ(cfg["style"], "");
    // The tilde is expanded while the override is applied, so the configuration holds the full
    // path.
    EXPECT_EQ(cfg["lut_dir"], config::expand_user("~/LUTs/x"));
    EXPECT_EQ(cfg["auto_exposure"], false);
    // No override may add a key of its own: no_exposure, for instance, shows up only as
    // auto_exposure set to false.
    EXPECT_EQ(keys_of(cfg), keys_of(base));

    // An empty folder would be no usable target, so the configured lut_dir stays in place.
    cli::GradeArgs empty_dir;
    empty_dir.lut_dir = "";
    EXPECT_EQ(apply_grade_overrides(base, empty_dir)["lut_dir"], base["lut_dir"]);
}

TEST(GradeSummary, PrintsEachLineUnderItsCondition) {
    // A record with every optional part filled in. Several numbers sit on rounding edges: the
    // double nearest 1.005 lies just below it and prints as +1.00, and the fraction 0.125 is
    // exactly 12.5 percent, a tie that goes to the even 12.
    const Json full = Json::parse(R"({
        "source": "a.png", "warnings": ["W1", "W2"],
        "conversion": {"applied": true, "source": "DJI_X7.cube", "how": "Hersteller-LUT", "log_type": "dlog"},
        "belichtung": {"befund": "unterbelichtet", "median_L": 0.2649, "clipping_lichter": 0.0061,
                       "clipping_schatten": 0.0},
        "belichtung_korrektur": {"stops_angewendet": 1.005},
        "reference_files": ["a.jpg", "b.jpg", "c.jpg"],
        "reference_cropped": {"b.jpg": 26, "a.jpg": 4},
        "reference_spread": {"colour_spread": 0.123456, "lightness_spread": 0.05, "verdict": "uneinig"},
        "source_cropped": {"removed_fraction": 0.125},
        "method": "reference_match",
        "match_before": {"score": 0.12345}, "match_after": {"score": 0.01}, "improvement_pct": 91.9,
        "rationale": "warm",
        "lut_path": "/l/x.cube", "dctl_path": "/l/x.dctl", "preview_after": "/l/previews/x_nachher.png"})");
    // The order of the lines is part of the check. The cropped references follow the order of the
    // record, b.jpg before a.jpg, and are not sorted. The warnings come last although the record
    // names them first.
    EXPECT_THAT(summary_lines(full),
                ElementsAre("Belichtung: unterbelichtet (L=0.26)  ->  +1.00 Blenden",
                            "            Lichter 0.6% ausgefressen, Schatten 0.0% abgesoffen",
                            "LUT:      /l/x.cube",
                            "DCTL:     /l/x.dctl   (Maske, Qualifier und Regler)",
                            "Verfahren: reference_match",
                            "Konvertierung: DJI_X7.cube (Hersteller-LUT)",
                            "Match:     0.1235 -> 0.0100  (91.9% besser)",
                            "Begruendung: warm",
                            "Referenzen: 3 (a.jpg, b.jpg, c.jpg)",
                            "Einigkeit:  Farbe 0.1235 (uneinig), Helligkeit 0.0500 (Motivunterschied)",
                            "Rand entfernt (Quelle): 12% der Flaeche",
                            "Rand entfernt (b.jpg): 26%",
                            "Rand entfernt (a.jpg): 4%",
                            "Vorschau: /l/previews/x_nachher.png",
                            "HINWEIS:  W1",
                            "HINWEIS:  W2"));

    // Here fields are present but empty or small. An empty rationale, an empty dctl_path and a
    // single reference give no line, while scores of 0 still print the match line. A log type that
    // was detected but not converted is reported as such.
    const Json bare = Json::parse(R"({
        "warnings": [], "conversion": {"applied": false, "source": null, "log_type": "dlog_m"},
        "belichtung": {"befund": "normal", "median_L": 0.5, "clipping_lichter": 0.005, "clipping_schatten": 0.0101},
        "method": "normalize_only", "match_before": {"score": 0.0}, "match_after": {"score": 0.0},
        "improvement_pct": 0.0, "rationale": "", "reference_files": ["one.jpg"], "dctl_path": "",
        "lut_path": "x.cube", "belichtung_korrektur": {"stops_angewendet": -0.5}})");
    // The correction carries its sign, so -0.5 prints as -0.50 where the first record had +1.00.
    // The shadows' 0.0101 is 1.01 percent and prints as 1.0%.
    EXPECT_THAT(summary_lines(bare),
                ElementsAre("Belichtung: normal (L=0.50)  ->  -0.50 Blenden",
                            "            Lichter 0.5% ausgefressen, Schatten 1.0% abgesoffen",
                            "LUT:      x.cube",
                            "Verfahren: normalize_only",
                            "Konvertierung: erkannt als dlog_m, aber nicht angewendet",
                            "Match:     0.0000 -> 0.0000  (0.0% besser)"));

    // Empty objects, a null log_type and missing keys must be skipped without an error. Only the
    // LUT and the method are left to print.
    const Json quiet = Json::parse(R"({"warnings": [], "belichtung": {}, "conversion": {"applied": false,
        "log_type": null}, "method": "normalize_only", "lut_path": "y.cube", "reference_cropped": {}})");
    EXPECT_THAT(summary_lines(quiet), ElementsAre("LUT:      y.cube", "Verfahren: normalize_only"));
}

// The choices reach the run as enums: the record names the method the option chose, not the
// configured one; with --json the log stays off standard output.
TEST_F(Commands, GradeHandsTheChoicesToTheRunAndPrintsOneLine) {
    // The two casts pull in opposite directions, red up and blue down against red down and blue
    // up, so the match has a real colour difference to work on.
    const std::string src = picture("warm.png", {0.06, 0.0, -0.06});
    const std::string ref = picture("cool.png", {-0.05, 0.0, 0.08});
    cli::GradeArgs args;
    args.source = src;
    args.reference = {ref};
    args.method = engine::MatchMethod::mk;
    args.mode = engine::MatchMode::tone;
    // With the transfer set to none no detection result is expected, which is why the record's
    // detection is checked for null below.
    args.input_transfer = engine::InputTransfer::none;
    args.size = 17;
    args.no_ai = true;
    args.json = true;
    args.out = path("look.cube");
    // The file asks for reinhard while the arguments ask for mk, so the step name in the record
    // shows which of the two won.
    const Printed p = printed([&] { return grade_command(config({{"method", "reinhard"}}), args); });
    EXPECT_EQ(p.status, 0);
    // A log line on standard output would add a second line break. The assertion stops the test
    // here, before such text reaches the parser.
    ASSERT_EQ(std::count(p.out.begin(), p.out.end(), '\n'), 1) << p.out;
    const Json r = Json::parse(p.out);
    EXPECT_THAT(r["steps"], ::testing::Contains("Referenz-Match (mk)"));
    EXPECT_TRUE(r["conversion"]["detection"].is_null());
    EXPECT_EQ(r["reference"], Json::array({ref}));
    EXPECT_EQ(r["lut_size"], 17);

    // The same grade as text: now the log, indented by two spaces, shares standard output with the
    // summary. Only fixed fragments are compared, as the rest holds measured values and paths.
    args.json = false;
    const Printed text = printed([&] { return grade_command(config(Json::object()), args); });
    EXPECT_THAT(text.out, ::testing::HasSubstr("  Referenzbild gematcht\n"));
    EXPECT_THAT(text.out, ::testing::HasSubstr("\nVerfahren: reference_match\n"));
}

TEST_F(Commands, DjiPrintsTheRecordWithTheFoundLut) {
    // The clip is made with the real tools, so the test is skipped where either of them is
    // missing.
    if (real("ffmpeg").empty() || real("exiftool").empty()) GTEST_SKIP() << "ffmpeg or exiftool not installed";
    // This path lies below HOME, which the fixture points at its own folder. The search can thus
    // find the LUT planted here without touching a real Resolve installation.
    const std::string luts = path("Library/Application Support/Blackmagic Design/DaVinci Resolve/LUT/DJI");
    fs::create_directories(luts);
    // The file is created empty. It must still be found, so the choice can't depend on its
    // contents.
    std::ofstream(luts + "/DJI OSMO Pocket 3 D-Log M to Rec.709.cube");
    const std::string clip = path("clip_D.mov");
    ASSERT_TRUE(run_ok({real("ffmpeg"), "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "color=c=gray:s=64x36:r=5:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mov", clip}));
    // The camera name is written into the clip's encoder tag, and the record repeats it as both
    // encoder and camera. The overwrite option keeps exiftool from leaving a backup copy beside
    // the clip.
    ASSERT_TRUE(run_ok({real("exiftool"), "-q", "-overwrite_original", "-ItemList:Encoder=DJI OsmoPocket3", clip}));

    const Printed json = printed([&] { return dji_command({clip, true}); });
    const Printed text = printed([&] { return dji_command({clip, false}); });
    const std::string lut = luts + "/DJI OSMO Pocket 3 D-Log M to Rec.709.cube";
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(text.status, 0);
    // The whole line is compared, which fixes the order of the keys and the spaces after colons
    // and commas as well as the values.
    EXPECT_EQ(json.out, "{\"is_dji\": true, \"name_suggests_log\": true, \"encoder\": \"DJI OsmoPocket3\", \"camera\": "
                        "\"DJI OsmoPocket3\", \"log_type\": \"dlog_m\", \"conversion_lut\": \"" + lut + "\"}\n");
    EXPECT_EQ(text.out, key_listing(Json::parse(json.out)));
    // The name is padded to a column of 23 characters, 6 for is_dji and 17 spaces, and true is
    // printed as ja. A search limited to position 0 tests the start of the text only.
    EXPECT_EQ(text.out.rfind("is_dji" + std::string(17, ' ') + "ja\n", 0), 0u);
}

TEST_F(Commands, PreviewPrintsTheImagePathOrTheRecord) {
    const std::string src = picture("ok.png", {0.0, 0.0, 0.0});
    // Without a reference and without JSON the output is just the image path and a line break, so
    // a script can use it directly.
    const Printed plain = printed([&] { return preview_command({src, std::nullopt, path("cache"), false}); });
    EXPECT_EQ(plain.status, 0);
    ASSERT_FALSE(plain.out.empty());
    EXPECT_EQ(plain.out.back(), '\n');
    // Drops the line break that was just checked, since it isn't part of the path.
    const std::string image = plain.out.substr(0, plain.out.size() - 1);
    EXPECT_THAT(fs::path(image).filename().string(), ::testing::MatchesRegex("preview_[0-9a-f]{32}_reference\\.png"));
    EXPECT_TRUE(fs::exists(image));

    // The picture serves as its own reference, so one file is enough to get the record with its
    // frames.
    const Printed json = printed([&] { return preview_command({src, src, path("cache"), true}); });
    const Json parsed = Json::parse(json.out);
    // Parsing and dumping again must give the same bytes, which proves that nothing but the record
    // was printed and that it uses the common JSON layout.
    EXPECT_EQ(json.out, dump_json(parsed) + "\n");
    EXPECT_EQ(parsed["frames"].size(), 101u);
}

TEST_F(Commands, ReviewPrintsTheRecordOrItsTextAndDiscardsTheLogWithJson) {
    // The fake provider stands in for the model service. The first reply is itself JSON packed
    // into a string, hence the doubled escaping, and the second is plain text.
    lumivane::testing::FakeProvider provider(R"({"/chat/completions": [
        {"when": "beurteilst ein fertiges Grading",
         "chat": "{\"urteil\": \"Zu kuehl.\", \"passt_referenz_zum_material\": false, \"problem\": \"Nacht.\"}"},
        {"chat": "Eine Strasse."}]})");
    // The base_url leads to the fake provider, so the requests stay on this machine and the key is
    // only a filler.
    const std::string cfg = config({{"ai_backend", "api"}, {"ai_provider", "deepseek"}, {"api_key", "sk-test"},
                                    {"base_url", provider.url()}, {"model", "t"}, {"vision_model", "v"}});
    // Text under a .jpg name can't be decoded. The review must report that and still finish with
    // status 0.
    std::ofstream(path("kaputt.jpg")) << "kein Bild";
    cli::ReviewArgs args;
    args.ergebnis = picture("ergebnis.png", {0.1, 0.0, -0.1});
    args.reference = path("kaputt.jpg");
    args.json = true;
    const Printed json = printed([&] { return review_command(cfg, args); });
    EXPECT_EQ(json.status, 0);
    // One line: the log line about the reference is discarded.
    ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
    EXPECT_EQ(Json::parse(json.out)["urteil"], "Zu kuehl.");

    args.json = false;
    const Printed text = printed([&] { return review_command(cfg, args); });
    // Only the start and the end are compared, because the reason for the decoding failure stands
    // between them.
    EXPECT_THAT(text.out, ::testing::StartsWith("Referenz nicht analysierbar: "));
    // A false passt_referenz_zum_material adds the sentence about the reference, followed by the
    // problem indented by two spaces.
    EXPECT_THAT(text.out, ::testing::EndsWith("\nZu kuehl.\n\nDie Referenz passt nicht zum Material.\n  Nacht.\n"));
}

TEST_F(Commands, AgentReadsThePromptFileAndConnectionsListTheCatalog) {
    // The byte 0xff never occurs in UTF-8, so the file is invalid from its first byte.
    std::ofstream(path("kaputt.txt")) << std::string("\xff\xfe");
    cli::AgentArgs agent;
    // The tilde stands for the fixture's folder, and the message must show the expanded path.
    agent.promptfile = "~/kaputt.txt";
    EXPECT_THROW_MESSAGE(agent_command(config(Json::object()), agent), ValueError,
                         "Die Anweisungsdatei ist kein gültiges UTF-8: " + path("kaputt.txt"));
    // A missing file has its own error type, so callers can tell it from one with bad contents.
    agent.promptfile = path("fehlt.txt");
    EXPECT_THROW_MESSAGE(agent_command(config(Json::object()), agent), FileNotFoundError,
                         "Datei nicht gefunden: " + path("fehlt.txt"));

    const Printed json = printed([&] { return connections_command(config({{"cli_provider", "codex"}}), {true}); });
    const Json record = Json::parse(json.out);
    EXPECT_THAT(keys_of(record), ElementsAre("profiles", "selected"));
    EXPECT_EQ(record["selected"], "codex");
    const Printed text = printed([&] { return connections_command(config(Json::object()), {false}); });
    std::string expected;
    // The expected text is built from the JSON record, so the test passes whichever command-line
    // tools are installed. It also ties both forms to the same order of profiles.
    for (const Json& entry : record["profiles"])
        expected += entry["name"].get<std::string>() + ": " +
                    (entry["available"].get<bool>() ? "gefunden, ungeprüft" : "nicht gefunden") + "\n";
    EXPECT_EQ(text.out, expected);
}
