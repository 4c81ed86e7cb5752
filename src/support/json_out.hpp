// The engine's own JSON text: one line, UTF-8 with non-ASCII left unescaped,
// ", " and ": " as separators, floats written the way Python's repr writes them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumivane {

using Json = nlohmann::ordered_json;

// Json holds no integer wider than 64 bits. The readers that follow Python's json module
// keep a whole-number literal that no double can hold (a Python int that float() refuses)
// as its text in a binary value of this subtype; the writers print that text again.
inline constexpr std::uint8_t BIG_INTEGER_SUBTYPE = 0x49;
Json big_integer(std::string_view literal);
// The literal of such a value, or nothing for any other value.
std::optional<std::string> big_integer_literal(const Json& value);
// The member `key` of `object`, or null when `object` is no object or has no such member.
const Json* find_member(const Json& object, const char* key);

// Whether a stored value counts as true, as Python judges it: null, false, 0, "" and empty
// containers do not.
bool truthy(const Json& value);

// Shortest round-trip form with Python's rules: 1.0, 0.1, 1e-05, 1e+16, NaN, Infinity.
std::string format_float(double value);

// Variants of the one-line form. `ascii`: every non-ASCII character as \uXXXX (as Python's
// json.dumps writes request bodies), and text that is not UTF-8 is refused. `finite_only`:
// NaN and infinities are refused. Refusals are ValueError.
struct JsonStyle {
    bool ascii = false;
    bool finite_only = false;
};

// One-line engine JSON of any value (no trailing line break). Without `ascii`, text that is
// not valid UTF-8 is written with U+FFFD in its place, so the output always is.
std::string dump_json(const Json& value, JsonStyle style = {});

// Indented JSON as Python's json.dumps(indent=N, ensure_ascii=False) writes it:
// one member per line, "," at the line end, ": " between key and value.
std::string dump_json_indented(const Json& value, int indent = 2);

// The German plain-text form of a value inside a key listing: strings as they are,
// numbers as in JSON, nested values as one-line JSON.
std::string plain_text(const Json& value);

// One line per top-level key: key padded to 22 characters, one blank, the value.
std::string key_listing(const Json& record);

}  // namespace lumivane
