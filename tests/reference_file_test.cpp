// The reference file: a measured set comes back field for field and bit for bit, and files that
// are not what they claim are refused with their message, without reading or allocating beyond
// the bytes at hand. The layout is rebuilt here from its description, with OpenSSL's SHA-256,
// so the reader is checked against an encoder other than its own.
#include "lumivane/reference_file.hpp"

#include <openssl/sha.h>
#include <stdlib.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include <gmock/gmock.h>

#include "lumivane/imageio.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "test_support.hpp"

using namespace lumivane;
namespace fs = std::filesystem;

namespace {

// The file layout as reference_file.hpp describes it.
struct Layout {
    // Each method appends to this string and returns the object, so a whole file can be written as
    // one chain in the order of its bytes.
    std::string bytes;
    Layout& u8(std::uint8_t v) { return bytes.push_back(static_cast<char>(v)), *this; }
    Layout& u32(std::uint32_t v) {
        // Lowest byte first, whatever the machine's own order: 1 becomes 01 00 00 00.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
        return *this;
    }
    Layout& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
        return *this;
    }
    // The length comes first as eight bytes, then the characters without a closing zero.
    Layout& text(const std::string& t) { return u64(t.size()), bytes += t, *this; }
    // Stores the bit pattern of the double, so NaN, -0.0 and the smallest values survive
    // unchanged.
    Layout& real(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
    // The loading (5 frames, crop, no vision frame) and empty name lists.
    Layout& head() { return u32(5).u8(1).u8(0).u64(0).u64(0); }
};

// Puts the 8 byte mark and the 32 byte digest in front, so the content starts at byte 40. The
// digest covers what follows it but not the mark. Since it is computed here, a test can give wrong
// content a right digest.
std::string file_of(const std::string& after_digest) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(after_digest.data()), after_digest.size(), digest);
    return "LVREFSET" + std::string(reinterpret_cast<const char*>(digest), sizeof digest) + after_digest;
}

// The defaults are the format and version that the reader accepts; tests change one of them to
// provoke the matching refusal.
std::string file_with_payload(const std::string& payload, std::uint32_t format = 1,
                              const std::string& version = "1.2.0b2") {
    return file_of(Layout().u32(format).text(version).bytes + payload);
}

// A small set with every field filled, records holding values that text forms lose.
ReferenceSet small_set() {
    ReferenceSet set;
    set.named = {"refs/", "b.png"};
    set.files = {"refs/a.png", "b.png"};
    set.cropped = Json::object({{"a.png", 12}});
    // 0.1 + 0.2 is not the double nearest to 0.3, so a value rounded to a few digits on the way
    // would be noticed.
    set.spread = Json::object({{"count", 2}, {"colour_spread", 0.1 + 0.2}, {"verdict", "einig"}});
    set.pixels_per_file = 2;
    // Four pixels for two files of two each. -0.0 equals 0.0 under ==, and 5e-324 is the smallest
    // positive double; both are lost easily.
    set.pixels = {{0.1, 0.2, 0.3}, {-0.0, 1.0 / 3.0, 5e-324}, {1.0, 0.999999999999, 0.5}, {0.25, 0.75, 0.125}};
    // Must follow the assignment of the pixels, because the Oklab part is computed from them and
    // refers to their buffer.
    set.lab.emplace(set.pixels);
    // 5 and 5.0 must stay an integer and a real number, JSON text has no NaN, and the largest
    // unsigned value does not fit a signed 64-bit integer.
    set.stats = Json::object({{"whole", 5}, {"real", 5.0}, {"nan", std::nan("")}, {"negative_zero", -0.0},
                              {"big", std::numeric_limits<std::uint64_t>::max()}, {"list", Json::array({1, "x", nullptr, true})}});
    // Two rows of three: with unequal sides, swapped height and width would show.
    Image frame(2, 3);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) frame.at(y, x) = {x / 7.0, y / 3.0, 0.1 * (x + y)};
    set.description_frame = frame;
    set.description = "Ein See in der Daemmerung, kuehles Blau.";
    return set;
}

// Equal bits, which `==` on doubles and on records does not ask (NaN, -0.0, 5 against 5.0).
bool same_bits(const PixelSet& a, const PixelSet& b) {
    // The sizes are compared first, so memcmp does not read beyond the shorter set.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Vec3)) == 0;
}
// Turns a record into text that differs whenever the stored values do. A real number becomes "f"
// and its bit pattern, so 5.0 gives "f4617315517961601024", while the integer 5 gives "number5".
// Objects and arrays are walked recursively and start with different brackets, so an empty array
// differs from an empty object.
std::string bits_of(const Json& record) {
    std::string out;
    if (record.is_number_float()) return "f" + std::to_string(std::bit_cast<std::uint64_t>(record.get<double>()));
    if (record.is_structured()) {
        for (const auto& [key, value] : record.items()) out += key + "=" + bits_of(value) + ";";
        return std::string(record.is_array() ? "[" : "{") + out;
    }
    return std::string(record.type_name()) + record.dump();
}

void expect_same(const ReferenceSet& a, const ReferenceSet& b) {
    EXPECT_EQ(a.named, b.named);
    EXPECT_EQ(a.files, b.files);
    EXPECT_EQ(bits_of(a.cropped), bits_of(b.cropped));
    EXPECT_EQ(bits_of(a.spread), bits_of(b.spread));
    EXPECT_EQ(a.pixels_per_file, b.pixels_per_file);
    EXPECT_TRUE(same_bits(a.pixels, b.pixels));
    // Stops before the Oklab part is used, as it is absent in a set that was not measured.
    ASSERT_TRUE(b.measured());
    EXPECT_TRUE(same_bits(a.lab->lab, b.lab->lab));
    // Compares addresses, not values: the Oklab part of the set that was read must refer to that
    // set's own pixels, not to another buffer.
    EXPECT_EQ(b.lab->srgb.data(), b.pixels.data());
    EXPECT_EQ(bits_of(a.stats), bits_of(b.stats));
    // Either both sets have a frame or neither does; otherwise the access below would reach into
    // an empty optional.
    ASSERT_EQ(a.description_frame.has_value(), b.description_frame.has_value());
    if (a.description_frame) {
        EXPECT_EQ(a.description_frame->height, b.description_frame->height);
        EXPECT_EQ(a.description_frame->width, b.description_frame->width);
        EXPECT_TRUE(same_bits(a.description_frame->pixels, b.description_frame->pixels));
    }
    EXPECT_EQ(a.description, b.description);
}

class ReferenceFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/lumivane-reference-file-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

}  // namespace

TEST_F(ReferenceFile, AMeasuredSetComesBackBitForBit) {
    // Two pictures, one letterboxed: spread, balanced pool and a border record are all filled.
    const auto picture = [&](const std::string& name, double cast, int bars) {
        // The bars are rows above and below that the loops leave untouched: 9 of them make the
        // picture 58 rows high, with content in rows 9 to 48. The colour formulas stay within 0
        // and 1 for both casts used below, red for instance between 0.05 and 0.88.
        Image img(40 + 2 * bars, 56);
        for (int y = bars; y < img.height - bars; ++y)
            for (int x = 0; x < img.width; ++x)
                img.at(y, x) = {0.1 + 0.7 * x / 55.0 + cast, 0.2 + 0.5 * (y - bars) / 39.0, 0.4 - cast};
        return save_preview(img, path(name));
    };
    ReferenceLoading how;
    how.sample_frames = 3;
    how.keep_description_frame = true;
    ReferenceSet measured = measure_references({picture("warm.png", 0.08, 0), picture("boxed.png", -0.05, 9)}, how);
    // Make sure that the two pictures really produced a border record and a spread. Otherwise the
    // comparison would pass with these fields empty.
    ASSERT_FALSE(measured.cropped.empty());
    ASSERT_FALSE(measured.spread.is_null());
    measured.description = "Warmes Licht.";

    write_reference_file(path("set.lvref"), measured, how);
    const StoredReferences stored = read_reference_file(path("set.lvref"));
    expect_same(measured, stored.set);
    // The loading options are stored with the set, so a reader can tell how it was measured.
    EXPECT_EQ(stored.how.sample_frames, 3);
    EXPECT_TRUE(stored.how.crop_borders);
    EXPECT_TRUE(stored.how.keep_description_frame);
}

TEST_F(ReferenceFile, RecordsKeepEveryBitAndTheirKindOfNumber) {
    const ReferenceSet set = small_set();
    ReferenceLoading how;
    // Set against the default, so that a reader which just fills in defaults would be noticed.
    how.crop_borders = false;
    // This option has no place in the file: it is set here and must come back as false. The flags
    // that are stored are the one for cropping and the one for the description frame.
    how.remove_frames = true;
    const StoredReferences stored = parse_reference_file(reference_file_bytes(set, how), "mem");
    expect_same(set, stored.set);
    EXPECT_FALSE(stored.how.crop_borders);
    EXPECT_FALSE(stored.how.remove_frames);
    EXPECT_TRUE(stored.set.stats["whole"].is_number_integer());
    EXPECT_TRUE(stored.set.stats["real"].is_number_float());
}

TEST_F(ReferenceFile, TheWrittenLayoutIsTheDescribedOne) {
    ReferenceSet set;
    set.pixels = {{0.5, 0.25, 1.0}};
    set.lab.emplace(set.pixels);
    // The Oklab values do not appear in the layout; the reader computes them again from the
    // pixels. The one pixel takes 32 bytes, 8 for the count and 24 for its three doubles.
    const std::string expected = file_with_payload(Layout()
                                                       .head()
                                                       .u8(8).u64(0)   // cropped: empty object
                                                       .u8(0)          // spread: null
                                                       .u64(0)         // pixels_per_file
                                                       .u64(1).real(0.5).real(0.25).real(1.0)
                                                       .u8(0)          // stats: null
                                                       .u8(0).u8(0)    // no frame, no description
                                                       .bytes);
    EXPECT_EQ(reference_file_bytes(set, ReferenceLoading{}), expected);
    EXPECT_NO_THROW(parse_reference_file(expected, "mem"));
}

TEST_F(ReferenceFile, RefusesFilesThatAreNotWhatTheyClaim) {
    const std::string good = reference_file_bytes(small_set(), ReferenceLoading{});
    std::string flipped = good;
    // Changes one bit of the content, while the change below hits byte 10, inside the digest at
    // bytes 8 to 39. Either way the two no longer agree.
    flipped[good.size() / 2] ^= 0x10;
    std::string flipped_digest = good;
    flipped_digest[10] ^= 0x01;
    // Up to pixels_per_file; what follows is the pixel count.
    const std::string before_pixels = Layout().head().u8(8).u64(0).u8(0).u64(0).bytes;
    // Arrays in arrays, far deeper than any record: the reader must not follow them off its stack.
    std::string deep = Layout().head().bytes;
    // Each level is an array tag and a count of one, 9 bytes, so 100000 levels fit into 900 kB. A
    // reader that recursed without a limit would run out of stack.
    for (int i = 0; i < 100000; ++i) deep += Layout().u8(7).u64(1).bytes;

    const std::string damaged = "Referenzdatei mem ist beschaedigt.";
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // Cases without the mark get their own message, and format and version are judged before the
    // payload: format 2 is named although nothing follows. The offset 40 + 4 + 8 + 7 skips mark
    // and digest, format, version length and "1.2.0b2". In "pixel count wraps", 3 * 2^62 pixels of
    // 24 bytes make 18 * 2^64, which is 0 in 64 bits, so a check that multiplies first would let
    // it pass. The last case claims 65535 × 65535 pixels but brings one.
    const Case cases[] = {
        {"empty", "", "Referenzdatei mem ist keine Referenzdatei von Lumivane."},
        {"wrong magic", "LVREFSEX" + good.substr(8), "Referenzdatei mem ist keine Referenzdatei von Lumivane."},
        {"a picture", std::string("\x89PNG\r\n\x1a\n", 8) + good.substr(8),
         "Referenzdatei mem ist keine Referenzdatei von Lumivane."},
        {"magic only", good.substr(0, 8), damaged},
        {"cut in the digest", good.substr(0, 20), damaged},
        {"cut at the end", good.substr(0, good.size() - 1), damaged},
        {"cut in half", good.substr(0, good.size() / 2), damaged},
        {"flipped byte", flipped, damaged},
        {"flipped digest", flipped_digest, damaged},
        {"trailing byte", good + "x", damaged},
        {"other version", file_with_payload(good.substr(40 + 4 + 8 + 7), 1, "0.9.1"),
         "Referenzdatei mem stammt von einer anderen Version (0.9.1, diese ist 1.2.0b2) - bitte neu messen."},
        {"other format", file_with_payload("", 2),
         "Referenzdatei mem hat das Format 2, gelesen wird Format 1 - bitte neu messen."},
        // From here on the digest is right: only the reader's own checks stand in the way.
        {"absurd version length", file_of(Layout().u32(1).u64(std::uint64_t{1} << 62).bytes), damaged},
        {"absurd name count", file_with_payload(Layout().u32(5).u8(1).u8(0).u64(std::uint64_t{1} << 60).bytes), damaged},
        {"absurd name length", file_with_payload(Layout().u32(5).u8(1).u8(0).u64(1).u64(~std::uint64_t{0}).bytes), damaged},
        {"absurd pixel count", file_with_payload(before_pixels + Layout().u64(std::uint64_t{1} << 61).bytes), damaged},
        {"pixel count wraps", file_with_payload(before_pixels + Layout().u64(std::uint64_t{3} << 62).real(1).bytes), damaged},
        {"absurd record size", file_with_payload(Layout().head().u8(8).u64(std::uint64_t{1} << 59).bytes), damaged},
        {"unknown record tag", file_with_payload(Layout().head().u8(42).bytes), damaged},
        {"bad flag", file_with_payload(Layout().u32(5).u8(2).bytes), damaged},
        {"deep nesting", file_with_payload(deep), damaged},
        {"frame larger than its pixels",
         file_with_payload(before_pixels + Layout().u64(0).u8(0).u8(1).u32(65535).u32(65535).u64(1).real(0).real(0).real(0).bytes),
         damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "mem" stands in for the file name in the messages, since these bytes do not come from
        // disk.
        EXPECT_THROW_MESSAGE(parse_reference_file(c.bytes, "mem"), ValueError, c.message);
    }
}

TEST_F(ReferenceFile, AMissingOrUnwritableFileIsAFileError) {
    EXPECT_THROW_MESSAGE(read_reference_file(path("none.lvref")), FileNotFoundError,
                         "Referenzdatei nicht gefunden: " + path("none.lvref"));
    // Unlike the preview cache, missing parent folders are not created here.
    EXPECT_THROW(write_reference_file(path("no/folder/set.lvref"), small_set(), ReferenceLoading{}), OSError);
    // A default set has no Oklab part and so counts as not measured. It must be refused before the
    // file is opened, which the last check shows: nothing is left at the path.
    ReferenceSet unmeasured;
    EXPECT_THROW_MESSAGE(write_reference_file(path("set.lvref"), unmeasured, ReferenceLoading{}), ValueError,
                         "Die Referenzen wurden nicht gemessen.");
    EXPECT_FALSE(fs::exists(path("set.lvref")));
}
