// The measured reference set on small pictures made here: one file sampled whole, several
// pooled with equal weight and judged for their spread, borders recorded, the frame kept for a
// vision model only when asked, and the errors of a missing reference.
#include "lumivane/references.hpp"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "lumivane/frames.hpp"
#include "lumivane/imageio.hpp"
#include "lumivane/stats.hpp"
#include "support/errors.hpp"
#include "test_support.hpp"

using namespace lumivane;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

class References : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumivane-references-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Smooth ramps with a cast; `bars` rows of black above and below make a letterbox.
    std::string picture(const std::string& name, Vec3 cast, int bars = 0) const {
        Image img(48 + 2 * bars, 64);
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                if (y < bars || y >= img.height - bars) continue;
                const double u = x / 63.0, v = (y - bars) / 47.0;
                img.at(y, x) = {std::clamp(0.1 + 0.7 * u + cast[0], 0.0, 1.0),
                                std::clamp(0.15 + 0.5 * v + 0.2 * u + cast[1], 0.0, 1.0),
                                std::clamp(0.2 + 0.6 * (1 - u) * v + cast[2], 0.0, 1.0)};
            }
        fs::create_directories(fs::path(path(name)).parent_path());
        return save_preview(img, path(name));
    }

    std::string dir_;
};

}  // namespace

TEST_F(References, OneFileIsSampledWholeAndMeasuredOnce) {
    const std::string warm = picture("warm.png", {0.06, 0.0, -0.06});
    const ReferenceSet set = measure_references({warm}, ReferenceLoading{});
    EXPECT_THAT(set.named, ElementsAre(warm));
    EXPECT_THAT(set.files, ElementsAre(warm));
    EXPECT_THAT(set.file_names(), ElementsAre("warm.png"));
    ASSERT_TRUE(set.measured());
    const PixelSet expected = sample_pixels(load_any(warm));
    EXPECT_EQ(set.pixels, expected);
    EXPECT_EQ(set.lab->lab, LabPixels(expected).lab);
    EXPECT_EQ(set.stats, describe(LabPixels(expected)));
    EXPECT_TRUE(set.spread.is_null());
    EXPECT_EQ(set.pixels_per_file, 0u);
    EXPECT_TRUE(set.cropped.empty());
    EXPECT_FALSE(set.description_frame);
}

TEST_F(References, SeveralFilesWeighTheSameAndRecordTheirBorders) {
    picture("refs/a_cool.png", {-0.05, 0.0, 0.08});
    const std::string boxed = picture("refs/b_boxed.png", {-0.04, 0.01, 0.07}, 12);
    const std::string warm = picture("warm.png", {0.06, 0.0, -0.06});
    ReferenceLoading how;
    how.keep_description_frame = true;
    const ReferenceSet set = measure_references({path("refs"), warm}, how);

    EXPECT_THAT(set.file_names(), ElementsAre("a_cool.png", "b_boxed.png", "warm.png"));
    EXPECT_EQ(set.spread["count"], 3);
    EXPECT_EQ(set.pixels_per_file, BALANCED_TOTAL / 3);
    EXPECT_EQ(set.pixels.size(), 3 * set.pixels_per_file);
    EXPECT_EQ(set.stats, describe(*set.lab));
    // 24 of 72 rows were bars.
    EXPECT_EQ(dump_json(set.cropped), R"({"b_boxed.png": 33})");
    // The first reference's middle frame, as loaded and cropped.
    ASSERT_TRUE(set.description_frame);
    EXPECT_EQ(set.description_frame->pixels, load_image(path("refs/a_cool.png")).pixels);

    // Without cropping the bars stay and nothing is recorded.
    how.crop_borders = false;
    const ReferenceSet uncut = measure_references({boxed}, how);
    EXPECT_TRUE(uncut.cropped.empty());
    EXPECT_EQ(uncut.description_frame->height, 72);
}

TEST_F(References, AMovedSetStillMeasuresItsOwnPixels) {
    ReferenceSet first = measure_references({picture("warm.png", {0.06, 0.0, -0.06})}, ReferenceLoading{});
    const PixelSet pixels = first.pixels;
    const ReferenceSet moved = std::move(first);
    ASSERT_TRUE(moved.measured());
    EXPECT_EQ(moved.lab->srgb.data(), moved.pixels.data());
    EXPECT_EQ(moved.pixels, pixels);
}

TEST_F(References, MissingReferencesFailAndUnreadOnesAreNeverOpened) {
    EXPECT_THROW_MESSAGE(measure_references({path("fehlt.jpg")}, ReferenceLoading{}), FileNotFoundError,
                         "Referenz nicht gefunden: " + path("fehlt.jpg"));
    fs::create_directories(path("leer"));
    EXPECT_THROW_MESSAGE(measure_references({path("leer")}, ReferenceLoading{}), FileNotFoundError,
                         "Keine verwertbaren Referenzdateien in: ['" + path("leer") + "']");

    const ReferenceSet unread = unread_references({path("fehlt.jpg")});
    EXPECT_THAT(unread.named, ElementsAre(path("fehlt.jpg")));
    EXPECT_TRUE(unread.files.empty());
    EXPECT_FALSE(unread.measured());
}
