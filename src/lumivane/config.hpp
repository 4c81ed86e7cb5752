// The engine's configuration: one flat key-value map over a fixed defaults table,
// stored as ~/.lumivane_deepseek.json or handed over on standard input ("-").
#pragma once

#include <string>

#include "support/json_out.hpp"

namespace lumivane::config {

// The default file path, ~/.lumivane_deepseek.json with the home folder expanded.
std::string config_path();

// The defaults table, in its order.
Json defaults();

// Loads the map from `path` (a file, or "-" for standard input) over the defaults.
// Every failure is a RuntimeError; a missing file is none.
Json load(const std::string& path);
Json load();

// Writes the whole map (two-blank indentation, 0600, never readable by others) and
// returns the path.
std::string save(const Json& configuration, const std::string& path);

// Expands a leading "~" to the user's home folder.
std::string expand_user(const std::string& path);

// Typed reading of one setting, the way a stored file may hold it; an absent key (or a
// configuration that is no object) gives the fallback. Numbers may be given as texts with
// white space around them and truth values count as 1 and 0; any other value, and a whole
// number that an int does not hold, is a ValueError naming the key and the value.
double setting_double(const Json& configuration, const char* key, double fallback);
long long setting_int(const Json& configuration, const char* key, long long fallback);
// Any present value, judged as Python judges truth.
bool setting_bool(const Json& configuration, const char* key, bool fallback);
// A text setting; null counts as absent, other non-texts as their JSON form.
std::string setting_text(const Json& configuration, const char* key, const std::string& fallback);
// An optional text setting: like every optional value of the configuration, null, false, 0,
// "" and an empty list or object mean "not given" (the empty text).
std::string optional_setting_text(const Json& configuration, const char* key);
// The setting when it is a text; anything else counts as not set and gives the empty text.
std::string setting_if_text(const Json& configuration, const char* key);

}  // namespace lumivane::config
