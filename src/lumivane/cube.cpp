// 3D LUT value type: .cube reading and writing, tetrahedral and trilinear sampling,
// chaining and blending. Interpolation follows Kasson et al., "Performing color space
// conversions with three-dimensional linear interpolation" (tetrahedral subdivision).
#include "lumivane/cube.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <vector>
#include <version>

#include "support/errors.hpp"

// Floating-point from_chars/to_chars are missing from older libc++ (Apple's included);
// there the C library's conversions run under the "C" locale instead.
#if !defined(LUMIVANE_FLOAT_CHARCONV)
#if defined(__cpp_lib_to_chars)
#define LUMIVANE_FLOAT_CHARCONV 1
#else
// With 0, _read_double goes straight to strtod for forms the fast path leaves, and _append_fixed
// uses snprintf. A build that defines the macro beforehand overrides this choice.
#define LUMIVANE_FLOAT_CHARCONV 0
#endif
#endif

namespace lumivane {
namespace {

// Widened before multiplying, since an int product would overflow from size 1291 on. Size 33 gives
// 35937. A negative size would wrap to a huge number, so the constructor and _usable test the size
// first.
std::size_t lattice_count(int size) {
    const auto n = static_cast<std::size_t>(size);
    return n * n * n;
}

// ---------------------------------------------------------------- reading

// Whitespace as Python's str.strip()/split() treat it within ASCII.
constexpr bool _is_space(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    // The range 0x1c to 0x1f holds the separator characters that Python counts as white space and
    // C's isspace does not. Bytes from 0x80 up do not match, so UTF-8 text is not cut inside a
    // character.
    return u == ' ' || (u >= '\t' && u <= '\r') || (u >= 0x1c && u <= 0x1f);
}

// The result points into the caller's text and is valid only as long as that is. Text of nothing
// but white space gives an empty view.
std::string_view _trim(std::string_view s) noexcept {
    std::size_t a = 0, b = s.size();
    while (a < b && _is_space(s[a])) ++a;
    while (b > a && _is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// Splits at runs of white space; stops after `max_fields` fields and reports how many
// fields there were up to that point.
std::size_t _split(std::string_view s, std::string_view* fields, std::size_t max_fields) noexcept {
    // A count equal to max_fields means "at least that many". Callers that must refuse surplus
    // fields therefore ask for one more than they accept.
    std::size_t count = 0, i = 0;
    const std::size_t n = s.size();
    while (i < n && count < max_fields) {
        while (i < n && _is_space(s[i])) ++i;
        if (i == n) break;
        const std::size_t start = i;
        while (i < n && !_is_space(s[i])) ++i;
        fields[count++] = s.substr(start, i - start);
    }
    return count;
}

// Only the line is folded to capitals, so the keyword must be passed in capitals. Nothing after
// the prefix is examined; that is for the caller to read.
bool _ieq_prefix(std::string_view line, std::string_view upper_keyword) noexcept {
    if (line.size() < upper_keyword.size()) return false;
    for (std::size_t i = 0; i < upper_keyword.size(); ++i) {
        char c = line[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper_keyword[i]) return false;
    }
    return true;
}

// Created on the first call, with initialisation guarded against concurrent callers, and kept for
// the life of the process, so repeated conversions do not pay for it again.
locale_t _c_locale() noexcept {
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// strtod on a field under the "C" locale; the whole field must be consumed. Hexadecimal
// forms, which only the C conversion knows, are refused.
bool _strtod_field(std::string_view s, double& out) noexcept {
    if (s.find_first_of("xX") != std::string_view::npos) return false;
    char local[64];
    std::string heap;
    const char* text = local;
    // strtod needs a terminating zero, which a view into the file text does not have. Fields of up
    // to 63 characters are copied to the stack, longer ones to the heap.
    if (s.size() < sizeof local) {
        std::memcpy(local, s.data(), s.size());
        local[s.size()] = '\0';
    } else {
        heap.assign(s);
        text = heap.c_str();
    }
    // uselocale switches the calling thread only. Under a locale with a decimal comma, strtod
    // would stop at the point of "0.5"; the previous locale is restored before the result is
    // judged.
    const locale_t previous = ::uselocale(_c_locale());
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    ::uselocale(previous);
    if (end != text + s.size()) return false;
    out = v;
    return true;
}

// The common form of a .cube number, an optional minus and at most 15 digits around an
// optional point ("0.123456"), without a library call: the digits as an integer are exact
// in a double, and so is the power of ten, so their one division is the correctly rounded
// value, the same as from_chars gives (Clinger's fast path). Any other form is left alone.
bool _read_plain_decimal(std::string_view s, double& out) noexcept {
    // The limit of 15 digits also bounds after_point, so the index stays within the table.
    static constexpr double POWERS[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
    std::uint64_t digits = 0;
    int count = 0, after_point = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            // Leading zeros count too: "0.123456789012345" has 16 digits and is left to the
            // general conversion.
            if (++count > 15) return false;
            digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
            // Adds 1 for each digit after the point. "0.125" gives digits 125 and after_point 3,
            // hence 125 / 1000 = 0.125.
            after_point += point;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // Refuses the empty text, "-" and "."; beyond this line s has at least one character, so s[0]
    // may be read.
    if (count == 0) return false;
    const double value = static_cast<double>(digits) / POWERS[after_point];
    // The sign is taken from the text, not from the digits, so "-0.0" keeps its negative zero.
    out = s[0] == '-' ? -value : value;
    return true;
}

// A decimal number as Python's float() reads it: optional sign, digits with optional
// point and exponent, or nan/inf/infinity in any letter case. Values beyond the double
// range become infinity or zero rather than being refused.
bool _read_double(std::string_view s, double& out) noexcept {
    if (s.empty()) return false;
    if (_read_plain_decimal(s, out)) return true;
    // from_chars also takes "nan(chars)", which Python refuses.
    if (s.back() == ')') return false;
    const char* first = s.data();
    const char* last = first + s.size();
    if (*first == '+') {
        ++first;
        // from_chars knows no leading plus, so it is skipped here. A second sign must be refused
        // explicitly, or "+-1" would be read as -1.
        if (first == last || *first == '-' || *first == '+') return false;
    }
#if LUMIVANE_FLOAT_CHARCONV
    const auto result = std::from_chars(first, last, out, std::chars_format::general);
    if (result.ptr != last) return false;
    if (result.ec == std::errc()) return true;
    // Out of range is the one error that goes on to strtod, because from_chars leaves `out` unset
    // there. strtod turns "1e400" into infinity and "1e-400" into zero.
    if (result.ec != std::errc::result_out_of_range) return false;
#endif
    return _strtod_field(s, out);
}

// The whole field must be a decimal integer within 64 bits: "33.0", "33x" and an overflowing
// number are refused. `out` counts only when the result is true.
bool _read_int(std::string_view s, std::int64_t& out) noexcept {
    if (s.empty()) return false;
    const char* first = s.data();
    const char* last = first + s.size();
    if (*first == '+') {
        ++first;
        if (first == last || *first == '-') return false;
    }
    const auto result = std::from_chars(first, last, out, 10);
    return result.ec == std::errc() && result.ptr == last;
}

// n³ in decimal for any non-negative 64-bit n, for the row-count message.
std::string _cube_text(std::uint64_t n) {
    // With limbs below 1e9, a limb product plus the old limb and the carry stays below 2^64, so
    // plain 64-bit arithmetic is enough for a result of up to 57 digits.
    constexpr std::uint64_t BASE = 1000000000ULL;
    std::vector<std::uint64_t> number;  // little-endian base-1e9 limbs
    for (std::uint64_t v = n; v > 0; v /= BASE) number.push_back(v % BASE);
    if (number.empty()) return "0";
    const std::vector<std::uint64_t> factor = number;
    // Two rounds of schoolbook multiplication by n. For n = 2000000000 the limbs {0, 2} become {0,
    // 0, 4} and then {0, 0, 0, 8}, an 8 followed by 27 zeros.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::uint64_t> product(number.size() + factor.size() + 1, 0);
        for (std::size_t i = 0; i < number.size(); ++i) {
            std::uint64_t carry = 0;
            // Runs on past the last factor limb until the carry is used up; the product's extra
            // limbs leave room for that.
            for (std::size_t j = 0; j < factor.size() || carry; ++j) {
                std::uint64_t cur = product[i + j] + carry;
                if (j < factor.size()) cur += number[i] * factor[j];
                product[i + j] = cur % BASE;
                carry = cur / BASE;
            }
        }
        while (product.size() > 1 && product.back() == 0) product.pop_back();
        number = std::move(product);
    }
    // The top limb is written as it is, the lower ones are padded to nine digits: {5, 1} gives "1"
    // and "000000005". Without the padding the zeros inside the number would be lost.
    std::string text = std::to_string(number.back());
    for (std::size_t i = number.size() - 1; i-- > 0;) {
        const std::string part = std::to_string(number[i]);
        text += std::string(9 - part.size(), '0') + part;
    }
    return text;
}

// Decodes as UTF-8, replacing every ill-formed sequence (maximal subpart) by U+FFFD.
std::string _valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t need = 0;
        // These bounds apply to the second byte only. The special cases below exclude overlong
        // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // Counts the lead byte and the valid bytes after it. In E2 82 41 the third byte does not
        // fit, so good is 2: one replacement character covers E2 82, and 41 is then read as "A". A
        // count of 0 means the byte cannot begin a sequence.
        std::size_t good = need == 0 ? 0 : 1;
        if (need > 0) {
            for (std::size_t k = 1; k <= need; ++k) {
                if (i + k >= n) break;
                const auto d = static_cast<unsigned char>(s[i + k]);
                const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
                if (d < l || d > h) break;
                ++good;
            }
        }
        if (need > 0 && good == need + 1) {
            out.append(s.substr(i, good));
            i += good;
        } else {
            out.append("\xEF\xBF\xBD");
            // At least one byte is consumed, or a stray byte would keep the loop from advancing.
            i += std::max<std::size_t>(good, 1);
        }
    }
    return out;
}

// Skips the keyword up to the first white space, then strips every quote at both ends; quotes and
// spaces further inside stay. A line with the keyword alone gives an empty title.
std::string _title_from(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && !_is_space(line[i])) ++i;
    std::string_view rest = _trim(line.substr(i));
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    return _valid_utf8(rest);
}

// Asks for five fields although four are right (the keyword and three numbers), so that a surplus
// value shows up. NaN and infinity are refused because the domain is later used as offset and
// divisor.
Vec3 _domain_from(std::string_view line, std::string_view keyword, const std::string& path) {
    std::string_view fields[5];
    const std::size_t count = _split(line, fields, 5);
    Vec3 v{};
    bool ok = count == 4;
    for (std::size_t k = 0; ok && k < 3; ++k)
        ok = _read_double(fields[k + 1], v[k]) && std::isfinite(v[k]);
    if (!ok)
        throw ValueError(path + ": " + std::string(keyword) + " erwartet genau drei endliche Zahlen.");
    return v;
}

// The two ends of a LUT_3D_INPUT_RANGE line, for all three channels alike.
std::pair<double, double> _range_from(std::string_view line, const std::string& path) {
    std::string_view fields[4];
    // A fourth field is requested only to detect a surplus one.
    const std::size_t count = _split(line, fields, 4);
    double lo = 0, hi = 0;
    if (count != 3 || !_read_double(fields[1], lo) || !_read_double(fields[2], hi) || !std::isfinite(lo) ||
        !std::isfinite(hi))
        throw ValueError(path + ": LUT_3D_INPUT_RANGE erwartet genau zwei endliche Zahlen.");
    return {lo, hi};
}

// Turns the system error into the matching exception type. The number is passed as an argument
// because callers close and unlink first, which may change errno.
[[noreturn]] void _throw_os(int error, const std::string& what) {
    if (error == ENOENT || error == ENOTDIR) throw FileNotFoundError(what);
    if (error == EACCES || error == EPERM) throw PermissionError(what);
    throw OSError(what);
}

std::string _read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) throw FileNotFoundError("LUT-Datei nicht gefunden: " + path);
        _throw_os(error, "LUT-Datei kann nicht gelesen werden: " + path);
    }
    struct stat st {};
    // Opening a folder for reading succeeds, so it has to be recognised here. Asking the
    // descriptor, not the path, makes sure the answer is about the file just opened.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw OSError("LUT-Datei ist ein Ordner: " + path);
    }
    std::string text;
    // The reported size only saves reallocations. The loop reads until the end, so a file of
    // unknown or changing size is read in full too.
    if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            _throw_os(error, "LUT-Datei kann nicht gelesen werden: " + path);
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// ---------------------------------------------------------------- writing

void _append_fixed(std::string& out, double v, int precision) {
    // Handled separately because the library functions may print a sign, as in "-nan".
    // _read_double reads the word back as NaN.
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    char local[128];
    std::vector<char> heap;
    char* buf = local;
    std::size_t cap = sizeof local;
    // The stack buffer is enough for a sign, 50 digits, the point and 64 decimals, 116 characters
    // in all. A double can have 309 digits before the point, hence the 400 extra on the heap.
    if (precision > 64 || std::fabs(v) >= 1e50) {
        heap.resize(static_cast<std::size_t>(precision) + 400);
        buf = heap.data();
        cap = heap.size();
    }
#if LUMIVANE_FLOAT_CHARCONV
    const auto result = std::to_chars(buf, buf + cap, v, std::chars_format::fixed, precision);
    // to_chars writes no terminating zero; its end pointer marks the length.
    out.append(buf, result.ptr);
#else
    // snprintf follows the thread's locale and might write a decimal comma, so the "C" locale is
    // set for this one call.
    const locale_t previous = ::uselocale(_c_locale());
    const int written = std::snprintf(buf, cap, "%.*f", precision, v);
    ::uselocale(previous);
    out.append(buf, static_cast<std::size_t>(std::max(written, 0)));
#endif
}

// Serves the data rows and the values of the two DOMAIN lines alike, so all of them carry the same
// number of decimals.
void _append_row(std::string& out, const Vec3& v, int precision) {
    _append_fixed(out, v[0], precision);
    out.push_back(' ');
    _append_fixed(out, v[1], precision);
    out.push_back(' ');
    _append_fixed(out, v[2], precision);
    out.push_back('\n');
}

// On failure it closes the descriptor and removes the temporary file before throwing. On success
// the descriptor stays open, and closing it is up to the caller.
void _write_all(int fd, std::string_view text, const std::string& path, const std::string& temp) {
    while (!text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            _throw_os(error, "LUT-Datei kann nicht geschrieben werden: " + path);
        }
        text.remove_prefix(static_cast<std::size_t>(put));
    }
}

// ---------------------------------------------------------------- sampling

struct Axis {
    // _axes fills these in and replaces a span of 0, so _locate can divide by it.
    double lo, span;
};

// Lattice coordinate of one input value: clamped to the domain, cell index in 0..N-2,
// fraction in 0..1. NaN keeps a NaN fraction (cell 0), so it reaches the output.
template <bool UnitSpan>
inline int _locate(double v, const Axis& axis, double last, int max_cell, double& frac) noexcept {
    double t = UnitSpan ? v - axis.lo : (v - axis.lo) / axis.span;
    // Written as comparisons that are false for NaN, so a NaN passes through both lines unchanged.
    t = t < 0.0 ? 0.0 : t;
    t = t > 1.0 ? 1.0 : t;
    const double x = t * last;
    // The test keeps NaN away from the conversion to int, which would be undefined for it.
    int cell = x > 0.0 ? static_cast<int>(x) : 0;
    // With 33 points, 0.3 gives x = 9.6, so cell 9 and fraction 0.6. At 1.0 x is 32, which has no
    // upper neighbour: the cell becomes 31 with fraction 1, the same point without reading past
    // the lattice.
    cell = cell > max_cell ? max_cell : cell;
    frac = x - cell;
    return cell;
}

// The tetrahedral interpolation inside the cell at `base` with the fractions fr, fg, fb.
inline Vec3 _tetrahedral(const Vec3* base, double fr, double fg, double fb, std::ptrdiff_t sr, std::ptrdiff_t sg,
                         std::ptrdiff_t sb) noexcept {
    const Vec3& c000 = base[0];
    const Vec3& c111 = base[sr + sg + sb];
    // Stable descending order of the fractions, red before green before blue on ties: this
    // picks the same tetrahedron as the usual six-case table, including its tie rules,
    // without unpredictable branches.
    const bool g_over_r = fg > fr, b_over_r = fb > fr, b_over_g = fb > fg;
    // Each rank is the channel's place in the descending order. For fractions red 0.2, green 0.7
    // and blue 0.5 the ranks are 2, 0 and 1, so f becomes 0.7, 0.5, 0.2 and the steps go green,
    // blue, red.
    const int rank_r = g_over_r + b_over_r;
    const int rank_g = !g_over_r + b_over_g;
    const int rank_b = !b_over_r + !b_over_g;
    double f[3];
    std::ptrdiff_t step[3];
    f[rank_r] = fr;
    step[rank_r] = sr;
    f[rank_g] = fg;
    step[rank_g] = sg;
    f[rank_b] = fb;
    step[rank_b] = sb;
    const double a = f[0], b = f[1], c = f[2];
    // The path leads from c000 to c111, one axis at a time, largest fraction first. Only the four
    // corners on it are read, not all eight.
    const Vec3& v1 = base[step[0]];
    const Vec3& v2 = base[step[0] + step[1]];
    // The weights add up to 1, and the descending order keeps them from going negative. The
    // fractions 0.7, 0.5, 0.2 give 0.3, 0.2, 0.3 and 0.2. On a tie the corner between the two
    // equal fractions gets weight 0.
    const double w0 = 1.0 - a, w1 = a - b, w2 = b - c, w3 = c;
    Vec3 result;
    for (int ch = 0; ch < 3; ++ch) result[ch] = c000[ch] * w0 + v1[ch] * w1 + v2[ch] * w2 + c111[ch] * w3;
    return result;
}

// Both choices are template parameters, so the pixel loop does not test them. The lattice must
// hold n³ colours with n of at least 2, which Cube::sample checks beforehand.
template <bool Tetrahedral, bool UnitSpan>
void _sample_kernel(const Vec3* lattice, int n, const Axis (&axes)[3], const Vec3* in, Vec3* out,
                    std::size_t count) noexcept {
    const int max_cell = n - 2;
    const double last = n - 1;
    const Axis ar = axes[0], ag = axes[1], ab = axes[2];
    // Blue varies fastest in memory and red slowest: at size 33 a step in red is 1089 entries, in
    // green 33, in blue 1.
    const std::ptrdiff_t sr = static_cast<std::ptrdiff_t>(n) * n, sg = n, sb = 1;

    for (std::size_t i = 0; i < count; ++i) {
        // The input is copied before out[i] is written, so `in` and `out` may be the same array.
        const double vr = in[i][0], vg = in[i][1], vb = in[i][2];
        double fr, fg, fb;
        const int ir = _locate<UnitSpan>(vr, ar, last, max_cell, fr);
        const int ig = _locate<UnitSpan>(vg, ag, last, max_cell, fg);
        const int ib = _locate<UnitSpan>(vb, ab, last, max_cell, fb);
        // At size 33 the cells 1, 2, 3 give the index 1089 + 66 + 3 = 1158, the corner of the cell
        // nearest to the origin.
        const Vec3* base = lattice + (ir * sr + ig * sg + ib);
        if constexpr (Tetrahedral) {
            out[i] = _tetrahedral(base, fr, fg, fb, sr, sg, sb);
        } else {
            const Vec3& c000 = base[0];
            const Vec3& c111 = base[sr + sg + sb];
            const Vec3& c100 = base[sr];
            const Vec3& c010 = base[sg];
            const Vec3& c001 = base[sb];
            const Vec3& c110 = base[sr + sg];
            const Vec3& c101 = base[sr + sb];
            const Vec3& c011 = base[sg + sb];
            const double gr = 1.0 - fr, gg = 1.0 - fg, gb = 1.0 - fb;
            Vec3 result;
            for (int ch = 0; ch < 3; ++ch) {
                // Four blends along red leave a square, two along green leave a line, and one
                // along blue gives the result. In c00 to c11 the first digit is the green side and
                // the second the blue side.
                const double c00 = c000[ch] * gr + c100[ch] * fr;
                const double c01 = c001[ch] * gr + c101[ch] * fr;
                const double c10 = c010[ch] * gr + c110[ch] * fr;
                const double c11 = c011[ch] * gr + c111[ch] * fr;
                const double c0 = c00 * gg + c10 * fg;
                const double c1 = c01 * gg + c11 * fg;
                result[ch] = c0 * gb + c1 * fb;
            }
            out[i] = result;
        }
    }
}

// The domain of each channel as an axis; whether all three span exactly 1 (dividing by a span
// of 1 changes nothing, so the common default domain skips it). A span of 0 counts as 1.
bool _axes(const Cube& cube, Axis (&axes)[3]) noexcept {
    bool unit = true;
    for (int ch = 0; ch < 3; ++ch) {
        double span = cube.domain_max[ch] - cube.domain_min[ch];
        if (span == 0.0) span = 1.0;
        axes[ch] = {cube.domain_min[ch], span};
        // A domain need not start at 0 to count as unit: 1 to 2 does as well, because _locate
        // subtracts the lower end in either case.
        unit = unit && span == 1.0;
    }
    return unit;
}

// The constructor establishes this, but the fields can be changed afterwards, so it is tested
// again before the lattice is indexed without bounds checks.
bool _usable(const Cube& cube) noexcept {
    return cube.size >= 2 && cube.data.size() == lattice_count(cube.size);
}

}  // namespace

// ---------------------------------------------------------------- construction

Cube::Cube(int size_, PixelSet data_, Vec3 domain_min_, Vec3 domain_max_, std::string title_)
    : size(size_), data(std::move(data_)), domain_min(domain_min_), domain_max(domain_max_),
      title(std::move(title_)) {
    // A cell needs two lattice points per axis; anything else could not be sampled.
    if (size < 2) throw ValueError("Cube: Groesse muss mindestens 2 sein, erhalten " + std::to_string(size) + ".");
    // Comes after the size test, since lattice_count makes no sense for a negative size.
    if (data.size() != lattice_count(size))
        throw ValueError("Cube: erwartet " + std::to_string(lattice_count(size)) + " Farbwerte, erhalten " +
                         std::to_string(data.size()) + ".");
}

PixelSet Cube::identity_lattice(int size) {
    // Tested here as well, because identity() calls this before any constructor runs, and size 1
    // would divide by zero below.
    if (size < 2) throw ValueError("Cube: Groesse muss mindestens 2 sein, erhalten " + std::to_string(size) + ".");
    PixelSet lattice(lattice_count(size));
    std::vector<double> axis(static_cast<std::size_t>(size));
    // Dividing by size - 1 puts the first point at 0 and the last at exactly 1; at size 33, index
    // 8 gives 0.25. All three channels share these values.
    for (int i = 0; i < size; ++i) axis[static_cast<std::size_t>(i)] = static_cast<double>(i) / (size - 1);
    std::size_t p = 0;
    for (int r = 0; r < size; ++r)
        for (int g = 0; g < size; ++g)
            for (int b = 0; b < size; ++b) lattice[p++] = {axis[r], axis[g], axis[b]};
    return lattice;
}

// Sampling this cube returns the input limited to 0..1, apart from rounding.
Cube Cube::identity(int size, std::string title) {
    return Cube(size, identity_lattice(size), {0, 0, 0}, {1, 1, 1}, std::move(title));
}

// The function gets the whole lattice in one call and must return one colour per point in the same
// order. The count is checked, the order cannot be.
Cube Cube::from_lattice_fn(const LatticeFn& fn, int size, std::string title) {
    PixelSet values = fn(identity_lattice(size));
    if (values.size() != lattice_count(size))
        throw ValueError("from_lattice_fn: die Farbfunktion lieferte " + std::to_string(values.size()) +
                         " statt " + std::to_string(lattice_count(size)) + " Farbwerte.");
    return Cube(size, std::move(values), {0, 0, 0}, {1, 1, 1}, std::move(title));
}

// ---------------------------------------------------------------- .cube files

Cube Cube::load(const std::string& path) { return parse(_read_file(path), path); }

// Gathers header values and rows in one pass, in whatever order they come, and judges them only at
// the end. If a keyword is repeated, the last line wins; unknown lines are skipped. `path` is used
// for the messages alone.
Cube Cube::parse(std::string_view text, const std::string& path) {
    std::string parsed_title;
    std::int64_t declared = 0;
    bool have_size = false;
    std::optional<Vec3> domain_lo, domain_hi;
    std::optional<std::pair<double, double>> input_range;
    PixelSet rows;
    // Estimates one row per 16 bytes of text, capped at 4194304 rows so that a very large text
    // does not claim memory for rows it may not contain.
    rows.reserve(std::min<std::size_t>(text.size() / 16 + 1, std::size_t{1} << 22));

    std::size_t pos = 0;
    const std::size_t n = text.size();
    while (pos < n) {
        std::size_t end = pos;
        while (end < n && text[end] != '\n' && text[end] != '\r') ++end;
        const std::string_view line = _trim(text.substr(pos, end - pos));
        pos = end;
        // Accepts all three line endings and takes "\r\n" as one. Moving past the line break is
        // also what brings the loop forward on empty lines.
        if (pos < n) pos += (text[pos] == '\r' && pos + 1 < n && text[pos + 1] == '\n') ? 2 : 1;
        if (line.empty() || line.front() == '#') continue;

        // Data rows first: they are by far the most common lines, and no keyword reads
        // as a number (keywords start with T, L or D; number words are nan/inf).
        std::string_view fields[3];
        // Three readable numbers make a row; anything further on the line is ignored. A line that
        // fails here goes on to the keyword tests. The words nan and inf are numbers too, so a row
        // may hold values that are not finite.
        if (_split(line, fields, 3) == 3) {
            Vec3 v;
            if (_read_double(fields[0], v[0]) && _read_double(fields[1], v[1]) && _read_double(fields[2], v[2])) {
                rows.push_back(v);
                continue;
            }
        }
        if (_ieq_prefix(line, "TITLE")) {
            parsed_title = _title_from(line);
        } else if (_ieq_prefix(line, "LUT_3D_SIZE")) {
            std::string_view size_fields[2];
            // Read as 64 bits, so an oversized declaration appears in the messages below with its
            // real value instead of a wrapped one.
            if (_split(line, size_fields, 2) != 2 || !_read_int(size_fields[1], declared))
                throw ValueError(path + ": LUT_3D_SIZE ohne gueltige ganze Zahl.");
            have_size = true;
        } else if (_ieq_prefix(line, "LUT_1D_SIZE")) {
            throw ValueError(path + ": 1D-LUTs werden nicht unterstuetzt (nur LUT_3D_SIZE).");
        } else if (_ieq_prefix(line, "LUT_3D_INPUT_RANGE")) {
            input_range = _range_from(line, path);
        } else if (_ieq_prefix(line, "DOMAIN_MIN")) {
            domain_lo = _domain_from(line, "DOMAIN_MIN", path);
        } else if (_ieq_prefix(line, "DOMAIN_MAX")) {
            domain_hi = _domain_from(line, "DOMAIN_MAX", path);
        }
    }

    // Resolve's LUT_3D_INPUT_RANGE is the domain on all three channels, as OpenColorIO
    // reads it. LUT_1D_INPUT_RANGE belongs to a 1D shaper, which is refused above, so it
    // is skipped like any other unknown line.
    Vec3 lo = domain_lo.value_or(Vec3{0, 0, 0}), hi = domain_hi.value_or(Vec3{1, 1, 1});
    if (input_range) {
        const Vec3 range_lo{input_range->first, input_range->first, input_range->first};
        const Vec3 range_hi{input_range->second, input_range->second, input_range->second};
        // Both forms may stand together if they agree: a range of 0 1 fits DOMAIN_MAX 1 1 1 but
        // conflicts with 2 2 2. Comparing only the lines actually given keeps the defaults from
        // causing a conflict.
        if ((domain_lo && *domain_lo != range_lo) || (domain_hi && *domain_hi != range_hi))
            throw ValueError(path + ": LUT_3D_INPUT_RANGE und DOMAIN_MIN/DOMAIN_MAX widersprechen sich.");
        lo = range_lo;
        hi = range_hi;
    }

    if (!have_size) throw ValueError(path + ": kein LUT_3D_SIZE gefunden.");
    if (declared < 2)
        throw ValueError(path + ": LUT_3D_SIZE muss mindestens 2 sein, gefunden " + std::to_string(declared) + ".");
    // Compare the row count before allocating anything of the declared size.
    const auto size_n = static_cast<std::uint64_t>(declared);
    // Above this bound the product would wrap in 64 bits and might match the row count by
    // accident, so the condition below does not compute it then. At size 33 exactly 35937 rows are
    // required.
    const bool fits = size_n <= 2642245;  // cube root of 2^64
    if (!fits || size_n * size_n * size_n != rows.size())
        throw ValueError(path + ": erwartet " + _cube_text(size_n) + " Zeilen, gefunden " +
                         std::to_string(rows.size()) + ".");

    // Fits an int, because the bound above has already limited the size.
    const int size = static_cast<int>(declared);
    PixelSet lattice(rows.size());
    const std::size_t s = static_cast<std::size_t>(size);
    std::size_t row = 0;
    // In the file red changes fastest, in memory blue does. At size 2 the file's second row is red
    // 1, green 0, blue 0 and goes to index (1 * 2 + 0) * 2 + 0 = 4.
    for (std::size_t b = 0; b < s; ++b)
        for (std::size_t g = 0; g < s; ++g)
            for (std::size_t r = 0; r < s; ++r) lattice[(r * s + g) * s + b] = rows[row++];
    return Cube(size, std::move(lattice), lo, hi, std::move(parsed_title));
}

// The inverse of parse, with `precision` digits after the point. Values are rounded to that, so a
// cube read back may differ slightly from this one.
std::string Cube::to_text(int precision) const {
    if (precision < 0) throw ValueError("Cube: precision darf nicht negativ sein.");
    std::string out;
    // Allows for a sign, a leading digit, the point and a separator around the decimals of each
    // number.
    out.reserve(64 + data.size() * 3 * static_cast<std::size_t>(precision + 4));
    if (!title.empty()) {
        // Works on a copy, so the cube's own title keeps its quotes and line breaks.
        std::string shown = title;
        // Quotes would end the title early and a line break would start a data row.
        for (char& c : shown) {
            if (c == '"') c = '\'';
            else if (c == '\n' || c == '\r') c = ' ';
        }
        out += "TITLE \"";
        out += shown;
        out += "\"\n";
    }
    out += "LUT_3D_SIZE " + std::to_string(size) + "\n";
    out += "DOMAIN_MIN ";
    _append_row(out, domain_min, precision);
    out += "DOMAIN_MAX ";
    _append_row(out, domain_max, precision);
    const std::size_t s = static_cast<std::size_t>(size);
    // Without this test a lattice of the wrong size would be read out of bounds. Only the header
    // is written then, and parse refuses such a text for its missing rows.
    if (data.size() == lattice_count(size)) {
        for (std::size_t b = 0; b < s; ++b)
            for (std::size_t g = 0; g < s; ++g)
                for (std::size_t r = 0; r < s; ++r) _append_row(out, data[(r * s + g) * s + b], precision);
    }
    return out;
}

// The text is built first, so a negative precision throws before any file is created.
std::string Cube::save(const std::string& path, int precision) const {
    const std::string text = to_text(precision);
    // Write beside the target and rename, so readers never see a half-written LUT.
    const auto slash = path.find_last_of('/');
    // The slash stays with the folder: "luts/a.cube" splits into "luts/" and "a.cube", and the
    // temporary file becomes "luts/.a.cube.tmp-" plus process number and counter. A bare name
    // leaves the folder empty.
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Shared by all threads; together with the process number it keeps simultaneous saves from
    // using the same temporary name.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // O_EXCL refuses a name that already exists, for instance one left by an earlier process
        // with the same number. Only that case is tried again, with the next counter value. The
        // mode is narrowed by the umask, as for any new file.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    // Relies on errno from the last open, so no call that could change it may be put in between.
    if (fd < 0) _throw_os(errno, "LUT-Datei kann nicht geschrieben werden: " + path);
    struct stat existing {};
    // The rename installs a new file, so the mode of the old one is carried over. The result is
    // ignored: a refused mode change does not stop the save.
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        (void)::fchmod(fd, existing.st_mode & 07777);
    _write_all(fd, text, path, temp);
    // The descriptor is not closed again after a failure; only the temporary file is removed. An
    // existing target has not been touched up to here.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        _throw_os(error, "LUT-Datei kann nicht geschrieben werden: " + path);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        _throw_os(error, "LUT-Datei kann nicht geschrieben werden: " + path);
    }
    return path;
}

// ---------------------------------------------------------------- sampling

void Cube::sample(std::span<const Vec3> in, std::span<Vec3> out, bool tetrahedral) const noexcept {
    // The shorter span decides; further entries of `out` keep their content.
    const std::size_t count = std::min(in.size(), out.size());
    if (!_usable(*this)) {
        // The method is noexcept, so an unusable cube is reported through NaN colours instead of
        // an exception.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t i = 0; i < count; ++i) out[i] = {nan, nan, nan};
        return;
    }
    Axis axes[3];
    // Domain and method are the same for the whole call, so one of the four kernels is picked once
    // here.
    const bool unit = _axes(*this, axes);
    const Vec3* lattice = data.data();
    if (tetrahedral) {
        if (unit) _sample_kernel<true, true>(lattice, size, axes, in.data(), out.data(), count);
        else _sample_kernel<true, false>(lattice, size, axes, in.data(), out.data(), count);
    } else {
        if (unit) _sample_kernel<false, true>(lattice, size, axes, in.data(), out.data(), count);
        else _sample_kernel<false, false>(lattice, size, axes, in.data(), out.data(), count);
    }
}

// Sets up the axes anew for this one colour; many colours are better passed as one span.
Vec3 Cube::sample(const Vec3& colour, bool tetrahedral) const noexcept {
    Vec3 out;
    sample(std::span<const Vec3>(&colour, 1), std::span<Vec3>(&out, 1), tetrahedral);
    return out;
}

PixelSet Cube::sample(const PixelSet& colours, bool tetrahedral) const {
    PixelSet out(colours.size());
    sample(std::span<const Vec3>(colours), std::span<Vec3>(out), tetrahedral);
    return out;
}

// The result acts like this cube followed by `other`, keeping this cube's size and domain. Only
// the lattice points are passed through, so finer detail of `other` between them is lost, and
// `other` clamps the values to its own domain.
Cube Cube::compose(const Cube& other, std::optional<std::string> new_title) const {
    Cube result = *this;
    other.sample(std::span<const Vec3>(data), std::span<Vec3>(result.data), true);
    // An empty title that was passed in is kept; only an absent one gives the joined names.
    result.title = new_title ? std::move(*new_title) : title + "+" + other.title;
    return result;
}

Cube Cube::blend_with_identity(double strength, std::optional<std::string> new_title) const {
    // NaN strength stays NaN and so yields a NaN lattice, which the finiteness check
    // of the grading run refuses.
    const double s = strength < 0.0 ? 0.0 : (strength > 1.0 ? 1.0 : strength);
    Cube result = *this;
    const PixelSet ident = identity_lattice(size);
    // With strength 0.25, a lattice value of 0.7 where the identity has 0.5 becomes 0.5 * 0.75 +
    // 0.7 * 0.25 = 0.55.
    for (std::size_t i = 0; i < result.data.size(); ++i)
        for (int ch = 0; ch < 3; ++ch) result.data[i][ch] = ident[i][ch] * (1.0 - s) + data[i][ch] * s;
    if (new_title) result.title = std::move(*new_title);
    return result;
}

Image Cube::apply_to_image(const Image& image, bool tetrahedral) const {
    Image result;
    result.height = image.height;
    result.width = image.width;
    // Sized by the pixels present, not by height times width, so input and output spans match in
    // length.
    result.pixels.resize(image.pixels.size());
    sample(std::span<const Vec3>(image.pixels), std::span<Vec3>(result.pixels), tetrahedral);
    return result;
}

namespace {

// Colours pass the LUT in blocks small enough to stay in the first-level cache.
constexpr std::size_t kRgb8Block = 4096;

std::uint8_t _to_level(double v) noexcept {
    // NaN becomes 0 first: clamp would let it through, and converting it to an integer is
    // undefined.
    v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
    // Adding a half rounds to the nearest level: 0.5 gives 127.5 + 0.5 = 128. At 1.0 the sum is
    // 255.5, which is cut to 255 and still fits the byte.
    return static_cast<std::uint8_t>(v * 255.0 + 0.5);
}

}  // namespace

namespace {

// Where each 8-bit level v falls on each axis, as _locate finds it for v / 255: the lattice
// offset of its cell along that axis and the fraction inside the cell. With these 768 entries
// the kernel neither divides nor clamps per pixel, and computes exactly what sample() does.
struct Levels {
    // Indexed by channel, then level. Adding one offset from each channel gives the position of
    // the cell's lowest corner.
    std::ptrdiff_t offset[3][256];
    double frac[3][256];
};

template <bool UnitSpan>
void _fill_levels(const Axis (&axes)[3], int n, Levels& levels) noexcept {
    // Must match the strides of _sample_kernel, as both address the same lattice layout.
    const std::ptrdiff_t stride[3] = {static_cast<std::ptrdiff_t>(n) * n, n, 1};
    for (int ch = 0; ch < 3; ++ch)
        for (int v = 0; v < 256; ++v) {
            // At size 33 over the domain 0 to 1, level 128 gives 128 / 255 * 32 = 16.06, so cell
            // 16 with fraction 0.06; for red the offset is 16 * 1089 = 17424.
            const int cell = _locate<UnitSpan>(v / 255.0, axes[ch], n - 1, n - 2, levels.frac[ch][v]);
            levels.offset[ch][v] = cell * stride[ch];
        }
}

}  // namespace

// Works in place on three bytes per pixel in the order red, green, blue. One or two bytes left
// over at the end stay unchanged.
void Cube::apply_to_rgb8(std::span<std::uint8_t> rgb) const noexcept {
    const std::size_t count = rgb.size() / 3;
    std::uint8_t* p = rgb.data();
    if (!_usable(*this)) {  // every colour NaN, so every byte 0
        std::fill(p, p + count * 3, std::uint8_t{0});
        return;
    }
    Axis axes[3];
    // Filled anew on each call, at the cost of 768 lookups, which pays off for images but not for
    // a handful of pixels.
    Levels levels;
    if (_axes(*this, axes)) _fill_levels<true>(axes, size, levels);
    else _fill_levels<false>(axes, size, levels);
    const std::ptrdiff_t sr = static_cast<std::ptrdiff_t>(size) * size, sg = size, sb = 1;
    const Vec3* lattice = data.data();
    for (std::size_t i = 0; i < count; ++i, p += 3) {
        // All three bytes are copied before the first is overwritten, since each output channel
        // depends on all inputs.
        const std::uint8_t r = p[0], g = p[1], b = p[2];
        const Vec3* base = lattice + (levels.offset[0][r] + levels.offset[1][g] + levels.offset[2][b]);
        const Vec3 out = _tetrahedral(base, levels.frac[0][r], levels.frac[1][g], levels.frac[2][b], sr, sg, sb);
        for (int ch = 0; ch < 3; ++ch) p[ch] = _to_level(out[ch]);
    }
}

// Takes colours at full precision, so their fractions are not limited to the 256 levels and go
// through sample(). The shorter of the two spans limits the count.
void Cube::apply_to_rgb8(std::span<const Vec3> pixels, std::span<std::uint8_t> out) const noexcept {
    const std::size_t count = std::min(pixels.size(), out.size() / 3);
    // A fixed array on the stack, reused for each block, so nothing is allocated that could fail
    // in a noexcept method.
    Vec3 block[kRgb8Block];
    for (std::size_t start = 0; start < count; start += kRgb8Block) {
        // The last block may be shorter: 10000 colours go through as 4096, 4096 and 1808.
        const std::size_t n = std::min(kRgb8Block, count - start);
        sample(pixels.subspan(start, n), std::span<Vec3>(block, n));
        std::uint8_t* bytes = out.data() + start * 3;
        for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) bytes[i * 3 + c] = _to_level(block[i][c]);
    }
}

// Gives the largest difference in a single channel, not a distance between colours. An unusable
// cube also gives 0, so that value alone does not prove an identity.
double Cube::max_deviation_from_identity() const noexcept {
    if (!_usable(*this)) return 0.0;
    double worst = 0.0;
    // Runs along with the three loops, which therefore have to keep the order of the lattice: red
    // outside, blue inside.
    std::size_t p = 0;
    for (int r = 0; r < size; ++r)
        for (int g = 0; g < size; ++g)
            for (int b = 0; b < size; ++b, ++p) {
                const double id[3] = {static_cast<double>(r) / (size - 1), static_cast<double>(g) / (size - 1),
                                      static_cast<double>(b) / (size - 1)};
                for (int ch = 0; ch < 3; ++ch) {
                    // A stored 0.55 where the identity has 0.5 counts as 0.05, in either
                    // direction.
                    const double d = std::fabs(data[p][ch] - id[ch]);
                    // NaN anywhere makes the answer NaN.
                    if (d > worst || d != d) worst = d;
                    // No later difference could make the answer a number again, so the rest of the
                    // lattice is skipped.
                    if (worst != worst) return worst;
                }
            }
    return worst;
}

}  // namespace lumivane
