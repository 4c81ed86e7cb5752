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

}  // namespace lumivane::config
