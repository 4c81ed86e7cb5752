// Unicode on UTF-8 text with Python's str rules (see text.hpp).
#include "support/text.hpp"

#include <locale.h>
#include <wctype.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <cctype>

namespace lumivane::text {

// `at` must lie inside the text, as the lead byte is read unchecked. Malformed input reports
// length 1, so a caller adding `length` moves on by at least one byte and its loop ends.
CodePoint decode_utf8(std::string_view text, std::size_t at) noexcept {
    constexpr CodePoint MALFORMED{0xFFFD, 1, false};
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    char32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        // The mask leaves the lead byte's payload bits, and each following byte adds six more: C3
        // A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return MALFORMED;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (at + length > text.size()) return MALFORMED;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(at + k);
        if ((next & 0xC0) != 0x80) return MALFORMED;
        value = (value << 6) | (next & 0x3F);
    }
    static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    // Indexed by length, the table refuses overlong forms: C0 80 decodes to 0, below the 0x80 that
    // two bytes must reach. Surrogates and values above 0x10FFFF fail too.
    if (value < SMALLEST[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return MALFORMED;
    return {value, length, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint c = decode_utf8(text, i);
        if (!c.valid) return false;
        i += c.length;
    }
    return true;
}

// Each malformed byte counts as one code point, so "a", FF, "b" gives 3.
std::size_t code_point_count(std::string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += decode_utf8(text, i).length;
    return count;
}

// The cut falls between decoded code points, never inside a valid sequence; a count beyond the end
// returns the whole text.
std::string first_code_points(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) i += decode_utf8(text, i).length;
    return std::string(text.substr(0, i));
}

bool is_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Returns the text's size when it is empty or all blank, which `is_blank` relies on. A malformed
// byte decodes to U+FFFD, which is no space, and so stops the scan.
std::size_t first_non_space(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const CodePoint c = decode_utf8(text, i);
        if (!is_space(c.value)) break;
        i += c.length;
    }
    return i;
}

// `end` moves only past non-spaces, so inner blanks stay: " a b " from 1 gives 4, and `strip`
// keeps the three bytes "a b". With nothing but blanks it returns `from`, making the stripped text
// empty.
std::size_t end_of_non_space(std::string_view text, std::size_t from) noexcept {
    std::size_t end = from;
    for (std::size_t i = from; i < text.size();) {
        const CodePoint c = decode_utf8(text, i);
        i += c.length;
        if (!is_space(c.value)) end = i;
    }
    return end;
}

// A UTF-8 character-class locale for non-ASCII letters and digits, when the system has one.
locale_t unicode_locale() {
    // The search runs once and its result is kept for the whole process, including a null one when
    // no name is available.
    static const locale_t loc = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"})
            if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
        return static_cast<locale_t>(0);
    }();
    return loc;
}

}  // namespace

std::string strip(std::string_view text) {
    const std::size_t begin = first_non_space(text);
    return std::string(text.substr(begin, end_of_non_space(text, begin) - begin));
}

std::string lstrip(std::string_view text) { return std::string(text.substr(first_non_space(text))); }

bool is_blank(std::string_view text) noexcept { return first_non_space(text) == text.size(); }

bool is_letter_or_digit(char32_t c) noexcept {
    // ASCII is settled without the Unicode locale, and the bound keeps the argument in the range
    // isalnum accepts.
    if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
    if (locale_t loc = unicode_locale()) return ::iswalnum_l(static_cast<wint_t>(c), loc) != 0;
    // Without a Unicode locale: blanks, punctuation and symbols of the common blocks are
    // not letters; everything else outside ASCII is taken as one.
    const bool punctuation = (c >= 0x80 && c <= 0xBF && c != 0xAA && c != 0xB5 && c != 0xBA && c != 0xB2 &&
                              c != 0xB3 && c != 0xB9 && (c < 0xBC || c > 0xBE)) ||
                             c == 0xD7 || c == 0xF7 || (c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) ||
                             (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF0F) ||
                             (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
                             (c >= 0xFF5B && c <= 0xFF65) || (c >= 0x1F000 && c <= 0x1FAFF) ||
                             (c >= 0xE000 && c <= 0xF8FF) || (c >= 0x0300 && c <= 0x036F);
    // In this fallback 0xD7 is refused, while 0xE9 and the superscript 0xB2 pass.
    return !punctuation;
}

}  // namespace lumivane::text
