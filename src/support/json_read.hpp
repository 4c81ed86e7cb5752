// Reading JSON text the way Python's json.loads does, and checking bytes for UTF-8 the way
// Python's decoder reports a fault. Messages name positions only, never the text itself,
// since the text may be a configuration that holds a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json_out.hpp"

namespace lumivane {

// Reads one JSON document the way Python's json.loads does: the literals NaN, Infinity and
// -Infinity are accepted, duplicate keys keep the last value, an integer that no double
// holds becomes a big_integer (json_out.hpp), a leading byte-order mark and nesting deeper
// than 256 levels are refused. Raises ValueError with Python's message, which
// names the position only ("Expecting value: line 1 column 1 (char 0)").
Json read_json(std::string_view text);

// Python's words for the first fault of bytes decoded as UTF-8 ("'utf-8' codec can't decode
// byte 0xff in position 7: invalid start byte"), or nothing when the bytes are UTF-8.
std::optional<std::string> utf8_decode_error(std::string_view bytes);

}  // namespace lumivane
