// The batch's own knowledge: which files are shots, their names, the manifest's round trip,
// when an earlier shot still stands, and the scene's spread.
#include "lumivane/batch.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "support/errors.hpp"

using namespace lumivane;
using namespace lumivane::batch;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable local array; the
        // resulting path is copied into dir_ before the array goes out of scope.
        char tmpl[] = "/tmp/lumivane-batch-unit-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Creates missing parent folders and truncates an existing file, so touching the same path
    // again replaces its content. The temporary stream is closed at the end of its statement,
    // which puts the full size on disk before the path is returned.
    std::string touch(const std::string& relative, const std::string& text = "x") const {
        const fs::path p = fs::path(dir_) / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p.string();
    }
    std::string dir_;
};

TEST_F(Folder, SourcesAreTheFoldersPicturesAndClipsByName) {
    const std::string b = touch("shots/b.JPG");
    const std::string a = touch("shots/a.mov");
    touch("shots/notes.txt");
    touch("shots/.hidden.png");
    touch("shots/._a.mov");
    const std::string deep = touch("shots/tag2/c.png");
    touch("shots/luts/Szene/previews/c_vorher.png");
    const std::string single = touch("elsewhere/one.tif");

    // Without recursion tag2/c.png stays out, and the dot files are skipped although their endings
    // would fit. b.JPG was written first but follows a.mov, so the order comes from the names.
    EXPECT_THAT(expand_sources({dir_ + "/shots", single}, false, ""), ElementsAre(a, b, single));
    // The third argument names a folder to leave out: c_vorher.png lies below it and would
    // otherwise be found by the recursive search.
    EXPECT_THAT(expand_sources({dir_ + "/shots"}, true, dir_ + "/shots/luts/Szene"), ElementsAre(a, b, deep));
    // A file named twice, directly and through its folder, is one shot.
    EXPECT_THAT(expand_sources({a, dir_ + "/shots"}, false, ""), ElementsAre(a, b));
    EXPECT_THROW(expand_sources({dir_ + "/missing"}, false, ""), FileNotFoundError);
    touch("empty/readme.txt");
    EXPECT_THROW(expand_sources({dir_ + "/empty"}, false, ""), FileNotFoundError);
}

TEST(ShotNames, CollidingStemsGetASuffixFromTheirOwnPath) {
    // Three stems read A001 or a001 and collide, B002 stands alone and stays bare, and the space
    // in the last stem becomes an underscore while the umlaut is kept.
    const auto names = shot_names({"/card1/A001.mov", "/card2/A001.MOV", "/card2/a001.mp4", "/card1/B002.mov", "/x/k ü.png"});
    EXPECT_EQ(names[3], "B002");
    EXPECT_EQ(names[4], "k_ü");
    EXPECT_THAT(names[0], ::testing::MatchesRegex("A001_[0-9a-f]{6}"));
    EXPECT_NE(names[0], names[1]);
    EXPECT_NE(names[1].substr(0, 4), names[2].substr(0, 4));  // stems kept as written
    // A name does not depend on the other sources of the batch.
    EXPECT_EQ(shot_names({"/card2/A001.MOV", "/card1/A001.mov"})[1], names[0]);
}

TEST_F(Folder, AnEarlierShotStandsOnlyWithItsSourceKeyAndFilesUnchanged) {
    const std::string source = touch("a.png", "pixels");
    touch("batch/a.cube", "lut");
    touch("batch/ergebnisse/a.json", "{}");
    ShotEntry done;
    done.name = "a";
    done.source = identify(source);
    done.run_key = "k1";
    done.status = DONE;
    // Paths are relative to the batch folder, and the sizes match what was written above: "lut"
    // has 3 bytes, "{}" has 2.
    done.files = Json::parse(R"({"lut": {"path": "a.cube", "size": 3}, "record": {"path": "ergebnisse/a.json", "size": 2}})");
    const std::string folder = dir_ + "/batch";

    EXPECT_TRUE(still_done(done, identify(source), "k1", folder));
    EXPECT_FALSE(still_done(done, identify(source), "k2", folder));
    ShotEntry failed = done;
    failed.status = FAILED;
    EXPECT_FALSE(still_done(failed, identify(source), "k1", folder));
    touch("batch/a.cube", "lu");  // cut short
    EXPECT_FALSE(still_done(done, identify(source), "k1", folder));
    // Back to 3 bytes, so that the next refusal can come from the changed source alone. That
    // source grows from 6 to 12 bytes, while done.source still holds the earlier identity.
    touch("batch/a.cube", "lut");
    touch("a.png", "other pixels");
    EXPECT_FALSE(still_done(done, identify(source), "k1", folder));
}

TEST(Manifest, RoundTripsThroughJson) {
    Manifest m;
    m.name = "Szene";
    m.folder = "/luts/Szene";
    m.options = Json::array({"--no-ai"});
    m.run_key = "abc";
    m.references = {"/r/1.jpg"};
    m.reference_mean = Vec3{0.5, 0.01, -0.02};
    ShotEntry s;
    s.name = "a";
    s.source = {"/s/a.png", 12, 34};
    s.status = FAILED;
    s.message = "Bild nicht lesbar";
    s.mean_after = Vec3{0.6, 0.0, 0.1};
    m.shots.push_back(s);
    // Goes through text, as a stored manifest would. The shot leaves its run_key and files at
    // their defaults, so unset fields must survive the trip as well.
    const Manifest back = manifest_from_json(Json::parse(manifest_json(m).dump()));
    EXPECT_EQ(manifest_json(back), manifest_json(m));
    EXPECT_THROW(manifest_from_json(Json::parse(R"({"format": 2})")), ValueError);
}

TEST(Scene, SpreadIsTheRmsDistanceToTheCentroid) {
    EXPECT_FALSE(spread({}).has_value());
    EXPECT_DOUBLE_EQ(*spread({{0.5, 0.1, 0.0}}), 0.0);
    // Two points 0.2 apart lie 0.1 from their centroid.
    EXPECT_NEAR(*spread({{0.5, 0.1, 0.0}, {0.5, -0.1, 0.0}}), 0.1, 1e-12);
    // The centroid is (0.075, 0.075, 0). The two equal points count separately with a squared
    // distance of 0.01125 each, the other two with 0.05625: 0.135 / 4 = 0.03375, whose root is
    // about 0.1837.
    EXPECT_NEAR(*spread({{0, 0, 0}, {0, 0, 0}, {0.3, 0, 0}, {0, 0.3, 0}}),
                std::sqrt((2 * (0.075 * 0.075 * 2) + 2 * (0.225 * 0.225 + 0.075 * 0.075)) / 4), 1e-12);
    // White and black in Oklab: L 1 and 0.
    const Rgb8 two{2, 1, {255, 255, 255, 0, 0, 0}};
    const Vec3 mean = mean_oklab(two);
    // The mean is taken over Oklab values. Averaging linear light first would give the cube root
    // of 0.5, about 0.79, for L.
    EXPECT_NEAR(mean[0], 0.5, 1e-6);
    EXPECT_NEAR(mean[1], 0.0, 1e-6);
}

}  // namespace
