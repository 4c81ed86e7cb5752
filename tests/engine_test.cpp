// The grading run in-process: file-name stems and time stamps, the grade command's
// overrides, the text summary, the conversion choice and the run's records and failures
// on small pictures made here.
#include "lumivane/engine.hpp"

#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "lumivane/config.hpp"
#include "lumivane/engine_model.hpp"
#include "lumivane/imageio.hpp"
#include "support/errors.hpp"
#include "test_support.hpp"

using namespace lumivane;
using lumivane::testing::keys_of;
using namespace lumivane::engine;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Runs the grading code inside the test process on small generated pictures and checks the
// returned JSON record, the written LUTs, the log and the errors. EngineRun gives each test its
// own folder and supplies pictures, a small configuration and options without a model; ModelStages
// adds a client that answers from a Script and notes what it was asked. References have to go
// through reference_set, with options that fit the run, before run can match against them. Failure
// tests compare the list of files before and after, since a failed run must leave nothing behind.
std::string read_all(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A temporary folder used as HOME too, so that no Resolve LUT folder of the machine is searched.
class EngineRun : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumivane-engine-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // Remembered for TearDown, because setenv changes the environment of the whole test
        // process and not just of this test.
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("HOME", old_home_.c_str(), 1);
        ::chmod((dir_ + "/locked").c_str(), 0700);
        fs::remove_all(dir_);
    }
    // Only joins the names; neither the file nor its folder is created.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // A colourful picture with a warm cast: smooth ramps in all three channels.
    std::string picture(const std::string& name, double gain = 1.0, Vec3 cast = {0.06, 0.0, -0.06}) const {
        // 48 rows of 64 columns make 3072 pixels, the number the log test expects in its first
        // message.
        Image img(48, 64);
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                // Both run from 0 to 1, u along the columns and v down the rows.
                const double u = x / 63.0, v = y / 47.0;
                // With the default gain and cast, red runs from 0.16 to 0.86, green from 0.15 to
                // 0.85 and blue from 0.14 to 0.74. Clamping therefore changes nothing, and the
                // cast shifts every pixel by the same amount.
                img.at(y, x) = {std::clamp(gain * (0.1 + 0.7 * u) + cast[0], 0.0, 1.0),
                                std::clamp(gain * (0.15 + 0.5 * v + 0.2 * u) + cast[1], 0.0, 1.0),
                                std::clamp(gain * (0.1 + 0.6 * (1 - u) * v + 0.1) + cast[2], 0.0, 1.0)};
            }
        // The path returned by save_preview is handed on, and the tests use it directly as the
        // source of a run.
        return save_preview(img, path(name));
    }

    // Starts from the engine's defaults and moves lut_dir into the test folder, where written()
    // and the teardown reach it. With 17 points a LUT has 17 x 17 x 17 = 4913 entries, which keeps
    // the runs quick.
    Json configuration() const {
        Json cfg = config::defaults();
        cfg["lut_dir"] = path("luts");
        cfg["lut_size"] = 17;
        return cfg;
    }

    // Options without a model, whose messages end up in log_. The lambda holds this fixture, so
    // the options must not outlive it; log_ has no lock and keeps growing over several runs in one
    // test.
    RunOptions quiet() {
        RunOptions o;
        o.use_ai = false;
        o.log = [this](const std::string& m) { log_.push_back(m); };
        return o;
    }

    // Lists regular files by their path relative to the test folder. Directory iteration has no
    // fixed order, so the list is sorted to make two calls comparable. Folders and changed
    // contents do not show up in it.
    std::vector<std::string> written() const {
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir_).string());
        std::sort(files.begin(), files.end());
        return files;
    }

    std::string dir_, old_home_;
    std::vector<std::string> log_;
};

}  // namespace

TEST(SafeStem, ReplacesEverythingButLettersDigitsAndThreeMarks) {
    struct Case { const char* name; std::string in, out; };
    // Each rejected character becomes one underscore of its own and neighbours are not merged: in
    // "Mein Clip (1)" the blank and the opening bracket give two in a row. A multi-byte symbol
    // such as the euro sign counts as one character, while the two malformed bytes count one each.
    // An empty name falls back to a fixed stem.
    const Case cases[] = {
        {"clip with brackets", "Mein Clip (1)", "Mein_Clip__1_"},
        {"kept marks", "a-b_c.d", "a-b_c.d"},
        {"umlauts are letters", "Größe Ä", "Größe_Ä"},
        {"other scripts", "東京 夜景", "東京_夜景"},
        {"digits", "X7 ٣", "X7_٣"},
        {"symbols and punctuation", "a/b\\c:d*e?\"f<g>|h€i—j", "a_b_c_d_e__f_g__h_i_j"},
        {"emoji", "🎬clip", "_clip"},
        {"malformed bytes", std::string("a\xff\xc3z"), "a__z"},
        {"empty", "", "Lumivane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_safe(c.in), c.out);
    }
}

TEST(SafeStem, KeepsTheFirstSixtyCharactersNotBytes) {
    EXPECT_EQ(_safe(std::string(70, 'a')), std::string(60, 'a'));
    // Each of these letters takes two bytes in UTF-8. A limit of 60 bytes would keep just 30 of
    // them; the expected result is 60 letters in 120 bytes.
    std::string umlauts;
    for (int i = 0; i < 65; ++i) umlauts += "ä";
    std::string expected;
    for (int i = 0; i < 60; ++i) expected += "ä";
    EXPECT_EQ(_safe(umlauts), expected);
    // 61 characters go in, and the cut at 60 keeps the first bracket's underscore and drops the
    // second.
    EXPECT_EQ(_safe(std::string(59, 'x') + "()"), std::string(59, 'x') + "_");
}

TEST(TimeStamp, IsLocalTimeInFifteenCharacters) {
    // The clock may move on to the next second around the call, so the time is taken before and
    // after it and either stamp is accepted.
    const std::time_t before = std::time(nullptr);
    const std::string ts = _ts();
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(std::regex_match(ts, std::regex(R"(\d{8}_\d{6})"))) << ts;
    // Formats independently of the tested function, in local time; a stamp in UTC would fail
    // wherever the two differ.
    auto stamp = [](std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
        return std::string(buf);
    };
    EXPECT_TRUE(ts == stamp(before) || ts == stamp(after)) << ts;
}

// The choices by their names, both ways; nothing else names one.
TEST(RunChoices, NamesRoundTrip) {
    // Each table is walked completely, so a newly added choice is covered without touching this
    // test.
    for (const auto& c : MATCH_METHODS) EXPECT_EQ(match_method_named(c.name), c.value);
    for (const auto& c : MATCH_MODES) EXPECT_EQ(match_mode_named(c.name), c.value);
    for (const auto& c : INPUT_TRANSFERS) EXPECT_EQ(input_transfer_named(c.name), c.value);
    EXPECT_EQ(name_of(MatchMethod::reinhard), "reinhard");
    EXPECT_EQ(name_of(MatchMode::color), "color");
    EXPECT_EQ(name_of(InputTransfer::automatic), "auto");
    // Names must match exactly: a capital letter, a trailing blank or a hyphen for an underscore
    // is enough to be refused. The last one is the enumerator's name, whereas its text is "auto".
    for (const char* other : {"", "Banded", "full ", "dlog-m", "automatic"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(match_method_named(other));
        EXPECT_FALSE(match_mode_named(other));
        EXPECT_FALSE(input_transfer_named(other));
    }
}

TEST_F(EngineRun, ConversionChoiceFollowsModeAndExplicitLut) {
    const std::string src = picture("a.png");
    // An identity LUT with two points per axis. Its size of 2 tells it apart from a computed
    // conversion, which takes the 17 points of the configuration.
    std::ofstream(path("conv.cube")) << "TITLE \"conv\"\nLUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    const Json cfg = configuration();

    // Choosing none outweighs even a LUT that was named explicitly: nothing is returned and the
    // record has no path.
    auto [none, none_record] = resolve_conversion(src, cfg, path("conv.cube"), InputTransfer::none);
    EXPECT_FALSE(none);
    // Comparing the printed text checks the order of the keys and the null values along with the
    // contents.
    EXPECT_EQ(dump_json(none_record), R"({"applied": false, "source": null, "detection": null, "log_type": null})");

    // The named file is preferred to the D-Log formula, and log_type stays null because nothing
    // was detected or computed.
    auto [explicit_lut, explicit_record] = resolve_conversion(src, cfg, path("conv.cube"), InputTransfer::dlog);
    ASSERT_TRUE(explicit_lut);
    EXPECT_EQ(explicit_lut->size, 2);
    EXPECT_EQ(dump_json(explicit_record), R"({"applied": true, "source": "conv.cube", "detection": null, )"
                                          R"("log_type": null, "path": ")" + path("conv.cube") +
                                              R"(", "how": "explizit angegeben"})");

    std::vector<std::string> said;
    // With an empty path the same D-Log choice leads to the formula, so the size now comes from
    // lut_size.
    auto [formula, formula_record] =
        resolve_conversion(src, cfg, "", InputTransfer::dlog, [&](const std::string& m) { said.push_back(m); });
    ASSERT_TRUE(formula);
    EXPECT_EQ(formula->size, 17);
    EXPECT_EQ(dump_json(formula_record), R"({"applied": true, "source": "berechnet aus dem DJI-Whitepaper", )"
                                         R"("detection": null, "log_type": "dlog", "how": "Formel"})");
    EXPECT_THAT(said, ElementsAre("D-Log erkannt -> Konvertierung aus der offiziellen Formel gerechnet"));

    // For D-Log M there is no formula to fall back on. Without a manufacturer's LUT the run is not
    // refused: no LUT is returned, and the record carries a warning.
    auto [m, m_record] = resolve_conversion(src, cfg, "", InputTransfer::dlog_m);
    EXPECT_FALSE(m);
    EXPECT_EQ(m_record["applied"], false);
    EXPECT_EQ(m_record["log_type"], "dlog_m");
    EXPECT_EQ(m_record["warning"],
              "D-Log M erkannt, aber keine passende Hersteller-LUT gefunden. DJI hat die D-Log-M-Kurve nie "
              "veroeffentlicht - eine selbst gerechnete Konvertierung waere geraten. Es wird ohne Konvertierung "
              "weitergearbeitet.");

    // "auto" on an ordinary picture: detection recorded, nothing converted.
    auto [plain, plain_record] = resolve_conversion(src, cfg, "", InputTransfer::automatic);
    EXPECT_FALSE(plain);
    EXPECT_TRUE(plain_record["detection"].is_object());
    EXPECT_TRUE(plain_record["log_type"].is_null());
    // Neither "how" nor "warning" appears when there was nothing to convert.
    EXPECT_THAT(keys_of(plain_record), ElementsAre("applied", "source", "detection", "log_type"));
}

TEST_F(EngineRun, EmptyConversionLutSettingsMeanNoConversionLut) {
    const std::string src = picture("a.png");
    std::ofstream(path("conv.cube")) << "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    // The expected source serves as the flag as well: null means that no conversion was applied,
    // any other value that it was.
    const struct {
        const char* name;
        Json value;
        Json source;  // of the conversion record
    } cases[] = {
        {"false", false, nullptr},        {"zero", 0, nullptr},         {"empty list", Json::array(), nullptr},
        {"empty object", Json::object(), nullptr}, {"null", nullptr, nullptr}, {"empty text", "", nullptr},
        {"a file", path("conv.cube"), "conv.cube"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh configuration per case keeps the previous value of conversion_lut out of the
        // next run.
        Json cfg = configuration();
        cfg["conversion_lut"] = c.value;
        const Json r = run(src, cfg, quiet());
        EXPECT_EQ(r["conversion"]["source"], c.source);
        EXPECT_EQ(r["conversion"]["applied"], !c.source.is_null());
    }
}

TEST_F(EngineRun, ManufacturerLutInTheUsersResolveFolderWins) {
    const std::string src = picture("a.png");
    // The LUT folder is looked up below HOME, which SetUp points at the test folder, so the file
    // is found without touching the user's own folders.
    const fs::path root = fs::path(dir_) / "Library/Application Support/Blackmagic Design/DaVinci Resolve/LUT/DJI";
    fs::create_directories(root);
    std::ofstream(root / "DJI_OsmoPocket3_DLogM_to_Rec709.cube")
        << "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    Json cfg = configuration();
    // Camera and log type both occur in the file name above.
    cfg["camera"] = "DJI OsmoPocket3";
    std::vector<std::string> said;
    // The same choice ended in a warning in the test of the conversion choice; with a fitting file
    // in place it yields a LUT and the warning is gone.
    auto [lut, record] = resolve_conversion(src, cfg, "", InputTransfer::dlog_m, [&](const std::string& m) { said.push_back(m); });
    ASSERT_TRUE(lut);
    EXPECT_EQ(record["how"], "Hersteller-LUT");
    EXPECT_EQ(record["source"], "DJI_OsmoPocket3_DLogM_to_Rec709.cube");
    EXPECT_FALSE(record.contains("warning"));
    EXPECT_THAT(said, ElementsAre("Log erkannt (dlog_m) -> DJI_OsmoPocket3_DLogM_to_Rec709.cube"));
}

TEST_F(EngineRun, NormalisationRecordInItsOrder) {
    const std::string src = picture("warm.png");
    RunOptions o = quiet();
    o.name = "Mein Name";
    o.strength = 0.7;
    const Json r = run(src, configuration(), o);
    // The record keeps its keys in the order in which they were added, and that order is part of
    // what is checked. A new entry in run has to be added here in its place.
    EXPECT_THAT(keys_of(r), ElementsAre("source", "reference", "reference_lut", "steps", "warnings", "ai",
                                        "conversion", "belichtung", "source_stats", "normalize_tone",
                                        "detected_cast", "method", "cdl", "graded_stats",
                                        "max_deviation_from_identity", "lut_path", "lut_size", "dctl_path",
                                        "preview_before", "preview_after"));
    EXPECT_EQ(r["method"], "normalize_only");
    EXPECT_EQ(r["normalize_tone"], true);
    EXPECT_THAT(r["steps"], ElementsAre("1 Frame(s) analysiert", "Nur Normalisierung (kein KI-Look)"));
    // Backend and provider are recorded even though no model was asked for.
    EXPECT_EQ(dump_json(r["ai"]), R"({"requested": false, "used": false, "backend": "api", "provider": )"
                                  R"("deepseek", "model": null, "vision_used": false, "image_roles": []})");
    EXPECT_EQ(r["lut_size"], 17);
    // The name becomes the file stem but not the title on this path.
    const std::string lut_path = r["lut_path"];
    // The blank in the name turns into an underscore and a time stamp follows, so the exact path
    // can only be matched by a pattern.
    EXPECT_TRUE(std::regex_match(lut_path, std::regex(path("luts") + R"(/Mein_Name_\d{8}_\d{6}\.cube)"))) << lut_path;
    // Read back from disk, so this checks the file a user would get and not only the record.
    const Cube lut = Cube::load(lut_path);
    EXPECT_EQ(lut.title, "Lumivane Normalize");
    EXPECT_EQ(lut.size, 17);
    // The cast is measured and removed: a warm picture gets a cooler LUT.
    EXPECT_GT(r["detected_cast"][1].get<double>(), 0.0);
    // The exact count makes an added message fail here, together with the fixed order of the four
    // below.
    ASSERT_EQ(log_.size(), 4u);
    EXPECT_EQ(log_[0], "Quelle: 1 Frame(s), 3072 Pixel ausgewertet");
    EXPECT_THAT(log_[1], ::testing::MatchesRegex(R"(Belichtung: [a-z]+ \(L=0\.[0-9][0-9]\))"));
    EXPECT_EQ(log_[2], "LUT geschrieben: " + lut_path);
    EXPECT_EQ(log_[3], "DCTL geschrieben: " + fs::path(lut_path).stem().string() + ".dctl");
}

TEST_F(EngineRun, StrengthZeroGivesIdentityAndTheNeutralWarning) {
    const std::string src = picture("warm.png");
    RunOptions o = quiet();
    // At strength 0 the correction is blended away completely, which leaves the identity.
    o.strength = 0.0;
    // An explicit output path is used as given, without the time stamp that a name would get.
    o.out_path = path("elsewhere/zero.cube");
    fs::create_directories(path("elsewhere"));
    const Json r = run(src, configuration(), o);
    EXPECT_EQ(r["max_deviation_from_identity"], 0.0);
    EXPECT_THAT(r["warnings"], ::testing::Contains("Die LUT ist nahezu neutral - am Material gab es kaum etwas zu korrigieren."));
    EXPECT_EQ(r["lut_path"], path("elsewhere/zero.cube"));
    // lut_dir is created even though the LUT goes elsewhere; the DCTL and previews follow the LUT.
    EXPECT_TRUE(fs::is_directory(path("luts")));
    EXPECT_TRUE(fs::is_empty(path("luts")));
    EXPECT_EQ(r["dctl_path"], path("elsewhere/zero.dctl"));
    EXPECT_EQ(r["preview_before"], path("elsewhere/previews/zero_vorher.png"));
    EXPECT_EQ(r["preview_after"], path("elsewhere/previews/zero_nachher.png"));
    const Cube lut = Cube::load(path("elsewhere/zero.cube"));
    // Exactly 0 is possible after a round trip through text: with 17 points the identity values
    // are multiples of 1/16 = 0.0625, which four decimals hold exactly.
    EXPECT_EQ(lut.max_deviation_from_identity(), 0.0);
}

TEST_F(EngineRun, NeutralWarningComparesTheRoundedDeviation) {
    const std::string src = picture("warm.png");
    RunOptions o = quiet();
    o.out_path = path("full.cube");
    // The deviation at the default strength is the yardstick from which the two strengths below
    // are derived.
    const double full = run(src, configuration(), o)["max_deviation_from_identity"];
    // Keeps both strengths small: the larger one, 0.004 / full, stays below 0.2.
    ASSERT_GT(full, 0.02);
    // The blend scales the deviation linearly; aim at 0.00399 and 0.00400 after rounding.
    struct Case { double target; bool warns; };
    for (const Case c : {Case{0.00399, true}, Case{0.00400, false}}) {
        SCOPED_TRACE(c.target);
        RunOptions s = quiet();
        s.out_path = path("scaled.cube");
        // If full were 0.2, a target of 0.00399 would need a strength of 0.01995. The tiny factor
        // lifts the result just over the target, so that floating-point error cannot push it under
        // before rounding.
        s.strength = c.target / full * (1 + 1e-9);
        const Json r = run(src, configuration(), s);
        EXPECT_EQ(r["max_deviation_from_identity"], c.target);
        const bool warned = std::count(r["warnings"].begin(), r["warnings"].end(),
                                       "Die LUT ist nahezu neutral - am Material gab es kaum etwas zu korrigieren.");
        // The limit itself is no longer neutral: 0.00399 warns and 0.00400 does not.
        EXPECT_EQ(warned, c.warns);
    }
}

TEST_F(EngineRun, MatchingAPictureAgainstItselfReportsNoImprovement) {
    const std::string src = picture("same.png");
    RunOptions o = quiet();
    // The source serves as its own reference, so there is no distance to close.
    o.references = reference_set({src}, configuration(), o);
    const Json r = run(src, configuration(), o);
    EXPECT_EQ(r["method"], "reference_match");
    EXPECT_EQ(r["match_before"]["score"], 0.0);
    // With a score of 0 before the match there is nothing to divide an improvement by; the record
    // has to hold the number 0.0 and not null or an invalid value.
    EXPECT_EQ(dump_json(r["improvement_pct"]), "0.0");
    EXPECT_THAT(keys_of(r), ElementsAre("source", "reference", "reference_lut", "steps", "warnings", "ai",
                                        "conversion", "belichtung", "source_stats", "reference_files",
                                        "reference_stats", "method", "match_before", "match_after",
                                        "improvement_pct", "split_tone_before", "split_tone_after", "cdl",
                                        "graded_stats", "max_deviation_from_identity", "lut_path", "lut_size",
                                        "dctl_path", "preview_before", "preview_after"));
    EXPECT_THAT(r["steps"], ElementsAre("1 Frame(s) analysiert", "Referenz-Match (banded)"));
    EXPECT_EQ(Cube::load(r["lut_path"]).title, "Lumivane Match");
}

// A choice given as an option wins over the configuration; the configuration's text is read
// once, and a method or mode it does not name is refused before anything is loaded.
TEST_F(EngineRun, ChoicesComeFromTheOptionsElseTheConfiguration) {
    const std::string src = picture("warm.png");
    const std::string ref = picture("cool.png", 0.9, {-0.05, 0.0, 0.08});
    Json cfg = configuration();
    cfg["method"] = "reinhard";
    cfg["input_transfer"] = "irgendwas";  // any other text means detection
    RunOptions o = quiet();
    // The set is measured with the same configuration as the run that uses it.
    o.references = reference_set({ref}, cfg, o);
    const Json configured = run(src, cfg, o);
    EXPECT_THAT(configured["steps"], ::testing::Contains("Referenz-Match (reinhard)"));
    EXPECT_TRUE(configured["conversion"]["detection"].is_object());

    // Set on the same options while the configuration still says reinhard, so the result shows
    // which of the two wins.
    o.method = MatchMethod::mk;
    o.input_transfer = InputTransfer::none;
    const Json chosen = run(src, cfg, o);
    EXPECT_THAT(chosen["steps"], ::testing::Contains("Referenz-Match (mk)"));
    EXPECT_TRUE(chosen["conversion"]["detection"].is_null());
    // Checks that the other method was really computed and not merely named in the steps.
    EXPECT_NE(chosen["transform_matrix"], configured["transform_matrix"]);

    struct Bad { const char* key; const char* value; const char* message; };
    // Unlike an unknown input_transfer, which falls back to detection, an unknown method or mode
    // is an error.
    for (const Bad& b : {Bad{"method", "histogram", "Unbekannte Methode 'histogram'. Erlaubt: ['banded', 'mk', 'reinhard']"},
                         Bad{"mode", "warm", "Unbekannter Modus: warm"}}) {
        SCOPED_TRACE(b.key);
        Json bad = configuration();
        bad[b.key] = b.value;
        // quiet() has no reference, so the method is refused even in a run that would not use it.
        EXPECT_THROW_MESSAGE(run(src, bad, quiet()), ValueError, b.message);
    }
}

// One measured set serves runs on several threads at once: it is read, never changed, and its
// files are not opened again.
TEST_F(EngineRun, RunsShareOneMeasuredReferenceSet) {
    const std::string src = picture("warm.png");
    const std::string ref = picture("cool.png", 0.9, {-0.05, 0.0, 0.08});
    RunOptions o = quiet();
    o.references = reference_set({ref}, configuration(), o);
    // With the file gone, a run that tried to open the reference again would fail.
    fs::remove(ref);
    const std::vector<std::string> outputs{path("a.cube"), path("b.cube"), path("c.cube")};
    // Sized in advance: each thread writes only its own element, and the vector never moves while
    // they run.
    std::vector<Json> records(outputs.size());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < outputs.size(); ++i)
        runs.emplace_back([&, i] {
            // Each thread takes its own copy of the options but shares the one reference set. The
            // log is replaced because the fixture's log_ must not be written from several threads.
            RunOptions own = o;
            own.log = [](const std::string&) {};
            own.out_path = outputs[i];
            records[i] = run(src, configuration(), own);
        });
    // Records and files may only be read once every thread has ended.
    for (auto& t : runs) t.join();
    const std::string first = read_all(outputs[0]);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE(outputs[i]);
        EXPECT_EQ(records[i]["reference"], Json::array({ref}));
        EXPECT_EQ(records[i]["reference_files"], Json::array({"cool.png"}));
        EXPECT_EQ(records[i]["match_after"], records[0]["match_after"]);
        // The three LUT files must agree byte for byte, which also means that nothing specific to
        // a run, such as its path, may be written into them.
        EXPECT_EQ(read_all(outputs[i]), first);
    }
}

TEST_F(EngineRun, AReferenceLutWinsAndTheReferencesAreOnlyNamed) {
    const std::string src = picture("warm.png");
    std::ofstream(path("film.cube")) << "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    RunOptions o = quiet();
    o.reference_lut = path("film.cube");
    // The reference LUT is already set at this point, so reference_set only keeps the name of the
    // picture, which does not even exist, and measures nothing.
    o.references = reference_set({path("fehlt.jpg")}, configuration(), o);
    EXPECT_FALSE(o.references->measured());
    const Json r = run(src, configuration(), o);
    EXPECT_EQ(r["method"], "reference_lut");
    EXPECT_EQ(r["reference"], Json::array({path("fehlt.jpg")}));
    EXPECT_FALSE(r.contains("reference_files"));

    // Without the reference LUT an unmeasured set cannot be matched against.
    RunOptions unmeasured = quiet();
    // The same set without the LUT in front of it: the run has to refuse it instead of matching
    // against empty statistics.
    unmeasured.references = o.references;
    EXPECT_THROW_MESSAGE(run(src, configuration(), unmeasured), ValueError, "Die Referenzen wurden nicht gemessen.");
}

TEST_F(EngineRun, FailuresWriteNothing) {
    const std::string src = picture("a.png");
    Image black(32, 32);
    const std::string dark = save_preview(black, path("black.png"));
    // Announces two points per axis, which takes 8 rows, but holds only one.
    std::ofstream(path("broken.cube")) << "LUT_3D_SIZE 2\n0 0 0\n";
    // A plain file where a folder is needed: creating "file/luts" must fail with error 20, not a
    // directory.
    std::ofstream(path("file")) << "x";

    // setup alters fresh options and a fresh configuration just before the run. The message is
    // compared as a prefix, so an empty one accepts any text and only the kind of error counts.
    struct Case {
        const char* name;
        std::string source;
        std::function<void(RunOptions&, Json&)> setup;
        std::string kind, message;
    };
    const Case cases[] = {
        {"missing source", path("fehlt.mov"), [](RunOptions&, Json&) {}, "FileNotFoundError",
         "Quelle nicht gefunden: " + path("fehlt.mov")},
        // The configuration's own connection has no key.
        {"model requested", src, [](RunOptions& o, Json&) { o.use_ai = true; }, "DeepSeekError",
         "KI ist ausgewaehlt, aber die Verbindung ist nicht eingerichtet."},
        {"model from the configuration", src, [](RunOptions& o, Json&) { o.use_ai.reset(); }, "DeepSeekError",
         "KI ist ausgewaehlt, aber die Verbindung ist nicht eingerichtet."},
        {"all black", dark, [](RunOptions&, Json&) {}, "ValueError", "Keine auswertbaren Pixel"},
        {"broken reference LUT", src, [this](RunOptions& o, Json&) { o.reference_lut = path("broken.cube"); },
         "ValueError", ""},
        {"lut_dir blocked by a file", src, [this](RunOptions&, Json& c) { c["lut_dir"] = path("file/luts"); },
         "OSError", "[Errno 20] Not a directory: '" + path("file/luts") + "'"},
        // 2^32 + 17 must not wrap into a 17-point LUT.
        {"lut_size beyond an int", src, [](RunOptions&, Json& c) { c["lut_size"] = 4294967313ULL; }, "ValueError",
         "Ungueltiger Wert fuer lut_size in der Konfiguration: 4294967313"},
    };
    // Taken after the inputs above were made, so that only files left by a failed run can differ.
    const std::vector<std::string> before = written();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions o = quiet();
        Json cfg = configuration();
        c.setup(o, cfg);
        try {
            run(c.source, cfg, o);
            // Reached only if run returned normally; it records the failure and lets the remaining
            // cases go on.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.kind()), c.kind) << e.what();
            EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
        }
        EXPECT_EQ(written(), before);
        // written() lists files only and would miss an empty folder, so the output folder is
        // checked on its own.
        EXPECT_FALSE(fs::exists(path("luts")));
    }
}

// ---------------------------------------------------------------------------------------
// Model stages, with a scripted client in place of a connection.

namespace {

// What the scripted client answers and what it was asked; owned by the test so it
// outlives the client the run destroys.
struct Script {
    std::string provider = "deepseek";
    bool enabled = true;
    std::string text_model = "text-1";
    std::string vision_model = "vision-1";
    // One entry per scene description: the answer (or the message of a DeepSeekError when
    // `fail_describe`) and the model the provider reports for it.
    std::vector<std::pair<std::string, std::string>> descriptions;
    // Turns the answer text of each entry into an error message; the reported model is still taken
    // over.
    bool fail_describe = false;
    std::string look_answer;
    std::string look_reported = "text-1-2025";
    std::optional<std::string> look_failure;  // DeepSeekError message of the look request

    // Observed.
    std::vector<std::string> described_paths;
    // Noted during the request, because the picture is deleted before the test can look.
    std::vector<bool> picture_existed;
    std::vector<Json> chats;
    // Counts the clients made by the factory, which shows whether and how often a connection was
    // set up.
    int created = 0;
};

// Keeps only a reference to the Script, so what it was asked survives when run destroys the
// client. As with a real connection, last_model() names the model of the latest request only, so
// the caller has to read it before the next one.
class ScriptedClient : public deepseek::ModelClient {
public:
    explicit ScriptedClient(Script& s) : s_(s) {}
    std::string provider() const override { return s_.provider; }
    bool enabled() const override { return s_.enabled; }
    std::string text_model() const override { return s_.text_model; }
    std::string vision_model() const override { return s_.vision_model; }
    std::string last_model() const override { return last_; }

    std::string chat(const Json& messages, const std::string&, double, int, bool) override {
        s_.chats.push_back(messages);
        // Set before the possible failure, so a refused look still leaves a reported model.
        last_ = s_.look_reported;
        if (s_.look_failure) throw DeepSeekError(*s_.look_failure);
        return s_.look_answer;
    }
    std::string describe_scene(const std::string& image_path, int) override {
        s_.described_paths.push_back(image_path);
        s_.picture_existed.push_back(fs::is_regular_file(image_path));
        const std::size_t i = s_.described_paths.size() - 1;
        // The n-th request gets the n-th entry, and the last entry repeats: with two entries,
        // three requests get entries 0, 1 and 1. With no entries the subtraction wraps to a huge
        // number and at() throws, so a test that forgets to script a description notices.
        const auto& [answer, reported] = s_.descriptions.at(std::min(i, s_.descriptions.size() - 1));
        last_ = reported;
        if (s_.fail_describe) throw DeepSeekError(answer);
        return answer;
    }

private:
    Script& s_;
    std::string last_;
};

// Builds an answer with every field filled in, neutral except for the arguments. Tests that need
// an invalid answer spoil a single field of it, so that the error has one cause.
Json look_answer(double strength, double temperature = 0.0, double protect_skin = 0.0,
                 const std::string& rationale = "Etwas waermer.") {
    Json a = Json::object();
    // Temperature is set to zero here as well, which fixes the order of the keys, and gets its
    // real value right after.
    for (const char* k : {"temperature", "tint", "contrast", "saturation", "lift", "gain", "gamma"}) a[k] = 0.0;
    a["temperature"] = temperature;
    a["shadow_tint"] = Json::array({0.0, 0.0});
    a["highlight_tint"] = Json::array({0.0, 0.0});
    a["protect_skin"] = protect_skin;
    a["strength"] = strength;
    a["rationale"] = rationale;
    return a;
}

// The mean of red minus blue over the lattice: how warm a LUT makes things.
double warmth(const Cube& lut) {
    // An identity LUT gives 0, because red and blue take the same values over the lattice. Two
    // LUTs can thus be compared by one number, positive meaning warmer.
    double sum = 0;
    for (const Vec3& v : lut.data) sum += v[0] - v[2];
    return sum / static_cast<double>(lut.data.size());
}

// Looks at every depth, so a leftover is found wherever the run put it. rfind with position 0
// tests the start of the name only.
std::vector<std::string> vision_folders_below(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().rfind(".lumivane-vision-", 0) == 0) found.push_back(e.path().string());
    return found;
}

class ModelStages : public EngineRun {
protected:
    // Counterpart of quiet(). Vision is left at its default here, so a test that does not want
    // picture descriptions has to switch use_vision off itself.
    RunOptions with_model(double strength = 1.0) {
        RunOptions o;
        o.use_ai = true;
        o.strength = strength;
        o.log = [this](const std::string& m) { log_.push_back(m); };
        // Every call makes a new client on the same script_, so requests from several clients are
        // numbered in one sequence.
        o.client_factory = [this](const Json&) {
            ++script_.created;
            return std::make_unique<ScriptedClient>(script_);
        };
        return o;
    }
    // The user payload of the look request.
    Json look_payload(std::size_t i = 0) const { return Json::parse(script_.chats.at(i)[1]["content"].get<std::string>()); }

    // Loops reset it by assignment. The object stays in place, so the reference captured by the
    // factory remains valid.
    Script script_;
};

}  // namespace

TEST_F(ModelStages, LookWithoutReferenceFollowsTheNormalisationAndUsesTheScene) {
    const std::string src = picture("warm.png");
    // The blanks and the line end around the text have to be gone in the record, the log and the
    // look request.
    script_.descriptions = {{"  Ein Hafen am Abend, draussen, keine Menschen.\n", "vision-1-0325"}};
    script_.look_answer = look_answer(0.8, 0.5, 0.2).dump();
    Json cfg = configuration();
    cfg["style"] = "kuehl";
    // Two strengths meet here: 0.9 belongs to the run and 0.8, in the answer, to the look.
    const Json r = run(src, cfg, with_model(0.9));

    EXPECT_THAT(keys_of(r), ElementsAre("source", "reference", "reference_lut", "steps", "warnings", "ai",
                                        "conversion", "belichtung", "source_stats", "scene_description",
                                        "normalize_tone", "detected_cast", "method", "look_params", "rationale",
                                        "ai_look_strength", "cdl", "graded_stats", "max_deviation_from_identity",
                                        "lut_path", "lut_size", "dctl_path", "preview_before", "preview_after"));
    // Requested and reported model are kept apart: "vision-1" was asked for and "vision-1-0325"
    // answered.
    EXPECT_EQ(dump_json(r["ai"]),
              R"({"requested": true, "used": true, "backend": "api", "provider": "deepseek", "model": "text-1-2025", )"
              R"("vision_used": true, "image_roles": [{"role": "source", "file": "warm.png", "model_requested": )"
              R"("vision-1", "model": "vision-1-0325"}], "model_requested": "text-1", "vision_model_requested": )"
              R"("vision-1", "vision_model": "vision-1-0325", "vision_models": ["vision-1-0325"]})");
    EXPECT_EQ(r["scene_description"], "Ein Hafen am Abend, draussen, keine Menschen.");
    EXPECT_EQ(r["method"], "normalize_plus_ai_look");
    // Without a reference there is no cap, so the answer's 0.8 is used in full.
    EXPECT_EQ(r["ai_look_strength"], 0.8);
    EXPECT_EQ(r["rationale"], "Etwas waermer.");
    EXPECT_EQ(r["look_params"]["temperature"], 0.5);
    EXPECT_THAT(r["steps"], ElementsAre("1 Frame(s) analysiert", "Szene per Vision-Modell beschrieben",
                                        "Validierte Look-Parameter vom Sprachmodell"));
    EXPECT_THAT(log_, ::testing::Contains("Szene (Vision): Ein Hafen am Abend, draussen, keine Menschen."));
    EXPECT_THAT(log_, ::testing::Contains("KI-Look: Etwas waermer."));
    EXPECT_EQ(Cube::load(r["lut_path"]).title, "Lumivane KI-Look");

    // The frame was a real picture inside a hidden folder of lut_dir, gone afterwards.
    ASSERT_EQ(script_.described_paths.size(), 1u);
    EXPECT_TRUE(script_.picture_existed[0]);
    const fs::path described(script_.described_paths[0]);
    EXPECT_EQ(described.filename(), "frame.png");
    // The hidden folder must lie directly in lut_dir, not in the system's temporary folder.
    EXPECT_EQ(described.parent_path().parent_path(), fs::path(path("luts")));
    EXPECT_THAT(described.parent_path().filename().string(), ::testing::StartsWith(".lumivane-vision-"));
    EXPECT_THAT(vision_folders_below(dir_), ::testing::IsEmpty());

    // The text model sees the measurements, the style and the scene; no reference brief.
    ASSERT_EQ(script_.chats.size(), 1u);
    const Json payload = look_payload();
    EXPECT_EQ(payload["gemessene_statistik"], r["source_stats"]);
    EXPECT_EQ(payload["gewuenschter_stil"], "kuehl");
    EXPECT_EQ(payload["analyse_eigenes_material"], "Ein Hafen am Abend, draussen, keine Menschen.");
    EXPECT_EQ(payload["analyse_referenzbild"], "(keine)");

    // A warm look on top of the same normalisation makes a warmer LUT than no look.
    RunOptions plain = quiet();
    plain.strength = 0.9;
    // Same source and same strength as above, so the look is the only cause of a difference. The
    // configuration's style does not matter without a model.
    plain.out_path = path("plain.cube");
    const Json p = run(src, configuration(), plain);
    EXPECT_GT(warmth(Cube::load(r["lut_path"])), warmth(Cube::load(p["lut_path"])) + 0.01);
}

TEST_F(ModelStages, NeutralLookLeavesTheCorrectionAsItIsAtTheRunsStrength) {
    const std::string src = picture("warm.png");
    // A look at full strength whose values are all neutral must change nothing.
    script_.look_answer = look_answer(1.0).dump();
    // 0.6 and not 1 on purpose: if the run's strength were applied twice, the correction would
    // shrink to 0.36 and the comparison below would fail.
    RunOptions o = with_model(0.6);
    // No description is scripted, so a vision request would fail the run.
    o.use_vision = false;
    o.out_path = path("ai.cube");
    const Json r = run(src, configuration(), o);
    EXPECT_EQ(dump_json(r["ai"]), R"({"requested": true, "used": true, "backend": "api", "provider": "deepseek", )"
                                  R"("model": "text-1-2025", "vision_used": false, "image_roles": [], )"
                                  R"("model_requested": "text-1"})");
    EXPECT_FALSE(r.contains("scene_description"));
    EXPECT_EQ(look_payload()["analyse_eigenes_material"], "(keine)");

    RunOptions plain = quiet();
    plain.strength = 0.6;
    plain.out_path = path("plain.cube");
    run(src, configuration(), plain);
    const Cube with_look = Cube::load(path("ai.cube"));
    const Cube without = Cube::load(path("plain.cube"));
    ASSERT_EQ(with_look.data.size(), without.data.size());
    double worst = 0;
    for (std::size_t i = 0; i < with_look.data.size(); ++i)
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(with_look.data[i][c] - without.data[i][c]));
    // Bounds the largest difference in any single channel over all 4913 lattice points.
    EXPECT_LT(worst, 2e-4);
}

TEST_F(ModelStages, ReferenceMatchCapsTheLookAndRecordsBothDescriptions) {
    const std::string src = picture("warm.png");
    const std::string ref = picture("cool.png", 0.9, {-0.05, 0.0, 0.08});
    // first and second are the models reported for source and reference. vision_model is set only
    // if both name the same one; vision_models lists each reported name once, in the order of the
    // requests. With "" and "m2" that gives null and ["m2"].
    struct Case {
        const char* name;
        std::string first, second;
        std::string vision_model, vision_models;
    };
    const Case cases[] = {
        {"different models", "m1", "m2", "null", R"(["m1", "m2"])"},
        {"same model", "m1", "m1", R"("m1")", R"(["m1"])"},
        {"no model reported", "", "", "null", "[]"},
        {"one reported", "", "m2", "null", R"(["m2"])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the noted requests too, so that the first look request of this round is again at
        // index 0.
        script_ = Script{};
        script_.descriptions = {{"Quelle: ein Hafen.", c.first}, {"Referenz: eine Strasse bei Nacht.", c.second}};
        script_.look_answer = look_answer(0.8, 0.3).dump();
        RunOptions o = with_model();
        // Measured with the options of a vision run, so the set keeps the frame that the reference
        // description needs.
        o.references = reference_set({ref}, configuration(), o);
        o.out_path = path("match.cube");
        const Json r = run(src, configuration(), o);

        EXPECT_EQ(r["method"], "reference_match_plus_ai_look");
        // The answer asks for 0.8, but after a match at most 0.35 is applied. look_params in the
        // next line keeps the answer as it was given.
        EXPECT_EQ(r["ai_look_strength"], 0.35);
        EXPECT_EQ(r["look_params"]["strength"], 0.8);
        EXPECT_EQ(dump_json(r["ai"]["vision_model"]), c.vision_model);
        EXPECT_EQ(dump_json(r["ai"]["vision_models"]), c.vision_models);
        ASSERT_EQ(r["ai"]["image_roles"].size(), 2u);
        EXPECT_EQ(r["ai"]["image_roles"][1]["role"], "reference");
        EXPECT_EQ(r["ai"]["image_roles"][1]["file"], "cool.png");
        // An empty model name is recorded as null and not as an empty string.
        EXPECT_EQ(dump_json(r["ai"]["image_roles"][0]["model"]), c.first.empty() ? "null" : "\"" + c.first + "\"");
        EXPECT_EQ(r["reference_scene_description"], "Referenz: eine Strasse bei Nacht.");
        EXPECT_THAT(keys_of(r), ::testing::IsSupersetOf({"scene_description", "reference_scene_description"}));
        // The reference description sits right after the reference statistics.
        const auto keys = keys_of(r);
        const auto at = std::find(keys.begin(), keys.end(), "reference_stats");
        ASSERT_NE(at, keys.end());
        EXPECT_EQ(*(at + 1), "reference_scene_description");
        EXPECT_THAT(r["steps"], ElementsAre("1 Frame(s) analysiert", "Szene per Vision-Modell beschrieben",
                                            "Referenz-Match (banded)", "Validierte Look-Parameter vom Sprachmodell"));
        EXPECT_EQ(Cube::load(r["lut_path"]).title, "Lumivane KI-Look");

        // The model is told what the match already did, and sees the matched statistics.
        const Json payload = look_payload();
        // The model receives the statistics after the match; those of the untouched source are in
        // the brief, under source_stats_before_match.
        EXPECT_NE(payload["gemessene_statistik"], r["source_stats"]);
        // The brief is JSON text inside the payload, which makes this the second level of parsing.
        const Json brief = Json::parse(payload["analyse_referenzbild"].get<std::string>());
        EXPECT_THAT(keys_of(brief), ElementsAre("reference_stats", "reference_files", "scene",
                                                "source_stats_before_match", "already_applied", "instruction"));
        EXPECT_EQ(brief["reference_stats"], r["reference_stats"]);
        EXPECT_EQ(brief["reference_files"], Json::array({"cool.png"}));
        EXPECT_EQ(brief["scene"], "Referenz: eine Strasse bei Nacht.");
        EXPECT_EQ(brief["source_stats_before_match"], r["source_stats"]);
        EXPECT_EQ(brief["already_applied"], "reference_match");
        EXPECT_EQ(brief["instruction"],
                  "Der mathematische Match ist bereits angewendet. Die gemessene_statistik zeigt sein Ergebnis. "
                  "Entscheide nur eine behutsame Restkorrektur; keinen zweiten vollstaendigen Match. Die effektive "
                  "Look-Staerke ist auf 0.35 begrenzt.");
        // One-line engine form: the brief is sent exactly as the engine writes JSON.
        EXPECT_EQ(payload["analyse_referenzbild"].get<std::string>(), dump_json(brief));
        EXPECT_THAT(vision_folders_below(dir_), ::testing::IsEmpty());
    }
}

// A set described once beforehand (as a batch does for all its shots) gives the run the same
// record as a run that asks the model itself, without a second reference request.
TEST_F(ModelStages, AStoredReferenceDescriptionStandsInForTheModelsAnswer) {
    const std::string src = picture("warm.png");
    const std::string ref = picture("cool.png", 0.9, {-0.05, 0.0, 0.08});
    // A run asks for the source first and for the reference second, so the answers are scripted in
    // that order.
    script_.descriptions = {{"Quelle: ein Hafen.", "m1"}, {"Referenz: eine Strasse bei Nacht.", "m1"}};
    script_.look_answer = look_answer(0.8, 0.3).dump();
    RunOptions live = with_model();
    live.out_path = path("match.cube");
    live.references = reference_set({ref}, configuration(), live);
    const Json asked = run(src, configuration(), live);
    ASSERT_EQ(script_.described_paths.size(), 2u);
    const std::vector<std::string> asked_log = log_;

    script_ = Script{};
    // In reverse order this time: the reference is described before the run, and the source
    // follows during it.
    script_.descriptions = {{"Referenz: eine Strasse bei Nacht.", "m1"}, {"Quelle: ein Hafen.", "m1"}};
    script_.look_answer = look_answer(0.8, 0.3).dump();
    RunOptions stored = with_model();
    // The same output path as before, because the record contains the paths and the two records
    // are compared as a whole.
    stored.out_path = path("match.cube");
    // reference_set hands out a set that cannot be changed. The description has to be filled in
    // before the set goes to a run, so the const is taken off for this step.
    std::shared_ptr<ReferenceSet> set = std::const_pointer_cast<ReferenceSet>(reference_set({ref}, configuration(), stored));
    describe_references(*set, configuration(), stored);
    EXPECT_EQ(set->description, "Referenz: eine Strasse bei Nacht.");
    // One client for the description beforehand; the run makes the second.
    EXPECT_EQ(script_.created, 1);
    stored.references = set;
    log_.clear();
    const Json given = run(src, configuration(), stored);
    EXPECT_EQ(script_.described_paths.size(), 2u) << "one for the reference beforehand, one for the source";
    // Equal text means that the record does not reveal whether the description was stored or
    // fresh, down to the reported models and the order of keys.
    EXPECT_EQ(dump_json(given), dump_json(asked));
    EXPECT_EQ(log_, asked_log);
    EXPECT_THAT(vision_folders_below(dir_), ::testing::IsEmpty());

    // Without vision the set is left as it is and no client is made.
    RunOptions blind = with_model();
    blind.use_vision = false;
    std::shared_ptr<ReferenceSet> plain = std::const_pointer_cast<ReferenceSet>(reference_set({ref}, configuration(), stored));
    describe_references(*plain, configuration(), blind);
    EXPECT_FALSE(plain->description);
    // Still the two from above, so the call without vision made none.
    EXPECT_EQ(script_.created, 2);
}

TEST_F(ModelStages, AVisionRunNeedsTheReferenceFrameKeptInTheSet) {
    const std::string src = picture("warm.png");
    const std::string ref = picture("cool.png", 0.9, {-0.05, 0.0, 0.08});
    script_.descriptions = {{"Ein Hafen.", "m1"}};
    script_.look_answer = look_answer(0.5).dump();
    RunOptions o = with_model();
    // Measured for a run without a model: no frame for the vision model.
    o.references = reference_set({ref}, configuration(), quiet());
    EXPECT_FALSE(o.references->description_frame);
    EXPECT_THROW_MESSAGE(run(src, configuration(), o), ValueError,
                         "Die Referenzen wurden ohne Bild fuer das Vision-Modell gemessen.");
    // The same picture measured with options that ask for vision does keep its frame.
    EXPECT_TRUE(reference_set({ref}, configuration(), o)->description_frame);
}

TEST_F(ModelStages, ReferenceLutContextAndAWeakLookBelowTheCap) {
    const std::string src = picture("warm.png");
    std::ofstream(path("film.cube")) << "TITLE \"Film Look\"\nLUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    // Below the cap of 0.35, so the strength must stay 0.2: the cap limits a look but never raises
    // it.
    script_.look_answer = look_answer(0.2).dump();
    RunOptions o = with_model();
    o.use_vision = false;
    o.reference_lut = path("film.cube");
    o.name = "Abend";
    const Json r = run(src, configuration(), o);
    EXPECT_EQ(r["method"], "reference_lut_plus_ai_look");
    EXPECT_EQ(r["ai_look_strength"], 0.2);
    // With a look the given name becomes the title, unlike in the normalisation test, where it
    // shaped the file name only.
    EXPECT_EQ(Cube::load(r["lut_path"]).title, "Abend");
    const Json brief = Json::parse(look_payload()["analyse_referenzbild"].get<std::string>());
    // Several fields are packed into one array so that a single comparison covers both their
    // values and their types.
    EXPECT_EQ(dump_json(Json::array({brief["reference_lut"], brief["reference_lut_title"], brief["reference_lut_size"],
                                     brief["already_applied"]})),
              R"(["film.cube", "Film Look", 2, "reference_lut"])");
    // Without a measured reference or vision, the brief has neither reference statistics nor a
    // scene.
    EXPECT_THAT(keys_of(brief), ElementsAre("reference_lut", "reference_lut_title", "reference_lut_size",
                                            "source_stats_before_match", "already_applied", "instruction"));
}

TEST_F(ModelStages, EveryStageFailureEndsTheRunAndLeavesNothing) {
    // Not a picture: a run that got as far as loading frames would fail differently.
    std::ofstream(path("kaputt.png")) << "kein Bild";
    const std::string src = picture("warm.png");
    const std::string not_enabled =
        "KI ist ausgewaehlt, aber die Verbindung ist nicht eingerichtet. Zugang/Anbieter pruefen oder bewusst "
        "Offline waehlen.";
    // setup spoils a script that would otherwise succeed. describes is the number of description
    // requests made before the failure: 0 shows that the run stopped ahead of the vision stage, 1
    // that it got at least that far.
    struct Case {
        const char* name;
        std::string source;
        std::function<void(Script&)> setup;
        std::string kind, message;
        std::size_t describes;
    };
    const Case cases[] = {
        {"not enabled, before any frame", path("kaputt.png"), [](Script& s) { s.enabled = false; }, "DeepSeekError",
         not_enabled, 0},
        {"no vision model, before any frame", path("kaputt.png"), [](Script& s) { s.vision_model = ""; },
         "DeepSeekError", "Vision ist ausgewaehlt. Bitte ein Vision-Modell eintragen oder Vision ausschalten.", 0},
        {"blank description", src, [](Script& s) { s.descriptions = {{" \n\t ", "m1"}}; }, "DeepSeekError",
         "Das Vision-Modell hat keine Szenenbeschreibung geliefert.", 1},
        {"description of Unicode blanks", src, [](Script& s) { s.descriptions = {{"\u00a0\u3000\u2009", "m1"}}; },
         "DeepSeekError", "Das Vision-Modell hat keine Szenenbeschreibung geliefert.", 1},
        {"description request fails", src,
         [](Script& s) {
             s.descriptions = {{"Leere oder abgelehnte Antwort vom KI-Modell.", ""}};
             s.fail_describe = true;
         },
         "DeepSeekError", "Leere oder abgelehnte Antwort vom KI-Modell.", 1},
        {"refused look", src,
         [](Script& s) { s.look_failure = "Keine vollstaendige KI-Antwort: Abbruch, Ablehnung oder Tokenlimit."; },
         "DeepSeekError", "Keine vollstaendige KI-Antwort: Abbruch, Ablehnung oder Tokenlimit.", 1},
        {"look is not JSON", src, [](Script& s) { s.look_answer = "Ich wuerde es waermer machen."; }, "ValueError",
         "", 1},
        {"look breaks the contract", src,
         [](Script& s) {
             Json a = look_answer(0.5);
             // The only field outside what the contract allows; the rest of the answer is valid.
             a["saturation"] = 3.0;
             s.look_answer = a.dump();
         },
         "ValueError", "", 1},
        {"look is a list", src, [](Script& s) { s.look_answer = "[0.1, 0.2]"; }, "ValueError", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_ = Script{};
        script_.descriptions = {{"Ein Hafen.", "m1"}};
        script_.look_answer = look_answer(0.5).dump();
        c.setup(script_);
        // Clears what an earlier case may have left, so that each one starts without an output
        // folder.
        fs::remove_all(path("luts"));
        const std::vector<std::string> before = written();
        try {
            run(c.source, configuration(), with_model());
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.kind()), c.kind) << e.what();
            EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
        }
        // Even a connection that is not set up needs a client first, since enabled() is asked of
        // the client itself. The count also rules out a second attempt after a failure.
        EXPECT_EQ(script_.created, 1);
        EXPECT_EQ(script_.described_paths.size(), c.describes);
        EXPECT_EQ(written(), before);
        EXPECT_THAT(vision_folders_below(dir_), ::testing::IsEmpty());
    }
}

TEST_F(ModelStages, ClientErrorsEndTheRunAndNoClientIsMadeWithoutAModel) {
    const std::string src = picture("warm.png");
    RunOptions o = with_model();
    // The return type has to be spelled out: a lambda that only throws would otherwise return void
    // and not fit the factory.
    o.client_factory = [](const Json&) -> deepseek::ClientPtr { throw ValueError("Unbekannter KI-Anbieter: x"); };
    EXPECT_THROW_MESSAGE(run(src, configuration(), o), ValueError, "Unbekannter KI-Anbieter: x");

    RunOptions off = quiet();
    // Offered although no model is wanted; the count has to stay at 0 to show that the run never
    // calls it.
    off.client_factory = [this](const Json&) {
        ++script_.created;
        return std::make_unique<ScriptedClient>(script_);
    };
    Json cfg = configuration();
    cfg["ai_backend"] = "cli";
    // An empty program name is recorded as "cli:claude", so the record names a provider even when
    // the setting is blank.
    cfg["cli_provider"] = "";
    const Json r = run(src, cfg, off);
    EXPECT_EQ(script_.created, 0);
    EXPECT_EQ(dump_json(r["ai"]), R"({"requested": false, "used": false, "backend": "cli", "provider": )"
                                  R"("cli:claude", "model": null, "vision_used": false, "image_roles": []})");
}

TEST_F(ModelStages, DescribeFrameMakesItsFolderAndRemovesItOnEveryWayOut) {
    Image frame(8, 8);
    script_.descriptions = {{"  Ein Bild. ", "m"}};
    ScriptedClient client(script_);
    // Two levels that do not exist yet: both have to be created, and they stay, while the hidden
    // folder inside them goes.
    const std::string deep = path("neu/tiefer");
    EXPECT_EQ(_describe_frame(client, frame, deep), "Ein Bild.");
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(fs::is_empty(deep));
    EXPECT_TRUE(script_.picture_existed.at(0));

    // The client reads the script through its reference, so the switch applies to its next
    // request. The only description is used again, now as the message of the error.
    script_.fail_describe = true;
    EXPECT_THROW(_describe_frame(client, frame, deep), DeepSeekError);
    // The clean-up must happen on the way out through the exception too.
    EXPECT_TRUE(fs::is_empty(deep));
}
