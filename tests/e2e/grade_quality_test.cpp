// What a colourist sees in the default grade of real pictures: the built program grades each pair
// as a user would (`grade SOURCE -r REFS --no-ai`), and its before/after previews are measured.
// With the defaults the grade must not amplify texture into blotches or blocks (99th percentile
// of the texture gain at most 5, at most 10 % of smooth pairs amplified more than 3 times); with
// skin protection off (which holds faces back on purpose) it must still reach the references.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "lumivane/imageio.hpp"
#include "lumivane/quality.hpp"
#include "run_program.hpp"
#include "support/json_out.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
namespace fs = std::filesystem;

namespace {

constexpr double MAX_P99 = 5.0;
constexpr double MAX_SHARE_GT3 = 10.0;
constexpr double MAX_D_MEAN = 0.015;
constexpr double MAX_D_COV = 0.05;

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

TEST_P(GradeQuality, NoBlotchesAndStillReachesTheReferences) {
    REQUIRE_CORPUS();
    const Pair& pair = GetParam();
    for (const std::string& path : {resolve(pair.source), resolve(pair.reference)})
        if (!fs::exists(path)) GTEST_SKIP() << path << " is not installed";
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";

    const Json defaults = grade(pair, "defaults", {});
    ASSERT_TRUE(defaults.contains("preview_after"));
    const TextureGain texture = texture_gain(preview(defaults, "preview_before"), preview(defaults, "preview_after"));
    EXPECT_LE(texture.p99, MAX_P99);
    EXPECT_LE(texture.share_gt3, MAX_SHARE_GT3);

    const Json unprotected = grade(pair, "unprotected", {"--protect-skin", "0"});
    ASSERT_TRUE(unprotected.contains("preview_after"));
    const MatchDistance match =
        match_distance(preview(unprotected, "preview_after").pixels, pooled_reference(resolve(pair.reference)));
    EXPECT_LE(match.d_mean, MAX_D_MEAN);
    EXPECT_LE(match.d_cov, MAX_D_COV);
    std::cout << "[ figures  ] " << pair.name << ": p99 " << texture.p99 << ", share " << texture.share_gt3
              << " %, d_mean " << match.d_mean << ", d_cov " << match.d_cov << "\n";
}

// Night frames, faces, low- and high-key pictures, foliage, a monochrome photo, a letterbox and
// an EXIF-rotated picture, against both reference sets and against the README's single reference.
const Pair PAIRS[] = {
    {"readme_demo", DEMO_SOURCE, DEMO_REFERENCE},
    {"night_neon_to_warm", "photos/night_city_neon_frame.png", "refsets/warm_golden"},
    {"night_neon_to_cool", "photos/night_city_neon_frame.png", "refsets/cool_blue"},
    {"night_rocket_to_warm", "photos/night_rocket_launch.jpg", "refsets/warm_golden"},
    {"lowkey_lake_to_warm", "photos/lowkey_blue_dusk_lake_1024.jpg", "refsets/warm_golden"},
    {"portrait_to_cool", "photos/portrait_red_hat_kodim04.png", "refsets/cool_blue"},
    {"beach_people_to_warm", "photos/people_beach_kodim12.png", "refsets/warm_golden"},
    {"dogs_rotated_to_cool", "photos/orient6_dogs_window_portrait.jpg", "refsets/cool_blue"},
    {"interior_brushes_to_cool", "photos/interior_warm_paintbrushes_1024.jpg", "refsets/cool_blue"},
    {"mountains_to_warm", "photos/landscape_mountains_sky_1024.jpg", "refsets/warm_golden"},
    {"forest_to_cool", "photos/foliage_forest_path_1024.jpg", "refsets/cool_blue"},
    {"monochrome_to_cool", "photos/mono_architecture_gray8_1024.jpg", "refsets/cool_blue"},
    {"letterbox_to_cool", "photos/letterbox_sunset_239in169_1024x576.jpg", "refsets/cool_blue"},
};

INSTANTIATE_TEST_SUITE_P(Corpus, GradeQuality, ::testing::ValuesIn(PAIRS),
                         [](const ::testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

// The project's measure agrees with the team's shared script on the same pictures.
TEST(GradeQualityMeasure, AgreesWithTheSharedScript) {
    REQUIRE_CORPUS();
    const fs::path script = source_dir() / ".." / "shared" / "tools" / "artifact_measure.py";
    if (!fs::exists(script)) GTEST_SKIP() << "shared artifact measure not found at " << script;
    if (run_program({"/usr/bin/python3", "-c", "import numpy"}).status != 0) GTEST_SKIP() << "numpy not installed";
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";

    char tmpl[] = "/tmp/lumivane-quality-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/.lumivane_deepseek.json") << R"({"lut_dir": ")" + dir + R"(/luts"})";
    const std::string references = corpus("refsets/warm_golden").string();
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
    const TextureGain texture = texture_gain(load_image(before, 0), load_image(after, 0));
    const MatchDistance match = match_distance(load_image(after, 0).pixels, pooled_reference(references));
    EXPECT_NEAR(texture.p99, want["p99"].get<double>(), 1e-6);
    EXPECT_NEAR(texture.share_gt3, want["share_gt3"].get<double>(), 1e-6);
    EXPECT_NEAR(texture.mean_ratio, want["mean_ratio"].get<double>(), 1e-6);
    EXPECT_EQ(texture.smooth_pairs, want["smooth_pairs"].get<std::size_t>());
    EXPECT_NEAR(match.d_mean, want["d_mean"].get<double>(), 1e-6);
    EXPECT_NEAR(match.d_cov, want["d_cov"].get<double>(), 1e-6);
    EXPECT_NEAR(match.d_std, want["d_std"].get<double>(), 1e-6);
    fs::remove_all(dir);
}

}  // namespace
