// Unicode on UTF-8 text, read with the rules Python applies to its str type: what counts as
// a character, as white space, as a letter or digit. Every module that trims, tests for
// blankness, counts or cuts text by characters uses these, so they all agree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumivane::text {

struct CodePoint {
    char32_t value;      // U+FFFD for a malformed sequence
    std::size_t length;  // bytes taken; a malformed sequence takes one byte
    bool valid;
};

// The character at byte `at` (< text.size()). Overlong forms, surrogates and values above
// U+10FFFF are malformed; so is every byte of a broken sequence, one at a time, which is how
// Python reads undecodable file names (each byte its own character).
CodePoint decode_utf8(std::string_view text, std::size_t at) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// Characters, a malformed byte counting as one.
std::size_t code_point_count(std::string_view text) noexcept;

// The first `count` characters of `text`.
std::string first_code_points(std::string_view text, std::size_t count);

// Python's str.isspace() for one character: ASCII \t \n \v \f \r and blank, \x1c-\x1f,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c) noexcept;

// Python's str.strip() and str.lstrip() without arguments.
std::string strip(std::string_view text);
std::string lstrip(std::string_view text);

// True when `text` holds no character other than white space (the empty text included).
bool is_blank(std::string_view text) noexcept;

// Whether a character is a letter or digit. Outside ASCII this asks the system's Unicode
// character classes when a UTF-8 locale exists, else a table of the common non-letters.
bool is_letter_or_digit(char32_t c) noexcept;

}  // namespace lumivane::text
