// The JSON reader of model answers and API responses (Python's json.loads, shared with the
// configuration), and parse_json, which digs the JSON value out of a model answer (code
// fences, prose around an object).
#include <string>
#include <string_view>

#include "lumivane/deepseek.hpp"
#include "lumivane/deepseek_detail.hpp"
#include "support/errors.hpp"
#include "support/json_read.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace lumivane::deepseek {

namespace {

bool starts_with_json_label(std::string_view s) {
    if (s.size() < 4) return false;
    const char* word = "json";
    for (std::size_t k = 0; k < 4; ++k)
        if ((s[k] | 0x20) != word[k]) return false;
    return true;
}

}  // namespace

namespace detail {

Json read_json(std::string_view text) { return lumivane::read_json(text); }

}  // namespace detail

Json parse_json(const std::string& text) {
    std::string body = text::strip(text);
    if (body.rfind("```", 0) == 0) {
        // The second piece of a split at every "```": the fenced text, or all after the
        // opening fence when it is never closed.
        const std::size_t close = body.find("```", 3);
        std::string piece = body.substr(3, close == std::string::npos ? std::string::npos : close - 3);
        std::string lead_trimmed = text::lstrip(piece);
        if (starts_with_json_label(lead_trimmed)) piece = lead_trimmed.substr(4);
        body = std::move(piece);
    }
    try {
        return detail::read_json(body);
    } catch (const ValueError&) {
        const std::size_t open = body.find('{');
        const std::size_t close = body.rfind('}');
        if (open == std::string::npos || close == std::string::npos || close < open) throw;
        return detail::read_json(std::string_view(body).substr(open, close - open + 1));
    }
}

}  // namespace lumivane::deepseek
