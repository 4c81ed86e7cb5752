// Engine JSON text, Python-style float repr, rounding, the key listing, UTF-8 faults,
// Unicode text with Python's rules, Base64, and writing and reading whole files.
#include "support/base64.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/json_out.hpp"
#include "support/json_read.hpp"
#include "support/pyfmt.hpp"
#include "support/sha256.hpp"
#include "support/tempdir.hpp"
#include "support/text.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>
#include <sstream>

#include "run_program.hpp"
#include "test_support.hpp"

using namespace lumivane;

// Holds the support helpers to exact results: text formatted as Python would write it, UTF-8
// decoding and its faults, Base64, SHA-256, and whole-file writing and reading. Tables of cases
// pair an input with its expected result, and a trace or streamed text names the failing row.
// White space and digests are also compared with outside references, a python3 process and
// OpenSSL. The file tests work in a TempDir, and what the writer leaves there is examined through
// the small stat, stream and directory helpers rather than through read_file, so a fault in the
// reader cannot hide one in the writer.
TEST(FormatFloat, FollowsPythonRepr) {
    struct Case { double value; const char* text; };
    // The rows sit on both sides of the switch to an exponent: 0.0001 stays plain while 1e-05 does
    // not, and 1234567890123456.0 stays plain while 1e16 becomes 1e+16. Whole numbers keep their
    // ".0", and zero keeps its sign.
    const Case cases[] = {
        {1.0, "1.0"}, {0.1, "0.1"}, {12.3, "12.3"}, {1e-05, "1e-05"}, {1e16, "1e+16"},
        {0.0001, "0.0001"}, {1234567890123456.0, "1234567890123456.0"}, {1.5e16, "1.5e+16"},
        {-2.5, "-2.5"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {123456789.0, "123456789.0"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
        {0.30000000000000004, "0.30000000000000004"}, {100.0, "100.0"}, {2.5e-05, "2.5e-05"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(DumpJson, OneLineWithPythonSeparatorsAndUnescapedText) {
    Json record = Json::object();
    record["error"] = "ValueError: Datei fehlt: Größe";
    record["n"] = 3;
    record["x"] = 0.5;
    // The integer 1 and the double 2.0 must stay distinguishable in the output, as "1" and "2.0".
    record["list"] = Json::array({1, 2.0, nullptr, true});
    record["nested"] = {{"a", "\"q\"\n\x01"}};
    // Members are expected in the order they were added, not sorted: "list" comes after "x".
    EXPECT_EQ(dump_json(record),
              "{\"error\": \"ValueError: Datei fehlt: Größe\", \"n\": 3, \"x\": 0.5, "
              "\"list\": [1, 2.0, null, true], \"nested\": {\"a\": \"\\\"q\\\"\\n\\u0001\"}}");
    // 0xff can never occur in UTF-8, so it comes out as the three bytes of U+FFFD instead of
    // failing the dump.
    EXPECT_EQ(dump_json(Json("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
}

TEST(RoundTo, TiesToEvenOnTheExactValue) {
    EXPECT_EQ(round_to(2.675, 2), 2.67);  // 2.675 is stored just below the tie
    // 0.125 and 0.375 are exact in binary, so these are true ties: 12.5 goes to the even 12, 37.5
    // to the even 38.
    EXPECT_EQ(round_to(0.125, 2), 0.12);
    EXPECT_EQ(round_to(0.375, 2), 0.38);
    EXPECT_EQ(round_to(1.23456789, 4), 1.2346);
    EXPECT_EQ(round_half_even(2.5), 2);
    EXPECT_EQ(round_half_even(3.5), 4);
    EXPECT_EQ(round_half_even(-0.5), 0);
}

TEST(KeyListing, PadsKeysToTwentyTwoCharacters) {
    Json record = Json::object();
    record["ffmpeg"] = true;
    record["lut_dir"] = "/tmp/x";
    record["größe"] = 1.5;
    // The value starts after 22 characters and one space. "größe" has 5 characters but 7 bytes, so
    // padding by bytes would pull its value two columns left.
    EXPECT_EQ(key_listing(record),
              "ffmpeg                 ja\n"
              "lut_dir                /tmp/x\n"
              "größe                  1.5\n");
}

// Python's own words, taken from bytes.decode("utf-8") for each case.
TEST(Utf8DecodeError, NamesTheFaultAsPythonDoes) {
    // Positions count bytes, not characters: the 0xf8 after a four-byte emoji is at position 4. A
    // sequence cut off by the end of the input is reported as a range when several bytes are left,
    // as in 0-2.
    const struct {
        const char* bytes;
        const char* message;  // nullptr: valid
    } cases[] = {
        {"plain \xc3\xa4 \xf0\x9f\x98\x80", nullptr},
        {"\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
        {"\xf0\x9f\x98\x80\xf8", "'utf-8' codec can't decode byte 0xf8 in position 4: invalid start byte"},
        {"\xe0\xa0\x80\x80", "'utf-8' codec can't decode byte 0x80 in position 3: invalid start byte"},
        {"\xe2(\xa1", "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte"},
        {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
        {"\xf0\x8f\x80\x80", "'utf-8' codec can't decode byte 0xf0 in position 0: invalid continuation byte"},
        {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
        {"ab\xc3", "'utf-8' codec can't decode byte 0xc3 in position 2: unexpected end of data"},
        {"\xf0\x9f\x98", "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto fault = utf8_decode_error(c.bytes);
        if (c.message == nullptr) {
            // The streamed part is evaluated only when the check fails, which is when a fault
            // exists, so the empty optional is never dereferenced.
            EXPECT_FALSE(fault.has_value()) << *fault;
        } else {
            // A fault that was wrongly missed shows up as "valid" in the comparison.
            EXPECT_EQ(fault.value_or("valid"), c.message);
        }
    }
}

// Python itself says which characters are white space; every code point is compared.
TEST(TextSpace, AgreesWithPythonOnEveryCodePoint) {
    // Python prints the code points as decimal numbers in ascending order, which matches the order
    // of the loop below, so the two lists can be compared directly.
    const auto python = lumivane::testing::run_program(
        {"python3", "-c", "print(' '.join(str(c) for c in range(0x110000) if chr(c).isspace()))"});
    if (python.status != 0) GTEST_SKIP() << "python3 not available";
    std::istringstream listed(python.out);
    std::vector<char32_t> expected;
    for (unsigned long c; listed >> c;) expected.push_back(static_cast<char32_t>(c));
    // Without this, output that could not be parsed would leave a short or empty list and the
    // comparison would prove little.
    ASSERT_GT(expected.size(), 20u);
    std::vector<char32_t> ours;
    for (char32_t c = 0; c < 0x110000; ++c)
        if (text::is_space(c)) ours.push_back(c);
    EXPECT_EQ(ours, expected);
}

TEST(TextStrip, TrimsPythonWhiteSpaceAndTellsBlankTexts) {
    struct Case {
        const char* name;
        std::string input, stripped, lstripped;
        bool blank;
    };
    // The Unicode blanks take two or three bytes in UTF-8, so trimming has to remove whole
    // characters. A lone 0xa0 byte is malformed and must not be taken for U+00A0.
    const Case cases[] = {
        {"ascii", " \t\nWort  \r\n", "Wort", "Wort  \r\n", false},
        {"unicode around", "\u00a0\u3000Ein Satz\u2028\u202f", "Ein Satz", "Ein Satz\u2028\u202f", false},
        {"inner blanks stay", "a\u00a0b", "a\u00a0b", "a\u00a0b", false},
        {"separators of ASCII", "\x1c\x1fx\x1e", "x", "x\x1e", false},
        {"next line", "\u0085x\u0085", "x", "x\u0085", false},
        {"zero width is no space", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", false},
        {"only unicode blanks", "\u00a0\u1680\u2000\u200a\u205f\u3000", "", "", true},
        {"empty", "", "", "", true},
        {"a stray byte is no space", "\xa0", "\xa0", "\xa0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::strip(c.input), c.stripped);
        EXPECT_EQ(text::lstrip(c.input), c.lstripped);
        EXPECT_EQ(text::is_blank(c.input), c.blank);
    }
}

TEST(TextStrip, FollowsPythonWhiteSpace) {
    // The literal is split because a hex escape swallows every hex digit after it: "\xa0" followed
    // directly by "a" would be read as one escape.
    EXPECT_EQ(text::strip(" \t\x1f" "\xc2\xa0" "a b" "\xe3\x80\x80\n"), "a b");
    EXPECT_EQ(text::strip("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x") << "zero-width space is not white space";
    EXPECT_EQ(text::lstrip("  x  "), "x  ");
    EXPECT_EQ(text::strip("   "), "");
}

TEST(TextUtf8, DecodesStrictlyAndCountsEachMalformedByteAsOneCharacter) {
    struct Case {
        const char* name;
        std::string input;
        bool valid;
        std::size_t characters;
    };
    // A rejected sequence is counted byte by byte: the surrogate's three bytes give 3, and "a"
    // with two bytes of a cut sequence gives 1 + 2 = 3.
    const Case cases[] = {
        {"ascii", "abc", true, 3},
        {"two to four bytes", "\u00e4\u20ac\U0001F600", true, 3},
        {"overlong slash", "\xc0\xaf", false, 2},
        {"surrogate", "\xed\xa0\x80", false, 3},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false, 4},
        {"cut sequence", "a\xe2\x82", false, 3},
        {"stray continuation", "\x80z", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::is_valid_utf8(c.input), c.valid);
        EXPECT_EQ(text::code_point_count(c.input), c.characters);
    }
    // The second argument is a byte offset; 1 skips the "x" and lands on the first of the euro
    // sign's three bytes.
    const text::CodePoint euro = text::decode_utf8("x\u20ac", 1);
    EXPECT_EQ(euro.value, U'\u20ac');
    EXPECT_EQ(euro.length, 3u);
    EXPECT_TRUE(euro.valid);
    const text::CodePoint broken = text::decode_utf8("\xe2\x82", 0);
    EXPECT_EQ(broken.value, U'\uFFFD');
    // Length 1 rather than 2 or 0: a caller stepping by the length always moves on and looks at
    // the next byte afresh.
    EXPECT_EQ(broken.length, 1u);
    EXPECT_FALSE(broken.valid);

    // The limit counts code points, so 2 keeps four bytes here; a limit beyond the end returns the
    // whole text.
    EXPECT_EQ(text::first_code_points("\u00e4\u00f6\u00fc", 2), "\u00e4\u00f6");
    EXPECT_EQ(text::first_code_points("ab", 5), "ab");
    EXPECT_EQ(text::first_code_points("\U0001F600x", 1), "\U0001F600");
}

TEST(Base64, RfcVectorsAndHighBytes) {
    // The explicit length 4 keeps the trailing zero byte. ff fe 80 splits into the six-bit values
    // 63, 63, 58, 0, giving "//6A", and the single 00 left over gives "AA==".
    const std::pair<std::string, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x80\x00", 4), "//6AAA=="},  // bytes above 127 are not sign-extended
    };
    for (const auto& [plain, encoded] : cases) EXPECT_EQ(base64_encode(plain), encoded);
}

namespace {

// Permission bits only, with the file type masked off. A path that cannot be examined gives 0, and
// a link reports the mode of its target.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Read as raw bytes, zero bytes included. A file that cannot be opened gives an empty string, just
// as an empty file does.
std::string content_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Looks at the direct entries of one folder only, so each folder needs its own call.
std::vector<std::string> hidden_in(const std::string& folder) {
    std::vector<std::string> hidden;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind('.', 0) == 0) hidden.push_back(entry.path().string());
    return hidden;
}

}  // namespace

// The one atomic writer: the mode a plain create gives (from the umask, which it never
// changes), the old file's mode, or the one asked for; a link written through; nothing left
// behind on success or failure.
// Lengths around the block and padding edges (55/56 bytes leave room for the length or not),
// checked against OpenSSL, and the FIPS 180-4 example "abc".
TEST(Sha256, AgreesWithOpenSslAcrossThePaddingEdges) {
    const std::string abc = "abc";
    const Sha256Digest ours = sha256(abc);
    EXPECT_EQ(ours[0], 0xba);
    EXPECT_EQ(ours[31], 0xad);
    // 55 bytes plus the 0x80 marker and the 8-byte length fill one 64-byte block exactly; 56 need
    // a second. 119 and 120 repeat that edge one block later.
    for (std::size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 100003}) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        // The pattern repeats only every 251 bytes, which does not line up with 64-byte blocks, so
        // a block skipped or hashed twice changes the digest.
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
        Sha256Digest expected;
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), expected.data());
        EXPECT_EQ(sha256(bytes), expected);
    }
}

TEST(WriteFileAtomically, ModesLinksAndNothingLeftBehind) {
    const TempDir dir("lumivane-files-");
    const std::string folder = dir.path();
    // The umask belongs to the whole process, so it is set to a known value here and put back
    // after the loop. With 027 a plain create gives 0666 without those bits, 0640.
    const mode_t saved_mask = ::umask(027);
    const struct {
        const char* name;
        std::optional<unsigned> before;  // mode of an existing file
        std::optional<mode_t> asked;
        unsigned after;
    } cases[] = {
        {"new file", std::nullopt, std::nullopt, 0640},
        {"new private file", std::nullopt, 0600, 0600},
        {"asked for more than the umask lets", std::nullopt, 0644, 0644},
        {"old mode kept", 0604, std::nullopt, 0604},
        {"old mode replaced", 0644, 0600, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/f.txt";
        // Clears the previous row's file so that its mode cannot carry over; removing a missing
        // file is no error.
        std::filesystem::remove(path);
        if (c.before) {
            // The temporary stream closes at the end of this statement, before the mode is
            // changed, so a mode without write permission could not get in its way.
            std::ofstream(path) << "alt";
            ::chmod(path.c_str(), *c.before);
        }
        // The length 9 carries the zero byte through, which shows that content is not cut at the
        // first zero.
        write_file_atomically(path, std::string("neu\0bytes", 9), {.mode = c.asked, .fault = throw_os_error});
        EXPECT_EQ(content_of(path), std::string("neu\0bytes", 9));
        EXPECT_EQ(mode_of(path), c.after);
        // umask can only be read by setting it, so the same value is set again and the returned
        // old one compared.
        EXPECT_EQ(::umask(027), 027u);  // the process's umask was never touched
    }
    ::umask(saved_mask);

    std::filesystem::create_directories(folder + "/real");
    std::ofstream(folder + "/real/target.cube") << "alt";
    // The link's target is relative to the folder of the link, not to the working directory.
    std::filesystem::create_symlink("real/target.cube", folder + "/link.cube");
    write_file_atomically(folder + "/link.cube", "durch den Link");
    // Renaming a new file over the link itself would turn it into a regular file and leave the
    // target with its old content.
    EXPECT_TRUE(std::filesystem::is_symlink(folder + "/link.cube"));
    EXPECT_EQ(content_of(folder + "/real/target.cube"), "durch den Link");

    const std::string missing = folder + "/fehlt/f.txt";
    EXPECT_THROW_MESSAGE(write_file_atomically(missing, "x"), FileNotFoundError,
                         "[Errno 2] No such file or directory: '" + missing + "'");
    // A caller's own fault handler decides the exception type. It gets the error number, 2 here,
    // and the path the caller asked for.
    EXPECT_THROW_MESSAGE(write_file_atomically(missing, "x", {.mode = std::nullopt,
                                                              .fault = [](int error, const std::string& path) {
                                                                  throw ValueError(std::to_string(error) + " " + path);
                                                              }}),
                         ValueError, "2 " + missing);
    std::filesystem::create_directories(folder + "/voll");
    write_file_atomically(folder + "/voll/leer.txt", "");
    EXPECT_EQ(content_of(folder + "/voll/leer.txt"), "");
    // The failed writes are covered too, since these checks run after them.
    EXPECT_TRUE(hidden_in(folder).empty());
    EXPECT_TRUE(hidden_in(folder + "/real").empty());
}

TEST(ReadFile, WholeFilesGrowingFilesFoldersAndLimits) {
    const TempDir dir("lumivane-files-");
    const std::string folder = dir.path();
    std::string big(3 << 20, '\0');
    // The product is taken before the shift, and the low byte is kept. The varied bytes make a
    // lost, repeated or misplaced piece visible in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
    std::ofstream(folder + "/big.bin", std::ios::binary) << big;
    EXPECT_EQ(read_file(folder + "/big.bin").view(), big);
    std::ofstream(folder + "/empty.txt").close();
    EXPECT_EQ(read_file(folder + "/empty.txt").text(), "");
    // A file whose size says nothing: what the kernel writes as it is read.
    if (std::filesystem::exists("/proc/self/status")) {
        EXPECT_NE(read_file("/proc/self/status").text().find("Name:"), std::string::npos);
    }
    // With a limit of 10 the result holds 11 bytes: the one extra byte lets a caller tell a file
    // over the limit from one that just fits.
    EXPECT_EQ(read_file(folder + "/big.bin", throw_os_error, 10).text(), big.substr(0, 11));
    // A folder must be reported as an error, not read as an empty file.
    EXPECT_THROW_MESSAGE(read_file(folder), OSError, "[Errno 21] Is a directory: '" + folder + "'");
    EXPECT_THROW_MESSAGE(read_file(folder + "/fehlt"), FileNotFoundError,
                         "[Errno 2] No such file or directory: '" + folder + "/fehlt'");
}
