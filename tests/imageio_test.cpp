// Still images: decoding by content, orientation, the high-bit-depth grey branch, Lanczos
// resampling and previews, checked against real corpus files and ImageMagick/libtiff as oracles.
#include "lumivane/imageio.hpp"
#include "lumivane/imageio_detail.hpp"

#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace lumivane;
using lumivane::testing::corpus;

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

struct TempDir {
    // The folder lives as long as the object and is removed with all its contents, so paths built
    // from it are good only within the test that owns it. Two random numbers in the name keep
    // tests that run side by side apart.
    fs::path path;
    TempDir() {
        std::random_device r;
        path = fs::temp_directory_path() / ("lumivane-imageio-test-" + std::to_string(r()) + std::to_string(r()));
        fs::create_directories(path);
    }
    ~TempDir() {
        // The overload with an error code does not throw when the removal fails; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Returns a string because the functions under test take string paths. The operator binds
    // tighter than +, so "text: " + dir / "x.png" joins the path first.
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A file that cannot be opened gives an empty string and no error, so callers that depend on the
// content have to check it.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes) {
    // The stream is a temporary and is closed at the end of the statement, so the bytes can be
    // read back at once. An existing file of that name is cut to nothing first.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool have_tool(const char* name) {
    // The shell's own lookup decides: command -v ends with status 0 when it finds the tool, and
    // its output is thrown away.
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in a
// test body; in a helper it would leave the helper alone. The do-while makes it one statement.
#define REQUIRE_TOOL(name)                                         \
    do {                                                           \
        if (!have_tool(name)) GTEST_SKIP() << name << " not installed"; \
    } while (0)

// Runs a shell command (fixed text, paths quoted) and returns its standard output.
std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // No pipe gives the same empty string as a command without output. The exit status is not
    // looked at, so callers judge the command by the size or content of what comes back.
    if (!pipe) return out;
    char buf[65536];
    // Appends by length, because raw pixel data contain zero bytes that would end a C string.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
    return out;
}

// The ASSERT leaves only this function. After a failed command the calling test goes on and then
// fails on the file that was not made.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Single quotes keep the shell from touching spaces and special characters. The path itself must
// not contain a single quote.
std::string q(const std::string& path) { return "'" + path + "'"; }

// A binary P6 with maxval 255, as `convert ... ppm:-` prints it: the ImageMagick oracle.
Rgb8 parse_p6(const std::string& s) {
    Rgb8 r;
    int maxval = 0;
    int consumed = 0;
    // %n stores how many characters were read but does not count as a conversion, hence the 3 for
    // four arguments.
    if (std::sscanf(s.c_str(), "P6 %d %d %d%n", &r.width, &r.height, &maxval, &consumed) != 3 || maxval != 255)
        return {};
    // Exactly one whitespace character separates the header from the pixels. For "P6\n4 3\n255\n"
    // consumed is 10 and the pixels begin at 11; skipping more would swallow a first pixel byte
    // that happens to look like a space.
    const std::size_t start = static_cast<std::size_t>(consumed) + 1;
    const std::size_t n = static_cast<std::size_t>(r.width) * r.height * 3;
    // Output that was cut short gives an empty raster instead of a read past the end, and
    // mean_diff turns that into a failure.
    if (s.size() < start + n) return {};
    r.pixels.assign(s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(start + n));
    return r;
}

// Asks for depth 8 because parse_p6 takes nothing but maxval 255. When convert fails, its message
// is dropped and the raster is empty.
Rgb8 magick(const std::string& args) { return parse_p6(capture("convert " + args + " -depth 8 ppm:- 2>/dev/null")); }

// Mean absolute difference in 8-bit levels.
double mean_diff(const Rgb8& a, const Rgb8& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    // A huge value instead of 0, so that rasters which differ in size or are empty cannot pass an
    // upper limit, and so that the loop below never reads past the shorter one.
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return sum / static_cast<double>(a.pixels.size());
}

// Smooth gradients with a little structure, so JPEG keeps it well.
Rgb8 pattern(int w, int h) {
    Rgb8 r{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
    // Sine and cosine are worked out once per column and once per row. For 6000 x 4000 that is
    // 10,000 calls instead of 24 million of each.
    std::vector<double> wave_x(w), wave_y(h);
    for (int x = 0; x < w; ++x) wave_x[x] = std::sin(x * 0.01);
    for (int y = 0; y < h; ++y) wave_y[y] = std::cos(y * 0.013);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &r.pixels[(static_cast<std::size_t>(y) * w + x) * 3];
            // The ramps run from 0 to 255 inclusive by dividing by w - 1 and h - 1, so both sides
            // must be at least 2: a single column would divide zero by zero.
            p[0] = static_cast<std::uint8_t>(255.0 * x / (w - 1));
            p[1] = static_cast<std::uint8_t>(255.0 * y / (h - 1));
            // The product of the waves lies in -1 to 1, so the value stays between 0.5 and 254.5
            // and the cast cannot overflow.
            p[2] = static_cast<std::uint8_t>(127.5 + 127.0 * wave_x[x] * wave_y[y]);
        }
    return r;
}

// A TIFF-structured EXIF block holding only the Orientation tag.
std::string exif_block(int orientation, bool little) {
    auto u16 = [&](unsigned v) {
        return little ? std::string{char(v & 255), char(v >> 8)} : std::string{char(v >> 8), char(v & 255)};
    };
    // Built from u16 so that one flag decides the order of both the halves and the bytes within
    // them.
    auto u32 = [&](unsigned v) { return little ? u16(v & 0xFFFF) + u16(v >> 16) : u16(v >> 16) + u16(v & 0xFFFF); };
    // Byte-order mark, 42, offset 8 of the directory, one entry, and a next-directory offset of 0:
    // 26 bytes in all. The entry is tag 0x0112, type 3 (16-bit) and count 1. Its value takes the
    // first two bytes of a four-byte field, so the padding comes after it in either byte order.
    return (little ? std::string("II") : std::string("MM")) + u16(42) + u32(8) + u16(1) + u16(0x0112) + u16(3) +
           u32(1) + u16(orientation) + u16(0) + u32(0);
}

// The casts keep the low eight bits of each shifted value: 60000 is 0xEA60 and becomes 00 00 EA
// 60.
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(unsigned v) { return {char(v), char(v >> 8)}; }

std::string png_chunk(const std::string& type, const std::string& body) {
    const std::string data = type + body;
    // A PNG checksum covers the type and the body but not the length field in front of them.
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    return be32(static_cast<std::uint32_t>(body.size())) + data + be32(crc);
}

std::string with_orientation_png(const std::string& png, int orientation) {
    // The signature is 8 bytes and the IHDR chunk 4 + 4 + 13 + 4 = 25, so the first chunk ends at
    // 33. The checksum of the new chunk is valid, so a decoder has no reason to skip it.
    return png.substr(0, 33) + png_chunk("eXIf", exif_block(orientation, false)) + png.substr(33);  // after IHDR
}

std::string with_orientation_jpeg(const std::string& jpeg, int orientation) {
    // The length is given because the literal contains zero bytes; without it the string would
    // stop after "Exif".
    const std::string body = std::string("Exif\0\0", 6) + exif_block(orientation, true);
    // The segment length counts its own two bytes but not the marker: 6 + 26 + 2 = 34. The segment
    // goes right behind the two-byte start marker.
    const auto length = static_cast<unsigned>(body.size() + 2);
    return jpeg.substr(0, 2) + "\xFF\xE1" + char(length >> 8) + char(length & 255) + body + jpeg.substr(2);
}

std::string webp_lossless(const Rgb8& r) {
    std::uint8_t* out = nullptr;
    // The library allocates the output and the caller has to release it with WebPFree, so the
    // bytes are copied into a string first. Lossless coding lets tests compare colours without
    // allowing for coding loss.
    const std::size_t n = WebPEncodeLosslessRGB(r.pixels.data(), r.width, r.height, r.width * 3, &out);
    std::string s(reinterpret_cast<const char*>(out), n);
    WebPFree(out);
    return s;
}

// Wraps a simple (VP8L) WebP into an extended container with an EXIF chunk.
std::string with_orientation_webp(const std::string& webp, int w, int h, int orientation) {
    auto chunk = [](const std::string& fourcc, const std::string& body) {
        return fourcc + le32(static_cast<std::uint32_t>(body.size())) + body + (body.size() % 2 ? "\0" : "");
    };
    // Cuts off "RIFF", the size and "WEBP", 12 bytes, which are written anew around the extended
    // layout.
    const std::string image = webp.substr(12);  // the VP8L chunk with its header
    std::string vp8x = std::string("\x08\0\0\0", 4);  // EXIF flag
    // The extended header stores width - 1 and height - 1 as 24-bit little-endian numbers: 48
    // pixels become 2F 00 00. That is why the fourth byte of each le32 is cut off.
    vp8x += le32(static_cast<std::uint32_t>(w - 1)).substr(0, 3) + le32(static_cast<std::uint32_t>(h - 1)).substr(0, 3);
    const std::string body = "WEBP" + chunk("VP8X", vp8x) + image + chunk("EXIF", exif_block(orientation, true));
    // The size field counts what follows it, from "WEBP" on, and not the first eight bytes of the
    // file.
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// Writes a single-channel TIFF with libtiff.
template <typename T>
void write_grey_tiff(const std::string& path, int w, int h, const std::vector<T>& values, int format, int orientation = 1) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    // The depth follows from T, while format says how the bits are read, and the caller has to
    // keep the two in step: float and int32 are both 32 bits deep and differ only in the format
    // tag.
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, int(8 * sizeof(T)));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
    for (int y = 0; y < h; ++y)
        TIFFWriteScanline(tif, const_cast<T*>(&values[static_cast<std::size_t>(y) * w]), y, 0);
    TIFFClose(tif);
}

void write_rgb_tiff(const std::string& path, const Rgb8& r, int orientation) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, r.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, r.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The rows are stored as given and just the tag changes; turning the picture upright is left
    // to the reader under test.
    TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    for (int y = 0; y < r.height; ++y)
        TIFFWriteScanline(tif, const_cast<std::uint8_t*>(&r.pixels[static_cast<std::size_t>(y) * r.width * 3]), y, 0);
    TIFFClose(tif);
}

// A 16-bit greyscale PNG written with libpng.
std::string grey16_png(int w, int h, const std::vector<std::uint16_t>& values) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng hands its output over in pieces. The string's address travels as the I/O pointer, and
    // the callback appends each piece to it, so no file is needed.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep d, std::size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
        },
        nullptr);
    png_set_IHDR(png, info, w, h, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 2);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::uint16_t v = values[static_cast<std::size_t>(y) * w + x];
            // PNG stores 16-bit samples with the high byte first: 40000 is 0x9C40 and is written
            // as 9C 40 whatever the byte order of the machine.
            row[2 * x] = static_cast<std::uint8_t>(v >> 8);
            row[2 * x + 1] = static_cast<std::uint8_t>(v & 255);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

Rgb8 blocks(const std::vector<std::array<std::uint8_t, 3>>& colours, int cols, int rows, int size) {
    Rgb8 r{cols * size, rows * size, {}};
    r.pixels.resize(static_cast<std::size_t>(r.width) * r.height * 3);
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x) {
            // The integer divisions find the block. With 3 columns and size 16, pixel x = 20, y =
            // 16 gives (16 / 16) * 3 + 20 / 16 = 4, the fifth colour. The list must hold cols *
            // rows entries.
            const auto& c = colours[(y / size) * cols + x / size];
            std::memcpy(&r.pixels[(static_cast<std::size_t>(y) * r.width + x) * 3], c.data(), 3);
        }
    return r;
}

// Turns 8-bit levels into the 0 to 1 scale of an Image, with the same division by 255 that the
// wanted values in the tables use.
Vec3 rgb(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }

void expect_pixel_near(const Vec3& got, const Vec3& want, double tolerance) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << "channel " << c;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Sizes

TEST(LoadImageSize, ShrinksLongerSideToMaxSide) {
    REQUIRE_CORPUS();
    struct Case {
        std::string file;
        int max_side, width, height;
    };
    // The shorter side is cut off, not rounded: 2848 * 1024 / 4272 = 682.67 becomes 682. A limit
    // of 0 means full size, and a picture already within the limit is not enlarged, so the 600 x
    // 400 one keeps its size under 1024.
    const Case cases[] = {
        {"photos_full/full_nuthatch_tree_6028x3391.jpg", 1024, 1024, 576},
        {"photos_full/full_mountains_3264x2448.jpg", 1024, 1024, 768},
        {"photos_full/full_sunset_hills_4272x2848.jpg", 1024, 1024, 682},
        {"photos/screenshot_kde_desktop_1920x1080.jpg", 1600, 1600, 900},
        {"photos/screenshot_kde_desktop_1920x1080.jpg", 0, 1920, 1080},
        {"photos/landscape_meadow_autumn_1024.jpg", 1024, 1024, 682},  // at max_side: kept
        {"photos/interior_warm_coffee.png", 1024, 600, 400},
        {"photos/portrait_red_hat_kodim04.png", 384, 256, 384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " @" + std::to_string(c.max_side));
        const Image image = load_image(corpus(c.file).string(), c.max_side);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        // The dimensions alone could be right while the buffer is not, so the number of pixels is
        // checked too.
        EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(c.width) * c.height);
    }
}

TEST(LoadImageSize, LargeJpegsMatchAFullSizeResample) {
    // Made with the codec: the reduced DCT decode must give the picture a full decode gives.
    TempDir dir;
    struct Case {
        int w, h, want_w, want_h;
    };
    // The sizes expected here come from a call without a limit, so the test also pins 1024 as the
    // default longer side.
    for (const Case c : {Case{4000, 3000, 1024, 768}, Case{6000, 4000, 1024, 682}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const Rgb8 source = pattern(c.w, c.h);
        const std::string path = dir / "big.jpg";
        write_bytes(path, encode_jpeg(source, 92));
        const Image image = load_image(path);
        ASSERT_EQ(image.width, c.want_w);
        ASSERT_EQ(image.height, c.want_h);
        // The reference is the raster before JPEG coding, so the limit of 1.5 levels has to cover
        // the coding loss as well as the reduced decode.
        EXPECT_LT(mean_diff(to_rgb8(image), resize_lanczos(source, c.want_w, c.want_h)), 1.5);
    }
}

TEST(LoadImageSize, DecodingWhileShrinkingEqualsShrinkingTheDecodedPicture) {
    // Too small for a reduced DCT scale, so both paths see the same decoded rows.
    struct Case {
        int w, h, max_side;
    };
    for (const Case c : {Case{1500, 1000, 1024}, Case{700, 1301, 500}, Case{3000, 17, 1600}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::string jpeg = encode_jpeg(pattern(c.w, c.h), 90);
        const Rgb8 full = to_rgb8(decode_image(jpeg, "full.jpg", 0));
        // The rows are resampled as they leave the decoder here, while the line before decoded the
        // whole picture first.
        const Image small = decode_image(jpeg, "small.jpg", c.max_side);
        // Exact equality is fair because both sides start from the same coded bytes, so the loss
        // of the JPEG cancels out. The target size is taken from the small picture, which leaves
        // its rounding to the size tests.
        EXPECT_EQ(to_rgb8(small).pixels, resize_lanczos(full, small.width, small.height).pixels);
    }
}

TEST(LoadRgb8, SamePixelsAsLoadImageWithoutTheDoubles) {
    REQUIRE_CORPUS();
    struct Case { const char* file; int max_side; };
    // The list mixes a turned JPEG, a PNG at full size, a large JPEG that is shrunk and a
    // greyscale one, so orientation, scaling and channel expansion have to agree between the two
    // loaders.
    for (const Case c : {Case{"photos/orient6_dogs_window_portrait.jpg", 512}, Case{"photos/portrait_astronaut.png", 0},
                         Case{"photos_full/full_mountains_3264x2448.jpg", 1600},
                         Case{"photos/mono_architecture_gray8_1024.jpg", 300}}) {
        SCOPED_TRACE(c.file);
        const std::string path = lumivane::testing::corpus(c.file).string();
        const std::optional<Rgb8> raster = load_rgb8(path, c.max_side);
        // An empty optional is how load_rgb8 declines a picture, so it has to be ruled out before
        // the pointer is used.
        ASSERT_TRUE(raster.has_value());
        const Rgb8 expected = to_rgb8(load_image(path, c.max_side));
        EXPECT_EQ(raster->width, expected.width);
        EXPECT_EQ(raster->height, expected.height);
        EXPECT_EQ(raster->pixels, expected.pixels);
    }
    // High-bit-depth greyscale is decimated as doubles, not given as 8 bits.
    EXPECT_FALSE(load_rgb8(lumivane::testing::corpus("photos/grey16_aerial_beach_1024x576.png").string()).has_value());
}

// -------------------------------------------------------------------------------------------------
// Orientation

TEST(LoadImageOrientation, CorpusOrientationSixIsUprightLikeImageMagick) {
    REQUIRE_CORPUS();
    REQUIRE_TOOL("convert");
    const std::string path = corpus("photos/orient6_dogs_window_portrait.jpg").string();
    const Image upright = load_image(path, 0);
    // The file stores 1024 x 682; the quarter turn swaps the sides.
    EXPECT_EQ(upright.width, 682);
    EXPECT_EQ(upright.height, 1024);
    const Rgb8 oracle = magick(q(path) + " -auto-orient");
    ASSERT_EQ(oracle.width, 682);
    EXPECT_LT(mean_diff(to_rgb8(upright), oracle), 0.5);
    // The other quarter turn has the same size but is plainly different.
    EXPECT_GT(mean_diff(to_rgb8(upright), magick(q(path) + " -rotate 270")), 10.0);

    const Image small = load_image(path, 512);
    // The limit applies to the upright picture: 682 * 512 / 1024 = 341.
    EXPECT_EQ(small.width, 341);
    EXPECT_EQ(small.height, 512);
}

TEST(LoadImageOrientation, AllEightOrientationsInEveryTaggedFormat) {
    // Stored grid A B C / D E F; the upright grids are written out from the tag's definition.
    const std::vector<std::array<std::uint8_t, 3>> colours = {
        {230, 30, 30}, {30, 200, 30}, {30, 30, 230}, {230, 230, 30}, {30, 220, 220}, {220, 30, 220}};
    // Indexed by the tag's value, so entry 0 is just a filler. A slash ends a row. Tags 5 to 8
    // swap the sides, which is why their grids have three rows of two.
    const char* expected[9] = {"", "ABC/DEF", "CBA/FED", "FED/CBA", "DEF/ABC", "AD/BE/CF", "DA/EB/FC", "FC/EB/DA", "CF/BE/AD"};
    // Sixteen pixels put each colour on whole 8 x 8 JPEG blocks, so the middle of a block stays
    // clear of its neighbours' colours.
    constexpr int kBlock = 16;
    const Rgb8 stored = blocks(colours, 3, 2, kBlock);
    TempDir dir;
    const std::string png = encode_png(stored);
    const std::string jpeg = encode_jpeg(stored, 95);
    const std::string webp = webp_lossless(stored);
    for (int o = 1; o <= 8; ++o) {
        // libtiff writes the tag itself and needs a file for it; the other three formats get their
        // tag by patching coded bytes in memory.
        const std::string tiff_path = dir / ("o" + std::to_string(o) + ".tif");
        write_rgb_tiff(tiff_path, stored, o);
        const std::pair<const char*, std::string> files[] = {
            {"png", with_orientation_png(png, o)},
            {"jpeg", with_orientation_jpeg(jpeg, o)},
            {"webp", with_orientation_webp(webp, stored.width, stored.height, o)},
            {"tiff", read_bytes(tiff_path)},
        };
        for (const auto& [format, bytes] : files) {
            SCOPED_TRACE(std::string(format) + " orientation " + std::to_string(o));
            const Image image = decode_image(bytes, format, 0);
            const std::string layout = expected[o];
            const int cols = static_cast<int>(layout.find('/') == std::string::npos ? layout.size() : layout.find('/'));
            // Each row takes cols letters and a slash, except that the last slash is absent, hence
            // the + 1. "DA/EB/FC" has 2 columns and (8 + 1) / 3 = 3 rows.
            const int rows = static_cast<int>((layout.size() + 1) / (cols + 1));
            ASSERT_EQ(image.width, cols * kBlock);
            ASSERT_EQ(image.height, rows * kBlock);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c) {
                    // The stride of cols + 1 steps over the slashes: row 1, column 0 of "DA/EB/FC"
                    // is index 3, the letter E, which is the fifth colour.
                    const auto& want = colours[layout[r * (cols + 1) + c] - 'A'];
                    // Reads the centre of each block, and allows 6 levels of 255 for the loss in
                    // the JPEG.
                    expect_pixel_near(image.at(r * kBlock + kBlock / 2, c * kBlock + kBlock / 2),
                                      rgb(want[0], want[1], want[2]), 6.0 / 255);
                }
        }
    }
}

// -------------------------------------------------------------------------------------------------
// High-bit-depth greyscale

TEST(LoadImageHighBitGrey, CorpusSixteenBitPngIsDividedBy65535) {
    REQUIRE_CORPUS();
    REQUIRE_TOOL("convert");
    const std::string path = corpus("photos/grey16_aerial_beach_1024x576.png").string();
    // The gray: output has no header, just two bytes per sample with the high byte first, as the
    // command asks. The exact size is asserted next, since a failed command would otherwise send
    // the loop past the end.
    const std::string raw = capture("convert " + q(path) + " -depth 16 -endian MSB gray:- 2>/dev/null");
    ASSERT_EQ(raw.size(), 1024u * 576 * 2);
    const Image image = load_image(path);
    ASSERT_EQ(image.width, 1024);
    ASSERT_EQ(image.height, 576);
    std::size_t mismatches = 0;
    unsigned largest = 0;
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        // The casts to unsigned char come first because plain char may be signed: 0xFF would turn
        // into -1 and spoil the sum.
        const unsigned v = (static_cast<unsigned char>(raw[2 * i]) << 8) | static_cast<unsigned char>(raw[2 * i + 1]);
        largest = std::max(largest, v);
        const Vec3& p = image.pixels[i];
        // Compared without a tolerance: both sides make the same single division, so any
        // resampling, 8-bit step or rescaling on the way would show.
        if (p[0] != v / 65535.0 || p[1] != p[0] || p[2] != p[0]) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(largest, 255u);  // really 16-bit content
}

TEST(LoadImageHighBitGrey, WidePngIsDecimatedNotResampled) {
    // 2049 is one more than twice 1024, the smallest width that needs a step of 3; 2048 would get
    // by with 2.
    const int w = 2049, h = 7;
    std::vector<std::uint16_t> values(static_cast<std::size_t>(w) * h);
    // 7919 is odd, so the values repeat only after 65536 pixels. With 2049 * 7 = 14343 pixels they
    // all differ, and a sample taken from the wrong place cannot match by chance.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>((i * 7919) % 65536);
    const Image image = decode_image(grey16_png(w, h, values), "wide.png", 1024);
    ASSERT_EQ(image.width, 683);  // step ceil(2049 / 1024) = 3
    // The step found from the width applies to the rows too: rows 0, 3 and 6 of the 7 are kept.
    ASSERT_EQ(image.height, 3);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const double want = values[static_cast<std::size_t>(3 * y) * w + 3 * x] / 65535.0;
            ASSERT_EQ(image.at(y, x)[0], want) << x << "," << y;
            ASSERT_EQ(image.at(y, x)[2], want);
        }
}

TEST(LoadImageHighBitGrey, IntegerSamplesAreAlwaysOnTheSixteenBitScale) {
    // A nearly black frame whose largest value is 1 stays nearly black.
    const Image image = decode_image(grey16_png(2, 1, {0, 1}), "dark.png", 0);
    EXPECT_EQ(image.at(0, 0)[0], 0.0);
    EXPECT_EQ(image.at(0, 1)[0], 1 / 65535.0);
}

TEST(LoadImageHighBitGrey, CorpusFloatTiffKeepsItsValues) {
    REQUIRE_CORPUS();
    const std::string path = corpus("photos/grey32f_aerial_beach_1024x576.tif").string();
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<float> values(1024u * 576);
    // The scan lines are read straight from libtiff as floats, a second way to the same numbers
    // that does not go through the loader.
    for (int y = 0; y < 576; ++y) ASSERT_EQ(TIFFReadScanline(tif, &values[y * 1024u], y, 0), 1);
    TIFFClose(tif);
    const Image image = load_image(path);
    ASSERT_EQ(image.width, 1024);
    ASSERT_EQ(image.height, 576);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A float converts to double without loss, so exact equality is the right test here.
        ASSERT_EQ(image.pixels[i][0], static_cast<double>(values[i])) << i;
        ASSERT_EQ(image.pixels[i][1], image.pixels[i][0]);
    }
}

TEST(LoadImageHighBitGrey, SyntheticTiffsTable) {
    TempDir dir;
    const std::string f32 = dir / "f32.tif", f32big = dir / "f32big.tif", i32 = dir / "i32.tif",
                      u16 = dir / "u16.tif", f64 = dir / "f64.tif";
    const float nan = std::nanf("");
    // The largest value, 1.5, lies right on the limit, which pins that 1.5 itself still counts as
    // a 0 to 1 picture. In such a picture 1.2 is clamped to 1 and -0.25 to 0.
    write_grey_tiff<float>(f32, 5, 1, {0.0f, 0.5f, 1.2f, 1.5f, -0.25f}, SAMPLEFORMAT_IEEEFP);
    // The NaN must not upset the search for the largest value, which has to come out as 65535 for
    // 300 to become 300 / 65535.
    write_grey_tiff<float>(f32big, 4, 1, {0.0f, 300.0f, 65535.0f, nan}, SAMPLEFORMAT_IEEEFP);
    // The out-of-range samples show the clamping on the 16-bit scale: -5 becomes 0, and 70000,
    // above 65535, becomes 1.
    write_grey_tiff<std::int32_t>(i32, 4, 1, {-5, 0, 32768, 70000}, SAMPLEFORMAT_INT);
    write_grey_tiff<std::uint16_t>(u16, 3, 1, {0, 257, 65535}, SAMPLEFORMAT_UINT);
    write_grey_tiff<double>(f64, 2, 1, {0.25, 1.0}, SAMPLEFORMAT_IEEEFP);
    struct Case {
        std::string path;
        std::vector<double> want;
    };
    const Case cases[] = {
        {f32, {0.0, 0.5, 1.0, 1.0, 0.0}},                      // within 1.5: clamped, not rescaled
        {f32big, {0.0, 300.0 / 65535, 1.0, 0.0}},              // above 1.5: divided; NaN becomes 0
        {i32, {0.0, 0.0, 32768.0 / 65535, 1.0}},               // signed 32-bit
        {u16, {0.0, 257.0 / 65535, 1.0}},
        {f64, {0.25, 1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Image image = load_image(c.path);
        ASSERT_EQ(image.width, static_cast<int>(c.want.size()));
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_DOUBLE_EQ(image.pixels[i][0], c.want[i]) << i;
            EXPECT_EQ(image.pixels[i][2], image.pixels[i][0]);
        }
    }
}

// -------------------------------------------------------------------------------------------------
// Colour modes and formats

TEST(LoadImageModes, ImageMagickMadeFilesLoadAsRgb) {
    REQUIRE_CORPUS();
    REQUIRE_TOOL("convert");
    TempDir dir;
    const std::string coffee = corpus("photos/interior_warm_coffee.png").string();
    // The PNG32:, PNG8: and PNG64: prefixes force the stored type; without them ImageMagick picks
    // one from the content and the case meant here might not be written.
    run("convert -size 4x3 'xc:rgba(200,100,50,0.3)' PNG32:" + q(dir / "rgba.png"));
    run("convert -size 6x4 xc:red -fill '#0000ff' -draw 'point 1 1' " + q(dir / "palette.gif"));
    run("convert " + q(coffee) + " -colors 200 PNG8:" + q(dir / "palette.png"));
    run("convert " + q(coffee) + " -colorspace Gray -depth 8 " + q(dir / "grey8.png"));
    run("convert " + q(coffee) + " -colorspace CMYK -quality 95 " + q(dir / "cmyk.jpg"));
    run("convert " + q(coffee) + " " + q(dir / "rgb.tif"));
    run("convert " + q(coffee) + " -depth 16 " + q(dir / "rgb16.png"));
    run("convert " + q(coffee) + " -colors 64 -type palette " + q(dir / "palette.tif"));
    run("convert " + q(coffee) + " -interlace PNG " + q(dir / "interlaced.png"));
    run("convert " + q(coffee) + " -alpha set -channel A -evaluate set 40% +channel -depth 16 PNG64:" +
        q(dir / "rgba16.png"));
    run("convert " + q(coffee) + " -colorspace Gray -alpha set -depth 8 " + q(dir / "grey_alpha.png"));
    run("convert " + q(coffee) + " -quality 90 " + q(dir / "lossy.webp"));

    // Alpha is dropped, not composited.
    const Image rgba = load_image(dir / "rgba.png");
    ASSERT_EQ(rgba.width, 4);
    // Laid over black, an alpha of 0.3 would give 60, 30, 15. The full 200, 100, 50 shows that the
    // stored colour is used as it is.
    expect_pixel_near(rgba.at(2, 3), rgb(200, 100, 50), 1e-12);

    const Image gif = load_image(dir / "palette.gif");
    ASSERT_EQ(gif.width, 6);
    ASSERT_EQ(gif.height, 4);
    expect_pixel_near(gif.at(0, 0), rgb(255, 0, 0), 1e-12);
    // The one blue point proves that the palette is looked up per pixel and that the row and
    // column are not mixed up.
    expect_pixel_near(gif.at(1, 1), rgb(0, 0, 255), 1e-12);

    // The rest against ImageMagick's own reading of the same file.
    struct Case {
        const char* file;
        double tolerance;  // mean, in 8-bit levels; libtiff cuts 16-bit colour maps where ImageMagick rounds
    };
    // A tolerance of 0.0 asks for identical pixels. The 0.51 for the 16-bit files leaves room for
    // about half of the samples to be one level apart, as happens when one reader cuts to 8 bits
    // and the other rounds.
    for (const Case c : {Case{"palette.png", 0.0}, Case{"grey8.png", 0.0}, Case{"rgb.tif", 0.0},
                         Case{"rgb16.png", 0.51}, Case{"palette.tif", 0.5}, Case{"cmyk.jpg", 1.5},
                         Case{"interlaced.png", 0.0}, Case{"rgba16.png", 0.51}, Case{"grey_alpha.png", 0.0},
                         Case{"lossy.webp", 1.0}}) {
        SCOPED_TRACE(c.file);
        const Rgb8 mine = to_rgb8(load_image(dir / c.file, 0));
        // The oracle has to drop alpha as the loader does, and the type option expands grey and
        // palette files to three channels so that the rasters can be compared.
        const Rgb8 oracle = magick(q(dir / c.file) + " -alpha off -colorspace sRGB -type TrueColor");
        EXPECT_LE(mean_diff(mine, oracle), c.tolerance);
    }
}

TEST(LoadImageModes, GreyscaleJpegBecomesEqualChannels) {
    REQUIRE_CORPUS();
    const Image image = load_image(corpus("photos/mono_architecture_gray8_1024.jpg").string());
    ASSERT_EQ(image.width, 1024);
    ASSERT_EQ(image.height, 640);
    // Equal channels would also hold for a blank picture, so this records whether a pixel differs
    // from the first one.
    bool varied = false;
    for (const Vec3& p : image.pixels) {
        ASSERT_EQ(p[0], p[1]);
        ASSERT_EQ(p[0], p[2]);
        varied |= p[0] != image.pixels[0][0];
    }
    EXPECT_TRUE(varied);
}

TEST(LoadImageModes, FormatComesFromContentNotName) {
    REQUIRE_CORPUS();
    TempDir dir;
    const std::string png = corpus("photos/interior_warm_coffee.png").string();
    // Both names lie, a PNG called .jpg and a JPEG called .png, so a loader going by the extension
    // would fail on each.
    fs::copy_file(png, dir / "disguised.jpg");
    fs::copy_file(corpus("photos/night_rocket_launch.jpg"), dir / "disguised.png");
    const Image a = load_image(png, 0), b = load_image(dir / "disguised.jpg", 0);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_EQ(load_image(dir / "disguised.png").width, 640);
    write_bytes(dir / "notes.png", "just some text, not a picture\n");
    EXPECT_THROW_MESSAGE(load_image(dir / "notes.png"), OSError, "Bildformat nicht erkannt: " + dir / "notes.png");
}

TEST(LoadImageModes, BmpVariantsMatchTheirSource) {
    REQUIRE_CORPUS();
    REQUIRE_TOOL("convert");
    TempDir dir;
    const std::string coffee = corpus("photos/interior_warm_coffee.png").string();
    // The exclamation mark forces 61 x 41 whatever the aspect ratio. An odd width makes the row
    // padding count: 61 bytes are padded to 64 at 8 bits per pixel, 183 to 184 at 24 bits.
    run("convert " + q(coffee) + " -resize 61x41! -colors 200 -type palette -compress RLE BMP3:" + q(dir / "rle8.bmp"));
    run("convert " + q(coffee) + " -resize 61x41! -colors 200 -type palette BMP3:" + q(dir / "p8.bmp"));
    run("convert " + q(coffee) + " -resize 61x41! -colors 16 -type palette BMP3:" + q(dir / "p4.bmp"));
    run("convert " + q(coffee) + " -resize 61x41! -monochrome BMP3:" + q(dir / "p1.bmp"));
    run("convert " + q(coffee) + " -resize 61x41! -type TrueColor BMP3:" + q(dir / "rgb24.bmp"));
    run("convert " + q(coffee) + " -resize 61x41! -alpha set -type TrueColorAlpha BMP:" + q(dir / "rgba32.bmp"));
    const std::string rle = read_bytes(dir / "rle8.bmp");
    ASSERT_GT(rle.size(), 34u);
    // The compression field starts at byte 30, 16 bytes into the header that follows the 14-byte
    // file header, and 1 stands for RLE8. Without this check an uncompressed file would pass and
    // the run-length path would go untested.
    ASSERT_EQ(rle[30], 1) << "ImageMagick did not write RLE8";
    for (const char* file : {"rle8.bmp", "p8.bmp", "p4.bmp", "p1.bmp", "rgb24.bmp", "rgba32.bmp"}) {
        SCOPED_TRACE(file);
        const Rgb8 mine = to_rgb8(load_image(dir / file));
        // BMP loses nothing, so the pixels have to be identical to the oracle's.
        EXPECT_EQ(mean_diff(mine, magick(q(dir / file) + " -type TrueColor")), 0.0);
    }
}

namespace {

// Minimal BMP files built by hand for the variants ImageMagick does not write.
std::string bmp_file(int w, int h, int bpp, int compression, const std::string& palette, const std::string& pixels,
                     const std::string& masks = "") {
    // The pixel data start after 14 + 40 bytes of headers, the masks and the palette: 70 with four
    // palette entries, 66 with three masks. Padding the pixel rows is left to the caller.
    const auto offset = static_cast<std::uint32_t>(14 + 40 + masks.size() + palette.size());
    std::string s = "BM" + le32(offset + static_cast<std::uint32_t>(pixels.size())) + le32(0) + le32(offset);
    // A negative height, which marks a top-down file, passes through the cast as two's complement:
    // -2 is written as FE FF FF FF. The palette count is its size divided by 4 bytes per entry.
    s += le32(40) + le32(static_cast<std::uint32_t>(w)) + le32(static_cast<std::uint32_t>(h)) + le16(1) + le16(bpp) +
         le32(compression) + le32(static_cast<std::uint32_t>(pixels.size())) + le32(2835) + le32(2835) +
         le32(static_cast<std::uint32_t>(palette.size() / 4)) + le32(0);
    return s + masks + palette + pixels;
}

}  // namespace

TEST(LoadImageModes, HandBuiltBmps) {
    // Palette: 0 black, 1 red, 2 green, 3 blue (B, G, R, 0 per entry).
    const std::string palette = std::string("\0\0\0\0", 4) + std::string("\0\0\xFF\0", 4) +
                                std::string("\0\xFF\0\0", 4) + std::string("\xFF\0\0\0", 4);
    // RLE4 3x2, bottom-up: bottom row "run of 3 alternating 1,2", top row literal 3,0,1.
    const std::string rle4 = std::string("\x03\x12", 2) + std::string("\0\0", 2) + std::string("\0\x03\x30\x10", 4) +
                             std::string("\0\0\0\x01", 4);
    // 24-bit top-down 2x2 (rows padded to 8 bytes).
    const std::string top_down = std::string("\0\0\xFF\0\xFF\0\0\0", 8) + std::string("\xFF\0\0\xFF\xFF\xFF\0\0", 8);
    // 16-bit 5-6-5 bit fields 2x1.
    const std::string masks = le32(0xF800) + le32(0x07E0) + le32(0x001F);
    const std::string rgb565 = le16(0xF800) + le16(0x07E0);
    struct Case {
        const char* name;
        std::string file;
        std::vector<Vec3> want;  // row-major, top row first
    };
    // The rle4 row traced: 03 12 draws indices 1, 2, 1 (red, green, red) on the bottom row, 00 00
    // ends it, and 00 03 30 10 gives the literal indices 3, 0, 1 (blue, black, red) for the row
    // above. The wanted list starts with that upper row. In the 5-6-5 row a full field of 31 or 63
    // has to scale to 255.
    const Case cases[] = {
        {"rle4", bmp_file(3, 2, 4, 2, palette, rle4),
         {rgb(0, 0, 255), rgb(0, 0, 0), rgb(255, 0, 0), rgb(255, 0, 0), rgb(0, 255, 0), rgb(255, 0, 0)}},
        {"top_down", bmp_file(2, -2, 24, 0, "", top_down),
         {rgb(255, 0, 0), rgb(0, 255, 0), rgb(0, 0, 255), rgb(255, 255, 255)}},
        {"bitfields565", bmp_file(2, 1, 16, 3, "", rgb565, masks), {rgb(255, 0, 0), rgb(0, 255, 0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = decode_image(c.file, c.name, 0);
        ASSERT_EQ(image.pixels.size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) expect_pixel_near(image.pixels[i], c.want[i], 1e-12);
    }
}

TEST(LoadImageModes, PortableAnymapTable) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<double> want;  // first channel of each pixel
        // True where the three channels must be equal; the colour rows turn it off because only
        // their first channel is listed.
        bool grey = true;
    };
    // In P1 and P4 a 1 bit means black, so 0 1 0 1 loads as 1, 0, 1, 0, and digits may follow each
    // other without a space. P4 packs from the high bit: 0x40 is 0, 1, 0. A maxval of 15 scales 5
    // to 5 * 255 / 15 = 85. Above 255 a binary sample takes two bytes, high byte first.
    const Case cases[] = {
        {"P2", "P2\n# comment\n3 1\n255\n0 128 255\n", {0, 128 / 255.0, 1}},
        {"P2 maxval 1000", "P2 2 1 1000 250 1000", {0.25, 1}},  // deep grey: v / maxval
        {"P5", std::string("P5 2 1 255\n\x10\xF0", 13), {16 / 255.0, 240 / 255.0}},
        {"P5 16-bit", std::string("P5 2 1 65535\n\x01\x00\xFF\xFF", 17), {256 / 65535.0, 1}},
        {"P5 maxval 15", std::string("P5 2 1 15\n\x05\x0F", 12), {85 / 255.0, 1}},
        {"P3", "P3 2 1 255 255 0 0  0 0 255", {1, 0}, false},
        {"P6", std::string("P6 1 1 255\n\x40\x80\xC0", 14), {64 / 255.0}, false},
        {"P6 maxval 1023", std::string("P6 1 1 1023\n\x03\xFF\x00\x00\x02\x00", 18), {1}, false},
        {"P1", "P1 4 1 0 1 01", {1, 0, 1, 0}},
        {"P4", std::string("P4 3 1\n\x40", 8), {1, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = decode_image(c.file, c.name, 0);
        ASSERT_EQ(image.pixels.size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_NEAR(image.pixels[i][0], c.want[i], 1e-12) << i;
            if (c.grey) {
                EXPECT_EQ(image.pixels[i][2], image.pixels[i][0]);
            }
        }
    }
    // Both lookups below go by position, 5 for P3 and 7 for the deep P6, so a row added further up
    // has to move these indices along.
    const Image p3 = decode_image(cases[5].file, "P3", 0);
    expect_pixel_near(p3.pixels[1], {0, 0, 1}, 1e-12);
    const Image deep = decode_image(cases[7].file, "P6", 0);
    expect_pixel_near(deep.pixels[0], {1, 0, 128 / 255.0}, 1e-12);  // 512 of 1023 rounds to 128
}

// -------------------------------------------------------------------------------------------------
// Lanczos resampler

TEST(ResizeLanczos, CloseToImageMagick) {
    REQUIRE_CORPUS();
    REQUIRE_TOOL("convert");
    const std::string path = corpus("photos/interior_warm_coffee.png").string();
    const Image source = load_image(path, 0);
    const Rgb8 raster = to_rgb8(source);
    struct Case {
        int w, h;
    };
    // From a 600 x 400 source these are a moderate and a strong reduction, one where only the
    // height changes, and an enlargement.
    for (const Case c : {Case{256, 171}, Case{97, 65}, Case{600, 133}, Case{900, 600}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const Rgb8 mine = resize_lanczos(raster, c.w, c.h);
        const Rgb8 oracle =
            magick(q(path) + " -filter Lanczos -resize " + std::to_string(c.w) + "x" + std::to_string(c.h) + "!");
        EXPECT_LT(mean_diff(mine, oracle), 1.0);
    }
}

TEST(ResizeLanczos, LargeReductionsKeepLinearRamps) {
    // Thousands of taps per output pixel: the weights must still add up precisely.
    const int w = 25600;
    Rgb8 ramp{w, 2, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * 2 * 3)};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                ramp.pixels[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
                    static_cast<std::uint8_t>(c == 1 ? 200 : std::lround(255.0 * x / (w - 1)));
    // Both passes have work to do here, since the two equal rows are also merged into one.
    const Rgb8 out = resize_lanczos(ramp, 10, 1);
    for (int x = 2; x < 8; ++x) {  // away from the edges, where the kernel is cut off
        // The centre of an output pixel mapped back to source columns. For x = 2 it is 2.5 * 2560
        // - 0.5 = 6399.5, where the ramp has the value 63.7; a sampling grid shifted by a whole
        // output pixel would be off by about 25.
        const double centre = (x + 0.5) * w / 10.0 - 0.5;
        EXPECT_NEAR(out.pixels[x * 3], 255.0 * centre / (w - 1), 1.0) << x;
        // The flat green channel has to come out as exactly 200, which it does only if the weights
        // of a pixel add up to 1 closely enough for the rounding.
        EXPECT_EQ(out.pixels[x * 3 + 1], 200) << x;
    }
}

TEST(ResizeLanczos, FlatStaysFlatAndSameSizeIsACopy) {
    Rgb8 flat{37, 23, std::vector<std::uint8_t>(37 * 23 * 3)};
    for (std::size_t i = 0; i < flat.pixels.size(); ++i) flat.pixels[i] = std::uint8_t(i % 3 == 0 ? 201 : i % 3 == 1 ? 7 : 99);
    // A reduction, a single pixel, an enlargement, and a change of height alone, so each pass also
    // runs without the other.
    for (auto [w, h] : {std::pair{5, 3}, std::pair{1, 1}, std::pair{80, 50}, std::pair{37, 1}}) {
        const Rgb8 out = resize_lanczos(flat, w, h);
        ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(w) * h * 3);
        // The raster repeats the first pixel, so i % 3 picks the wanted 201, 7 or 99.
        for (std::size_t i = 0; i < out.pixels.size(); ++i) ASSERT_EQ(out.pixels[i], flat.pixels[i % 3]);
    }
    const Rgb8 p = pattern(40, 30);
    EXPECT_EQ(resize_lanczos(p, 40, 30).pixels, p.pixels);
    // A side of zero is refused with ValueError.
    EXPECT_THROW(resize_lanczos(p, 0, 3), ValueError);
}

// -------------------------------------------------------------------------------------------------
// Previews and encoders

TEST(SavePreview, RoundsHalfUpAndClamps) {
    TempDir dir;
    // The first argument is the height: one row of six pixels.
    Image image(1, 6);
    // Times 255 these are 127.5, which rounds up to 128, and 126.99, which rounds to 127; cutting
    // off would give 127 and 126. The rest are a value below 0, one above 1, a NaN that has to
    // become 0, and exactly one level.
    const double values[] = {0.5, 0.498, -0.2, 1.3, std::nan(""), 1.0 / 255};
    const int want[] = {128, 127, 0, 255, 0, 1};
    for (int i = 0; i < 6; ++i) image.at(0, i) = {values[i], values[i], values[i]};
    const std::string path = dir / "preview.png";
    EXPECT_EQ(save_preview(image, path), path);
    const Image back = load_image(path);
    // A PNG keeps the levels, so the loaded value must equal want / 255 without a tolerance.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(back.at(0, i)[1], want[i] / 255.0) << values[i];
    if (have_tool("convert")) {
        EXPECT_EQ(magick(q(path)).pixels, to_rgb8(image).pixels);
    }
}

TEST(SavePreview, FormatByExtensionAndAtomicReplace) {
    TempDir dir;
    const Image image = from_rgb8(pattern(64, 48));
    for (const char* name : {"a.png", "b.jpg", "c.JPEG", "d.PNG"}) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        save_preview(image, path);
        const std::string bytes = read_bytes(path);
        // rfind with position 0 tests whether the bytes start with the signature, and does not
        // search the rest of the file.
        const bool png = bytes.rfind("\x89PNG", 0) == 0, jpeg = bytes.rfind("\xFF\xD8\xFF", 0) == 0;
        // Each of the names has one letter and a dot in front, so name[2] is the first letter of
        // the extension. The mixed case shows that the extension is matched regardless of case.
        EXPECT_EQ(png, name[2] == 'p' || name[2] == 'P');
        EXPECT_EQ(jpeg, !png);
        EXPECT_LT(mean_diff(to_rgb8(load_image(path)), to_rgb8(image)), png ? 1e-9 : 2.0);
    }
    // Replacing an existing file leaves nothing else behind.
    save_preview(from_rgb8(pattern(8, 8)), dir / "a.png");
    EXPECT_EQ(load_image(dir / "a.png").width, 8);
    EXPECT_THROW_MESSAGE(save_preview(image, dir / "x.tif"), OSError, "Unbekanntes Bildformat: .tif");
    // Without an extension to quote, the message names the whole path.
    EXPECT_THROW_MESSAGE(save_preview(image, dir / "noext"), OSError, "Unbekanntes Bildformat: " + dir / "noext");
    EXPECT_THROW(save_preview(image, dir / "missing/x.png"), OSError);
    // Here the parent is an existing file, not a folder, which has to fail as an OSError like a
    // missing folder does.
    EXPECT_THROW(save_preview(image, dir / "a.png/inside.png"), OSError);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path)) {
        ++files;
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    // Just the four files from the loop may remain: the replaced a.png is still one file, and the
    // failed saves have left neither a target nor a temporary file.
    EXPECT_EQ(files, 4u);
}

TEST(SavePreview, MissingFolderIsAnOsErrorNamingIt) {
    TempDir dir;
    // The message has to name the folder and not the file in it, since the folder is what the user
    // must create.
    const std::string folder = dir / "nowhere";
    EXPECT_THROW_MESSAGE(save_preview(Image(2, 2), folder + "/x.png"), OSError,
                         "Zielordner nicht gefunden: " + folder);
}

TEST(Encoders, PngLevelsAndJpegQuality) {
    const Rgb8 p = pattern(120, 80);
    // The compression level may change the size but never the pixels, so both files have to decode
    // to the same raster.
    const std::string fast = encode_png(p, 1), small = encode_png(p, 9);
    EXPECT_EQ(to_rgb8(decode_image(fast, "fast", 0)).pixels, p.pixels);
    EXPECT_EQ(to_rgb8(decode_image(small, "small", 0)).pixels, p.pixels);
    EXPECT_LE(small.size(), fast.size());
    const std::string low = encode_jpeg(p, 30), high = encode_jpeg(p, 95);
    EXPECT_LT(low.size(), high.size());
    // A smaller file alone would not prove a quality setting; the larger one must also be closer
    // to the source.
    EXPECT_LT(mean_diff(to_rgb8(decode_image(high, "high", 0)), p), mean_diff(to_rgb8(decode_image(low, "low", 0)), p));
    EXPECT_THROW(encode_png(Rgb8{}), ValueError);
}

// The zlib stream that a PNG's IDAT chunks carry, each chunk's CRC checked; empty when one is wrong.
std::string idat_stream(const std::string& png) {
    std::string stream;
    // The walk starts behind the 8-byte signature. A chunk takes 12 bytes besides its data, 4 each
    // for length, type and checksum, so an IHDR with 13 bytes moves it from 8 to 33.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        // Goes through uint8_t first; a char above 127 may be negative and would set all the upper
        // bits of the length.
        const auto u8 = [&](std::size_t i) { return std::uint32_t(std::uint8_t(png[i])); };
        const std::uint32_t length = u8(at) << 24 | u8(at + 1) << 16 | u8(at + 2) << 8 | u8(at + 3);
        const std::string type = png.substr(at + 4, 4), data = png.substr(at + 8, length);
        const std::string crc = png.substr(at + 8 + length, 4);
        // The inner call covers the type and the outer one goes on from its result over the data,
        // which equals one checksum over both.
        const uLong want = crc32(crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4),
                                 reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        if (crc != be32(static_cast<std::uint32_t>(want))) return {};
        if (type == "IDAT") stream += data;
        at += 12 + length;
    }
    return stream;
}

TEST(Encoders, FastPngBlocksJoinIntoOneValidStream) {
    // However many blocks the rows are deflated in, and on however many threads, the file is one
    // zlib stream whose checksum zlib itself verifies, and it decodes to the picture (libpng and
    // ImageMagick). Noise makes stored deflate blocks, smooth pictures compressed ones (several
    // per part when a part is large), flat ones a few long ones: each part's stream ends
    // differently and is joined to the next all the same.
    enum Content { noise, smooth, flat };
    struct Case {
        int w, h, blocks;
        Content content;
    };
    // Some rows ask for more blocks than the picture has lines, such as 40 x 5 in 64 or 1 x 1 in
    // 4. The smooth cases have at least two pixels on each side because pattern needs that.
    const Case cases[] = {{1, 1, 1, noise},     {1, 1, 4, noise},     {3, 2, 2, noise},      {97, 61, 1, noise},
                          {97, 61, 3, noise},   {97, 61, 8, noise},   {40, 5, 64, noise},    {700, 400, 2, noise},
                          {97, 61, 5, smooth},  {700, 400, 3, smooth}, {1500, 900, 7, smooth}, {13, 7, 7, smooth},
                          {97, 61, 4, flat},    {700, 400, 2, flat},  {5, 9, 9, flat}};
    // The fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(17);
    TempDir dir;
    for (const Case c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.blocks) + ", kind " +
                     std::to_string(c.content));
        Rgb8 p = c.content == smooth ? pattern(c.w, c.h)
                                     : Rgb8{c.w, c.h, std::vector<std::uint8_t>(static_cast<std::size_t>(c.w) * c.h * 3, 77)};
        if (c.content == noise)
            for (auto& v : p.pixels) v = static_cast<std::uint8_t>(random() >> 24);
        const std::string png = imageio_detail::encode_png_fast(p, c.blocks);
        const std::string stream = idat_stream(png);
        ASSERT_FALSE(stream.empty());
        // A line is one filter byte and three bytes per pixel. The extra byte at the end leaves
        // room for a stream that is too long: 3 x 2 pixels need 20 bytes, the buffer has 21, and
        // the size check below wants exactly 20.
        std::vector<Bytef> lines(static_cast<std::size_t>(c.w * 3 + 1) * c.h + 1);
        uLongf size = lines.size();
        // uncompress returns Z_OK only when the stream is complete and its checksum is right, so a
        // bad joint between two blocks ends here.
        ASSERT_EQ(uncompress(lines.data(), &size, reinterpret_cast<const Bytef*>(stream.data()), stream.size()), Z_OK);
        EXPECT_EQ(size, lines.size() - 1);
        EXPECT_EQ(to_rgb8(decode_image(png, "fast.png", 0)).pixels, p.pixels);
        if (have_tool("convert")) {
            write_bytes(dir / "fast.png", png);
            EXPECT_EQ(magick(q(dir / "fast.png")).pixels, p.pixels);
        }
    }
    // Large enough for several blocks through the public encoder.
    const Rgb8 big = pattern(2000, 1200);
    // Without this the round trip through the public encoder could pass on a single block and say
    // nothing about joining.
    EXPECT_GT(imageio_detail::png_blocks_for(big), 1);
    EXPECT_EQ(to_rgb8(decode_image(encode_png(big, 1), "big.png", 0)).pixels, big.pixels);
}

// -------------------------------------------------------------------------------------------------
// The resampling worker

std::vector<std::uint8_t> resample_rows(const Rgb8& source, int out_w, int out_h, bool background,
                                        int rows_fed = -1) {
    // The last argument chooses between a worker thread and doing the work in the caller. The
    // object lives only within this call, so leaving early destroys it with rows still to come.
    imageio_detail::RowResampler resampler(source.width, source.height, out_w, out_h, background);
    const std::size_t len = static_cast<std::size_t>(source.width) * 3;
    for (int y = 0; y < (rows_fed < 0 ? source.height : rows_fed); ++y) {
        // next_row gives the place for one source row and commit hands it over, so the two calls
        // have to alternate, with the row filled in between.
        std::memcpy(resampler.next_row(), &source.pixels[y * len], len);
        resampler.commit();
    }
    // The output is asked for only after the last source row; in a partial run the point is just
    // that the destructor returns.
    return rows_fed < 0 ? resampler.output() : std::vector<std::uint8_t>{};
}

TEST(RowResampler, WorkerThreadMakesTheRowsTheCallerWould) {
    struct Case {
        const char* name;
        int in_w, in_h, out_w, out_h;
    };
    const Case cases[] = {
        {"both passes", 301, 517, 80, 137},  {"rows only", 64, 400, 64, 51}, {"columns only", 500, 40, 77, 40},
        {"same size", 50, 60, 50, 60},       {"one output row", 90, 300, 30, 1},
        {"enlarged", 20, 15, 45, 33},        {"ring far smaller than the picture", 40, 3000, 40, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rgb8 source = pattern(c.in_w, c.in_h);
        // Byte equality: the thread may change when rows are made but not what is in them.
        EXPECT_EQ(resample_rows(source, c.out_w, c.out_h, true), resample_rows(source, c.out_w, c.out_h, false));
    }
}

TEST(RowResampler, AbandonedHalfwayStopsItsWorker) {
    // A decoder that fails mid-picture drops the resampler while its worker waits for rows
    // that never come, or while the caller would wait for ring space: both must end.
    const Rgb8 source = pattern(120, 900);
    // Out of 900 rows: none, one, half, and all but the last, so the worker is stopped before its
    // first row, in the middle and just before the end.
    for (int fed : {0, 1, 450, 899}) {
        SCOPED_TRACE(fed);
        // Nothing is compared here. A worker that did not stop would keep the destructor waiting,
        // and the test would hang instead of failing.
        resample_rows(source, 30, 200, true, fed);
    }
}

// -------------------------------------------------------------------------------------------------
// Failures

TEST(LoadImageFailures, MissingAndUnreadablePaths) {
    TempDir dir;
    const std::string missing = dir / "missing.jpg";
    // A missing file has an error type of its own; a folder or an empty file, below, only has to
    // give an OSError.
    EXPECT_THROW_MESSAGE(load_image(missing), FileNotFoundError, "Bilddatei nicht gefunden: " + missing);
    EXPECT_THROW(load_image(dir.path.string()), OSError);
    write_bytes(dir / "empty.png", "");
    EXPECT_THROW(load_image(dir / "empty.png"), OSError);
}

TEST(LoadImageFailures, AbsurdDimensionsAreRefused) {
    // Headers that promise far more pixels than any still holds.
    const std::string png = encode_png(pattern(4, 4));
    // Only the width and height are replaced. Bytes 24 to 28 hold the bit depth, colour type and
    // the three method bytes, and are taken over. png_chunk computes a fresh checksum, so the
    // decoder gets as far as the size instead of stopping at a damaged header.
    const std::string huge_png = png.substr(0, 8) + png_chunk("IHDR", be32(60000) + be32(60000) + png.substr(24, 5)) +
                                 png.substr(33);
    const std::string cases[] = {
        huge_png,
        "P6 70000 70000 255\n",
        bmp_file(60000, 60000, 24, 0, "", ""),
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 2));
        try {
            decode_image(bytes, "huge", 0);
            ADD_FAILURE() << "decoded";
        } catch (const OSError& e) {
            // Compares only the beginning of the message, so the wording after the name is free to
            // vary.
            EXPECT_EQ(std::string(e.what()).rfind("Bild zu gross: huge", 0), 0u) << e.what();
        }
    }
}

TEST(LoadImageFailures, HugePicturesWithoutTheirDataFailAsDamagedAndCheaply) {
    // A few bytes announce a huge picture whose data never comes: a 22280 x 16965 GIF screen
    // with a full-size picture (378 MB), a 10494 x 16130 lossy WebP frame (508 MB), a
    // 2048 x 107525 bilevel TIFF whose one deflate strip is 171 bytes (220 MP through the RGBA
    // path). Decoding ends at the missing data before that memory is ever filled.
    const auto le16 = [](int v) { return std::string{char(v & 0xff), char(v >> 8)}; };
    // The screen and the picture have the same size, 22280 * 16965 = 378 million pixels at one
    // byte each, and only a few bytes of code data follow.
    const std::string gif = std::string("GIF89a") + le16(22280) + le16(16965) + std::string("\0\0\0", 3) + "," +
                            le16(0) + le16(0) + le16(22280) + le16(16965) +
                            std::string("\0\x08\x05\x01\x02\x03\x04\x05", 8);
    const std::string webp("RIFF\x40\0\0\0WEBPVP8 \x34\0\0\0\xb0\x01\0\x9d\x01\x2a\xfe\xe8\x02\x7f\xd4\xa8\xe6\xc8\x88\xc3\x80\0\0",
                           39);
    const std::string tiff = read_bytes(lumivane::testing::fixtures_dir() / "imageio" / "tiff_2048x107525_one_damaged_strip.tif");
    // A 16000 x 16000 PNG (768 MB) with a few bytes of picture data, and a JPEG whose frame
    // header is raised to 16000 x 16000 and whose data ends soon after it starts.
    const std::string small_png = encode_png(pattern(4, 4));
    // The checksums are valid, so the decoder accepts the header and the data chunk and finds out
    // only while inflating that the rows are not there.
    const std::string png = small_png.substr(0, 8) +
                            png_chunk("IHDR", be32(16000) + be32(16000) + small_png.substr(24, 5)) +
                            png_chunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00", 6)) + png_chunk("IEND", "");
    std::string jpeg = encode_jpeg(pattern(64, 64), 90);
    // Behind the two marker bytes come a two-byte length and one byte of precision, so the height
    // starts at offset 5 and the width follows it. 3E 80 is 16000.
    const std::size_t sof = jpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    jpeg.replace(sof + 5, 4, std::string{char(0x3e), char(0x80), char(0x3e), char(0x80)});
    // Keeps 40 bytes from the start of the scan marker: the scan header and the beginning of the
    // coded data.
    jpeg.resize(jpeg.find("\xff\xda") + 40);
    // The same with its data stopping at an end marker, which libjpeg only warns about.
    const std::string jpeg_marker = jpeg + "\xff\xd9";
    // An RLE8 bitmap of 6 x 16776964 whose codes stop after one run (400 MB of raster).
    const std::string bmp = bmp_file(6, 16776964, 8, 1, std::string("\0\0\0\0\xff\xff\xff\0", 8), "\x05\x01");
    const auto peak_mb = [](const rusage& usage) {
#ifdef __APPLE__
        // macOS reports the peak in bytes, Linux in kilobytes, hence one division more here.
        return static_cast<double>(usage.ru_maxrss) / (1024.0 * 1024.0);
#else
        return static_cast<double>(usage.ru_maxrss) / 1024.0;
#endif
    };
    for (const auto& [format, bytes] :
         {std::pair<const char*, std::string>{"gif", gif}, {"webp", webp}, {"tiff", tiff}, {"png", png}, {"jpeg", jpeg},
          {"jpeg ending at a marker", jpeg_marker}, {"bmp", bmp}}) {
        SCOPED_TRACE(format);
        // A child decodes it first, so the peak resident size it reports is this decode's
        // alone: it stays near the size the child started with.
        rusage self{};
        // Taken before the fork because the child starts out with the parent's pages; its own peak
        // is judged against this and not against zero.
        getrusage(RUSAGE_SELF, &self);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child only shows how much memory the decode takes. Its exception is swallowed,
            // because the error itself is checked in the parent further down.
            try {
                decode_image(bytes, "bomb", 0);
            } catch (...) {
            }
            // _exit skips the exit handlers and the flushing of output buffers, which the child
            // has inherited from the test program and would otherwise run a second time.
            _exit(0);
        }
        int status = 0;
        rusage usage{};
        // wait4 returns the usage of this one child; the figure for all children together would
        // carry the largest earlier peak into the later formats.
        ASSERT_EQ(wait4(child, &status, 0, &usage), child);
        // 100 MB leaves room for ordinary buffers but is far below the hundreds of megabytes these
        // headers announce.
        EXPECT_LT(peak_mb(usage), peak_mb(self) + 100.0);
    }
    for (const auto& bytes : {gif, webp, tiff, png, jpeg, jpeg_marker, bmp}) {
        // With a limit of 0 the full-size path runs, with 64 the one that shrinks; both have to
        // end in the same message.
        EXPECT_THROW_MESSAGE(decode_image(bytes, "bomb", 0), OSError, "Bilddatei beschaedigt oder unvollstaendig: bomb");
        EXPECT_THROW_MESSAGE(decode_image(bytes, "bomb", 64), OSError, "Bilddatei beschaedigt oder unvollstaendig: bomb");
    }
}

TEST(LoadImageFailures, TruncatedAndGarbledFilesOfEveryFormat) {
    TempDir dir;
    const Rgb8 p = pattern(67, 45);
    write_rgb_tiff(dir / "t.tif", p, 1);
    std::vector<std::uint16_t> grey(67 * 45, 40000);
    std::string ppm = "P6\n67 45\n255\n";
    ppm.append(reinterpret_cast<const char*>(p.pixels.data()), p.pixels.size());
    std::string bmp_pixels;
    // BMP stores the bottom row first and the channels as blue, green, red, so both loops count
    // down.
    for (int y = 44; y >= 0; --y) {
        for (int x = 0; x < 67; ++x)
            for (int c = 2; c >= 0; --c) bmp_pixels += char(p.pixels[(y * 67 + x) * 3 + c]);
        // Rows are padded to a multiple of four: 67 * 3 = 201 leaves a remainder of 1, so three
        // zero bytes follow.
        bmp_pixels += std::string(67 * 3 % 4 ? 4 - 67 * 3 % 4 : 0, '\0');
    }
    // Stays empty when convert is not installed, and the loop below then leaves GIF out instead of
    // failing.
    std::string gif;
    if (have_tool("convert")) {
        write_bytes(dir / "p.png", encode_png(p));
        run("convert " + q(dir / "p.png") + " " + q(dir / "p.gif"));
        gif = read_bytes(dir / "p.gif");
    }
    const std::pair<const char*, std::string> formats[] = {
        {"jpeg", encode_jpeg(p, 90)},
        {"png", encode_png(p)},
        {"png16", grey16_png(67, 45, grey)},
        {"tiff", read_bytes(dir / "t.tif")},
        {"webp", webp_lossless(p)},
        {"gif", gif},
        {"bmp", bmp_file(67, 45, 24, 0, "", bmp_pixels)},
        {"ppm", ppm},
    };
    std::mt19937 gen(20240601);
    for (const auto& [format, bytes] : formats) {
        if (bytes.empty()) continue;
        SCOPED_TRACE(format);
        // The undamaged file has to decode first; otherwise the errors expected below would prove
        // nothing about the damage.
        ASSERT_NO_THROW(decode_image(bytes, format, 0));
        // Cut short anywhere before the end of the pixel data: always an error.
        for (double keep : {0.0, 0.02, 0.3, 0.6, 0.85}) {
            // A share of 0.0 gives an empty string. The largest, 0.85, still cuts into the pixel
            // data of these files, which is why an error can be demanded.
            const std::string cut = bytes.substr(0, static_cast<std::size_t>(bytes.size() * keep));
            EXPECT_THROW(decode_image(cut, format, 0), OSError) << "kept " << keep;
            EXPECT_THROW(decode_image(cut, format, 16), OSError) << "kept " << keep;
        }
        // Random damage: a clean error or some picture, never a crash or another error kind.
        for (int trial = 0; trial < 40; ++trial) {
            std::string bad = bytes;
            // One to eight bytes are overwritten, the count going round with the trial number.
            const int flips = 1 + trial % 8;
            for (int i = 0; i < flips; ++i) {
                // The first 20 trials may hit any byte, headers included. The other 20 spare the
                // first quarter, so that more of them get past the header and damage the coded
                // data.
                std::uniform_int_distribution<std::size_t> at(trial < 20 ? 0 : bad.size() / 4, bad.size() - 1);
                bad[at(gen)] = static_cast<char>(gen());
            }
            try {
                // Odd trials decode at full size and even ones shrink to 32, so both paths meet
                // damaged input.
                const Image image = decode_image(bad, format, trial % 2 ? 0 : 32);
                // If a picture does come back, its buffer has to fit its stated size. An exception
                // other than OSError is not caught here and fails the test.
                EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(image.width) * image.height);
            } catch (const OSError&) {
            }
        }
    }
}
