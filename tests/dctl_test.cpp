// The DCTL companion file: its text, where it is written, and what it computes. The last
// part compiles the written file as C++ against a stand-in for the DCTL built-ins
// (tests/fixtures/dctl) and runs its transform.
#include "lumivane/dctl.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <cctype>
#include <sstream>

#include "support/errors.hpp"
#include "support/pixels.hpp"
#include "support/pyfmt.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "test_support.hpp"

using namespace lumivane;
namespace fs = std::filesystem;

namespace {

// Opened in binary so that a stray '\r' would survive into the checks. If the file can't be opened
// the result is an empty string, so a missing file shows up as a failed comparison in the calling
// test.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces existing content. The stream closes when the function returns, so the text is on disk
// before the next call reads the path.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The '\n' is dropped but a '\r' would stay at the end of its line. A final newline adds no empty
// last line, and empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Returns the first matching line in full, or an empty string when none matches; a missing line
// therefore fails the comparison with the expected text. The match is at column 0, so indented
// lines don't count.
std::string line_starting(const std::string& text, const std::string& prefix) {
    for (const auto& line : lines_of(text))
        if (line.rfind(prefix, 0) == 0) return line;
    return "";
}

// A 2-point identity LUT is all the text tests need.
const char* const TINY_CUBE = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

}  // namespace

TEST(DctlText, HeaderLutLineAndBlocks) {
    const std::string text = dctl_text("Abend 100% Grün", "01.03.2025 09:05", "Abend.dctl", "Abend.cube", 0.6);
    const auto lines = lines_of(text);
    // Must be an ASSERT: the checks below index the first eight lines and would read past the end
    // of a shorter vector.
    ASSERT_GT(lines.size(), 30u);
    // The percent sign and the umlaut have to come through unchanged, which would not hold if the
    // title were used as a format string.
    EXPECT_EQ(lines[0], "// Abend 100% Grün");
    EXPECT_EQ(lines[1], "// Erzeugt von Lumivane am 01.03.2025 09:05");
    EXPECT_EQ(lines[2], "//");
    EXPECT_EQ(lines[3], "// Anwenden: Node anwaehlen -> Rechtsklick -> LUT -> Lumivane -> Abend.dctl");
    EXPECT_EQ(lines[4], "// Die Regler erscheinen danach im DCTL-Bereich des Nodes.");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "DEFINE_LUT(AutoGrade, Abend.cube)");
    EXPECT_EQ(lines[7], "");

    EXPECT_EQ(text.find('\r'), std::string::npos);
    // The last line is a closing brace at column 0 or the end of one, followed by a single
    // newline. Together with the next check this allows at most one blank line in a row.
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos);

    // Blocks in order: 16 parameters, 3 tooltips, then weich, hsvAnteile, hautGewicht, transform.
    const auto count = [&](const std::string& prefix) {
        // A prefix match on whole lines, so a macro name inside a comment or an indented line is
        // not counted.
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("DEFINE_UI_PARAMS("), 16);
    EXPECT_EQ(count("DEFINE_UI_TOOLTIP("), 3);
    std::vector<std::string> order;
    for (const char* marker : {"DEFINE_UI_PARAMS(staerke", "DEFINE_UI_PARAMS(zeigeMaske", "DEFINE_UI_TOOLTIP(Maske benutzen",
                               "DEFINE_UI_TOOLTIP(Maske anzeigen", "__DEVICE__ float weich(",
                               "// Farbton und Saettigung, guenstig gerechnet - fuer einen Qualifier genuegt das\n"
                               "__DEVICE__ float3 hsvAnteile(",
                               "// Hauttoene liegen um Farbton 0.05 bis 0.11 bei mittlerer Saettigung\n"
                               "__DEVICE__ float hautGewicht(",
                               "__DEVICE__ float3 transform(int p_Width, int p_Height, int p_X, int p_Y, float p_R, float p_G, float p_B)",
                               "    // --- Maske: ersetzt ein Power Window ---", "    // --- Qualifier: ersetzt eine HSL-Auswahl ---",
                               "    // --- Hauttoene schonen ---"}) {
        EXPECT_NE(text.find(marker), std::string::npos) << marker;
        order.push_back(std::to_string(text.find(marker)));
    }
    // The positions were stored as decimal text and must be turned back into numbers: as strings,
    // "1000" would sort before "999". A marker that was not found is stored as npos, the largest
    // value, so the comparison with its successor fails as well.
    for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(std::stoul(order[i - 1]), std::stoul(order[i]));

    EXPECT_EQ(line_starting(text, "DEFINE_UI_TOOLTIP(Qualifier"),
              R"(DEFINE_UI_TOOLTIP(Qualifier benutzen, "Begrenzt die Korrektur auf einen Farbbereich - ersetzt einen HSL-Qualifier"))");
}

// A raw newline would end the // comment and turn the rest of the title into code, here an
// assignment. Each break becomes one space, including the trailing '\r', which is why the expected
// line ends in a space.
TEST(DctlText, LineBreaksInTheTitleStayInsideTheComment) {
    const auto lines = lines_of(dctl_text("Abend\nstaerke = 0;\r", "01.03.2025 09:05", "a.dctl", "a.cube", 0.6));
    EXPECT_EQ(lines[0], "// Abend staerke = 0; ");
    EXPECT_EQ(lines[1], "// Erzeugt von Lumivane am 01.03.2025 09:05");
}

TEST(DctlText, EveryFloatLiteralInTheCodeIsSingle) {
    const std::string text = dctl_text("T", "01.03.2025 09:05", "a.dctl", "a.cube", 0.6);
    // Starts at the first function, because the slider declarations before it carry plain numbers
    // such as 0.05 without an f.
    const std::string code = text.substr(text.find("__DEVICE__"));
    // Every number with a point or an exponent, outside comments, ends in f.
    int literals = 0;
    for (const auto& line : lines_of(code)) {
        // Cuts a trailing comment off. Without one, find returns npos and substr keeps the whole
        // line.
        const std::string body = line.substr(0, line.find("//"));
        for (std::size_t i = 0; i < body.size();) {
            // A digit opens a number only when no letter, digit or underscore stands before it, so
            // the 3 in float3 is passed over as part of a name.
            const bool starts = std::isdigit(static_cast<unsigned char>(body[i])) &&
                                (i == 0 || !(std::isalnum(static_cast<unsigned char>(body[i - 1])) || body[i - 1] == '_'));
            if (!starts) {
                ++i;
                continue;
            }
            std::size_t j = i;
            bool floating = false;
            // Takes the token to its end, suffix included. A sign belongs to it only straight
            // after an e: 1e-6f stays one token, while 3.0f-2.0f stops at the minus. Looking at
            // body[j - 1] is fine because the first character is a digit and satisfies the first
            // condition.
            while (j < body.size() && (std::isalnum(static_cast<unsigned char>(body[j])) || body[j] == '.' ||
                                       ((body[j] == '-' || body[j] == '+') && (body[j - 1] == 'e' || body[j - 1] == 'E')))) {
                floating = floating || body[j] == '.' || body[j] == 'e' || body[j] == 'E';
                ++j;
            }
            const std::string token = body.substr(i, j - i);
            // Plain integers may stand without a suffix, so they are neither counted nor checked.
            if (floating) {
                ++literals;
                EXPECT_EQ(token.back(), 'f') << token << " in: " << line;
            }
            i = j;
        }
    }
    // Keeps the test from passing on nothing: if the scan stopped recognising literals, the loop
    // above would have no expectation left to fail.
    EXPECT_GT(literals, 25);
}

TEST(DctlText, SkinDefaultHasTwoDecimalsTiesToEven) {
    // 0.125 and 0.375 are exact in binary and so are real ties between two decimals. Ties to even
    // gives 0.12 and 0.38; rounding half up would give 0.13 for the first.
    const struct { double value; const char* written; } cases[] = {{0.6, "0.60"}, {0.125, "0.12"}, {0.375, "0.38"},
                                                                    {0.0, "0.00"}, {1.0, "1.00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string text = dctl_text("T", "d", "a.dctl", "a.cube", c.value);
        EXPECT_EQ(line_starting(text, "DEFINE_UI_PARAMS(hautSchutz"),
                  std::string("DEFINE_UI_PARAMS(hautSchutz, Hauttoene schonen,     DCTLUI_SLIDER_FLOAT, ") + c.written +
                      ", 0.0, 1.0, 0.05)");
    }
}

TEST(DctlWrite, BesideTheLutWithItsName) {
    TempDir dir("lumivane-dctl-test-");
    const fs::path lut = fs::path(dir.path()) / "Abend_20250101_120000.cube";
    write_file(lut, TINY_CUBE);
    // With the LUT path alone, the target is that path with its extension changed to .dctl, in the
    // same folder.
    const std::string written = schreibe(lut.string());
    EXPECT_EQ(written, (fs::path(dir.path()) / "Abend_20250101_120000.dctl").string());
    const std::string text = read_file(written);
    EXPECT_EQ(line_starting(text, "DEFINE_LUT"), "DEFINE_LUT(AutoGrade, Abend_20250101_120000.cube)");
    EXPECT_EQ(line_starting(text, "// Anwenden"),
              "// Anwenden: Node anwaehlen -> Rechtsklick -> LUT -> Lumivane -> Abend_20250101_120000.dctl");
    // No title was passed, so the first header line falls back to this default.
    EXPECT_EQ(line_starting(text, "// Lumivane"), "// Lumivane");
    // 27 is the length of the prefix, which leaves just the date and time. If the line were
    // missing, substr would throw on the empty string and fail the test.
    const std::string date = line_starting(text, "// Erzeugt von Lumivane am ").substr(27);
    ASSERT_EQ(date.size(), 16u) << date;  // dd.mm.yyyy hh:mm
    for (std::size_t i = 0; i < date.size(); ++i) {
        // '0' stands for "some digit" here; the other characters must match exactly. In 01.03.2025
        // 09:05 the points are at 2 and 5, the space at 10 and the colon at 13.
        const char expected = i == 2 || i == 5 ? '.' : i == 10 ? ' ' : i == 13 ? ':' : '0';
        if (expected == '0') {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[i]))) << date;
        } else {
            EXPECT_EQ(date[i], expected) << date;
        }
    }

    // Replaced in place, no temporary file left behind, readable like any new file.
    write_file(written, "old");
    EXPECT_EQ(schreibe(lut.string(), std::nullopt, "Zweiter Lauf", 0.125), written);
    EXPECT_EQ(line_starting(read_file(written), "// Zweiter"), "// Zweiter Lauf");
    // Two entries are the LUT and its DCTL. This count has to come before the link checks below,
    // which add more files to the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
    struct stat st {};
    ASSERT_EQ(::stat(written.c_str(), &st), 0);
    // Looks at the owner's bits alone, since those of group and others depend on the umask of the
    // running process.
    EXPECT_NE(st.st_mode & S_IRUSR, 0u);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);

    // A DCTL path that is a link is written through; the link stays.
    const fs::path real = fs::path(dir.path()) / "elsewhere.dctl";
    write_file(real, "old");
    const fs::path link = fs::path(dir.path()) / "link.dctl";
    fs::create_symlink(real, link);
    // Writing a new file and renaming it over the link would replace the link itself. The two
    // checks below cover both halves: the link is still one, and the new text arrived in the file
    // it points to.
    EXPECT_EQ(schreibe(lut.string(), link.string()), link.string());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(line_starting(read_file(real), "DEFINE_LUT"), "DEFINE_LUT(AutoGrade, Abend_20250101_120000.cube)");
}

TEST(DctlWrite, PathsRelativeToTheDctlFolder) {
    TempDir dir("lumivane-dctl-test-");
    const fs::path base(dir.path());
    fs::create_directories(base / "luts");
    fs::create_directories(base / "dctl" / "deep");
    write_file(base / "luts" / "a.cube", TINY_CUBE);

    struct Case { const char* name; std::string lut; std::string ziel; const char* expected_line; };
    const Case cases[] = {
        {"other folder", (base / "luts" / "a.cube").string(), (base / "dctl" / "deep" / "x.dctl").string(),
         "DEFINE_LUT(AutoGrade, ../../luts/a.cube)"},
        {"dots in the LUT path", (base / "dctl" / ".." / "luts" / "." / "a.cube").string(), (base / "b.dctl").string(),
         "DEFINE_LUT(AutoGrade, luts/a.cube)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The target comes back exactly as it was passed in, while the LUT line inside the file
        // holds the normalised path seen from the target's folder. From dctl/deep that takes two
        // steps up; in the second case the dot segments vanish and luts/a.cube remains.
        EXPECT_EQ(schreibe(c.lut, c.ziel), c.ziel);
        EXPECT_EQ(line_starting(read_file(c.ziel), "DEFINE_LUT"), c.expected_line);
    }

    // A relative target is returned as given and resolved against the working folder; a
    // leading ~ in the LUT path is the home folder.
    const fs::path old_cwd = fs::current_path();
    const char* old_home = std::getenv("HOME");
    // The value is copied because the pointer from getenv may no longer be valid after setenv.
    // Later old_home is just tested for null, to tell an unset HOME from an empty one.
    const std::string saved_home = old_home ? old_home : "";
    // The working folder and HOME belong to the whole process, so both are put back before the
    // checks, and the result is then read by its full path.
    fs::current_path(base / "dctl");
    ::setenv("HOME", dir.path().c_str(), 1);
    const std::string got = schreibe("~/luts/a.cube", std::string("rel.dctl"));
    fs::current_path(old_cwd);
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(got, "rel.dctl");
    EXPECT_EQ(line_starting(read_file(base / "dctl" / "rel.dctl"), "DEFINE_LUT"), "DEFINE_LUT(AutoGrade, ../luts/a.cube)");
}

TEST(DctlWrite, Failures) {
    TempDir dir("lumivane-dctl-test-");
    const fs::path base(dir.path());
    write_file(base / "a.cube", TINY_CUBE);

    // The folder nope is not created, so this shows that a missing target folder is reported and
    // not made on the fly. The message names the target path.
    const std::string missing = (base / "nope" / "a.dctl").string();
    EXPECT_THROW_MESSAGE(schreibe((base / "a.cube").string(), missing), FileNotFoundError,
                         "[Errno 2] No such file or directory: '" + missing + "'");

    // DEFINE_LUT takes the path bare: a comma or parenthesis would cut it short.
    write_file(base / "a,b.cube", TINY_CUBE);
    // The message quotes the path as it would stand in DEFINE_LUT, relative to the DCTL, not the
    // full path. The refusal has to come before anything is written, as the next check confirms.
    EXPECT_THROW_MESSAGE(schreibe((base / "a,b.cube").string()), ValueError,
                         "LUT-Pfad ist fuer DEFINE_LUT ungeeignet (Komma, Klammer oder Zeilenumbruch): a,b.cube");
    EXPECT_FALSE(fs::exists(base / "a,b.dctl"));

    // Root is not held back by permission bits, so the write would succeed and the expected error
    // would not come.
    if (::geteuid() != 0) {
        fs::create_directories(base / "ro");
        fs::permissions(base / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        const std::string locked = (base / "ro" / "a.dctl").string();
        EXPECT_THROW_MESSAGE(schreibe((base / "a.cube").string(), locked), PermissionError,
                             "[Errno 13] Permission denied: '" + locked + "'");
        fs::permissions(base / "ro", fs::perms::owner_all);
    }
}

// ---- The written file, compiled and run ----

namespace {

// Nine points per axis put the lattice at multiples of 1/8, which float holds exactly. Inputs
// taken from it land on LUT entries, so the expected output is the entry itself with no
// interpolation involved. The cube has 9 * 9 * 9 = 729 entries.
constexpr int LATTICE = 9;

// The values here repeat the defaults declared in the DCTL, which the params check in the first
// compiled test spells out. If a default changes there, this struct has to follow, or tests that
// set just a few controls start from a different state than the file.
struct Controls {
    double staerke = 1.0;
    int maskeAn = 0, maskeForm = 0;
    double mX = 0.5, mY = 0.5, mBreite = 0.4, mHoehe = 0.4, mWeich = 0.15;
    int mInvert = 0, qualAn = 0;
    double qHue = 0.08, qBreite = 0.10, qSatMin = 0.10, qWeich = 0.05, hautSchutz = 0.6;
    int zeigeMaske = 0;

    // Sends a value for each of the 16 controls, so a run doesn't depend on the defaults in the
    // file. The names must match the parameter names in the DCTL. Nine significant digits are
    // enough to bring a float through text unchanged.
    std::string commands() const {
        std::ostringstream s;
        s.precision(9);
        s << "set staerke " << staerke << "\nset maskeAn " << maskeAn << "\nset maskeForm " << maskeForm
          << "\nset mX " << mX << "\nset mY " << mY << "\nset mBreite " << mBreite << "\nset mHoehe " << mHoehe
          << "\nset mWeich " << mWeich << "\nset mInvert " << mInvert << "\nset qualAn " << qualAn << "\nset qHue "
          << qHue << "\nset qBreite " << qBreite << "\nset qSatMin " << qSatMin << "\nset qWeich " << qWeich
          << "\nset hautSchutz " << hautSchutz << "\nset zeigeMaske " << zeigeMaske << "\n";
        return s.str();
    }
};

// The controls' arithmetic in double precision, written out from the description of the
// file (the file computes in float).
double weich(double k0, double k1, double x) {
    // Gives 0 at k0 and 1 at k1. With k1 below k0 the ramp falls instead, because numerator and
    // denominator are both negative: for k0 = 0.075, k1 = 0.030 and x = 0.0525, t is about 0.5 and
    // so is the result. The 1e-6 avoids a division by zero when k0 equals k1, as with a softness
    // of 0.
    const double t = std::clamp((x - k0) / (k1 - k0 + 1e-6), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// Hue runs from 0 to 1 around the circle, not in degrees. Greys get hue 0 and saturation 0, and
// black avoids the division by maxc. For (0.8, 0.6, 0.48) d is 0.32, so hue is 0.12 / 0.32 / 6 =
// 0.0625, saturation 0.4 and value 0.8.
Vec3 hsv_of(const Vec3& c) {
    const double maxc = std::max({c[0], c[1], c[2]}), minc = std::min({c[0], c[1], c[2]}), d = maxc - minc;
    double h = 0.0;
    if (d > 1e-6) {
        // When red is largest and blue exceeds green the quotient is negative; adding 6 keeps the
        // hue in range. (1, 0, 0.5) gives -0.5 + 6 = 5.5, which is 0.917 after the division by 6.
        if (maxc == c[0]) h = (c[1] - c[2]) / d + (c[1] < c[2] ? 6.0 : 0.0);
        else if (maxc == c[1]) h = (c[2] - c[0]) / d + 2.0;
        else h = (c[0] - c[1]) / d + 4.0;
        h /= 6.0;
    }
    return {h, maxc > 1e-6 ? d / maxc : 0.0, maxc};
}

// Hue is a circle, so the shorter way round counts: 0.95 and 0.05 are 0.1 apart, not 0.9. The
// result is at most 0.5 for hues between 0 and 1.
double hue_distance(double h, double centre) {
    const double dh = std::fabs(h - centre);
    return std::min(dh, 1.0 - dh);
}

double skin_weight(const Vec3& hsv) {
    return weich(0.075, 0.030, hue_distance(hsv[0], 0.08)) * weich(0.06, 0.14, hsv[1]) * weich(0.75, 0.50, hsv[1]) *
           weich(0.10, 0.20, hsv[2]);
}

// Strength, mask, qualifier and skin protection are multiplied, so each can lower the weight but
// not raise it. This is the share of the LUT's change that reaches the output, and also the grey
// level that the mask view shows.
double expected_weight(const Controls& k, int w, int h, int x, int y, const Vec3& rgb) {
    double weight = k.staerke;
    if (k.maskeAn) {
        const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
        double m;
        if (k.maskeForm == 0 || k.maskeForm == 1) {
            // Distances are measured in units of the mask's size, so the edge lies at 1 and the
            // ramp falls from 1 + mWeich to 1 - mWeich, with about 0.5 on the edge. The circle
            // uses mBreite on both axes and ignores mHoehe. The lower bound of 1e-4 prevents a
            // division by zero.
            const double ax = (u - k.mX) / std::max(k.mBreite, 1e-4);
            const double ay = (v - k.mY) / std::max(k.maskeForm == 0 ? k.mBreite : k.mHoehe, 1e-4);
            m = weich(1 + k.mWeich, 1 - k.mWeich, std::sqrt(ax * ax + ay * ay));
        } else if (k.maskeForm == 2) {
            // v is 0 at the top row. With mY 0.5 and mWeich 0.15 the weight is 1 down to v = 0.35,
            // about 0.5 at the middle and 0 from 0.65 on. The branch below swaps the two ends.
            m = weich(k.mY + k.mWeich, k.mY - k.mWeich, v);
        } else {
            m = weich(k.mY - k.mWeich, k.mY + k.mWeich, v);
        }
        // Inverts the mask before it meets the strength: with staerke 0.9 an inverted mask still
        // spans 0 to 0.9. While the mask is off, mInvert has no effect.
        if (k.mInvert) m = 1 - m;
        weight *= m;
    }
    // The file sees the colour in single precision.
    const Vec3 hsv = hsv_of({static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2])});
    if (k.qualAn)
        weight *= weich(k.qBreite + k.qWeich, k.qBreite - k.qWeich, hue_distance(hsv[0], k.qHue)) *
                  weich(k.qSatMin - k.qWeich, k.qSatMin + k.qWeich, hsv[1]);
    // With hautSchutz 0.6 a full skin tone keeps 1 - 0.6 = 0.4 of the weight, and a colour outside
    // the skin range keeps it whole.
    if (k.hautSchutz > 0) weight *= 1 - k.hautSchutz * skin_weight(hsv);
    return weight;
}

// The test LUT: a mild cross-channel look, values as written to the file (6 decimals).
Vec3 lut_value(int r, int g, int b) {
    const double x = r / double(LATTICE - 1), y = g / double(LATTICE - 1), z = b / double(LATTICE - 1);
    // Red also depends on green and blue on both other axes, so swapped axes or an output left
    // equal to the input would show. The results stay between 0 and 1: red peaks at 0.05 + 0.85 +
    // 0.1 = 1.
    const Vec3 v{0.05 + 0.85 * x + 0.1 * y, std::pow(y, 0.8), 0.15 + 0.6 * z + 0.1 * x * y};
    Vec3 out;
    // Goes through the same six-decimal text as the file, so the expected value carries the same
    // rounding and tolerances of 1e-6 can hold.
    for (int c = 0; c < 3; ++c) out[c] = std::strtod(format("%.6f", v[c]).c_str(), nullptr);
    return out;
}

}  // namespace

namespace {

// Writes the test LUT and its DCTL into a temporary folder and compiles the DCTL with the
// stand-in header into a small program that evaluates `transform`.
class CompiledDctl {
public:
    CompiledDctl() : dir_("lumivane-dctl-cpp-") {
        const fs::path base(dir_.path());
        fs::create_directories(base / "luts");
        std::string cube = "TITLE \"dctl test\"\nLUT_3D_SIZE " + std::to_string(LATTICE) + "\n";
        // Red varies fastest and blue slowest, the order in which .cube files list their entries.
        // A different nesting would swap the axes.
        for (int b = 0; b < LATTICE; ++b)
            for (int g = 0; g < LATTICE; ++g)
                for (int r = 0; r < LATTICE; ++r) {
                    const Vec3 v = lut_value(r, g, b);
                    cube += format("%.6f %.6f %.6f\n", v[0], v[1], v[2]);
                }
        write_file(base / "luts" / "Look_20250101_120000.cube", cube);
        // The DCTL goes one folder above the LUT, so the compiled program also has to work with a
        // relative path that contains a folder.
        dctl_ = schreibe((base / "luts" / "Look_20250101_120000.cube").string(), (base / "Look.dctl").string());

        const fs::path fixtures = lumivane::testing::fixtures_dir() / "dctl";
        program_ = (base / "harness").string();
        process::Command compile;
        // Any float literal without its f suffix makes float arithmetic double: an error here.
        compile.argv = {LUMIVANE_CXX_COMPILER, "-std=c++17", "-O0", "-Wall", "-Wextra", "-Werror",
                        "-Wdouble-promotion", "-Wfloat-conversion", "-I" + fixtures.string(),
                        "-DDCTL_FILE=\"" + dctl_ + "\"", (fixtures / "harness.cpp").string(), "-o", program_};
        compile.deadline = std::chrono::minutes(5);
        const process::Result r = process::run(compile);
        // A failed compilation is just recorded here, because a fatal gtest assertion can't be
        // used in a constructor. Tests have to assert compiled() before calling run() or
        // transform(), and print the compiler output if it is false.
        compiled_ = r.ok();
        compiler_output_ = r.out + r.err;
    }

    bool compiled() const { return compiled_; }
    const std::string& compiler_output() const { return compiler_output_; }
    const std::string& dctl() const { return dctl_; }

    // Output lines of the program for the given commands.
    std::vector<std::string> run(const std::string& commands) const {
        process::Command cmd;
        // The program gets the folder that holds the DCTL, from which the LUT path in DEFINE_LUT
        // is counted.
        cmd.argv = {program_, dir_.path()};
        cmd.stdin_data = commands;
        cmd.deadline = std::chrono::minutes(2);
        cmd.stdout_limit = 64 << 20;
        const process::Result r = process::run(cmd);
        // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void. A
        // failed run is reported and whatever it printed is still returned.
        EXPECT_TRUE(r.ok()) << r.err;
        return lines_of(r.out);
    }

    // transform for each (x, y, rgb) under the controls (the file's own defaults when absent).
    std::vector<Vec3> transform(const std::optional<Controls>& k, int w, int h,
                                const std::vector<std::pair<std::array<int, 2>, Vec3>>& px) const {
        // Settings go in ahead of the pixels so that they apply to the whole batch. Without
        // controls no set line is sent, which is how a test reaches the file's own defaults.
        std::string commands = k ? k->commands() : "";
        for (const auto& [xy, rgb] : px)
            commands += format("px %d %d %d %d %.9g %.9g %.9g\n", w, h, xy[0], xy[1], rgb[0], rgb[1], rgb[2]);
        std::vector<Vec3> out;
        // Results are matched to the pixels by position: one output line for each px line, in the
        // same order.
        for (const auto& line : run(commands)) {
            Vec3 v{};
            std::istringstream in(line);
            in >> v[0] >> v[1] >> v[2];
            out.push_back(v);
        }
        // Does not stop the test, so callers assert the size again before they index the result.
        EXPECT_EQ(out.size(), px.size());
        return out;
    }

private:
    // A member and not a local of the constructor: the program lies in this folder and run()
    // starts it there for as long as the object lives.
    TempDir dir_;
    std::string dctl_, program_, compiler_output_;
    bool compiled_ = false;
};

std::vector<std::pair<std::array<int, 2>, Vec3>> lattice_pixels(std::vector<std::array<int, 3>>* index = nullptr) {
    std::vector<std::pair<std::array<int, 2>, Vec3>> px;
    for (int r = 0; r < LATTICE; ++r)
        for (int g = 0; g < LATTICE; ++g)
            for (int b = 0; b < LATTICE; ++b) {
                // The positions differ from pixel to pixel although the mask is off in the tests
                // that use this list, so an unwanted influence of the position would show. At this
                // lattice size the largest values are 880 and 496, so the modulo does not yet come
                // into play.
                px.push_back({{(r * 97 + g * 13) % 1920, (b * 61 + g) % 1080},
                              {r / double(LATTICE - 1), g / double(LATTICE - 1), b / double(LATTICE - 1)}});
                // Filled in step with px, so index[i] names the LUT entry that belongs to px[i].
                if (index) index->push_back({r, g, b});
            }
    return px;
}

}  // namespace

TEST(DctlCompiled, EqualsTheLutWithEverythingOffExceptWhereSkinIsProtected) {
    const CompiledDctl dctl;
    ASSERT_TRUE(dctl.compiled()) << dctl.compiler_output();

    // The controls as the file declares them, seen through a C preprocessor.
    const std::vector<std::string> params = dctl.run("params\n");
    const std::vector<std::string> expected_params = {
        "staerke|slider|1.0, 0.0, 1.0, 0.01", "maskeAn|check|0",
        "maskeForm|combo|0, { KREIS, ELLIPSE, VERLAUF_OBEN, VERLAUF_UNTEN }, { Kreis, Ellipse, Verlauf oben, Verlauf unten }",
        "mX|slider|0.5, 0.0, 1.0, 0.01", "mY|slider|0.5, 0.0, 1.0, 0.01", "mBreite|slider|0.4, 0.02, 1.5, 0.01",
        "mHoehe|slider|0.4, 0.02, 1.5, 0.01", "mWeich|slider|0.15, 0.0, 0.6, 0.01", "mInvert|check|0",
        "qualAn|check|0", "qHue|slider|0.08, 0.0, 1.0, 0.005", "qBreite|slider|0.10, 0.01, 0.5, 0.005",
        "qSatMin|slider|0.10, 0.0, 1.0, 0.01", "qWeich|slider|0.05, 0.0, 0.3, 0.005",
        "hautSchutz|slider|0.60, 0.0, 1.0, 0.05", "zeigeMaske|check|0"};
    EXPECT_EQ(params, expected_params);
    EXPECT_EQ(dctl.run("tooltips\n"),
              (std::vector<std::string>{
                  "Maske benutzen | Begrenzt die Korrektur auf einen Bildbereich - ersetzt ein Power Window",
                  "Qualifier benutzen | Begrenzt die Korrektur auf einen Farbbereich - ersetzt einen HSL-Qualifier",
                  "Maske anzeigen | Zeigt die Maske als Graustufenbild zum Einstellen"}));

    std::vector<std::array<int, 3>> index;
    const auto px = lattice_pixels(&index);

    // The file's defaults: switches off, staerke 1, skin protection 0.6.
    const std::vector<Vec3> out = dctl.transform(std::nullopt, 1920, 1080, px);
    ASSERT_EQ(out.size(), px.size());
    int plain = 0, protected_ = 0;
    for (std::size_t i = 0; i < px.size(); ++i) {
        const Vec3 lut = lut_value(index[i][0], index[i][1], index[i][2]);
        const Vec3& in = px[i].second;
        const double skin = skin_weight(hsv_of(in));
        SCOPED_TRACE(format("lattice %d %d %d, skin %.4f", index[i][0], index[i][1], index[i][2], skin));
        // Comparing with exactly 0 works because weich clamps: outside its ramp a factor is
        // exactly 0, and so is the product.
        if (skin == 0.0) {
            ++plain;
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[i][c], lut[c], 1e-6);
        } else {
            ++protected_;
            // The strength is 1 by default, so just skin protection is left in the weight. The
            // output moves from the input toward the LUT value by this share.
            const double w = 1 - 0.6 * skin;
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[i][c], in[c] + (lut[c] - in[c]) * w, 1e-5);
        }
    }
    // Both branches above must have been taken, otherwise one of the two claims went unchecked.
    // There are 729 colours in total.
    EXPECT_GT(protected_, 0);
    EXPECT_GT(plain, 600);

    // Without skin protection the output is the LUT's everywhere; staerke blends toward the input.
    Controls off;
    off.hautSchutz = 0;
    const std::vector<Vec3> pure = dctl.transform(off, 1920, 1080, px);
    off.staerke = 0.25;
    const std::vector<Vec3> quarter = dctl.transform(off, 1920, 1080, px);
    ASSERT_EQ(pure.size(), px.size());
    ASSERT_EQ(quarter.size(), px.size());
    for (std::size_t i = 0; i < px.size(); ++i) {
        const Vec3 lut = lut_value(index[i][0], index[i][1], index[i][2]);
        const Vec3& in = px[i].second;
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(pure[i][c], lut[c], 1e-6);
            EXPECT_NEAR(quarter[i][c], in[c] + 0.25 * (lut[c] - in[c]), 1e-6);
        }
    }
}

TEST(DctlCompiled, MaskQualifierAndMaskView) {
    const CompiledDctl dctl;
    ASSERT_TRUE(dctl.compiled()) << dctl.compiler_output();
    constexpr int W = 1920, H = 1080;
    const Vec3 grey{0.5, 0.5, 0.5};

    // Mask view over a grid of positions for every shape, plain and inverted.
    std::vector<std::pair<std::array<int, 2>, Vec3>> grid;
    // Both ends are included, so the last column and row lie at x = W and y = H, where u and v are
    // exactly 1. That gives 25 by 19 positions.
    for (int y = 0; y <= H; y += 60)
        for (int x = 0; x <= W; x += 80) grid.push_back({{x, y}, grey});
    for (int form = 0; form < 4; ++form)
        for (int invert = 0; invert < 2; ++invert) {
            SCOPED_TRACE(format("form %d invert %d", form, invert));
            Controls k;
            k.hautSchutz = 0;
            k.zeigeMaske = 1;
            k.maskeAn = 1;
            k.maskeForm = form;
            k.mInvert = invert;
            // Centre, width and height all differ, so mixing up the axes or using the wrong size
            // for a shape changes the result. A strength below 1 shows that it scales the mask
            // view too.
            k.mX = 0.4;
            k.mY = 0.45;
            k.mBreite = 0.3;
            k.mHoehe = 0.6;
            k.mWeich = 0.2;
            k.staerke = 0.9;
            const std::vector<Vec3> out = dctl.transform(k, W, H, grid);
            ASSERT_EQ(out.size(), grid.size());
            for (std::size_t i = 0; i < grid.size(); ++i) {
                const double want = expected_weight(k, W, H, grid[i].first[0], grid[i].first[1], grey);
                EXPECT_NEAR(out[i][0], want, 1e-4) << "at " << grid[i].first[0] << "," << grid[i].first[1];
                // The mask view is a grey image, so the channels must be identical and not merely
                // close.
                EXPECT_EQ(out[i][0], out[i][1]);
                EXPECT_EQ(out[i][0], out[i][2]);
            }
        }

    // Landmarks: the circle is full at its centre and empty far away; the top gradient is
    // full at the top, the bottom one at the bottom; inverting swaps them.
    Controls k;
    k.hautSchutz = 0;
    k.zeigeMaske = 1;
    k.maskeAn = 1;
    const std::vector<std::pair<std::array<int, 2>, Vec3>> marks = {{{960, 540}, grey}, {{0, 0}, grey}, {{960, 1079}, grey}};
    // want holds one value for each mark (centre, top left corner, bottom middle), not a colour.
    // The gradients give 0.5 at the first mark because 540 / 1080 equals the default mY. For the
    // circle the corner is at distance 1.77 and the bottom at 1.25, both beyond the outer end of
    // the ramp at 1.15.
    const struct { int form, invert; Vec3 want; } landmarks[] = {
        {0, 0, {1, 0, 0}}, {0, 1, {0, 1, 1}}, {2, 0, {0.5, 1, 0}}, {3, 0, {0.5, 0, 1}}, {3, 1, {0.5, 1, 0}}};
    for (const auto& l : landmarks) {
        SCOPED_TRACE(format("landmarks form %d invert %d", l.form, l.invert));
        k.maskeForm = l.form;
        k.mInvert = l.invert;
        const std::vector<Vec3> out = dctl.transform(k, 1920, 1080, marks);
        ASSERT_EQ(out.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i][0], l.want[i], 1e-3) << "mark " << i;
    }

    // Qualifier and skin weight over the lattice colours, random colours and skin tones from
    // dark to bright (the lightness ramp of the skin weight), seen through the mask view.
    auto px = lattice_pixels();
    // A fixed seed, so a failing colour turns up again in the next run.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 3000; ++i) px.push_back({{0, 0}, {u(rng), u(rng), u(rng)}});
    // Scaling all channels together leaves hue at 0.0625 and saturation at 0.4, both in the full
    // range of the skin weight. What changes along the row is the value, which crosses the ramp
    // from 0.10 to 0.20.
    for (double v = 0.02; v < 1.0; v += 0.01) px.push_back({{0, 0}, {v, v * 0.75, v * 0.6}});
    // These two must stay the last entries: the checks at the end of the loop find them as size()
    // - 2 and back().
    px.push_back({{0, 0}, {1.0, 0.48, 0.0}});   // hue 0.08, fully saturated: qualified
    px.push_back({{0, 0}, {0.8, 0.6, 0.48}});   // a skin tone: fully protected
    for (const bool qualifier : {true, false}) {
        SCOPED_TRACE(qualifier ? "qualifier" : "skin");
        Controls q;
        q.zeigeMaske = 1;
        q.qualAn = qualifier ? 1 : 0;
        // One of the two stages is off in each pass, so an error in one can't be hidden by the
        // other. At 1.0 a full skin tone brings the weight down to 0.
        q.hautSchutz = qualifier ? 0.0 : 1.0;
        const std::vector<Vec3> out = dctl.transform(q, W, H, px);
        ASSERT_EQ(out.size(), px.size());
        for (std::size_t i = 0; i < px.size(); ++i) {
            const double want = expected_weight(q, W, H, px[i].first[0], px[i].first[1], px[i].second);
            EXPECT_NEAR(out[i][0], want, 1e-4) << "colour " << px[i].second[0] << " " << px[i].second[1] << " "
                                               << px[i].second[2];
            // Greys have no saturation, so the qualifier never selects them; skin weight needs colour too.
            const Vec3& c = px[i].second;
            if (c[0] == c[1] && c[1] == c[2]) {
                EXPECT_EQ(out[i][0], qualifier ? 0.0 : 1.0);
            }
        }
        // Hue 0.48 / 6 = 0.08 matches qHue exactly and saturation is 1, so the qualifier is fully
        // open. For the skin weight the same colour is too saturated, above 0.75, so it stays
        // unprotected and 1 is expected in that pass too.
        EXPECT_NEAR(out[px.size() - 2][0], qualifier ? 1.0 : 1.0 - skin_weight(hsv_of({1.0, 0.48, 0.0})), 1e-4);
        if (!qualifier) {
            EXPECT_NEAR(out.back()[0], 0.0, 1e-6);
        }
    }
}
