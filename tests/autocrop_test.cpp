// Border detection and crop: synthetic bars and gradients, and real letterboxed and
// black-surround photos from the corpus.
#include "lumivane/autocrop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include <jpeglib.h>

#include "test_support.hpp"

using namespace lumivane;

namespace {

// A textured picture: smooth colour ramps plus noise, no uniform lines anywhere.
Image picture(int h, int w, std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    Image img(h, w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(y, x) = {0.35 + 0.3 * x / w + noise(rng), 0.45 + 0.2 * std::sin(y * 0.05) + noise(rng),
                            0.5 + 0.2 * std::cos(x * 0.03 + y * 0.02) + noise(rng)};
    return img;
}

void fill_rows(Image& img, int from, int to, const Vec3& colour, double noise = 0.0, std::uint32_t seed = 2) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-noise, noise);
    for (int y = from; y < to; ++y)
        for (int x = 0; x < img.width; ++x)
            img.at(y, x) = {colour[0] + u(rng), colour[1] + u(rng), colour[2] + u(rng)};
}

void fill_cols(Image& img, int from, int to, const Vec3& colour) {
    for (int y = 0; y < img.height; ++y)
        for (int x = from; x < to; ++x) img.at(y, x) = colour;
}

// Straight 8-bit decode, so the corpus cases do not depend on the image module.
Image decode_jpeg(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    Image img(static_cast<int>(cinfo.output_height), static_cast<int>(cinfo.output_width));
    std::vector<unsigned char> row(static_cast<std::size_t>(cinfo.output_width) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        const int y = static_cast<int>(cinfo.output_scanline);
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
        for (int x = 0; x < img.width; ++x)
            for (int c = 0; c < 3; ++c) img.at(y, x)[c] = row[static_cast<std::size_t>(x) * 3 + c] / 255.0;
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return img;
}

}  // namespace

TEST(BorderDetect, Cases) {
    struct Case {
        const char* name;
        Image image;
        BorderWidths want;
    };
    std::vector<Case> cases;
    {
        // Dark grey bars with slight noise above a picture that starts clearly brighter.
        Image img = picture(400, 300);
        fill_rows(img, 0, 100, {0.1, 0.1, 0.1}, 0.015);
        cases.push_back({"dark grey bar, noisy", std::move(img), {100, 0, 0, 0}});
    }
    {
        // A sky: every row uniform, each 0.002 brighter than the last. The jump at the end
        // of any candidate band is small and not three times its drift.
        Image img(300, 400);
        for (int y = 0; y < 300; ++y)
            for (int x = 0; x < 400; ++x) img.at(y, x) = {0.3 + 0.002 * y, 0.5 + 0.002 * y, 0.8};
        cases.push_back({"sky gradient", std::move(img), {}});
    }
    {
        Image img = picture(200, 200);
        fill_rows(img, 0, 2, {0.2, 0.2, 0.2});
        cases.push_back({"two uniform rows", std::move(img), {}});
    }
    {
        Image img = picture(200, 200);
        fill_rows(img, 0, 3, {0.2, 0.2, 0.2});
        cases.push_back({"three uniform rows", std::move(img), {3, 0, 0, 0}});
    }
    {
        Image img(120, 160);
        fill_rows(img, 0, 120, {0.5, 0.5, 0.5});
        cases.push_back({"grey test card", std::move(img), {}});
    }
    {
        Image img = picture(360, 640);
        fill_rows(img, 320, 360, {0.22, 0.22, 0.25});
        cases.push_back({"player bar at the bottom only", std::move(img), {0, 40, 0, 0}});
    }
    {
        Image img = picture(300, 500);
        fill_cols(img, 0, 60, {0.05, 0.05, 0.05});
        fill_cols(img, 440, 500, {0.05, 0.05, 0.05});
        cases.push_back({"pillarbox", std::move(img), {0, 0, 60, 60}});
    }
    {
        // Light chrome on top and a weak edge below: the 0.02 jump is under the 0.035 minimum.
        Image img(200, 200);
        fill_rows(img, 0, 200, {0.5, 0.5, 0.5});
        fill_rows(img, 0, 20, {0.52, 0.52, 0.52});
        const Image pic = picture(200, 200);
        for (int y = 100; y < 200; ++y)
            for (int x = 0; x < 200; ++x) img.at(y, x) = pic.at(y, x);
        cases.push_back({"weak edge", std::move(img), {}});
    }
    for (const double jump : {0.039, 0.06}) {
        // Outer row 0.2, nine rows 0.217 (all within the tolerance of the outer row): the band
        // list (outer colour twice) has mean 0.213909 and drift 0.013909. A jump of 0.039 clears
        // the 0.035 minimum but not three times the drift (0.0417); 0.06 clears both.
        Image img = picture(200, 200);
        fill_rows(img, 0, 1, {0.2, 0.2, 0.2});
        fill_rows(img, 1, 10, {0.217, 0.217, 0.217});
        const double edge = (0.4 + 9 * 0.217) / 11 + jump;
        fill_rows(img, 10, 11, {edge, edge, edge});
        cases.push_back({jump < 0.05 ? "edge under three times the drift" : "edge over three times the drift",
                         std::move(img), jump < 0.05 ? BorderWidths{} : BorderWidths{10, 0, 0, 0}});
    }
    {
        // Bars so wide that less than 32 rows of picture would remain.
        Image img = picture(100, 200);
        fill_rows(img, 0, 35, {0.1, 0.1, 0.1});
        fill_rows(img, 65, 100, {0.1, 0.1, 0.1});
        cases.push_back({"remaining picture too small", std::move(img), {}});
    }
    {
        Image img = picture(31, 200);
        fill_rows(img, 0, 5, {0.1, 0.1, 0.1});
        cases.push_back({"31 rows", std::move(img), {}});
    }
    {
        Image img = picture(200, 200);
        fill_rows(img, 0, 10, {0.1, 0.1, 0.1});
        img.at(0, 5)[1] = std::numeric_limits<double>::quiet_NaN();
        img.at(150, 5)[1] = std::numeric_limits<double>::infinity();
        cases.push_back({"non-finite values", std::move(img), {}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BorderWidths got = detect_border_crop(c.image);
        EXPECT_EQ(got.top, c.want.top);
        EXPECT_EQ(got.bottom, c.want.bottom);
        EXPECT_EQ(got.left, c.want.left);
        EXPECT_EQ(got.right, c.want.right);
    }
}

TEST(BorderDetect, ParametersMoveTheDecision) {
    Image img = picture(200, 200);
    fill_rows(img, 0, 4, {0.2, 0.2, 0.2});
    EXPECT_EQ(detect_border_crop(img).top, 4);
    EXPECT_EQ(detect_border_crop(img, BORDER_TOL, BORDER_MAX_FRAC, BORDER_MIN_STEP, 5).top, 0);
    EXPECT_EQ(detect_border_crop(img, BORDER_TOL, BORDER_MAX_FRAC, 0.9).top, 0);
    // A scan limit of 4 lines: the band reaches it, which is no border.
    EXPECT_EQ(detect_border_crop(img, BORDER_TOL, 0.02).top, 0);
    // A limit beyond the image is bounded by the image.
    Image card(64, 64);
    fill_rows(card, 0, 64, {0.3, 0.3, 0.3});
    EXPECT_EQ(detect_border_crop(card, BORDER_TOL, 2.0), BorderWidths{});
}

TEST(Autocrop, ExactBlackLetterboxOfAFullHdFrame) {
    Image img = picture(1080, 1920);
    fill_rows(img, 0, 140, {0, 0, 0});
    fill_rows(img, 940, 1080, {0, 0, 0});
    const auto [out, record] = autocrop(img);
    EXPECT_EQ(dump_json(record),
              R"({"cropped": true, "top": 140, "bottom": 140, "left": 0, "right": 0, "removed_fraction": 0.259})");
    ASSERT_EQ(out.height, 800);
    ASSERT_EQ(out.width, 1920);
    EXPECT_EQ(out.at(0, 0), img.at(140, 0));
    EXPECT_EQ(out.at(799, 1919), img.at(939, 1919));
}

TEST(Autocrop, ExactBlackAndToleranceScanAddUp) {
    // Exact black outside a grey player frame: the black margins go first, the grey frame
    // is found by the scan of what they leave.
    Image img = picture(300, 400);
    fill_rows(img, 0, 10, {0, 0, 0});
    fill_rows(img, 10, 30, {0.3, 0.3, 0.3});
    fill_cols(img, 0, 7, {0, 0, 0});
    const auto [out, record] = autocrop(img);
    EXPECT_EQ(record["top"], 30);
    EXPECT_EQ(record["left"], 7);
    EXPECT_EQ(record["bottom"], 0);
    EXPECT_EQ(record["right"], 0);
    EXPECT_EQ(out.height, 270);
    EXPECT_EQ(out.width, 393);

    // A single dark-but-positive value ends an exact-black margin: dark scenes stay whole.
    Image dark(100, 100);
    fill_rows(dark, 0, 100, {0, 0, 0});
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) dark.at(y, x) = {0.0, 0.0, (x + y) % 7 == 0 ? 1e-4 : 0.0};
    EXPECT_EQ(dump_json(autocrop(dark).second), R"({"cropped": false})");
}

TEST(Autocrop, ExactBlackOverFortyFivePercentIsNotCut) {
    // 95 of 200 rows black at the top (over 45 %) and 10 at the bottom: no exact-black cut on
    // any side. The scan of the whole image then finds the bottom bar by its edge, and the
    // top band reaches the scan limit.
    Image img = picture(200, 300);
    fill_rows(img, 0, 95, {0, 0, 0});
    fill_rows(img, 190, 200, {0, 0, 0});
    const auto [out, record] = autocrop(img);
    EXPECT_EQ(dump_json(record),
              R"({"cropped": true, "top": 0, "bottom": 10, "left": 0, "right": 0, "removed_fraction": 0.05})");
    EXPECT_EQ(out.height, 190);
}

TEST(Autocrop, NothingToCutReturnsTheInput) {
    const struct { const char* name; int h, w; } cases[] = {{"31 rows", 31, 120}, {"31 columns", 120, 31}, {"empty", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image img = picture(c.h, c.w);
        if (c.h > 0) fill_rows(img, 0, 6, {0, 0, 0});
        const auto [out, record] = autocrop(img);
        EXPECT_EQ(dump_json(record), R"({"cropped": false})");
        EXPECT_EQ(out.height, img.height);
        EXPECT_EQ(out.width, img.width);
        EXPECT_EQ(out.pixels, img.pixels);
    }
    Image plain = picture(64, 64);
    const auto moved = autocrop(Image(plain));
    EXPECT_EQ(moved.first.pixels, plain.pixels);
}

TEST(Autocrop, CorpusLetterbox) {
    REQUIRE_CORPUS();
    // 2.39:1 picture padded with black to 16:9: 74 rows above and below, JPEG-coded.
    const Image img = decode_jpeg(lumivane::testing::corpus("photos/letterbox_sunset_239in169_1024x576.jpg").string());
    ASSERT_EQ(img.height, 576);
    ASSERT_EQ(img.width, 1024);
    const auto [out, record] = autocrop(img);
    SCOPED_TRACE(dump_json(record));
    ASSERT_TRUE(record["cropped"].get<bool>());
    // Below, the bar is exact black up to the picture. Above, the JPEG blocks that hold the
    // edge spread faint colour into the last eleven bar rows (row 63 on); those rows pass as
    // uniform, but their final jump into the picture's first, still dark, row stays under the
    // 0.035 minimum, so only the exact-black part is cut there. Neither cut reaches the
    // picture (rows 74 .. 501).
    EXPECT_GE(record["top"].get<int>(), 63);
    EXPECT_LE(record["top"].get<int>(), 74);
    EXPECT_EQ(record["bottom"].get<int>(), 74);
    EXPECT_EQ(record["left"], 0);
    EXPECT_EQ(record["right"], 0);
    EXPECT_EQ(out.height, 576 - record["top"].get<int>() - 74);
}

TEST(Autocrop, CorpusBlackSurround) {
    REQUIRE_CORPUS();
    // A round fundus photo on black: the disc nearly touches the frame, so whatever is cut
    // must leave the whole disc.
    const Image img = decode_jpeg(lumivane::testing::corpus("photos/black_surround_retina.jpg").string());
    ASSERT_GT(img.height, 1000);
    const auto [out, record] = autocrop(img);
    SCOPED_TRACE(dump_json(record));
    const int top = record.value("top", 0), bottom = record.value("bottom", 0);
    const int left = record.value("left", 0), right = record.value("right", 0);
    const auto bright = [](const Vec3& c) { return c[0] > 0.25; };
    int first = img.height, last = -1, first_col = img.width, last_col = -1;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (bright(img.at(y, x))) {
                first = std::min(first, y);
                last = std::max(last, y);
                first_col = std::min(first_col, x);
                last_col = std::max(last_col, x);
            }
    EXPECT_LE(top, first);
    EXPECT_LE(bottom, img.height - 1 - last);
    EXPECT_LE(left, first_col);
    EXPECT_LE(right, img.width - 1 - last_col);
    EXPECT_EQ(out.height, img.height - top - bottom);
    EXPECT_EQ(out.width, img.width - left - right);
    // The surround is JPEG-coded (not exact zeros) and the disc enters the outer rows and
    // columns gradually, so no band ends in a distinct edge: nothing is cut.
    EXPECT_EQ(dump_json(record), R"({"cropped": false})");
}
