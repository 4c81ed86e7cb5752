// What a colourist sees in the default grade of real pictures: the built program grades each pair
// as a user would (`grade SOURCE -r REFS --no-ai`), and its before/after previews are measured.
// The grade must give the picture the references' look while its things keep their colour, one
// surface stays one colour and blacks stay black, without amplifying texture into blotches or
// blocks. The limits were set against grades judged by eye.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include "lumivane/imageio.hpp"
#include "lumivane/quality.hpp"
#include "run_program.hpp"
#include "support/json_out.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
namespace fs = std::filesystem;

namespace {

constexpr double MAX_P99 = 3.5;
constexpr double MAX_SHARE_GT3 = 5.0;
constexpr double MAX_HUE_P90 = 35.0;    // degrees
constexpr double MAX_HUE_GT45 = 8.0;    // % of the coloured pixels
constexpr double MAX_NEW_COLOUR = 2.0;  // % of all pixels
constexpr double MAX_TINT_SLOPE = 2.2;
constexpr double MAX_COLOUR_SPLIT = 0.15;  // %
constexpr double MAX_LIFTED_BLACKS = 10.0;  // % of the dark pixels
// The look must be reached where the source shows enough near-neutral pixels whose tint is
// clearly away from the references' cast.
constexpr double MIN_TINT_REACH = 0.5;
constexpr double REACH_NEUTRAL_SHARE = 5.0;
constexpr double REACH_TINT_BEFORE = 0.02;

const char* const DEMO_SOURCE = "/usr/share/backgrounds/aitzgorri_by_Aitzol_Berasategi.jpg";
const char* const DEMO_REFERENCE = "/usr/share/backgrounds/sunset_by_Aitzol_Berasategi.jpg";

struct Pair {
    const char* name;
    std::string source;     // corpus-relative, or absolute
    std::string reference;  // a corpus reference folder, or one absolute file
};

void PrintTo(const Pair& pair, std::ostream* os) { *os << pair.name; }

std::string resolve(const std::string& path) { return path.front() == '/' ? path : corpus(path).string(); }

std::vector<std::string> reference_files(const std::string& reference) {
    std::vector<std::string> files;
    if (!fs::is_directory(reference)) return {reference};
    for (const auto& e : fs::directory_iterator(reference)) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// A reference as the shared measure pools it: decoded by ffmpeg, its longer side scaled to 1024
// with swscale's Lanczos, as 8-bit RGB.
PixelSet pooled_reference(const std::string& reference) {
    PixelSet pooled;
    for (const std::string& file : reference_files(reference)) {
        const ProgramResult probe = run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "stream=width,height", "-of", "csv=p=0", file});
        int w = 0, h = 0;
        EXPECT_EQ(std::sscanf(probe.out.c_str(), "%d,%d", &w, &h), 2) << file;
        const double s = 1024.0 / std::max(w, h);
        w = std::max(1, static_cast<int>(std::nearbyint(w * s)));
        h = std::max(1, static_cast<int>(std::nearbyint(h * s)));
        const ProgramResult raw = run_program({"ffmpeg", "-v", "error", "-i", file, "-vf",
                                               "scale=" + std::to_string(w) + ":" + std::to_string(h), "-sws_flags",
                                               "lanczos+accurate_rnd+full_chroma_int", "-frames:v", "1", "-f",
                                               "rawvideo", "-pix_fmt", "rgb24", "-"});
        EXPECT_EQ(raw.out.size(), static_cast<std::size_t>(w) * h * 3) << file << raw.err;
        for (std::size_t i = 0; i + 2 < raw.out.size(); i += 3)
            pooled.push_back({static_cast<unsigned char>(raw.out[i]) / 255.0,
                              static_cast<unsigned char>(raw.out[i + 1]) / 255.0,
                              static_cast<unsigned char>(raw.out[i + 2]) / 255.0});
    }
    return pooled;
}

class GradeQuality : public ::testing::TestWithParam<Pair> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumivane-quality-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::ofstream(dir_ + "/.lumivane_deepseek.json") << R"({"lut_dir": ")" + dir_ + R"(/luts"})";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The record of a `grade --no-ai --json` with the given extra options.
    Json grade(const Pair& pair, const std::string& variant, std::vector<std::string> extra) const {
        std::vector<std::string> args{engine_path(), "-m",   "lumivane.cli", "grade", resolve(pair.source), "-r",
                                      resolve(pair.reference), "--no-ai", "--json", "--out",
                                      dir_ + "/" + variant + ".cube"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProgramResult r = run_program(args, "", {{"HOME", dir_}, {"TMPDIR", dir_}}, {"DEEPSEEK_API_KEY"});
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        return r.status == 0 ? Json::parse(r.out) : Json::object();
    }

    std::string dir_;
};

Image preview(const Json& record, const char* key) { return load_image(record.at(key).get<std::string>(), 0); }

TEST_P(GradeQuality, ReferencesLookWithoutTurnedColoursSplitSurfacesOrLiftedBlacks) {
    REQUIRE_CORPUS();
    const Pair& pair = GetParam();
    for (const std::string& path : {resolve(pair.source), resolve(pair.reference)})
        if (!fs::exists(path)) GTEST_SKIP() << path << " is not installed";
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";

    const Json record = grade(pair, "defaults", {});
    ASSERT_TRUE(record.contains("preview_after"));
    const Image before = preview(record, "preview_before"), after = preview(record, "preview_after");
    const TextureGain texture = texture_gain(before, after);
    EXPECT_LE(texture.p99, MAX_P99);
    EXPECT_LE(texture.share_gt3, MAX_SHARE_GT3);

    const LookFigures look = look_figures(before, after, pooled_reference(resolve(pair.reference)));
    if (look.hue_p90) {
        EXPECT_LE(*look.hue_p90, MAX_HUE_P90);
        EXPECT_LE(*look.hue_gt45, MAX_HUE_GT45);
    }
    EXPECT_LE(look.new_colour, MAX_NEW_COLOUR);
    EXPECT_LE(look.tint_slope, MAX_TINT_SLOPE);
    EXPECT_LE(look.colour_split, MAX_COLOUR_SPLIT);
    EXPECT_LE(look.lifted_blacks, MAX_LIFTED_BLACKS);
    if (look.neutral_share >= REACH_NEUTRAL_SHARE && look.tint_before && *look.tint_before >= REACH_TINT_BEFORE) {
        ASSERT_TRUE(look.tint_reach.has_value());
        EXPECT_GE(*look.tint_reach, MIN_TINT_REACH);
    }
    EXPECT_LE(look.light_after, look.light_before);
    std::cout << "[ figures  ] " << pair.name << ": p99 " << texture.p99 << ", share " << texture.share_gt3
              << " %, hue p90 " << look.hue_p90.value_or(-1) << ", new colour " << look.new_colour
              << " %, tint slope " << look.tint_slope << ", split " << look.colour_split << " %, reach "
              << look.tint_reach.value_or(-1) << ", lifted " << look.lifted_blacks << " %\n";
}

// The kinds of failure a default grade had: things that turned (a red saucer, a night sky, a
// screenshot, a red hat), surfaces broken into colours (a leaf, siding, a monochrome facade, a
// sky), lifted blacks (a dark forest), looks not reached (a beach, pale wood), against both
// reference sets and the README's single reference.
const Pair PAIRS[] = {
    {"readme_demo", DEMO_SOURCE, DEMO_REFERENCE},
    {"coffee_to_cool", "photos/interior_warm_coffee.png", "refsets/cool_blue"},
    {"rocket_to_warm", "photos/night_rocket_launch.jpg", "refsets/warm_golden"},
    {"screenshot_to_warm", "photos/screenshot_kde_desktop_1920x1080.jpg", "refsets/warm_golden"},
    {"red_hat_to_cool", "photos/portrait_red_hat_kodim04.png", "refsets/cool_blue"},
    {"red_hat_to_warm", "photos/portrait_red_hat_kodim04.png", "refsets/warm_golden"},
    {"leaf_to_warm", "photos/foliage_green_leaf_1024.jpg", "refsets/warm_golden"},
    {"dogs_rotated_to_warm", "photos/orient6_dogs_window_portrait.jpg", "refsets/warm_golden"},
    {"monochrome_to_warm", "photos/mono_architecture_gray8_1024.jpg", "refsets/warm_golden"},
    {"mountains_to_warm", "photos/landscape_mountains_sky_1024.jpg", "refsets/warm_golden"},
    {"forest_to_warm", "photos/foliage_forest_path_1024.jpg", "refsets/warm_golden"},
    {"beach_people_to_warm", "photos/people_beach_kodim12.png", "refsets/warm_golden"},
    {"pale_wood_to_warm", "photos/highkey_pale_wood_1024.jpg", "refsets/warm_golden"},
    {"night_neon_to_cool", "photos/night_city_neon_frame.png", "refsets/cool_blue"},
};

INSTANTIATE_TEST_SUITE_P(Corpus, GradeQuality, ::testing::ValuesIn(PAIRS),
                         [](const ::testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

// The figure `key` of the shared script's answer, or absent where it says None.
std::optional<double> figure(const Json& answer, const char* key) {
    const Json& v = answer.at(key);
    return v.is_null() ? std::nullopt : std::optional<double>(v.get<double>());
}

void expect_same(const std::optional<double>& got, const Json& answer, const char* key) {
    SCOPED_TRACE(key);
    const std::optional<double> want = figure(answer, key);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) EXPECT_NEAR(*got, *want, 1e-6);
}

// The project's measures agree with the team's shared scripts on the same pictures.
TEST(GradeQualityMeasure, AgreesWithTheSharedScripts) {
    REQUIRE_CORPUS();
    const fs::path tools = corpus_dir().parent_path() / "tools";
    const fs::path script = tools / "artifact_measure.py", look_script = tools / "look_measure.py";
    for (const fs::path& s : {script, look_script})
        if (!fs::exists(s)) GTEST_SKIP() << "shared measure not found at " << s;
    if (run_program({"/usr/bin/python3", "-c", "import numpy"}).status != 0) GTEST_SKIP() << "numpy not installed";
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";

    char tmpl[] = "/tmp/lumivane-quality-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/.lumivane_deepseek.json") << R"({"lut_dir": ")" + dir + R"(/luts"})";
    const std::string references = corpus("refsets/warm_golden").string();
    // A night sky, lights and a lit rocket: every look figure is defined on it.
    const ProgramResult graded =
        run_program({engine_path(), "-m", "lumivane.cli", "grade", corpus("photos/night_rocket_launch.jpg").string(),
                     "-r", references, "--no-ai", "--json", "--out", dir + "/rocket.cube"},
                    "", {{"HOME", dir}}, {"DEEPSEEK_API_KEY"});
    ASSERT_EQ(graded.status, 0) << graded.err;
    const Json record = Json::parse(graded.out);
    const std::string before = record["preview_before"], after = record["preview_after"];

    const ProgramResult shared =
        run_program({"/usr/bin/python3", script.string(), before, after, "--ref", references, "--json"});
    ASSERT_EQ(shared.status, 0) << shared.err;
    const Json want = Json::parse(shared.out);
    const PixelSet pooled = pooled_reference(references);
    const TextureGain texture = texture_gain(load_image(before, 0), load_image(after, 0));
    const MatchDistance match = match_distance(load_image(after, 0).pixels, pooled);
    EXPECT_NEAR(texture.p99, want["p99"].get<double>(), 1e-6);
    EXPECT_NEAR(texture.share_gt3, want["share_gt3"].get<double>(), 1e-6);
    EXPECT_NEAR(texture.mean_ratio, want["mean_ratio"].get<double>(), 1e-6);
    EXPECT_EQ(texture.smooth_pairs, want["smooth_pairs"].get<std::size_t>());
    EXPECT_NEAR(match.d_mean, want["d_mean"].get<double>(), 1e-6);
    EXPECT_NEAR(match.d_cov, want["d_cov"].get<double>(), 1e-6);
    EXPECT_NEAR(match.d_std, want["d_std"].get<double>(), 1e-6);

    const ProgramResult shared_look =
        run_program({"/usr/bin/python3", look_script.string(), before, after, "--ref", references, "--json"});
    ASSERT_EQ(shared_look.status, 0) << shared_look.err;
    const Json look_want = Json::parse(shared_look.out);
    const LookFigures look = look_figures(load_image(before, 0), load_image(after, 0), pooled);
    ASSERT_TRUE(look.hue_p90.has_value() && look.tint_reach.has_value());
    const std::pair<const char*, std::optional<double>> figures[] = {
        {"coloured_share", look.coloured_share}, {"hue_p90", look.hue_p90},
        {"hue_gt45", look.hue_gt45},             {"new_colour", look.new_colour},
        {"neutral_share", look.neutral_share},   {"tint_before", look.tint_before},
        {"tint_after", look.tint_after},         {"tint_reach", look.tint_reach},
        {"light_before", look.light_before},     {"light_after", look.light_after},
        {"tint_slope", look.tint_slope},         {"colour_split", look.colour_split},
        {"lifted_blacks", look.lifted_blacks},
    };
    for (const auto& [key, got] : figures) expect_same(got, look_want, key);
    EXPECT_EQ(look_want.size(), std::size(figures));
    fs::remove_all(dir);
}

}  // namespace
