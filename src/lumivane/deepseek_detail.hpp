// Internals of the HTTPS transport and the answer parser shared between their units and
// their tests. Nothing here is reachable from the configuration.
#pragma once

#include <string>
#include <string_view>

#include "support/json_out.hpp"

namespace lumivane::deepseek::detail {

// The shared reader of support/json_read.hpp (Python's json.loads; ValueError naming the
// position only).
Json read_json(std::string_view text);

// The request body as Python's json.dumps writes it (", " and ": " separators, every
// non-ASCII character as \uXXXX). Raises ValueError for NaN, infinities and invalid UTF-8.
std::string write_request_json(const Json& payload);

// A base address without its trailing "/" characters.
std::string without_trailing_slashes(std::string url);

// Test seam: trust exactly the certificates in `path` instead of the system store (empty:
// back to the system store). Used only by the HTTPS test, which makes its own certificate.
void set_ca_file_for_tests(const std::string& path);

}  // namespace lumivane::deepseek::detail
