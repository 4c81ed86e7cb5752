// The measured reference set on small pictures made here: one file sampled whole, several
// pooled with equal weight and judged for their spread, borders recorded, the frame kept for a
// vision model only when asked, and the errors of a missing reference. The files are measured a
// file per thread; the pool, spread, borders and errors are those of measuring them in turn.
#include "lumivane/references.hpp"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "lumivane/frames.hpp"
#include "lumivane/imageio.hpp"
#include "lumivane/stats.hpp"
#include "media_test_support.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/pyfmt.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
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

// What measuring the files one after another gives, from the pooling functions of stats.
ReferenceSet measured_in_turn(const std::vector<std::string>& files, const ReferenceLoading& how) {
    ReferenceSet set;
    std::vector<FrameList> groups;
    for (const std::string& file : files) {
        CroppedFrames loaded = load_cropped(file, how.sample_frames, how.crop_borders);
        if (loaded.first_crop)
            set.cropped[base_name(file)] = round_half_even(100.0 * loaded.first_crop->at("removed_fraction").get<double>());
        groups.push_back(std::move(loaded.frames));
    }
    if (groups.size() == 1) {
        set.pixels = sample_pixels(groups.front());
        return set;
    }
    set.spread = reference_spread(std::span<const FrameList>(groups));
    const std::vector<std::optional<FrameList>> present(groups.begin(), groups.end());
    auto [pixels, counts] = sample_balanced(present);
    set.pixels = std::move(pixels);
    set.pixels_per_file = counts.front();
    return set;
}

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

TEST_F(References, AFilePerThreadPoolsWhatMeasuringInTurnPools) {
    std::vector<std::string> files = {picture("a_warm.png", {0.06, 0.0, -0.06}),
                                      picture("b_boxed.png", {-0.04, 0.01, 0.07}, 12),
                                      picture("c_cool.png", {-0.05, 0.0, 0.08}), picture("d_plain.png", {0, 0, 0}, 5)};
    // A clip among the stills, so that a thread runs ffmpeg too.
    if (!real("ffmpeg").empty() && !real("ffprobe").empty()) {
        ASSERT_TRUE(run_ok({real("ffmpeg"), "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                            "testsrc=s=64x36:r=5:d=2", "-c:v", "ffv1", path("e_clip.mkv")}));
        files.push_back(path("e_clip.mkv"));
    }
    ReferenceLoading how;
    how.sample_frames = 3;
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}, files.size()}) {
        SCOPED_TRACE(count);
        const std::vector<std::string> some(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(count));
        const ReferenceSet together = measure_references(some, how);
        const ReferenceSet in_turn = measured_in_turn(some, how);
        EXPECT_EQ(together.pixels, in_turn.pixels);
        EXPECT_EQ(together.pixels_per_file, in_turn.pixels_per_file);
        EXPECT_EQ(dump_json(together.spread), dump_json(in_turn.spread));
        EXPECT_EQ(dump_json(together.cropped), dump_json(in_turn.cropped));
    }
}

TEST_F(References, ErrorsComeInTheOrderOfMeasuringInTurn) {
    const std::string good = picture("a_good.png", {0.05, 0.0, -0.05});
    const std::string black = save_preview(Image(32, 32), path("b_black.png"));  // loads, no usable pixel
    write_file_atomically(path("c_broken.png"), "not a picture");
    write_file_atomically(path("d_broken.png"), "not a picture either");
    // Every file is loaded before any is sampled: an unreadable file wins over an earlier one
    // without usable pixels, and of two unreadable files the first is named.
    try {
        measure_references({good, black, path("c_broken.png"), path("d_broken.png")}, ReferenceLoading{});
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        ADD_FAILURE() << "the sampling error came first: " << e.what();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("c_broken.png"), std::string::npos) << e.what();
    }
    EXPECT_THROW_MESSAGE(measure_references({good, black}, ReferenceLoading{}), ValueError,
                         "Keine auswertbaren Pixel (Bild komplett geklippt?).");
}
