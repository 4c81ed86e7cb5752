// Cube: .cube reading and writing, sampling, chaining and blending, checked against
// OpenColorIO (ociochecklut) and ffmpeg's lut3d filter where they can serve as oracles.
#include "lumivane/cube.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "test_support.hpp"

// Tests a 3D colour LUT class from text to pixels: parsing, file errors, writing, interpolation,
// chaining, blending and the 8-bit path. Small helpers build inputs, either seeded random lattices
// or generated LUT text, and compare colours channel by channel within a tolerance. The oracle
// tests look up external programs on PATH, start them as child processes with the environment
// declared here, exchange files through a scratch folder, and skip when the program is absent. Two
// index orders run through the checks: rows in a file go red-fastest, while the lattice in memory
// goes blue-fastest.
extern char** environ;

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using lumivane::testing::corpus;
using lumivane::testing::corpus_dir;

// NaN compares unequal to everything, itself included, so results that should be NaN are tested
// with std::isnan and never with EXPECT_EQ.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- helpers

std::string read_text(const fs::path& path) {
    // Binary mode keeps carriage returns and stray bytes as they are, which the byte-for-byte
    // comparisons of written files and the TIFF reader depend on. A file that can't be opened
    // gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces existing content, since an ofstream truncates by default. The stream closes on return,
// so a caller may read the file or hand it to another process straight away.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A scratch folder removed at the end of each test.
class TempDir {
public:
    // mkdtemp writes the generated name over the six X characters in place, so it needs the
    // string's own writable buffer; afterwards pattern holds the real folder name. If the
    // constructor throws, no folder was made and the destructor doesn't run.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "cube-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal through ec instead of throwing. A
        // filesystem exception leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Walks the PATH entries in order and returns the first executable match, or nullopt. The result
// contains a slash and can go straight to posix_spawn, which does no PATH search of its own.
std::optional<std::string> find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current folder: "/a::/b" is tried as /a, then ".", then
        // /b.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// A status of -1 means there is no exit code: the pipe or the spawn failed, or a signal ended the
// child. A normal exit gives 0 to 255, so callers need to test only for 0.
struct ToolRun {
    int status = -1;
    std::string out;
};

// Starts a tool from an argument list (no shell) and collects its standard output.
ToolRun run_tool(const std::vector<std::string>& args) {
    // The child writes its output into pipe_fds[1] and this process reads it from pipe_fds[0].
    // args must not be empty, because args[0] is both the program path and the child's argv[0].
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order they are added. The pipe's write end has to be
    // copied onto descriptor 1 before the original is closed, or there would be nothing left to
    // copy. Input from /dev/null keeps a tool from waiting on the terminal, and error output is
    // dropped.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    // argv borrows the character buffers of args, which outlives the spawn call. The const_cast is
    // there because posix_spawn takes an array of char*, and the closing null pointer marks the
    // end of the list.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the result is compared with 0 and errno
    // isn't consulted.
    const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    // The child has its descriptors by now, so the action list can go. This process's copy of the
    // write end must be closed as well: read reports end of file only when no write end is open
    // any more, and the loop below would otherwise wait forever.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ToolRun run;
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return run;
    }
    char buffer[4096];
    // Drains the pipe before waiting for the child. With the order reversed, a tool that prints
    // more than the pipe can hold would block on its write while this process blocks in waitpid. A
    // read interrupted by a signal is repeated; end of file or another error ends the loop.
    for (;;) {
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got > 0) run.out.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR) break;
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // Repeats the wait when a signal interrupts it, so that the child is collected and its real
    // status is used.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A macro because GTEST_SKIP has to return from the test body itself and because var must stay
// visible there. It expands to several statements, so it can't be the unbraced body of an if. var
// is an optional string that callers dereference.
#define REQUIRE_TOOL(var, name)                                                               \
    const auto var = find_tool(name);                                                         \
    if (!var) GTEST_SKIP() << name << " not found on PATH (installed by scripts/setup)";

// Seventeen significant digits identify a double exactly, so the tool is given the same value that
// Cube::sample gets. The longest such text has 24 characters, well within the buffer.
std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// ociochecklut prints the output colour as the last line, three numbers.
std::optional<Vec3> ocio_sample(const std::string& tool, const std::string& lut, const Vec3& c) {
    // Starts one process per colour, which suits a handful of colours; ocio_convert handles
    // thousands in a single run. nullopt stands for both a failed run and output whose last line
    // doesn't begin with three numbers.
    const ToolRun run = run_tool({tool, lut, number_text(c[0]), number_text(c[1]), number_text(c[2])});
    if (run.status != 0) return std::nullopt;
    std::istringstream lines(run.out);
    // Keeps the latest line that isn't blank, so messages printed before the colour and empty
    // lines after it don't matter.
    std::string line, last;
    while (std::getline(lines, line))
        if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    std::istringstream fields(last);
    Vec3 v;
    if (!(fields >> v[0] >> v[1] >> v[2])) return std::nullopt;
    return v;
}

// The same seed gives the same colours on each run, so a failure can be repeated. The three draws
// in the braces are evaluated left to right, which fixes red, green, blue as the order. lo can
// occur, hi is the open end of the range.
PixelSet random_colours(std::size_t count, unsigned seed, double lo = 0.0, double hi = 1.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    PixelSet colours(count);
    for (auto& c : colours) c = {dist(rng), dist(rng), dist(rng)};
    return colours;
}

// A lattice with no symmetry, so that a swapped axis or a wrong cell shows.
Cube random_cube(int size, unsigned seed, Vec3 lo = {0, 0, 0}, Vec3 hi = {1, 1, 1}, std::string title = "") {
    // The lattice values run from -0.2 to 1.2, past both ends of 0..1, so an implementation that
    // clamped its results would be noticed. The domain is separate from that and defaults to 0..1.
    // The cast comes before the multiplication, so the count is computed in size_t.
    const std::size_t n = static_cast<std::size_t>(size);
    return Cube(size, random_colours(n * n * n, seed, -0.2, 1.2), lo, hi, std::move(title));
}

// Appends size³ rows to the header, numbered in the first field. Row 9 reads "9 2 0.25". Each row
// ends in " 0.25" plus the line end, a fixed tail that the truncation case in
// RejectsMalformedFiles relies on.
std::string cube_text(int size, const std::string& header, const std::string& eol = "\n") {
    std::string text = header;
    for (int i = 0; i < size * size * size; ++i)
        text += std::to_string(i) + " " + std::to_string(i % 7) + " 0.25" + eol;
    return text;
}

// A NaN on either side fails, because EXPECT_NEAR needs the difference to be at most tol and no
// comparison with NaN holds. A tol of 0 asks for equal values. The checks don't stop the test, so
// all three channels are reported.
void expect_near3(const Vec3& got, const Vec3& want, double tol, const std::string& what = "") {
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], want[ch], tol) << what << " channel " << ch;
}

// ---------------------------------------------------------------- reading

TEST(CubeParse, ReadsHeaderVariants) {
    // lo and hi are the expected domain_min and domain_max. Each text carries the same eight
    // identity rows, so one lattice comparison serves the whole table.
    struct Case {
        const char* name;
        std::string text;
        int size;
        const char* title;
        Vec3 lo, hi;
    };
    // The corners of the unit cube in file order, red changing fastest: the second row is red 1,
    // the third green 1, the fifth blue 1.
    const std::string rows8 = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    std::string crlf = rows8;
    // Moves on by two after each replacement. The newline now sits at p + 1, so a smaller step
    // would find it again and insert carriage returns without end.
    for (std::size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.replace(p, 1, "\r\n");
    std::string cr_only = rows8;
    for (char& c : cr_only)
        if (c == '\n') c = '\r';
    // These cases set the header rules. Keywords match in either case, a later line replaces an
    // earlier one, and rows may come before the size. LUT_3D_INPUT_RANGE sets all three channels
    // and may stand beside DOMAIN lines if the numbers agree, however they are spelled: 2, 2.0 and
    // 2e0 are equal. A DOMAIN line that is absent can't disagree. In the last case "0.5 0.5" and
    // "red green blue" don't count as rows, while "0 0 0 0.75" counts with its first three
    // numbers.
    const Case cases[] = {
        {"plain", "LUT_3D_SIZE 2\n" + rows8, 2, "", {0, 0, 0}, {1, 1, 1}},
        {"crlf_comments_lower_input_range",
         "# made by hand\r\ntitle \"Mixed Case\"\r\n\r\n  lut_3d_size 2\r\nLUT_3D_INPUT_RANGE 0.0 4.0\r\n#x\r\n" + crlf,
         2, "Mixed Case", {0, 0, 0}, {4, 4, 4}},
        {"input_range_sets_every_channel", "LUT_3D_SIZE 2\nLUT_3D_INPUT_RANGE -0.5 1.5\n" + rows8, 2, "",
         {-0.5, -0.5, -0.5}, {1.5, 1.5, 1.5}},
        {"later_input_range_replaces_earlier", "LUT_3D_INPUT_RANGE 0 4\nLUT_3D_SIZE 2\nLUT_3D_INPUT_RANGE 0 2\n" + rows8,
         2, "", {0, 0, 0}, {2, 2, 2}},
        {"input_range_agreeing_with_domain",
         "LUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nLUT_3D_INPUT_RANGE 0.0 2.0\nDOMAIN_MAX 2 2.0 2e0\n" + rows8, 2, "",
         {0, 0, 0}, {2, 2, 2}},
        {"input_range_with_only_domain_max", "LUT_3D_SIZE 2\nLUT_3D_INPUT_RANGE -1 2\nDOMAIN_MAX 2 2 2\n" + rows8, 2,
         "", {-1, -1, -1}, {2, 2, 2}},
        {"one_d_input_range_without_shaper_is_skipped", "LUT_3D_SIZE 2\nLUT_1D_INPUT_RANGE 0 2\n" + rows8, 2, "",
         {0, 0, 0}, {1, 1, 1}},
        {"cr_only", "TITLE x\rLUT_3D_SIZE 2\r" + cr_only, 2, "x", {0, 0, 0}, {1, 1, 1}},
        {"rows_before_size_and_domain", rows8 + "DOMAIN_MIN -0.5 0 1e-1\nDOMAIN_MAX 2 3 4.5\nLUT_3D_SIZE 2\n", 2, "",
         {-0.5, 0, 0.1}, {2, 3, 4.5}},
        {"later_lines_replace_earlier",
         "TITLE a\nLUT_3D_SIZE 5\nDOMAIN_MAX 2 2 2\nTITLE \"b\"\nLUT_3D_SIZE 2\ndomain_max 1 1 3\n" + rows8, 2, "b",
         {0, 0, 0}, {1, 1, 3}},
        {"extra_fields_and_skipped_rows",
         "LUT_3D_SIZE 2\n0.5 0.5\nred green blue\n" + std::string("0 0 0 0.75\n") + rows8.substr(6), 2, "",
         {0, 0, 0}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is just the name put into error messages; the text is parsed from
        // memory and no such file exists.
        const Cube cube = Cube::parse(c.text, "mem.cube");
        EXPECT_EQ(cube.size, c.size);
        EXPECT_EQ(cube.title, c.title);
        EXPECT_EQ(cube.domain_min, c.lo);
        EXPECT_EQ(cube.domain_max, c.hi);
        // Stops here on a wrong count, since comparing lattices of different length would only
        // bury the cause.
        ASSERT_EQ(cube.data.size(), 8u);
        // The rows of an identity in file order land on the identity lattice.
        EXPECT_EQ(cube.data, Cube::identity_lattice(2));
    }
}

TEST(CubeParse, NumberForms) {
    // Holds twelve candidate rows for a size that needs eight. The last four, with nan(1), a
    // hexadecimal float, an exponent without digits and a double sign, must not count as numbers.
    // If one were accepted the row count would be wrong and parse would throw. strtod alone would
    // accept nan(1) and 0x1p3, so the parser has to be stricter than that.
    const Cube cube = Cube::parse(
        "LUT_3D_SIZE 2\n+1.5e-1 -2E2 .5\n5. 0 0\nnan inf -Infinity\n1e999 -1E999 1e-400\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n"
        "nan(1) 0 0\n0x1p3 0 0\n1e 0 0\n+-1 0 0\n",
        "mem.cube");
    const Vec3 first = cube.at(0, 0, 0);
    EXPECT_EQ(first, (Vec3{0.15, -200.0, 0.5}));
    EXPECT_EQ(cube.at(1, 0, 0), (Vec3{5.0, 0, 0}));
    // Row three lands at red 0, green 1. It is checked channel by channel because a Vec3
    // containing NaN never equals another.
    const Vec3 words = cube.at(0, 1, 0);
    EXPECT_TRUE(std::isnan(words[0]));
    EXPECT_EQ(words[1], std::numeric_limits<double>::infinity());
    EXPECT_EQ(words[2], -std::numeric_limits<double>::infinity());
    // Beyond the double range: infinity and zero, as Python's float() gives.
    EXPECT_EQ(cube.at(1, 1, 0), (Vec3{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0.0}));
}

// Plain decimals of up to 15 digits, with or without a point or a minus, and longer ones:
// every value is the double that strtod (correctly rounded) makes of the text.
TEST(CubeParse, PlainDecimalsAreTheCorrectlyRoundedDoubles) {
    // Each of the 400 rounds makes 24 numbers, which is exactly the eight rows of a size 2 LUT.
    // The fixed seed repeats the same texts on each run.
    std::mt19937_64 rng(24);
    for (int round = 0; round < 400; ++round) {
        std::string text = "LUT_3D_SIZE 2\n";
        std::vector<std::string> words;
        for (int i = 0; i < 24; ++i) {
            // Between 1 and 18 digits, so lengths on both sides of the 15-digit mark occur.
            const int digits = 1 + static_cast<int>(rng() % 18);
            std::string word = rng() % 3 == 0 ? "-" : "";
            // point runs from -1 to digits. With the digits 123, -1 gives "123", 0 gives ".123", 1
            // gives "1.23" and 3 gives "123.", the last one added after the digit loop.
            const int point = static_cast<int>(rng() % (digits + 2)) - 1;  // -1: none
            for (int d = 0; d < digits; ++d) {
                if (d == point) word += '.';
                word += static_cast<char>('0' + rng() % 10);
            }
            if (point == digits) word += '.';
            words.push_back(word);
            text += word + (i % 3 == 2 ? "\n" : " ");
        }
        const Cube cube = Cube::parse(text, "mem.cube");
        for (std::size_t i = 0; i < words.size(); ++i) {
            // Rows come red-fastest from the file.
            const std::size_t row = i / 3;
            // Undoes the file order: row = red + 2 * green + 4 * blue. Word 17 is in row 5,
            // channel 2, and row 5 is red 1, green 0, blue 1.
            const double value = cube.at(static_cast<int>(row % 2), static_cast<int>(row / 2 % 2),
                                         static_cast<int>(row / 4))[i % 3];
            const double expected = std::strtod(words[i].c_str(), nullptr);
            // Compares bit patterns because == treats -0.0 and 0.0 as equal, and a text such as
            // "-0" has to keep its sign.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(value), std::bit_cast<std::uint64_t>(expected)) << words[i];
        }
    }
}

TEST(CubeParse, TitleForms) {
    // Surrounding spaces and any run of outer quotes go, while inner quotes and letter case stay.
    // Bytes that aren't valid UTF-8 become U+FFFD, and the cut-off two-byte sequence at the end
    // yields one replacement, not two. The letter after \x9F is written as \x65 because a hex
    // escape swallows every hex digit that follows, and a plain e is one.
    const std::pair<const char*, const char*> cases[] = {
        {"TITLE \"My LUT\"", "My LUT"},
        {"TITLE   \"Spaced  inside\"   ", "Spaced  inside"},
        {"title \"lower keyword, Kept Case\"", "lower keyword, Kept Case"},
        {"TITLE", ""},
        {"TITLE \"\"", ""},
        {"TITLE \"\"\"many quotes\"\"\"", "many quotes"},
        {"TITLE no quotes at all", "no quotes at all"},
        {"TITLE \"it's \"inner\" ok\"", "it's \"inner\" ok"},
        {"TITLE \"Gr\xC3\xBC\xC3\x9F\x65\"", "Gr\xC3\xBC\xC3\x9F\x65"},
        {"TITLE \"bad \xFF byte \xE2\x82\"", "bad \xEF\xBF\xBD byte \xEF\xBF\xBD"},
    };
    for (const auto& [line, title] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(Cube::parse(std::string(line) + "\n" + cube_text(2, "LUT_3D_SIZE 2\n"), "mem.cube").title, title);
    }
}

TEST(CubeParse, FileOrderIsRedFastest) {
    // Row r + N*g + N*N*b of the file lands at [r][g][b].
    const int n = 3;
    // Red counts in ones, green in tens and blue in hundreds, so a wrong value names the axis that
    // went astray. Row 14 is 2 + 3 * 1 + 9 * 1 and reads "2 10 100", which belongs at [2][1][1].
    std::string text = "LUT_3D_SIZE 3\n";
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) text += std::to_string(r) + " " + std::to_string(10 * g) + " " + std::to_string(100 * b) + "\n";
    const Cube cube = Cube::parse(text, "mem.cube");
    for (int r = 0; r < n; ++r)
        for (int g = 0; g < n; ++g)
            for (int b = 0; b < n; ++b)
                EXPECT_EQ(cube.at(r, g, b), (Vec3{double(r), 10.0 * g, 100.0 * b}));
}

TEST(CubeParse, RejectsMalformedFiles) {
    // message is the complete expected text, path prefix included, so rewording an error in the
    // parser means changing it here too.
    struct Bad {
        const char* name;
        std::string text;
        std::string message;
    };
    // Used only as the prefix of the messages; nothing is opened under this path.
    const std::string p = "dir/bad.cube";
    // 33³ = 35937 rows, enough that the off-by-one cases below resemble a real damaged file.
    const std::string full33 = cube_text(33, "LUT_3D_SIZE 33\n");
    // The order of checks shows in these cases. A 1D size is refused even beside a complete 3D
    // table, and a malformed domain line is reported although no size is given. One missing row is
    // made by cutting after the second-last newline, the mid-row cut by dropping the six
    // characters " 0.25" and newline. Huge sizes must give the exact cube, 2000000000³ = 8 *
    // 10^27, which doesn't fit in 64 bits, and must fail before memory is reserved. The binary
    // case passes its length of 16 because its zero bytes would otherwise end the string early.
    const Bad cases[] = {
        {"one_d_with_full_3d_table", "LUT_1D_SIZE 2\n" + cube_text(2, "LUT_3D_SIZE 2\n"),
         p + ": 1D-LUTs werden nicht unterstuetzt (nur LUT_3D_SIZE)."},
        {"one_d_after_3d_table", cube_text(2, "LUT_3D_SIZE 2\n") + "lut_1d_size 4\n",
         p + ": 1D-LUTs werden nicht unterstuetzt (nur LUT_3D_SIZE)."},
        {"no_size", "TITLE \"x\"\n0 0 0\n", p + ": kein LUT_3D_SIZE gefunden."},
        {"empty", "", p + ": kein LUT_3D_SIZE gefunden."},
        {"one_row_missing", full33.substr(0, full33.rfind('\n', full33.size() - 2) + 1),
         p + ": erwartet 35937 Zeilen, gefunden 35936."},
        {"one_row_too_many", full33 + "0 0 0\n", p + ": erwartet 35937 Zeilen, gefunden 35938."},
        {"truncated_mid_row", full33.substr(0, full33.size() - 6), p + ": erwartet 35937 Zeilen, gefunden 35936."},
        {"huge_size_compared_before_allocation", "LUT_3D_SIZE 2000000000\n0 0 0\n",
         p + ": erwartet 8000000000000000000000000000 Zeilen, gefunden 1."},
        {"largest_64_bit_size", "LUT_3D_SIZE 9223372036854775807\n",
         p + ": erwartet 784637716923335095224261902710254454442933591094742482943 Zeilen, gefunden 0."},
        {"size_beyond_64_bit", "LUT_3D_SIZE 99999999999999999999\n", p + ": LUT_3D_SIZE ohne gueltige ganze Zahl."},
        {"size_not_whole", "LUT_3D_SIZE 2.0\n", p + ": LUT_3D_SIZE ohne gueltige ganze Zahl."},
        {"size_missing_field", "LUT_3D_SIZE\n", p + ": LUT_3D_SIZE ohne gueltige ganze Zahl."},
        {"size_word", "LUT_3D_SIZE zwei\n", p + ": LUT_3D_SIZE ohne gueltige ganze Zahl."},
        {"size_one", "LUT_3D_SIZE 1\n0 0 0\n", p + ": LUT_3D_SIZE muss mindestens 2 sein, gefunden 1."},
        {"size_zero", "LUT_3D_SIZE 0\n", p + ": LUT_3D_SIZE muss mindestens 2 sein, gefunden 0."},
        {"size_negative", "LUT_3D_SIZE -3\n", p + ": LUT_3D_SIZE muss mindestens 2 sein, gefunden -3."},
        {"domain_two_numbers", "DOMAIN_MIN 0 0\n", p + ": DOMAIN_MIN erwartet genau drei endliche Zahlen."},
        {"domain_four_numbers", "DOMAIN_MAX 1 1 1 1\n", p + ": DOMAIN_MAX erwartet genau drei endliche Zahlen."},
        {"domain_word", "domain_max 1 eins 1\n", p + ": DOMAIN_MAX erwartet genau drei endliche Zahlen."},
        {"domain_not_finite", "DOMAIN_MIN 0 nan 0\n", p + ": DOMAIN_MIN erwartet genau drei endliche Zahlen."},
        {"input_range_disagrees_with_domain_max",
         cube_text(2, "LUT_3D_SIZE 2\nLUT_3D_INPUT_RANGE 0.0 2.0\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n"),
         p + ": LUT_3D_INPUT_RANGE und DOMAIN_MIN/DOMAIN_MAX widersprechen sich."},
        {"input_range_disagrees_with_one_channel_of_domain_min",
         cube_text(2, "DOMAIN_MIN 0 0 -0.1\nLUT_3D_SIZE 2\n") + "LUT_3D_INPUT_RANGE 0 1\n",
         p + ": LUT_3D_INPUT_RANGE und DOMAIN_MIN/DOMAIN_MAX widersprechen sich."},
        {"input_range_three_numbers", "LUT_3D_INPUT_RANGE 0 1 1\n", p + ": LUT_3D_INPUT_RANGE erwartet genau zwei endliche Zahlen."},
        {"input_range_one_number", "lut_3d_input_range 2\n", p + ": LUT_3D_INPUT_RANGE erwartet genau zwei endliche Zahlen."},
        {"input_range_infinite", "LUT_3D_INPUT_RANGE 0 inf\n", p + ": LUT_3D_INPUT_RANGE erwartet genau zwei endliche Zahlen."},
        {"garbled_binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "\nLUT_3D_SIZE 2\n\xff\xfe 0 0\n",
         p + ": erwartet 8 Zeilen, gefunden 0."},
    };
    // SCOPED_TRACE adds the case name to a failure, which the shared check line alone couldn't
    // tell.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW_MESSAGE(Cube::parse(c.text, p), ValueError, c.message);
    }
}

TEST(CubeLoad, FileSystemErrors) {
    TempDir dir;
    EXPECT_THROW_MESSAGE(Cube::load((dir / "missing.cube").string()), FileNotFoundError,
                         "LUT-Datei nicht gefunden: " + (dir / "missing.cube").string());
    EXPECT_THROW_MESSAGE(Cube::load(dir.path().string()), OSError, "LUT-Datei ist ein Ordner: " + dir.path().string());
    // A file with valid content, so a refusal can come only from its mode of 0. The scratch folder
    // can still be removed afterwards, because deleting a file depends on the permissions of the
    // folder and not on those of the file.
    const fs::path locked = dir / "locked.cube";
    write_bytes(locked, cube_text(2, "LUT_3D_SIZE 2\n"));
    ::chmod(locked.c_str(), 0);
    // Root may read a file whatever its mode, so the refusal can't be provoked when the tests run
    // as root.
    if (::geteuid() != 0) {
        EXPECT_THROW_MESSAGE(Cube::load(locked.string()), PermissionError,
                             "LUT-Datei kann nicht gelesen werden: " + locked.string());
    }
}

// Every real LUT of the corpus loads, or fails with the 1D message.
TEST(CubeLoad, CorpusLuts) {
    REQUIRE_CORPUS();
    // Size and title are compared only for the files listed here. Other 3D LUTs in the folder
    // still go through the checks on row count, domain and finite values.
    struct Known {
        const char* file;
        int size;
        const char* title;
    };
    const Known known[] = {
        {"blender_filmic_desat_65.cube", 65, "Blender Filmic desat 65 (from filmic_desat65cube.spi3d)"},
        {"city_neon_cinema_32.cube", 32, ""},
        {"color_pop_17_resampled.cube", 17, ""},
        {"golden_years_film_33_domain.cube", 33, "Gold"},
        {"signature_teal_orange_33.cube", 33, "Generated by Resolve"},
        {"sunset_orange_32_photoshop_domain.cube", 32, "Alexanderbarrels_FilmicSoft.png"},
        {"teal_cinema_16.cube", 16, ""},
        {"teal_punch_33.cube", 33, "Generated by Resolve"},
        {"vintage_400_film_25.cube", 25, "M Fahri - 400h"},
    };
    // The totals are compared after the loop with 12 files, 3 of them 1D. That keeps an empty or
    // partly copied folder from passing unnoticed, and it means that adding a LUT to the corpus
    // requires new totals.
    int seen = 0, one_d = 0;
    for (const auto& entry : fs::directory_iterator(corpus("luts"))) {
        if (entry.path().extension() != ".cube") continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++seen;
        const std::string path = entry.path().string();
        const std::string text = read_text(entry.path());
        // Chooses the expected outcome by searching the raw text for the keyword in capitals,
        // independently of the parser under test.
        if (text.find("LUT_1D_SIZE") != std::string::npos) {
            ++one_d;
            EXPECT_THROW_MESSAGE(Cube::load(path), ValueError,
                                 path + ": 1D-LUTs werden nicht unterstuetzt (nur LUT_3D_SIZE).");
            continue;
        }
        const Cube cube = Cube::load(path);
        // The conversion of the first factor makes the whole product size_t.
        ASSERT_EQ(cube.data.size(), std::size_t(cube.size) * cube.size * cube.size);
        for (const auto& k : known) {
            if (entry.path().filename() == k.file) {
                EXPECT_EQ(cube.size, k.size);
                EXPECT_EQ(cube.title, k.title);
            }
        }
        // Applies to each 3D LUT of the corpus: whether a file spells out its domain or says
        // nothing, the result has to be 0..1 in all channels.
        EXPECT_EQ(cube.domain_min, (Vec3{0, 0, 0}));
        EXPECT_EQ(cube.domain_max, (Vec3{1, 1, 1}));
        for (const auto& v : cube.data)
            for (double x : v) ASSERT_TRUE(std::isfinite(x));
    }
    EXPECT_EQ(seen, 12);
    EXPECT_EQ(one_d, 3);
    // Spot values straight from the files: first row, second row (red steps), last row.
    const Cube blender = Cube::load(corpus("luts/blender_filmic_desat_65.cube").string());
    // Exact comparison works because the parser must round a decimal text to the same double as
    // the compiler rounds the literal.
    EXPECT_EQ(blender.at(0, 0, 0), (Vec3{0.000175781, 0.000175781, 0.000175781}));
    EXPECT_EQ(blender.at(1, 0, 0), (Vec3{0.015625, 0.000175781, 0.000175781}));
    const Cube golden = Cube::load(corpus("luts/golden_years_film_33_domain.cube").string());
    EXPECT_EQ(golden.at(0, 0, 0), (Vec3{0.006309, -0.000334, 0.001332}));
    EXPECT_EQ(golden.at(1, 0, 0), (Vec3{0.022655, 0.003419, 0.005637}));
}

// ---------------------------------------------------------------- writing

TEST(CubeWrite, ExactText) {
    // Double quotes inside a title are written as single quotes, since the title itself is
    // enclosed in double quotes.
    const std::string text = Cube::identity(3, "Say \"hi\"").to_text();
    const std::string head =
        "TITLE \"Say 'hi'\"\nLUT_3D_SIZE 3\nDOMAIN_MIN 0.000000 0.000000 0.000000\n"
        "DOMAIN_MAX 1.000000 1.000000 1.000000\n0.000000 0.000000 0.000000\n0.500000 0.000000 0.000000\n"
        "1.000000 0.000000 0.000000\n0.000000 0.500000 0.000000\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The last row plus the newline before it is 28 characters: three numbers of 8, two spaces and
    // two newlines. It shows that the file ends with a newline.
    EXPECT_EQ(text.substr(text.size() - 28), "\n1.000000 1.000000 1.000000\n");
    // Four header lines and 3³ = 27 rows.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4 + 27);

    // The data is given in memory order, blue fastest, so {2.5, 0, 0} at index 1 is red 0, green
    // 0, blue 1. In the file that is row 0 + 2 * 0 + 4 * 1 = 4, the fifth row of the expected
    // text. The other values probe the formatting: -1e-7 keeps its minus as -0.000000, and
    // 0.1234566 rounds up to 0.123457. The empty title produces no TITLE line.
    const Cube odd(2, {{-0.25, 1e-7, -1e-7}, {2.5, 0, 0}, {0, 0, 0}, {0, 0, 0},
                       {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1.0000004, 0.1234566, 123456.75}},
                   {-0.125, 0, 0}, {1, 1, 4}, "");
    EXPECT_EQ(odd.to_text(),
              "LUT_3D_SIZE 2\nDOMAIN_MIN -0.125000 0.000000 0.000000\nDOMAIN_MAX 1.000000 1.000000 4.000000\n"
              "-0.250000 0.000000 -0.000000\n0.000000 0.000000 0.000000\n0.000000 0.000000 0.000000\n"
              "0.000000 0.000000 0.000000\n2.500000 0.000000 0.000000\n0.000000 0.000000 0.000000\n"
              "0.000000 0.000000 0.000000\n1.000000 0.123457 123456.750000\n");
    // The precision applies to the domain lines as well as to the rows. -0.125 lies exactly
    // halfway between two candidates and goes to the even digit, giving -0.12.
    const std::string short_head = "LUT_3D_SIZE 2\nDOMAIN_MIN -0.12 0.00 0.00\nDOMAIN_MAX 1.00 1.00 4.00\n-0.25 0.00 -0.00\n";
    EXPECT_EQ(odd.to_text(2).substr(0, short_head.size()), short_head);
    EXPECT_EQ(Cube::identity(2, "").to_text().find("TITLE"), std::string::npos);
    // A line break in a title must not turn into a data row of the written file.
    const std::string broken = Cube::identity(2, "a\n0 0 0\rb").to_text();
    EXPECT_EQ(broken.substr(0, broken.find('\n') + 1), "TITLE \"a 0 0 0 b\"\n");
    EXPECT_EQ(Cube::parse(broken, "mem.cube").title, "a 0 0 0 b");
}

TEST(CubeWrite, RoundTripToSixDecimals) {
    TempDir dir;
    // Pairs of the title set and the title read back. They differ where double quotes were written
    // as single ones; the umlauts have to survive unchanged.
    const std::pair<std::string, std::string> titles[] = {
        {"", ""},
        {"Plain", "Plain"},
        {"He said \"warm\"", "He said 'warm'"},
        {"Grüße \"x\" end", "Grüße 'x' end"},
    };
    unsigned seed = 1;
    for (const auto& [title, back] : titles) {
        SCOPED_TRACE(title);
        // The seed changes with each title, so the passes don't share a lattice. They do share the
        // file path, so from the second pass on save also replaces an existing file.
        const Cube original = random_cube(5, seed++, {-0.25, 0, 0.1}, {1.5, 1, 0.9}, title);
        const std::string path = (dir / "round.cube").string();
        EXPECT_EQ(original.save(path), path);
        const Cube loaded = Cube::load(path);
        EXPECT_EQ(loaded.size, original.size);
        EXPECT_EQ(loaded.title, back);
        // Six decimals put a written value at most 5e-7 from the original.
        expect_near3(loaded.domain_min, original.domain_min, 5e-7);
        expect_near3(loaded.domain_max, original.domain_max, 5e-7);
        // Slightly more than 5e-7, because the subtraction in the comparison has a rounding error
        // of its own and a value near a halfway point could otherwise fail.
        for (std::size_t i = 0; i < original.data.size(); ++i) expect_near3(loaded.data[i], original.data[i], 5.0000001e-7);
        // The same text again: writing what was read changes nothing.
        EXPECT_EQ(loaded.to_text(), read_text(path));
    }
}

TEST(CubeWrite, ReplacesWholeFileAndLeavesNoTemporaries) {
    TempDir dir;
    const fs::path target = dir / "look.cube";
    // One mebibyte of filler, far longer than the new text, so any remainder of the old content
    // would show up in the comparison below.
    write_bytes(target, std::string(1 << 20, 'x'));
    ::chmod(target.c_str(), 0640);
    Cube::identity(2, "small").save(target.string());
    EXPECT_EQ(read_text(target), Cube::identity(2, "small").to_text());
    // The mode 0640 set before saving must still be there afterwards. The mask limits the
    // comparison to the read, write and execute bits.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Counts what is left in the folder. One entry means that only the target remains and no
    // helper file was left behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);

    // save doesn't create missing parent folders; it reports the full target path instead.
    const std::string missing = (dir / "no_such_folder" / "x.cube").string();
    EXPECT_THROW_MESSAGE(Cube::identity(2).save(missing), FileNotFoundError,
                         "LUT-Datei kann nicht geschrieben werden: " + missing);
    EXPECT_THROW_MESSAGE(Cube::identity(2).to_text(-1), ValueError, "Cube: precision darf nicht negativ sein.");
}

// ---------------------------------------------------------------- sampling

TEST(CubeSample, IdentityAndLatticePoints) {
    // An identity lattice is linear across each cell, so both kinds of interpolation must return
    // the input colour, whatever the size.
    const PixelSet colours = random_colours(2000, 7);
    for (int size : {2, 17, 33}) {
        SCOPED_TRACE(size);
        const Cube id = Cube::identity(size);
        for (bool tetra : {true, false}) {
            const PixelSet out = id.sample(colours, tetra);
            for (std::size_t i = 0; i < colours.size(); ++i) expect_near3(out[i], colours[i], 1e-14);
        }
    }
    // At lattice points sampling returns the lattice value itself, for any lattice.
    const Cube cube = random_cube(5, 3);
    // Size 5 puts the lattice points at multiples of 0.25, which doubles hold exactly, so the
    // position can't drift into a neighbouring cell through rounding.
    for (int r = 0; r < 5; ++r)
        for (int g = 0; g < 5; ++g)
            for (int b = 0; b < 5; ++b)
                for (bool tetra : {true, false})
                    expect_near3(cube.sample(Vec3{r / 4.0, g / 4.0, b / 4.0}, tetra), cube.at(r, g, b), 1e-15);
}

TEST(CubeSample, DomainAndClamping) {
    const Cube cube = random_cube(4, 11);
    struct Case {
        const char* name;
        Vec3 at;
        Vec3 same_as;
    };
    // A colour outside the domain is moved to the nearest edge channel by channel, without
    // changing the others: 1.2 becomes 1, -0.1 becomes 0 and 0.5 stays. Infinities follow the same
    // rule and must not turn into NaN.
    const Case cases[] = {
        {"outside_clamps_to_edge", {1.2, -0.1, 0.5}, {1, 0, 0.5}},
        {"infinities_clamp", {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0.3},
         {1, 0, 0.3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared exactly, because a clamped colour should reach the very same arithmetic as the
        // edge colour. Both interpolation modes are covered.
        EXPECT_EQ(cube.sample(c.at), cube.sample(c.same_as));
        EXPECT_EQ(cube.sample(c.at, false), cube.sample(c.same_as, false));
    }
    // A shifted and stretched domain maps its ends onto the lattice ends.
    Cube shifted = cube;
    shifted.domain_min = {-0.1, 0.5, 2.0};
    shifted.domain_max = {3.0, 1.5, 2.0};  // blue: zero span counts as span 1
    for (const Vec3& c : random_colours(200, 5)) {
        // Does by hand what the domain should do: subtract the minimum and divide by the span, 3.1
        // for red and 1 for green. The random blue values lie below 2.0, so they all clamp to 0
        // here; the two checks after the loop cover the upper end and the middle of blue.
        const Vec3 mapped{(c[0] + 0.1) / 3.1, c[1] - 0.5, std::clamp(c[2] - 2.0, 0.0, 1.0)};
        expect_near3(shifted.sample(c), cube.sample(mapped), 1e-12);
    }
    expect_near3(shifted.sample(Vec3{3.0, 1.5, 3.0}), cube.at(3, 3, 3), 0);
    // Red maps to 2.1 / 3.1, green 2.0 lies past its maximum of 1.5 and clamps to 1, and blue 2.5
    // lies halfway through a span counted as 1.
    expect_near3(shifted.sample(Vec3{2.0, 2.0, 2.5}), cube.sample(Vec3{2.1 / 3.1, 1.0, 0.5}), 1e-12);
}

TEST(CubeSample, NonFiniteInputsAndEmptyCube) {
    const Cube cube = random_cube(3, 2);
    // One NaN channel must make all three results NaN, in either mode. It is neither clamped like
    // an infinity nor limited to its own channel.
    for (const Vec3& c : {Vec3{NaN, 0.5, 0.5}, Vec3{0.2, 0.3, NaN}})
        for (bool tetra : {true, false})
            for (double v : cube.sample(c, tetra)) EXPECT_TRUE(std::isnan(v));
    // A default-constructed Cube has no lattice. Sampling it answers NaN instead of throwing.
    for (double v : Cube().sample(Vec3{0.5, 0.5, 0.5})) EXPECT_TRUE(std::isnan(v));
}

// Which tetrahedron a point uses shows when every other corner of the cell is NaN:
// only the four corners of the chosen tetrahedron may take part.
TEST(CubeSample, TetrahedronSelection) {
    // Black (mask 0) and white (mask 7) belong to each tetrahedron, so a case names just the two
    // corners between them.
    struct Case {
        const char* name;
        Vec3 frac;
        int v1, v2;  // corners as bit masks r=4, g=2, b=1
    };
    // The corners follow the order of the fractions. For {0.6, 0.4, 0.2} the path goes from 0
    // along red to 4, along green to 6 and along blue to 7. The cases with equal fractions fix
    // which tetrahedron wins a tie, and so which two corners may be read.
    const Case cases[] = {
        {"all_equal_first_row", {0.5, 0.5, 0.5}, 4, 6},
        {"r>=g>=b", {0.6, 0.4, 0.2}, 4, 6},
        {"r=g>b", {0.5, 0.5, 0.2}, 4, 6},
        {"r>=b>g", {0.6, 0.2, 0.4}, 4, 5},
        {"r=b>g", {0.5, 0.2, 0.5}, 4, 5},
        {"b>r>=g", {0.4, 0.2, 0.6}, 1, 5},
        {"b>r=g", {0.3, 0.3, 0.6}, 1, 5},
        {"g>r>=b", {0.4, 0.6, 0.2}, 2, 6},
        {"g>r=b", {0.3, 0.6, 0.3}, 2, 6},
        {"g>=b>r", {0.2, 0.6, 0.4}, 2, 3},
        {"g=b>r", {0.2, 0.5, 0.5}, 2, 3},
        {"b>g>r_last_row", {0.2, 0.5, 0.7}, 1, 3},
    };
    const Vec3 corner_value[8] = {{0.1, 0.2, 0.3}, {0.9, 0.1, 0.4}, {0.3, 0.8, 0.2}, {0.5, 0.5, 0.9},
                                  {0.7, 0.3, 0.1}, {0.2, 0.6, 0.8}, {0.4, 0.9, 0.5}, {0.8, 0.7, 0.6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PixelSet lattice(8, Vec3{NaN, NaN, NaN});
        // With size 2 the memory index is 4 * r + 2 * g + b, which is the corner mask itself. The
        // remaining corners stay NaN, and since NaN times 0 is still NaN, even a zero weight on
        // one of them would spoil the result.
        for (int mask : {0, c.v1, c.v2, 7}) lattice[mask] = corner_value[mask];
        const Cube cube(2, lattice);
        double f[3] = {c.frac[0], c.frac[1], c.frac[2]};
        // Sorted in falling order, the fractions give the weights 1 - f0, f0 - f1, f1 - f2 and f2,
        // which add up to 1. For 0.6, 0.4, 0.2 they are 0.4, 0.2, 0.2 and 0.2.
        std::sort(f, f + 3, std::greater<>());
        Vec3 want;
        for (int ch = 0; ch < 3; ++ch)
            want[ch] = corner_value[0][ch] * (1 - f[0]) + corner_value[c.v1][ch] * (f[0] - f[1]) +
                       corner_value[c.v2][ch] * (f[1] - f[2]) + corner_value[7][ch] * f[2];
        expect_near3(cube.sample(c.frac), want, 1e-15);
    }
}

TEST(CubeSample, TrilinearOrderAndForms) {
    // With size 2 there is a single cell, so the colour itself is the fraction within the cell and
    // the expected value can be written out by hand.
    const Cube cube = random_cube(2, 21);
    auto C = [&](int r, int g, int b) { return cube.at(r, g, b); };
    auto mix = [](const Vec3& x, const Vec3& y, double f) {
        return Vec3{x[0] * (1 - f) + y[0] * f, x[1] * (1 - f) + y[1] * f, x[2] * (1 - f) + y[2] * f};
    };
    const Vec3 p{0.3, 0.8, 0.55};
    // Mixes along red first, then green, and last between the two blue planes c0 and c1. The order
    // matters only for rounding, which the tolerance of 1e-15 leaves almost no room for.
    const Vec3 c0 = mix(mix(C(0, 0, 0), C(1, 0, 0), p[0]), mix(C(0, 1, 0), C(1, 1, 0), p[0]), p[1]);
    const Vec3 c1 = mix(mix(C(0, 0, 1), C(1, 0, 1), p[0]), mix(C(0, 1, 1), C(1, 1, 1), p[0]), p[1]);
    expect_near3(cube.sample(p, false), mix(c0, c1, p[2]), 1e-15);

    // Single colour, spans (also in place) and pixel sets give the same answers.
    const Cube big = random_cube(9, 4);
    // The range runs a little past 0..1, so clamped colours are part of the comparison too.
    PixelSet colours = random_colours(500, 9, -0.1, 1.1);
    const PixelSet whole = big.sample(colours);
    for (std::size_t i = 0; i < colours.size(); i += 37) EXPECT_EQ(whole[i], big.sample(colours[i]));
    // Source and destination are the same memory here, so a colour must be read completely before
    // its result is written. whole has to be computed first because this call overwrites the
    // inputs.
    big.sample(std::span<const Vec3>(colours), std::span<Vec3>(colours));
    EXPECT_EQ(colours, whole);
}

// ---------------------------------------------------------------- building LUTs

TEST(CubeBuild, ConstructionAndLatticeFunction) {
    // The function must be called once with the whole lattice and not once per point, so that a
    // colour function can work on the full set.
    int calls = 0;
    const Cube fn_cube = Cube::from_lattice_fn(
        [&](const PixelSet& points) {
            ++calls;
            PixelSet out(points.size());
            // Moves the channels around, so a mix-up of axes can't cancel out. At [0][0][2] the
            // point is {0, 0, 1} and the result {1, 0, 1}; at [2][1][0] the point is {1, 0.5, 0}
            // and the result {0, 0.5, 1}.
            for (std::size_t i = 0; i < points.size(); ++i) out[i] = {points[i][2], points[i][0] * 0.5, 1.0};
            return out;
        },
        3, "fn");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fn_cube.title, "fn");
    EXPECT_EQ(fn_cube.at(0, 0, 2), (Vec3{1.0, 0.0, 1.0}));  // memory order: blue fastest
    EXPECT_EQ(fn_cube.at(2, 1, 0), (Vec3{0.0, 0.5, 1.0}));
    EXPECT_EQ(Cube::identity().size, 33);
    EXPECT_EQ(Cube::identity().title, "Identity");
    EXPECT_EQ(Cube::identity(5).at(4, 1, 2), (Vec3{1.0, 0.25, 0.5}));

    EXPECT_THROW_MESSAGE(Cube(3, PixelSet(26)), ValueError, "Cube: erwartet 27 Farbwerte, erhalten 26.");
    EXPECT_THROW_MESSAGE(Cube(1, PixelSet(1)), ValueError, "Cube: Groesse muss mindestens 2 sein, erhalten 1.");
    // Returns 3 colours where 2³ = 8 are needed. The message names the function's own shortfall,
    // unlike the constructor's message for the same kind of mismatch.
    EXPECT_THROW_MESSAGE(Cube::from_lattice_fn([](const PixelSet&) { return PixelSet(3); }, 2), ValueError,
                         "from_lattice_fn: die Farbfunktion lieferte 3 statt 8 Farbwerte.");
}

TEST(CubeBuild, ComposeBlendAndDeviation) {
    // Both lattices hold values from -0.2 to 1.2, and the domain of second covers just that range,
    // so nothing produced by first is clamped on entering second.
    const Cube first = random_cube(5, 31, {0, 0, 0}, {1, 1, 1}, "first");
    const Cube second = random_cube(9, 32, {-0.2, -0.2, -0.2}, {1.2, 1.2, 1.2}, "second");
    const Cube chained = first.compose(second);
    // The chain keeps the size of the LUT applied first, so the order of the two decides the
    // resolution: 5 this way round, 9 the other.
    EXPECT_EQ(chained.size, 5);
    EXPECT_EQ(chained.title, "first+second");
    EXPECT_EQ(first.compose(second, "named").title, "named");
    EXPECT_EQ(second.compose(first).size, 9);
    // At lattice points the chain is exact: second applied to first's value.
    for (int i = 0; i < 5; ++i) expect_near3(chained.at(i, 4 - i, 2), second.sample(first.at(i, 4 - i, 2)), 0);

    const Cube id = Cube::identity(5);
    // strength is the argument given, weight the share that should take effect after limiting it
    // to 0..1: 1.7 acts as 1 and -0.3 as 0. A strength of 0.25 gives three quarters identity and
    // one quarter LUT.
    struct Blend {
        double strength;
        double weight;
    };
    for (const Blend b : {Blend{1.7, 1.0}, Blend{1.0, 1.0}, Blend{-0.3, 0.0}, Blend{0.0, 0.0}, Blend{0.25, 0.25}}) {
        SCOPED_TRACE(b.strength);
        const Cube mixed = first.blend_with_identity(b.strength);
        EXPECT_EQ(mixed.title, "first");
        for (std::size_t i = 0; i < mixed.data.size(); ++i)
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_DOUBLE_EQ(mixed.data[i][ch], id.data[i][ch] * (1 - b.weight) + first.data[i][ch] * b.weight);
    }
    EXPECT_EQ(first.blend_with_identity(0.5, "half").title, "half");
    EXPECT_EQ(first.title, "first");  // inputs stay unchanged

    // Exactly 0.0, without a tolerance: the identity must be measured against the same lattice
    // values it is built from.
    EXPECT_EQ(Cube::identity(17).max_deviation_from_identity(), 0.0);
    Cube bumped = Cube::identity(3);
    // Index 13 is the centre of a size 3 lattice and 26 its last point. The larger change is the
    // negative one, so 0.375 comes out only if absolute values are compared. Both offsets are
    // exact in binary, which allows EXPECT_EQ.
    bumped.data[13][1] -= 0.375;
    bumped.data[26][2] += 0.125;
    EXPECT_EQ(bumped.max_deviation_from_identity(), 0.375);
    // A NaN anywhere has to reach the result. A plain running std::max could drop it and report a
    // harmless number.
    bumped.data[5][0] = NaN;
    EXPECT_TRUE(std::isnan(bumped.max_deviation_from_identity()));

    // Two rows by three columns, indexed row first. Different sides reveal swapped dimensions, and
    // the pixel left at black must come out as the LUT's first lattice value.
    Image image(2, 3);
    image.at(1, 2) = {0.2, 0.4, 0.6};
    const Image applied = first.apply_to_image(image);
    EXPECT_EQ(applied.height, 2);
    EXPECT_EQ(applied.width, 3);
    EXPECT_EQ(applied.at(1, 2), first.sample(Vec3{0.2, 0.4, 0.6}));
    EXPECT_EQ(applied.at(0, 0), first.at(0, 0, 0));
}

// The 8-bit kernel gives the bytes of the double path rounded half up, with NaN as 0 and
// out-of-range results clamped: every level of each channel, random colours, and LUTs that
// overshoot, have another domain or no lattice at all.
TEST(CubeRgb8, IsTheDoublePathRoundedToEightBits) {
    // Red runs from -0.15 to 1.15 and green from -0.1 to 1.1, so both ends of the 8-bit clamp are
    // reached.
    const Cube overshoot = Cube::from_lattice_fn(
        [](const PixelSet& p) {
            PixelSet out(p.size());
            for (std::size_t i = 0; i < p.size(); ++i)
                out[i] = {1.3 * p[i][0] - 0.15, 0.5 + 0.6 * (p[i][1] - p[i][2]), p[i][2] * p[i][2]};
            return out;
        },
        17, "overshoot");
    Cube domain = Cube::identity(5);
    domain.domain_min = {-0.1, 0.0, 0.2};
    domain.domain_max = {1.2, 1.0, 0.9};
    // Only the centre point holds a NaN, so the set contains colours that touch it and colours
    // that don't. Its blue of 2.0 also tests the upper clamp.
    Cube with_nan = Cube::identity(3);
    with_nan.data[13] = {NaN, 0.5, 2.0};

    std::vector<std::uint8_t> bytes;
    // Covers all 256 levels of each channel in turn, 768 triples, while the other two channels
    // take a value that varies with the level. The 5000 random triples after that bring the total
    // to 5768 colours.
    for (int v = 0; v < 256; ++v)
        for (int ch = 0; ch < 3; ++ch) {
            const std::uint8_t others = static_cast<std::uint8_t>((v * 37 + ch * 101) & 0xff);
            for (int c = 0; c < 3; ++c) bytes.push_back(c == ch ? static_cast<std::uint8_t>(v) : others);
        }
    std::mt19937 rng(7);
    for (int i = 0; i < 3 * 5000; ++i) bytes.push_back(static_cast<std::uint8_t>(rng() & 0xff));
    const std::size_t count = bytes.size() / 3;

    // Holds a reference, so the lattices aren't copied; the cubes live until the end of the test
    // and outlast the loop.
    struct Case { const char* name; const Cube& cube; };
    const Cube no_lattice;
    for (const Case& c : {Case{"overshoot", overshoot}, Case{"domain", domain}, Case{"NaN", with_nan},
                          Case{"no lattice", no_lattice}}) {
        SCOPED_TRACE(c.name);
        PixelSet colours(count);
        for (std::size_t i = 0; i < count; ++i)
            for (int ch = 0; ch < 3; ++ch) colours[i][ch] = bytes[3 * i + ch] / 255.0;
        std::vector<std::uint8_t> expected(bytes.size());
        for (std::size_t i = 0; i < count; ++i) {
            const Vec3 out = c.cube.sample(colours[i]);
            for (int ch = 0; ch < 3; ++ch) {
                // NaN is handled before clamping, because clamp would hand it through and
                // converting NaN to an integer is undefined.
                const double v = std::isnan(out[ch]) ? 0.0 : std::clamp(out[ch], 0.0, 1.0);
                // Adding 0.5 and cutting off rounds half up: 0.5 becomes 127.5 + 0.5 = 128.
                expected[3 * i + ch] = static_cast<std::uint8_t>(v * 255.0 + 0.5);
            }
        }
        // A trailing partial triple is left as it is.
        std::vector<std::uint8_t> in_place = bytes;
        // One extra byte makes the length no multiple of three. It is checked and removed again,
        // so the rest can be compared with expected.
        in_place.push_back(42);
        c.cube.apply_to_rgb8(in_place);
        EXPECT_EQ(in_place.back(), 42);
        in_place.pop_back();
        EXPECT_EQ(in_place, expected);

        std::vector<std::uint8_t> from_doubles(bytes.size(), 0);
        // The second form takes colours as doubles and writes the bytes to a separate buffer. It
        // must agree with the in-place form bit for bit.
        c.cube.apply_to_rgb8(colours, from_doubles);
        EXPECT_EQ(from_doubles, expected);
    }
}

// ---------------------------------------------------------------- oracles

std::vector<fs::path> corpus_3d_luts() {
    std::vector<fs::path> luts;
    // Tells 1D files apart by the same text search as the CorpusLuts test, so the oracles see the
    // files that are expected to load.
    for (const auto& entry : fs::directory_iterator(corpus("luts")))
        if (entry.path().extension() == ".cube" && read_text(entry.path()).find("LUT_1D_SIZE") == std::string::npos)
            luts.push_back(entry.path());
    // Folder iteration has no defined order; sorting keeps the order of the reports the same from
    // run to run.
    std::sort(luts.begin(), luts.end());
    return luts;
}

// OpenColorIO evaluates .cube LUTs tetrahedrally ("interpolation=best"), in float.
TEST(CubeOracle, SampleAgreesWithOciochecklut) {
    REQUIRE_CORPUS();
    REQUIRE_TOOL(ocio, "ociochecklut");
    // Two random colours plus three chosen ones: a point on the surface of the domain, one outside
    // it that has to be clamped, and a grey whose equal channels fall on the border between
    // tetrahedra.
    PixelSet colours = random_colours(2, 2024);
    colours.push_back({1.0, 0.0, 0.5});
    colours.push_back({1.2, -0.1, 0.5});
    colours.push_back({0.25, 0.25, 0.25});
    for (const auto& lut : corpus_3d_luts()) {
        SCOPED_TRACE(lut.filename().string());
        const Cube cube = Cube::load(lut.string());
        for (const Vec3& c : colours) {
            const auto want = ocio_sample(*ocio, lut.string(), c);
            ASSERT_TRUE(want) << "ociochecklut could not read the LUT";
            // The tolerance of 1e-5 allows for the tool's float arithmetic and the rounding of its
            // printed numbers.
            expect_near3(cube.sample(c), *want, 1e-5, number_text(c[0]) + " " + number_text(c[1]) + " " + number_text(c[2]));
        }
    }
}

// Resolve writes LUT_3D_INPUT_RANGE instead of DOMAIN lines; OpenColorIO takes the range as
// the domain of all three channels. The x2 identity over 0..2 must leave level 100 at 100.
TEST(CubeOracle, InputRangeReadsAsInOpenColorIO) {
    REQUIRE_TOOL(ocio, "ociochecklut");
    TempDir dir;
    const PixelSet identity9 = Cube::identity_lattice(9);
    // Over 0..2 the doubled lattice is an identity: 100/255 sits at position 0.196 and comes back
    // as 0.392. If the range were ignored, the position would be 0.392 and the result 0.784, level
    // 200 instead of 100.
    PixelSet doubled = identity9;
    for (Vec3& c : doubled)
        for (double& v : c) v *= 2;
    struct Case { const char* name; PixelSet lattice; const char* range; bool identity; };
    const Case cases[] = {
        {"x2 identity over 0..2", doubled, "0.0 2.0", true},
        {"random lattice over -0.5..1.5", random_cube(9, 5).data, "-0.5 1.5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string full = Cube(9, c.lattice).to_text();
        // Finds the first character after the DOMAIN_MAX line, the last line of the header, so
        // that just the data rows are kept and a different header can go in front.
        const std::size_t rows = full.find('\n', full.find("DOMAIN_MAX")) + 1;
        const std::string path = (dir / "range.cube").string();
        write_bytes(path, "LUT_3D_SIZE 9\nLUT_3D_INPUT_RANGE " + std::string(c.range) + "\n" + full.substr(rows));
        const Cube cube = Cube::load(path);
        // Reaches past both ranges, so clamping at the ends of the input range is compared as
        // well.
        PixelSet colours = random_colours(6, 31, -0.7, 2.2);
        colours.push_back({100 / 255.0, 100 / 255.0, 100 / 255.0});
        colours.push_back({1.5, 0.25, 1.0});
        for (const Vec3& colour : colours) {
            const auto want = ocio_sample(*ocio, path, colour);
            ASSERT_TRUE(want) << "ociochecklut could not read the LUT";
            const std::string shown = number_text(colour[0]) + " " + number_text(colour[1]) + " " + number_text(colour[2]);
            expect_near3(cube.sample(colour), *want, 1e-5, shown);
        }
        // Checked without the tool and far more tightly than against it. The blue of 1.5 lies
        // above 1 and must pass unclamped, because the range goes up to 2.
        if (c.identity) expect_near3(cube.sample(Vec3{100 / 255.0, 0.5, 1.5}), Vec3{100 / 255.0, 0.5, 1.5}, 1e-12);
    }
}

// Many colours per LUT in one run: ocioconvert applies the LUT to a one-row float image
// (PFM in, uncompressed float TIFF out).
std::optional<PixelSet> ocio_convert(const std::string& tool, const std::string& lut, const PixelSet& colours,
                                     const TempDir& dir) {
    static_assert(std::endian::native == std::endian::little, "PFM and TIFF are written little-endian here");
    const fs::path in = dir / "in.pfm", out = dir / "out.tif";
    // The PFM header gives the type (PF is three channels), width, height and a scale whose
    // negative sign announces little-endian floats. With a single row it doesn't matter that PFM
    // stores rows from bottom to top.
    std::string pfm = "PF\n" + std::to_string(colours.size()) + " 1\n-1.0\n";
    for (const Vec3& c : colours)
        for (double v : c) {
            const float f = static_cast<float>(v);
            pfm.append(reinterpret_cast<const char*>(&f), sizeof f);
        }
    write_bytes(in, pfm);
    // Compression is switched off so that the pixel values can be copied straight out of the file
    // below.
    if (run_tool({tool, "--string-attribute", "compression=none", "--lut", lut, in.string(), out.string()}).status != 0)
        return std::nullopt;
    const std::string tif = read_text(out);
    // memcpy because the fields may lie at odd offsets, where reading through a cast pointer would
    // be undefined.
    auto u16 = [&](std::size_t at) { std::uint16_t v = 0; std::memcpy(&v, tif.data() + at, 2); return std::uint32_t(v); };
    auto u32 = [&](std::size_t at) { std::uint32_t v = 0; std::memcpy(&v, tif.data() + at, 4); return v; };
    // The length 4 is given because the signature ends in a zero byte that would otherwise be left
    // out. The size check comes first, so the offset in bytes 4 to 7 can be read next.
    if (tif.size() < 8 || tif.compare(0, 4, std::string_view("II*\0", 4)) != 0) return std::nullopt;
    const std::uint32_t ifd = u32(4);
    std::uint32_t strip = 0, strip_bytes = 0, compression = 0, sample_format = 0;
    // A TIFF directory starts with a 2-byte entry count, followed by entries of 12 bytes: tag,
    // type, count and value. Entry 0 starts at ifd + 2, entry 3 at ifd + 38.
    for (std::uint32_t e = 0, n = u16(ifd); e < n; ++e) {
        const std::size_t at = ifd + 2 + 12 * e;
        const std::uint32_t tag = u16(at), type = u16(at + 2), count = u32(at + 4);
        // Type 3 is a 16-bit number, which takes up the first two bytes of the 4-byte value field;
        // the others are read at full width.
        const std::uint32_t value = type == 3 ? u16(at + 8) : u32(at + 8);
        if (tag == 259) compression = value;
        // Only an image stored as one strip is understood. With several strips, strip and
        // strip_bytes stay 0 and the check after the loop gives up.
        if (tag == 273 && count == 1) strip = value;
        if (tag == 279 && count == 1) strip_bytes = value;
        if (tag == 339) sample_format = count == 1 ? value : u16(value);
    }
    // Goes on only with uncompressed data (1) in floating point (3), with exactly three 4-byte
    // floats per colour and a strip that ends within the file. A different layout gives nullopt
    // instead of wrong colours.
    if (compression != 1 || sample_format != 3 || strip_bytes != colours.size() * 12 ||
        std::size_t(strip) + strip_bytes > tif.size())
        return std::nullopt;
    PixelSet result(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i)
        for (int ch = 0; ch < 3; ++ch) {
            float f = 0;
            std::memcpy(&f, tif.data() + strip + 12 * i + 4 * ch, 4);
            result[i][ch] = f;
        }
    return result;
}

TEST(CubeOracle, SampleAgreesWithOpenColorIOOnManyColours) {
    REQUIRE_CORPUS();
    REQUIRE_TOOL(ocio, "ocioconvert");
    TempDir dir;
    PixelSet colours = random_colours(4096, 99, -0.1, 1.1);
    for (Vec3& c : colours)
        for (double& v : c) v = static_cast<float>(v);  // what OpenColorIO sees
    for (const auto& lut : corpus_3d_luts()) {
        SCOPED_TRACE(lut.filename().string());
        const auto want = ocio_convert(*ocio, lut.string(), colours, dir);
        ASSERT_TRUE(want) << "ocioconvert failed or wrote an unexpected TIFF layout";
        const PixelSet got = Cube::load(lut.string()).sample(colours);
        // Reduces 4096 * 3 = 12288 differences to the largest one, so a bad LUT produces one
        // message instead of thousands.
        double worst = 0;
        for (std::size_t i = 0; i < colours.size(); ++i)
            for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::fabs(got[i][ch] - (*want)[i][ch]));
        EXPECT_LT(worst, 1e-5);
    }
}

// A LUT we write, with a title, a non-default domain and values outside 0..1, reads the
// same in OpenColorIO.
TEST(CubeOracle, WrittenLutLoadsInOpenColorIO) {
    REQUIRE_TOOL(ocio, "ociochecklut");
    TempDir dir;
    // The three curves differ and mix the channels, and red and blue go below 0, so signs, channel
    // order and values outside 0..1 all pass through the file.
    Cube cube = Cube::from_lattice_fn(
        [](const PixelSet& p) {
            PixelSet out(p.size());
            for (std::size_t i = 0; i < p.size(); ++i)
                out[i] = {std::pow(p[i][0], 1.8) * 1.1 - 0.05, 0.3 * p[i][0] + 0.7 * p[i][1] * p[i][2],
                          std::sin(3 * p[i][2]) * 0.5 + 0.2 * p[i][1]};
            return out;
        },
        17, "Written \"by us\"");
    // Set after building, so the lattice values stay and only the input mapping changes. Red 0.5,
    // for example, lies at (0.5 + 0.25) / 1.5 = 0.5 of the way, blue 0.5 at 0.4 / 0.8 = 0.5.
    cube.domain_min = {-0.25, 0.0, 0.1};
    cube.domain_max = {1.25, 2.0, 0.9};
    const std::string path = (dir / "ours.cube").string();
    cube.save(path);
    // The tool is compared with the file read back, not with cube, so both sides start from the
    // same values rounded to six decimals.
    const Cube reread = Cube::load(path);
    // Wide enough to fall outside the domain of each channel. The colour added after it sits
    // exactly on red's minimum and green's maximum.
    PixelSet colours = random_colours(8, 77, -0.3, 2.1);
    colours.push_back({-0.25, 2.0, 0.5});
    for (const Vec3& c : colours) {
        const auto want = ocio_sample(*ocio, path, c);
        ASSERT_TRUE(want) << "ociochecklut refused our file";
        expect_near3(reread.sample(c), *want, 1e-5);
    }
}

// Packed pixels, three bytes each. decode_rgb24 fills in only the bytes, because raw video carries
// no dimensions; the caller has to set width and height before compare_with_ffmpeg uses them.
struct Rgb24 {
    int width = 0, height = 0;
    std::string bytes;
};

std::optional<Rgb24> decode_rgb24(const std::string& ffmpeg, const fs::path& photo, const fs::path& raw) {
    // The raw file is left in place on purpose: the tests pass the same path on as the input of
    // the lut3d run, so both sides start from identical bytes. -y overwrites without asking, and
    // -nostdin keeps ffmpeg from reading the keyboard.
    if (run_tool({ffmpeg, "-nostdin", "-v", "error", "-y", "-i", photo.string(), "-f", "rawvideo", "-pix_fmt", "rgb24",
                  raw.string()})
            .status != 0)
        return std::nullopt;
    Rgb24 img;
    img.bytes = read_text(raw);
    return img;
}

// ffmpeg's lut3d on 8-bit RGB: the same photo through ffmpeg, through apply_to_image and
// through the 8-bit kernel.
// ffmpeg truncates its float result to 8 bits where we round, so one code value apart
// is the expected difference.
void compare_with_ffmpeg(const std::string& ffmpeg, const Cube& cube, const std::string& lut_path, const Rgb24& img,
                         const fs::path& raw_in, const fs::path& raw_out) {
    // ffmpeg can't find the dimensions in raw video, so they are passed on the command line as
    // width x height.
    const std::string size = std::to_string(img.width) + "x" + std::to_string(img.height);
    // lut_path becomes part of a filter expression in which characters such as the colon separate
    // options, so the path must not contain any. Tetrahedral interpolation is requested to match
    // what apply_to_image is compared on.
    const ToolRun run = run_tool({ffmpeg, "-nostdin", "-v", "error", "-y", "-threads", "1", "-f", "rawvideo",
                                  "-pix_fmt", "rgb24", "-s", size, "-i", raw_in.string(), "-vf",
                                  "lut3d=file=" + lut_path + ":interp=tetrahedral", "-pix_fmt", "rgb24", "-f",
                                  "rawvideo", raw_out.string()});
    // An ASSERT in this helper leaves only the helper. A caller that loops over several LUTs goes
    // on with the next one.
    ASSERT_EQ(run.status, 0) << "ffmpeg lut3d failed";
    const std::string theirs = read_text(raw_out);
    ASSERT_EQ(theirs.size(), img.bytes.size());

    Image image(img.height, img.width);
    // The bytes are held as char, which may be signed; without the cast, level 200 could be read
    // as -56.
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        for (int ch = 0; ch < 3; ++ch) image.pixels[i][ch] = static_cast<unsigned char>(img.bytes[3 * i + ch]) / 255.0;
    const Image ours = cube.apply_to_image(image);
    std::vector<std::uint8_t> ours8(img.bytes.begin(), img.bytes.end());
    cube.apply_to_rgb8(ours8);
    // equal counts single channel values, three per pixel, while the bound at the end is three
    // quarters of the pixel count, so a quarter of all values must match. For 600 by 400 pixels
    // that means more than 180000 of 720000.
    std::size_t equal = 0, worst = 0;
    for (std::size_t i = 0; i < ours.pixels.size(); ++i)
        for (int ch = 0; ch < 3; ++ch) {
            // Rounds half up like the 8-bit kernel and clamps while still in double, before the
            // conversion to int.
            const double v = std::floor(ours.pixels[i][ch] * 255.0 + 0.5);
            const int mine = static_cast<int>(std::clamp(v, 0.0, 255.0));
            // The two paths of this library must agree exactly; the tolerance of one level applies
            // only to ffmpeg.
            ASSERT_EQ(ours8[3 * i + ch], mine) << "pixel " << i;
            const int other = static_cast<unsigned char>(theirs[3 * i + ch]);
            const std::size_t diff = static_cast<std::size_t>(std::abs(mine - other));
            worst = std::max(worst, diff);
            equal += diff == 0;
        }
    EXPECT_LE(worst, 1u);
    // Truncation against rounding differs for about half the values, never all of them.
    EXPECT_GT(equal, ours.pixels.size() * 3 / 4);
}

TEST(CubeOracle, ApplyAgreesWithFfmpegOnCorpusLuts) {
    REQUIRE_CORPUS();
    REQUIRE_TOOL(ffmpeg, "ffmpeg");
    TempDir dir;
    // Decoded once before the loop; each LUT then reads the same in.rgb and overwrites out.rgb.
    auto img = decode_rgb24(*ffmpeg, corpus("photos/interior_warm_coffee.png"), dir / "in.rgb");
    ASSERT_TRUE(img);
    // Dimensions of this particular photo, entered by hand. The byte count checked next must equal
    // width * height * 3, so another picture needs new numbers here.
    img->width = 600;
    img->height = 400;
    ASSERT_EQ(img->bytes.size(), 600u * 400u * 3u);
    for (const auto& lut : corpus_3d_luts()) {
        SCOPED_TRACE(lut.filename().string());
        compare_with_ffmpeg(*ffmpeg, Cube::load(lut.string()), lut.string(), *img, dir / "in.rgb", dir / "out.rgb");
    }
}

TEST(CubeOracle, WrittenLutLoadsInFfmpeg) {
    REQUIRE_CORPUS();
    REQUIRE_TOOL(ffmpeg, "ffmpeg");
    TempDir dir;
    // A different photo from the corpus test, square, with its dimensions again entered by hand
    // and confirmed by the byte count.
    auto img = decode_rgb24(*ffmpeg, corpus("photos/portrait_astronaut.png"), dir / "in.rgb");
    ASSERT_TRUE(img);
    img->width = 512;
    img->height = 512;
    ASSERT_EQ(img->bytes.size(), 512u * 512u * 3u);
    // Each output depends on other channels than its own, so swapped axes in the written file
    // would change the picture clearly. The results stay within 0..1, so clipping can't hide a
    // difference.
    const Cube cube = Cube::from_lattice_fn(
        [](const PixelSet& p) {
            PixelSet out(p.size());
            for (std::size_t i = 0; i < p.size(); ++i)
                out[i] = {0.1 + 0.8 * p[i][1] * p[i][1], 0.5 * (p[i][0] + p[i][2]), 1.0 - 0.9 * p[i][0] * p[i][2]};
            return out;
        },
        33, "Ours \"quoted\"");
    const std::string path = (dir / "ours.cube").string();
    cube.save(path);
    // Uses the LUT as read back, so both programs work from the same six-decimal values and the
    // rounding of the file isn't counted as a difference.
    compare_with_ffmpeg(*ffmpeg, Cube::load(path), path, *img, dir / "in.rgb", dir / "out.rgb");
}

}  // namespace
}  // namespace lumivane
