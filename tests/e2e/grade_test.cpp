// `grade` through the built program on the shared corpus: the three correction paths, clips
// and DJI conversion, exposure and border handling, output naming, the JSON record and the
// text summary, failures that write nothing; every written LUT is checked with ffmpeg and
// OpenColorIO, and ffmpeg's lut3d applied to the source must give the after-preview.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>

#include "lumivane/cube.hpp"
#include "run_program.hpp"
#include "support/json_out.hpp"
#include "support/pyfmt.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace {

std::string program() { return engine_path(); }

// Tests look for this text as a whole entry of the warnings list, so its spelling matters in both
// directions: a changed character breaks the strength-0 check and makes the check for its absence
// pass for the wrong reason.
const char* const NEUTRAL = "Die LUT ist nahezu neutral - am Material gab es kaum etwas zu korrigieren.";
// Compared in full in three places: the conversion record, the first entry of the warnings list
// and the HINWEIS line of the text summary.
const char* const DLOG_M =
    "D-Log M erkannt, aber keine passende Hersteller-LUT gefunden. DJI hat die D-Log-M-Kurve nie "
    "veroeffentlicht - eine selbst gerechnete Konvertierung waere geraten. Es wird ohne Konvertierung "
    "weitergearbeitet.";
// Relative to HOME. The pocket clip test creates this folder below the test folder, which
// grade_raw hands to the program as HOME.
const char* const RESOLVE_LUT_ROOT = "Library/Application Support/Blackmagic Design/DaVinci Resolve/LUT";

// Every HOME is a fresh folder, so no configuration or Resolve LUT folder of the machine is used.
class Grade : public ::testing::Test {
protected:
    // The order matters: path() builds on dir_, so the folder must exist first, and the
    // configuration must be on disk before a test starts the program.
    void SetUp() override {
        // mkdtemp replaces the six X in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/lumivane-grade-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // grade_raw passes this folder as TMPDIR, so it has to exist before the first run.
        fs::create_directories(path("tmp"));
        write_config(Json::object());
    }
    void TearDown() override {
        ::chmod(path("locked").c_str(), 0700);
        // HOME, TMPDIR and the default LUT folder lie below dir_, so one recursive delete clears
        // the configuration, LUTs, previews and frame folders together.
        fs::remove_all(dir_);
    }

    // Joins by plain text, so the name must be relative. The result is valid from SetUp on, once
    // dir_ is filled.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string lut_dir() const { return path("luts"); }

    // Replaces the whole configuration: settings from an earlier call are gone. The LUT folder is
    // set first and the entries of `extra` are copied over it, so a test can override it by
    // passing its own "lut_dir".
    void write_config(Json extra) const {
        Json cfg = Json::object();
        cfg["lut_dir"] = lut_dir();
        for (const auto& [k, v] : extra.items()) cfg[k] = v;
        // The stream is a temporary and closes at the end of the statement, so the text is on disk
        // before a program started next reads it.
        std::ofstream(path(".lumivane_deepseek.json")) << cfg.dump();
    }

    // Takes just what follows `grade` and judges nothing: status, stdout and stderr come back as
    // they are, so the failure tests can use it as well as grade().
    ProgramResult grade_raw(std::vector<std::string> args) const {
        args.insert(args.begin(), {program(), "-m", "lumivane.cli", "grade"});
        // Frame folders of clips stay behind by design: keep them inside the test folder.
        return run_program(args, "", {{"HOME", dir_}, {"TMPDIR", path("tmp")}}, {"DEEPSEEK_API_KEY"});
    }

    // A successful `grade --no-ai --json` and its record.
    Json grade(std::vector<std::string> args) const {
        // Appended behind the caller's arguments, so the source stays the first word after
        // `grade`.
        args.insert(args.end(), {"--no-ai", "--json"});
        const ProgramResult r = grade_raw(args);
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(r.err, "");
        // The record must be the one line on stdout. A log line before it would give two newlines
        // and end here, ahead of the parser. The empty test comes before back(), which needs at
        // least one character.
        if (r.status != 0 || r.out.empty() || r.out.back() != '\n' ||
            std::count(r.out.begin(), r.out.end(), '\n') != 1) {
            ADD_FAILURE() << "expected one JSON line, got: " << r.out;
            return Json::object();
        }
        Json result = Json::parse(r.out);
        // Printing the parsed record again must give the same bytes, which pins key order,
        // separators and the spelling of numbers, not just the values.
        EXPECT_EQ(dump_json(result) + "\n", r.out);
        return result;
    }

    // Paths relative to the test folder, sorted because directory iteration has no fixed order, so
    // two snapshots can be compared directly. Folders are left out: a run that merely creates an
    // empty folder leaves the list unchanged.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir_).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Absolute path without a trailing slash, set in SetUp and different for each test.
    std::string dir_;
};

// The written LUT is a valid .cube for ffmpeg and OpenColorIO, agrees with them at a lattice
// point, and the DCTL and previews named in the record exist.
void check_outputs(const Json& r) {
    // value() falls back to an empty string, so the trace line also works on the empty object that
    // grade() returns after a failure.
    SCOPED_TRACE("outputs of " + r.value("source", std::string()));
    const std::string lut_path = r["lut_path"];
    const Cube lut = Cube::load(lut_path);
    // The record must name the size really written, which can differ from the one asked for: the
    // pocket clip asks for 17 and gets 33.
    EXPECT_EQ(lut.size, r["lut_size"].get<int>());
    EXPECT_EQ(lut.max_deviation_from_identity() >= 0, true);
    // Optional keys are checked where the record has them. For instance, preview_converted is
    // absent from a run without conversion or exposure correction.
    if (r.contains("dctl_path")) {
        EXPECT_TRUE(fs::is_regular_file(r["dctl_path"].get<std::string>()));
    }
    for (const char* key : {"preview_before", "preview_after", "preview_converted"}) {
        if (r.contains(key)) {
            EXPECT_TRUE(fs::is_regular_file(r[key].get<std::string>())) << key;
        }
    }

    // A missing tool drops this part quietly instead of skipping the test, so the checks above
    // still count on such a machine.
    if (have("ociochecklut")) {
        // A lattice point is returned exactly by any interpolation; 0.5 is one for odd sizes.
        const int i = (lut.size - 1) / 2;
        // Size 33 gives i = 16 and x = 16/32 = 0.5, and size 17 gives 8/16 = 0.5. An even size
        // such as 32 gives 15/31, which is still a lattice point.
        const double x = static_cast<double>(i) / (lut.size - 1);
        // Seventeen significant digits carry a double through text without loss, so the tool is
        // asked about the lattice point itself and not a neighbour of it.
        const std::string v = format("%.17g", x);
        const ProgramResult o = run_program({"ociochecklut", lut_path, v, v, v});
        // A fatal assertion in a helper leaves just the helper: the ffmpeg check below is then
        // dropped, but the calling test goes on.
        ASSERT_EQ(o.status, 0) << o.err << o.out;
        std::istringstream numbers(o.out.substr(o.out.find_last_of(':') == std::string::npos ? 0 : 0));
        std::vector<double> values;
        // Keeps the words that are numbers from end to end. "0.5" is kept, "0.5," is dropped
        // because stod uses three of its four characters, and a plain word makes stod throw and is
        // passed over.
        for (std::string token; numbers >> token;) {
            try {
                std::size_t used = 0;
                const double d = std::stod(token, &used);
                if (used == token.size()) values.push_back(d);
            } catch (...) {
            }
        }
        // The answer is read from the last three numbers, so numbers printed earlier do no harm.
        // With fewer than three, the unsigned index size() - 3 + c below would wrap round.
        ASSERT_GE(values.size(), 3u) << o.out;
        const Vec3& expected = lut.at(i, i, i);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(values[values.size() - 3 + c], expected[c], 2e-6) << o.out;
    }
    if (have("ffmpeg")) {
        // Sends one generated frame through lut3d and throws the picture away: the question is
        // just whether ffmpeg accepts the LUT. The path goes into the filter text unquoted, so it
        // must not contain characters with a meaning there, such as ':' or ','.
        const ProgramResult f = run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=64x36:d=0.1",
                                             "-vf", "lut3d=file=" + lut_path + ":interp=tetrahedral", "-frames:v",
                                             "1", "-f", "null", "-"});
        EXPECT_EQ(f.status, 0) << f.err;
    }
}

// ffmpeg's lut3d over the untouched source picture gives the after-preview (sources that are
// neither cropped nor resized).
void check_after_preview(const Json& r, const std::string& source) {
    // Without ffmpeg there is nothing to compare with, and the calling test continues.
    if (!have("ffmpeg")) return;
    const std::string ours = ffmpeg_rgb24(r["preview_after"]);
    const std::string theirs = ffmpeg_rgb24(source, "lut3d=file=" + r["lut_path"].get<std::string>() + ":interp=tetrahedral");
    ASSERT_EQ(ours.size(), theirs.size());
    // Two empty decodes would have equal sizes and a worst difference of 0, and so pass without a
    // single pixel compared.
    ASSERT_FALSE(ours.empty());
    int worst = 0;
    // The bytes are compared as unsigned because plain char may be signed: 127 and 128 differ by
    // 1, but read as signed they would be 127 and -128 and differ by 255.
    for (std::size_t i = 0; i < ours.size(); ++i)
        worst = std::max(worst, std::abs(static_cast<unsigned char>(ours[i]) - static_cast<unsigned char>(theirs[i])));
    // One 8-bit step is allowed for rounding, since the two pictures come from separate
    // implementations.
    EXPECT_LE(worst, 1);
}

// Six keys that open a successful record, in this order. Tests that look at position 6 of the key
// list rely on that count: it is the first key after the head.
const std::vector<std::string> RESULT_HEAD{"source", "reference", "reference_lut", "steps", "warnings", "ai"};
// Closing keys in written order. A run with a conversion adds preview_converted behind them, so
// expected_keys() does not describe such a run.
const std::vector<std::string> RESULT_TAIL{"cdl", "graded_stats", "max_deviation_from_identity", "lut_path",
                                           "lut_size", "dctl_path", "preview_before", "preview_after"};

// The middle keys must be given in the order the record writes them, because the result is
// compared with keys_of() as a sequence and not as a set.
std::vector<std::string> expected_keys(std::vector<std::string> middle) {
    std::vector<std::string> keys = RESULT_HEAD;
    keys.insert(keys.end(), middle.begin(), middle.end());
    keys.insert(keys.end(), RESULT_TAIL.begin(), RESULT_TAIL.end());
    return keys;
}

}  // namespace

// Runs the same picture twice: at the default strength, where a real correction must show, and at
// strength 0, where the LUT must be the identity.
TEST_F(Grade, StillWithoutReferenceIsNormalised) {
    REQUIRE_CORPUS();
    const std::string src = corpus("photos/interior_warm_coffee.png");
    const Json r = grade({src});
    EXPECT_EQ(keys_of(r), expected_keys({"conversion", "belichtung", "source_stats", "normalize_tone",
                                         "detected_cast", "method"}));
    EXPECT_EQ(r["method"], "normalize_only");
    EXPECT_TRUE(r["reference"].is_null());
    EXPECT_THAT(r["steps"], ElementsAre("1 Frame(s) analysiert", "Nur Normalisierung (kein KI-Look)"));
    EXPECT_EQ(dump_json(r["ai"]), R"({"requested": false, "used": false, "backend": "api", "provider": )"
                                  R"("deepseek", "model": null, "vision_used": false, "image_roles": []})");
    EXPECT_EQ(r["conversion"]["applied"], false);
    // Goes with the next check: a LUT that moves colours by at least this much must not be
    // reported as nearly neutral.
    EXPECT_GE(r["max_deviation_from_identity"].get<double>(), 0.004);
    EXPECT_THAT(r["warnings"], Not(Contains(NEUTRAL)));
    const std::string lut_path = r["lut_path"];
    // The default name is the source's stem, an eight-digit and a six-digit group. regex_match
    // must cover the whole path. The folder goes into the pattern as it is, which works because
    // the characters of the test folder's path stand for themselves.
    EXPECT_TRUE(std::regex_match(lut_path, std::regex(lut_dir() + R"(/interior_warm_coffee_\d{8}_\d{6}\.cube)")))
        << lut_path;
    EXPECT_EQ(Cube::load(lut_path).title, "Lumivane Normalize");
    check_outputs(r);
    check_after_preview(r, src);

    const Json zero = grade({src, "--strength", "0", "--name", "Null", "--size", "17"});
    // Exactly 0 and not merely close to it, so strength 0 has to bypass the correction and not
    // leave rounding remains.
    EXPECT_EQ(zero["max_deviation_from_identity"], 0.0);
    EXPECT_THAT(zero["warnings"], Contains(NEUTRAL));
    EXPECT_EQ(zero["lut_size"], 17);
    // The given name "Null" does not become the title here: a plain normalisation keeps its fixed
    // title, while a reference match takes the name over, as the "Kühl" run shows.
    EXPECT_EQ(Cube::load(zero["lut_path"]).title, "Lumivane Normalize");
    check_outputs(zero);
    // With an identity LUT this also shows that the after-preview equals the source to within one
    // step.
    check_after_preview(zero, src);
}

// Text output has two parts split by the first empty line: the log, indented by two blanks, and
// the summary. The JSON run at the end supplies the numbers the text must agree with.
TEST_F(Grade, TextFormPrintsTheLogIndentedThenTheSummary) {
    REQUIRE_CORPUS();
    const std::string src = corpus("photos/letterbox_sunset_239in169_1024x576.jpg");
    const ProgramResult r = grade_raw({src, "--no-ai", "--out", path("box.cube")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const auto blank = std::find(lines.begin(), lines.end(), "");
    ASSERT_NE(blank, lines.end()) << r.out;
    ASSERT_GT(blank - lines.begin(), 3);
    // rfind with start position 0 can match at the beginning alone, so it serves as a prefix test.
    for (auto it = lines.begin(); it != blank; ++it) EXPECT_EQ(it->rfind("  ", 0), 0u) << *it;
    EXPECT_THAT(std::vector<std::string>(lines.begin(), blank),
                Contains(::testing::MatchesRegex(R"(  Gleichfoermiger Rand entfernt \(2[0-9]% der Flaeche\))")));
    // The border has to go before the frame is analysed, so its message opens the log.
    EXPECT_EQ(lines.front().rfind("  Gleichfoermiger Rand entfernt (", 0), 0u);
    EXPECT_THAT(lines, Contains("  LUT geschrieben: " + path("box.cube")));
    EXPECT_THAT(lines, Contains("  DCTL geschrieben: box.dctl"));
    // blank + 1 is a valid start because the assertion above has ruled out a missing empty line.
    const std::vector<std::string> summary(blank + 1, lines.end());
    ASSERT_GE(summary.size(), 5u);
    EXPECT_THAT(summary[0], ::testing::MatchesRegex(R"(Belichtung: [a-z]+ \(L=[0-9]\.[0-9][0-9]\).*)"));
    EXPECT_THAT(summary, Contains("LUT:      " + path("box.cube")));
    EXPECT_THAT(summary, Contains("DCTL:     " + path("box.dctl") + "   (Maske, Qualifier und Regler)"));
    EXPECT_THAT(summary, Contains("Verfahren: normalize_only"));
    EXPECT_THAT(summary, Contains(::testing::MatchesRegex(R"(Rand entfernt \(Quelle\): 2[0-9]% der Flaeche)")));
    EXPECT_THAT(summary, Contains("Vorschau: " + path("previews/box_nachher.png")));

    // The same run as JSON: the crop record, and nothing but the record on stdout.
    const Json j = grade({src, "--out", path("box.cube")});
    ASSERT_TRUE(j.contains("source_cropped"));
    const double removed = j["source_cropped"]["removed_fraction"];
    // 148 of 576 rows is about 0.257, and the tolerance accepts 0.237 to 0.277. Printed as a
    // percentage that is 24 to 28, which fits the 2[0-9]% patterns above.
    EXPECT_NEAR(removed, 148.0 / 576.0, 0.02);
    // Ties the text to the record: a fraction of 0.257 must appear as 26%, rounded to the nearest
    // whole number.
    EXPECT_THAT(summary, Contains(format("Rand entfernt (Quelle): %lld%% der Flaeche",
                                         static_cast<long long>(std::nearbyint(100 * removed)))));
    // The crop record directly follows the six head keys. No after-preview comparison follows,
    // because the preview is cropped and the source is not.
    EXPECT_EQ(keys_of(j)[6], "source_cropped");
    check_outputs(j);
}

// A single reference and a folder lead to the same method. The folder adds reference_spread to the
// record, which has no meaning for one picture and is absent there.
TEST_F(Grade, MatchAgainstOneReferenceAndAgainstAFolder) {
    REQUIRE_CORPUS();
    const std::string src = corpus("photos/night_city_neon_frame.png");
    const Json one = grade({src, "-r", corpus("refsets/warm_golden/autumn_leaf.jpg")});
    EXPECT_EQ(keys_of(one), expected_keys({"conversion", "belichtung", "source_stats", "reference_files",
                                           "reference_stats", "method", "match_before", "match_after",
                                           "improvement_pct", "split_tone_before", "split_tone_after"}));
    EXPECT_EQ(one["method"], "reference_match");
    EXPECT_THAT(one["reference_files"], ElementsAre("autumn_leaf.jpg"));
    EXPECT_THAT(one["steps"], ElementsAre("1 Frame(s) analysiert", "Referenz-Match (banded)"));
    // The score is a distance, so a smaller value after the grade means the picture has moved
    // towards the reference.
    EXPECT_LT(one["match_after"]["score"].get<double>(), one["match_before"]["score"].get<double>());
    EXPECT_GT(one["improvement_pct"].get<double>(), 0.0);
    EXPECT_EQ(Cube::load(one["lut_path"]).title, "Lumivane Match");
    check_outputs(one);
    check_after_preview(one, src);

    const Json folder = grade({src, "--reference", corpus("refsets/cool_blue"), "--name", "Kühl"});
    // File names without their folder, in alphabetical order.
    EXPECT_THAT(folder["reference_files"], ElementsAre("blue_dusk_lake.jpg", "kite_blue_sky.jpg", "storm_road.jpg"));
    ASSERT_TRUE(folder.contains("reference_spread"));
    EXPECT_EQ(folder["reference_spread"]["count"], 3);
    EXPECT_EQ(keys_of(folder), expected_keys({"conversion", "belichtung", "source_stats", "reference_files",
                                              "reference_spread", "reference_stats", "method", "match_before",
                                              "match_after", "improvement_pct", "split_tone_before",
                                              "split_tone_after"}));
    EXPECT_EQ(Cube::load(folder["lut_path"]).title, "Kühl");
    // The given name replaces the source's stem, and its umlaut stays in the file name.
    EXPECT_TRUE(std::regex_match(folder["lut_path"].get<std::string>(),
                                 std::regex(lut_dir() + R"(/Kühl_\d{8}_\d{6}\.cube)")));
    check_outputs(folder);
}

// The text and JSON forms of the same job are compared: the expected sentences are built from the
// spread in the JSON record, so the test holds no measured number of its own.
TEST_F(Grade, DisagreeingReferencesStillComplete) {
    REQUIRE_CORPUS();
    fs::create_directories(path("mixed"));
    // The prefixes a_, b_ and c_ fix the order in which the summary has to list the files.
    fs::copy_file(corpus("refsets/warm_golden/autumn_leaf.jpg"), path("mixed/a_autumn_leaf.jpg"));
    fs::copy_file(corpus("refsets/cool_blue/blue_dusk_lake.jpg"), path("mixed/b_blue_dusk_lake.jpg"));
    fs::copy_file(corpus("photos/foliage_green_leaf_1024.jpg"), path("mixed/c_green_leaf.jpg"));
    const ProgramResult text = grade_raw({corpus("photos/portrait_astronaut.png"), "-r", path("mixed"), "--no-ai"});
    ASSERT_EQ(text.status, 0) << text.err;
    const Json r = grade({corpus("photos/portrait_astronaut.png"), "-r", path("mixed")});
    ASSERT_EQ(r["reference_spread"]["verdict"], "uneinig") << dump_json(r["reference_spread"]);
    // Three decimals for the warning and the log line. The summary's Einigkeit line prints the
    // same value with four.
    const std::string spread = format("%.3f", r["reference_spread"]["colour_spread"].get<double>());
    const std::string warning = "Die 3 Referenzen liegen auf der Farbachse weit auseinander (" + spread +
                                "). Sie beschreiben keinen gemeinsamen Look - der Match zielt dann auf einen "
                                "Durchschnitt, den keine von ihnen zeigt. Besser Bilder waehlen, die "
                                "zusammengehoeren.";
    EXPECT_THAT(r["warnings"], Contains(warning));
    EXPECT_EQ(r["method"], "reference_match");
    EXPECT_THAT(text.out, ::testing::HasSubstr("  ACHTUNG: Referenzen farblich uneinig (" + spread + ")\n"));
    EXPECT_THAT(text.out, ::testing::HasSubstr("\nReferenzen: 3 (a_autumn_leaf.jpg, b_blue_dusk_lake.jpg, c_green_leaf.jpg)\n"));
    EXPECT_THAT(text.out, ::testing::HasSubstr("\nEinigkeit:  Farbe " +
                                               format("%.4f", r["reference_spread"]["colour_spread"].get<double>()) +
                                               " (uneinig), Helligkeit "));
    EXPECT_THAT(text.out, ::testing::HasSubstr("\nHINWEIS:  " + warning + "\n"));
    check_outputs(r);
}

TEST_F(Grade, GlobalMethodRecordsItsMatrix) {
    REQUIRE_CORPUS();
    const std::string src = corpus("photos/interior_warm_coffee.png");
    const Json r = grade({src, "-r", corpus("refsets/cool_blue/storm_road.jpg"), "--method", "mk"});
    EXPECT_THAT(r["steps"], Contains("Referenz-Match (mk)"));
    ASSERT_TRUE(r.contains("transform_matrix"));
    const auto keys = keys_of(r);
    // A distance of 1 means the matrix comes directly after the method in the record.
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "transform_matrix") - std::find(keys.begin(), keys.end(), "method"), 1);
    ASSERT_EQ(r["transform_matrix"].size(), 3u);
    for (const Json& row : r["transform_matrix"]) {
        ASSERT_EQ(row.size(), 3u);
        // Entries are stored with five decimals: 0.12346 survives the round trip, 0.123456 would
        // come back as 0.12346 and fail. The comparison tolerates the last-bit error of the
        // division.
        for (const Json& v : row) EXPECT_DOUBLE_EQ(v.get<double>(), std::round(v.get<double>() * 1e5) / 1e5);
    }
    check_outputs(r);
    check_after_preview(r, src);
}

// A black-and-white photo has no colour spread: the global methods leave its missing a/b axes
// at a bounded gain instead of turning its rounding noise into full colour.
TEST_F(Grade, MonochromePhotoGetsBoundedGainsFromTheGlobalMethods) {
    REQUIRE_CORPUS();
    for (const char* method : {"mk", "reinhard"}) {
        SCOPED_TRACE(method);
        const Json r = grade({corpus("photos/mono_architecture_gray8_1024.jpg"), "-r", corpus("refsets/warm_golden"),
                              "--method", method, "--out", path(std::string(method) + ".cube")});
        ASSERT_TRUE(r.contains("transform_matrix"));
        const Json& t = r["transform_matrix"];
        // Index 0 is lightness, 1 and 2 are the colour axes. The gain on each colour axis is
        // capped at 2, and the zero entries mean that lightness neither feeds colour nor takes
        // from it.
        for (int k : {1, 2}) {
            EXPECT_LE(t[k][k].get<double>(), 2.0);
            EXPECT_EQ(t[0][k].get<double>(), 0.0);
            EXPECT_EQ(t[k][0].get<double>(), 0.0);
        }
        EXPECT_LT(r["graded_stats"]["chroma"]["p95"].get<double>(), 0.1);
        check_outputs(r);
    }
}

// The same look is baked with and without the normalisation in front. Without it, the written LUT
// can be compared with the look directly.
TEST_F(Grade, ReferenceLutWithAndWithoutNormalisation) {
    REQUIRE_CORPUS();
    const std::string src = corpus("photos/interior_warm_coffee.png");
    const std::string look = corpus("luts/teal_punch_33.cube");
    const Json with = grade({src, "-L", look, "--out", path("with.cube")});
    EXPECT_EQ(with["method"], "reference_lut");
    EXPECT_THAT(with["steps"], ElementsAre("1 Frame(s) analysiert", "Referenz-LUT teal_punch_33.cube verkettet"));
    EXPECT_EQ(with["reference_lut"], look);
    EXPECT_EQ(keys_of(with), expected_keys({"conversion", "belichtung", "source_stats", "method"}));
    EXPECT_EQ(Cube::load(path("with.cube")).title, "Lumivane RefLUT");
    check_outputs(with);
    check_after_preview(with, src);

    // Rewrites the configuration between the two runs, and the next start of the program picks the
    // new value up.
    write_config({{"normalize_before_reference_lut", false}});
    const Json without = grade({src, "-L", look, "--out", path("without.cube"), "--name", "Petrol"});
    EXPECT_EQ(Cube::load(path("without.cube")).title, "Petrol");
    check_outputs(without);
    check_after_preview(without, src);
    // Without the front normalisation the result is the look itself, resampled on the lattice.
    const Cube ours = Cube::load(path("without.cube"));
    const Cube theirs = Cube::load(look);
    double worst = 0;
    // Every fourth lattice point is enough: at size 33 the indices 0, 4, up to 32 give 9 per axis,
    // 729 in total, with both ends included.
    for (int r = 0; r < ours.size; r += 4)
        for (int g = 0; g < ours.size; g += 4)
            for (int b = 0; b < ours.size; b += 4) {
                const Vec3 in{double(r) / (ours.size - 1), double(g) / (ours.size - 1), double(b) / (ours.size - 1)};
                const Vec3 a = ours.sample(in), t = theirs.sample(in);
                // The look is clamped before comparing, so an entry of 1.1 in it is expected as
                // 1.0 in the written LUT.
                for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a[c] - std::clamp(t[c], 0.0, 1.0)));
            }
    EXPECT_LT(worst, 0.02);
    EXPECT_NE(read_all(path("with.cube")), read_all(path("without.cube")));
}

TEST_F(Grade, ReferenceLutWinsAndReferencesAreNeverOpened) {
    REQUIRE_CORPUS();
    // This path does not exist. Opening it would end the run with FileNotFoundError, as in the
    // failure test, so success shows that the reference is ignored. The record still repeats it as
    // given.
    const std::string missing = path("gibt es nicht.jpg");
    const Json r = grade({corpus("photos/portrait_astronaut.png"), "-r", missing, "-L",
                          corpus("luts/golden_years_film_33_domain.cube")});
    EXPECT_EQ(r["method"], "reference_lut");
    EXPECT_THAT(r["reference"], ElementsAre(missing));
    EXPECT_FALSE(r.contains("reference_files"));
    check_outputs(r);
}

TEST_F(Grade, ClipWithFiveFrames) {
    REQUIRE_CORPUS();
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    const Json r = grade({corpus("video/city_night_neon.mpg"), "--size", "17"});
    EXPECT_THAT(r["steps"], ElementsAre("5 Frame(s) analysiert", "Nur Normalisierung (kein KI-Look)"));
    EXPECT_EQ(r["conversion"]["applied"], false);
    EXPECT_TRUE(r["conversion"]["detection"].is_object());
    check_outputs(r);
}

// The clip's camera is detected and its log curve converted by calculation, with no LUT file
// involved. The key list is checked in pieces because a converted run has extra keys in the middle
// and one at the end.
TEST_F(Grade, ZenmuseClipIsConvertedByTheFormula) {
    REQUIRE_CORPUS();
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    const Json r = grade({corpus("video/zenmuse_x7_aerial_carpark.mp4"), "--size", "17"});
    const Json& c = r["conversion"];
    EXPECT_EQ(c["applied"], true);
    EXPECT_EQ(c["how"], "Formel");
    EXPECT_EQ(c["log_type"], "dlog");
    EXPECT_EQ(c["source"], "berechnet aus dem DJI-Whitepaper");
    EXPECT_EQ(c["detection"]["camera"], "DJI Zenmuse X7");
    EXPECT_EQ(r["steps"][0], "Konvertierung angewendet: berechnet aus dem DJI-Whitepaper");
    EXPECT_THAT(r["steps"], Contains("Konvertierung und Korrektur in einer LUT verbacken"));
    // A converted picture does not get the tone normalisation as well.
    EXPECT_EQ(r["normalize_tone"], false);
    const auto keys = keys_of(r);
    // The end position is exclusive, so this covers positions 6, 7 and 8, the first three behind
    // the head.
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 6, keys.begin() + 9),
              (std::vector<std::string>{"conversion", "stats_before_conversion", "belichtung"}));
    ASSERT_TRUE(r.contains("preview_converted"));
    EXPECT_EQ(keys.back(), "preview_converted");
    check_outputs(r);

    const ProgramResult text = grade_raw({corpus("video/zenmuse_x7_aerial_carpark.mp4"), "--size", "17", "--no-ai"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, ::testing::HasSubstr("  D-Log erkannt -> Konvertierung aus der offiziellen Formel gerechnet\n"));
    EXPECT_THAT(text.out, ::testing::HasSubstr("\nKonvertierung: berechnet aus dem DJI-Whitepaper (Formel)\n"));
}

// The same command runs before and after a LUT file is put below HOME. That file is the sole
// difference, so the change from warning to conversion comes from finding it.
TEST_F(Grade, PocketClipWithoutAndWithManufacturerLut) {
    REQUIRE_CORPUS();
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    const std::string clip = corpus("video/DJI_20240601101500_0001_D.mp4");
    const Json plain = grade({clip, "--size", "17"});
    EXPECT_EQ(plain["conversion"]["applied"], false);
    EXPECT_EQ(plain["conversion"]["log_type"], "dlog_m");
    EXPECT_EQ(plain["conversion"]["warning"], DLOG_M);
    // Must be fatal: the next line reads element 0, which an empty list does not have.
    ASSERT_FALSE(plain["warnings"].empty());
    EXPECT_EQ(plain["warnings"][0], DLOG_M);
    EXPECT_THAT(plain["steps"], Not(Contains("Konvertierung und Korrektur in einer LUT verbacken")) );
    check_outputs(plain);

    const ProgramResult text = grade_raw({clip, "--size", "17", "--no-ai"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, ::testing::HasSubstr("\nKonvertierung: erkannt als dlog_m, aber nicht angewendet\n"));
    EXPECT_THAT(text.out, ::testing::HasSubstr("\nHINWEIS:  " + std::string(DLOG_M) + "\n"));

    const fs::path root = fs::path(dir_) / RESOLVE_LUT_ROOT / "DJI";
    fs::create_directories(root);
    // An ordinary look LUT is copied under a manufacturer-style name, so the match has to come
    // from the name and place of the file, not from its content.
    fs::copy_file(corpus("luts/teal_punch_33.cube"), root / "DJI_OsmoPocket3_DLogM_to_Rec709.cube");
    const Json converted = grade({clip, "--size", "17"});
    const Json& c = converted["conversion"];
    EXPECT_EQ(c["applied"], true);
    EXPECT_EQ(c["how"], "Hersteller-LUT");
    EXPECT_EQ(c["source"], "DJI_OsmoPocket3_DLogM_to_Rec709.cube");
    EXPECT_EQ(c["path"], (root / "DJI_OsmoPocket3_DLogM_to_Rec709.cube").string());
    EXPECT_FALSE(c.contains("warning"));
    EXPECT_THAT(converted["warnings"], Not(Contains(DLOG_M)));
    EXPECT_EQ(converted["steps"][0], "Konvertierung angewendet: DJI_OsmoPocket3_DLogM_to_Rec709.cube");
    // The bake keeps the conversion LUT's lattice; the record names the size written.
    EXPECT_EQ(converted["lut_size"], 33);
    check_outputs(converted);
}

TEST_F(Grade, InputTransferNoneIgnoresTheConversionLut) {
    REQUIRE_CORPUS();
    // An explicit "none" outranks a conversion LUT named on the same command line, and even the
    // detection stays null.
    const Json r = grade({corpus("photos/interior_warm_coffee.png"), "--input-transfer", "none", "--conversion-lut",
                          corpus("luts/teal_punch_33.cube")});
    EXPECT_EQ(dump_json(r["conversion"]), R"({"applied": false, "source": null, "detection": null, "log_type": null})");
    EXPECT_FALSE(r.contains("stats_before_conversion"));

    const Json used = grade({corpus("photos/interior_warm_coffee.png"), "-c", corpus("luts/teal_punch_33.cube"),
                             "--out", path("conv.cube"), "--name", "Mit Konvertierung"});
    EXPECT_EQ(used["conversion"]["how"], "explizit angegeben");
    EXPECT_EQ(used["conversion"]["source"], "teal_punch_33.cube");
    EXPECT_EQ(Cube::load(path("conv.cube")).title, "Mit Konvertierung");
    EXPECT_THAT(used["steps"], Contains("Konvertierung und Korrektur in einer LUT verbacken"));
    check_outputs(used);
    // Conversion and correction are baked together, so the written LUT applied to the untouched
    // source must reach the after-preview in one step.
    check_after_preview(used, corpus("photos/interior_warm_coffee.png"));
}

// A very bright picture whose whites hold detail (pale wood) is high-key by intent: the exposure
// correction keeps its whites light instead of pulling it down two stops into grey.
TEST_F(Grade, BrightPhotoWithDetailInItsWhitesIsBarelyDarkened) {
    REQUIRE_CORPUS();
    const Json r = grade({corpus("photos/highkey_pale_wood_1024.jpg"), "--out", path("wood.cube")});
    EXPECT_EQ(r["belichtung"]["befund"], "ueberbelichtet");
    EXPECT_EQ(r["belichtung"]["clipping_kritisch"], false);
    ASSERT_TRUE(r.contains("belichtung_korrektur"));
    const Json& k = r["belichtung_korrektur"];
    // The two limits go together: more than two stops of darkening would be wanted, but less than
    // half a stop may be applied, and the record must say that it was capped.
    EXPECT_LT(k["stops_gewuenscht"].get<double>(), -2.0);
    EXPECT_GT(k["stops_angewendet"].get<double>(), -0.5);
    EXPECT_EQ(k["gedeckelt"], true);
    EXPECT_THAT(r["warnings"], Contains(format("Belichtungskorrektur wurde bei %.1f Blenden gedeckelt (noetig waeren "
                                               "%.1f). Staerker abzudunkeln wuerde die Lichter grau machen.",
                                               k["stops_angewendet"].get<double>(),
                                               k["stops_gewuenscht"].get<double>())));
}

// Covers three outcomes for an underexposed picture: corrected, correction switched off by option,
// and correction too small to be applied.
TEST_F(Grade, DarkPhotosAndTheExposureCorrection) {
    REQUIRE_CORPUS();
    const std::string src = corpus("photos/foliage_forest_path_1024.jpg");
    const Json r = grade({src, "--out", path("dark.cube")});
    EXPECT_EQ(r["belichtung"]["befund"], "unterbelichtet");
    ASSERT_TRUE(r.contains("belichtung_korrektur")) << dump_json(r["belichtung"]);
    const Json& k = r["belichtung_korrektur"];
    const double stops = k["stops_angewendet"];
    EXPECT_GT(stops, 0.05);
    // The exposure step comes before the analysis, so the correction works on the already
    // brightened picture. It is baked in the same way as a conversion, although conversion.applied
    // stays false.
    EXPECT_THAT(r["steps"], ElementsAre(format("Belichtung korrigiert (%+.2f Blenden)", stops), "1 Frame(s) analysiert",
                                        "Nur Normalisierung (kein KI-Look)",
                                        "Konvertierung und Korrektur in einer LUT verbacken"));
    EXPECT_EQ(r["normalize_tone"], false);
    EXPECT_EQ(r["conversion"]["applied"], false);
    EXPECT_EQ(Cube::load(path("dark.cube")).title, "Lumivane Normalize");
    ASSERT_TRUE(r.contains("preview_converted"));
    EXPECT_EQ(r["preview_converted"], path("previews/dark_nur_konvertiert.png"));
    // Whether the cap applies depends on the picture's measurements, so the warning is required
    // just when the record reports it.
    if (k["gedeckelt"] == true) {
        EXPECT_THAT(r["warnings"], Contains(format("Belichtungskorrektur wurde bei %.1f Blenden gedeckelt (noetig waeren "
                                                   "%.1f). Mehr anzuheben wuerde vor allem Rauschen hochziehen.",
                                                   stops, k["stops_gewuenscht"].get<double>())));
    }
    check_outputs(r);

    const ProgramResult text = grade_raw({src, "--no-ai", "--out", path("dark.cube"), "--name", "Wald"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, ::testing::HasSubstr(format("  Belichtung unterbelichtet (L=%.2f) -> %+.2f Blenden",
                                                      r["belichtung"]["median_L"].get<double>(), stops)));
    EXPECT_THAT(text.out, ::testing::HasSubstr(format("\nBelichtung: unterbelichtet (L=%.2f)  ->  %+.2f Blenden\n",
                                                      r["belichtung"]["median_L"].get<double>(), stops)));
    // With an exposure LUT a given name titles the baked LUT.
    EXPECT_EQ(Cube::load(path("dark.cube")).title, "Wald");

    // With the exposure step switched off, the ordinary tone normalisation takes over again, and
    // there is no intermediate preview.
    const Json off = grade({src, "--no-exposure", "--out", path("off.cube")});
    EXPECT_FALSE(off.contains("belichtung_korrektur"));
    EXPECT_FALSE(off.contains("preview_converted"));
    EXPECT_EQ(off["normalize_tone"], true);

    // The same dark picture with a few near-white highlights: keeping them limits the
    // brightening to almost nothing, and a correction that small is not applied at all.
    if (!have("convert")) GTEST_SKIP() << "ImageMagick not installed";
    // The rectangle includes both corners, which makes 160 x 100 = 16000 pixels at 252 of 255,
    // about 0.99: bright enough to limit the gain while the picture as a whole still counts as
    // dark.
    ASSERT_EQ(run_program({"convert", src, "-fill", "#FCFCFC", "-draw", "rectangle 0,0 159,99", path("lamp.png")}).status, 0);
    const Json small = grade({path("lamp.png"), "--out", path("lamp.cube")});
    EXPECT_EQ(small["belichtung"]["befund"], "unterbelichtet");
    EXPECT_FALSE(small.contains("belichtung_korrektur"));
    EXPECT_FALSE(small.contains("preview_converted"));
    EXPECT_THAT(small["steps"], ElementsAre("1 Frame(s) analysiert", "Nur Normalisierung (kein KI-Look)"));
    const ProgramResult small_text = grade_raw({path("lamp.png"), "--no-ai", "--out", path("lamp.cube")});
    ASSERT_EQ(small_text.status, 0) << small_text.err;
    // The two leading blanks tell the log line from the summary line, which starts at the margin
    // and must still appear, but without stops.
    EXPECT_THAT(small_text.out, Not(::testing::HasSubstr("  Belichtung")));
    EXPECT_THAT(small_text.out, ::testing::HasSubstr(format("\nBelichtung: unterbelichtet (L=%.2f)\n",
                                                            small["belichtung"]["median_L"].get<double>())));
    check_outputs(small);
    check_after_preview(small, path("lamp.png"));
}

TEST_F(Grade, OutputNamingForAClipWithBlanksAndBrackets) {
    REQUIRE_CORPUS();
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    fs::create_directories(path("media"));
    const std::string clip = path("media/Mein Clip (1).mov");
    fs::copy_file(corpus("video/webcam_sign_language_again.mkv"), clip);
    const Json r = grade({clip, "--size", "17"});
    const std::string lut_path = r["lut_path"];
    std::smatch m;
    // The match results point into lut_path, so that string has to be a named variable that
    // outlives them.
    ASSERT_TRUE(std::regex_match(lut_path, m, std::regex(lut_dir() + R"(/Mein_Clip__1__(\d{8}_\d{6})\.cube)")))
        << lut_path;
    // "Mein Clip (1)" gives the stem "Mein_Clip__1_"; the time stamp follows after one "_".
    const std::string stem = "Mein_Clip__1__" + m[1].str();
    EXPECT_EQ(r["dctl_path"], lut_dir() + "/" + stem + ".dctl");
    EXPECT_EQ(r["preview_before"], lut_dir() + "/previews/" + stem + "_vorher.png");
    EXPECT_EQ(r["preview_after"], lut_dir() + "/previews/" + stem + "_nachher.png");
    // A superset check, because the configuration, the copied clip and possible frame folders lie
    // in the same tree.
    EXPECT_THAT(files(), ::testing::IsSupersetOf({"luts/" + stem + ".cube", "luts/" + stem + ".dctl",
                                                  "luts/previews/" + stem + "_vorher.png",
                                                  "luts/previews/" + stem + "_nachher.png"}));
    check_outputs(r);

    // Removing the folder first makes its return meaningful: the run creates the LUT folder even
    // when --out sends the results elsewhere, and leaves it empty.
    fs::remove_all(lut_dir());
    fs::create_directories(path("other"));
    const Json elsewhere = grade({clip, "--size", "17", "--out", path("other/look.cube")});
    EXPECT_TRUE(fs::is_directory(lut_dir()));
    EXPECT_TRUE(fs::is_empty(lut_dir()));
    EXPECT_EQ(elsewhere["lut_path"], path("other/look.cube"));
    EXPECT_EQ(elsewhere["dctl_path"], path("other/look.dctl"));
    EXPECT_EQ(elsewhere["preview_before"], path("other/previews/look_vorher.png"));
    EXPECT_TRUE(fs::is_regular_file(path("other/previews/look_vorher.png")));

    write_config({{"lut_dir", "~/via-option-ignored"}});
    // The option outranks the configured folder, and "~" stands for the HOME of the run, which is
    // the test folder. The blank in the folder name is kept, unlike blanks in a source's stem.
    const Json by_option = grade({clip, "--size", "17", "--lut-dir", "~/Ziel Ordner"});
    EXPECT_EQ(fs::path(by_option["lut_path"].get<std::string>()).parent_path(), path("Ziel Ordner"));
    EXPECT_FALSE(fs::exists(path("via-option-ignored")));
}

TEST_F(Grade, FailuresEndWithStatusOneAndWriteNothing) {
    REQUIRE_CORPUS();
    if (!have("convert")) GTEST_SKIP() << "ImageMagick not installed";
    ASSERT_EQ(run_program({"convert", "-size", "40x30", "xc:black", path("schwarz.png")}).status, 0);
    // Size 3 requires 27 rows of values and the file has one, so loading it must fail.
    std::ofstream(path("kaputt.cube")) << "LUT_3D_SIZE 3\n0 0 0\n";
    // A regular file in the place of a folder: creating "datei/luts" below it fails with error 20,
    // Not a directory, whatever rights the user has.
    std::ofstream(path("datei")) << "x";
    const std::string photo = corpus("photos/interior_warm_coffee.png");
    const std::string missing = path("fehlt/Mein Clip.mov");

    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Just the start of the message is fixed. It is searched in the raw JSON text, so it must
        // not contain characters that JSON escapes, such as a double quote.
        std::string error_prefix;
        Json config;
    };
    const Case cases[] = {
        {"missing source", {missing}, "FileNotFoundError: Quelle nicht gefunden: " + missing, Json::object()},
        {"all black", {path("schwarz.png")}, "ValueError: Keine auswertbaren Pixel", Json::object()},
        {"unreadable reference LUT", {photo, "-L", path("kaputt.cube")}, "ValueError: ", Json::object()},
        {"missing reference", {photo, "-r", path("keine.jpg")}, "FileNotFoundError: ", Json::object()},
        {"lut_dir cannot be created", {photo}, "OSError: [Errno 20] Not a directory: '" + path("datei/luts") + "'",
         Json{{"lut_dir", path("datei/luts")}}},
        {"model requested without a key", {photo},
         "DeepSeekError: KI ist ausgewaehlt, aber die Verbindung ist nicht eingerichtet. Zugang/Anbieter pruefen "
         "oder bewusst Offline waehlen.",
         Json{{"use_ai", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.config);
        // Taken after the configuration is written, so that file is part of both lists and does
        // not count as a change.
        const std::vector<std::string> before = files();
        std::vector<std::string> json_args = c.args;
        // The case without a key is about a model being asked for through use_ai, so it must run
        // without the option that turns the model off.
        if (std::string(c.name) != "model requested without a key") json_args.push_back("--no-ai");
        // Copied before --json is added, so both runs differ in that option alone.
        std::vector<std::string> text_args = json_args;
        json_args.push_back("--json");
        const ProgramResult j = grade_raw(json_args);
        EXPECT_EQ(j.status, 1);
        // The two forms report failure on different channels: JSON as one line on stdout with
        // stderr empty, text as one FEHLER line on stderr.
        EXPECT_EQ(j.err, "");
        ASSERT_EQ(j.out.rfind("{\"error\": \"" + c.error_prefix, 0), 0u) << j.out;
        EXPECT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 1);
        EXPECT_EQ(keys_of(Json::parse(j.out)), std::vector<std::string>{"error"});
        const ProgramResult t = grade_raw(text_args);
        EXPECT_EQ(t.status, 1);
        EXPECT_EQ(t.err.rfind("FEHLER: " + c.error_prefix, 0), 0u) << t.err;
        EXPECT_EQ(std::count(t.err.begin(), t.err.end(), '\n'), 1);
        EXPECT_EQ(files(), before);
    }
}
