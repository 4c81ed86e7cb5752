#include "lumivane/ai_schema.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "support/errors.hpp"
#include "support/json_out.hpp"
#include "support/pyfmt.hpp"

namespace lumivane::ai_schema {

namespace {

constexpr std::size_t MAX_RATIONALE_CHARS = 2000;

// Decodes the code point at s[i] and its byte length; bytes that are not valid UTF-8 count
// as one character each.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    if (c < 0x80) { len = 1; return c; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else { len = 1; return 0xFFFD; }
    if (i + len > s.size()) { len = 1; return 0xFFFD; }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) { len = 1; return 0xFFFD; }
        cp = (cp << 6) | (b & 0x3F);
    }
    return cp;
}

bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::size_t first_non_space(std::string_view s) {
    std::size_t i = 0, len = 0;
    while (i < s.size() && is_space(decode(s, i, len))) i += len;
    return i;
}

std::size_t end_of_non_space(std::string_view s) {
    std::size_t end = 0, i = 0, len = 0;
    while (i < s.size()) {
        const char32_t cp = decode(s, i, len);
        i += len;
        if (!is_space(cp)) end = i;
    }
    return end;
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0, i = 0, len = 0;
    while (i < s.size()) {
        decode(s, i, len);
        i += len;
        ++n;
    }
    return n;
}

// Range bounds print as Python prints the integers they were given.
std::string bound_text(double v) {
    if (std::floor(v) == v && std::fabs(v) < 1e15) return format("%lld", static_cast<long long>(v));
    return format_float(v);
}

}  // namespace

namespace detail {

std::string strip(std::string_view text) {
    const std::size_t start = first_non_space(text);
    const std::size_t end = end_of_non_space(text);
    return end > start ? std::string(text.substr(start, end - start)) : std::string();
}

std::string lstrip(std::string_view text) { return std::string(text.substr(first_non_space(text))); }

}  // namespace detail

const std::array<std::string, 12>& LOOK_FIELDS() {
    static const std::array<std::string, 12> fields = [] {
        std::array<std::string, 12> f{};
        std::size_t k = 0;
        for (const char* name : SIGNED_PARAMETERS) f[k++] = name;
        for (const char* name : TINT_PARAMETERS) f[k++] = name;
        for (const char* name : UNIT_PARAMETERS) f[k++] = name;
        f[k] = "rationale";
        std::sort(f.begin(), f.end());
        return f;
    }();
    return fields;
}

double _number(const Json& value, const std::string& name, double low, double high) {
    double v;
    switch (value.type()) {
        case Json::value_t::number_integer: v = static_cast<double>(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: v = static_cast<double>(value.get<std::uint64_t>()); break;
        case Json::value_t::number_float: v = value.get<double>(); break;
        case Json::value_t::binary:
            if (big_integer_literal(value))
                throw ValueError(format("KI-Parameter %s ist keine endliche Zahl.", name.c_str()));
            [[fallthrough]];
        default: throw ValueError(format("KI-Parameter %s muss eine Zahl sein.", name.c_str()));
    }
    if (!std::isfinite(v) || v < low || v > high)
        throw ValueError(format("KI-Parameter %s muss endlich und zwischen %s und %s sein.", name.c_str(),
                                bound_text(low).c_str(), bound_text(high).c_str()));
    return v;
}

Json validate_look(const Json& value) {
    if (!value.is_object()) throw ValueError("Die KI-Antwort muss ein vollstaendiges Look-Objekt sein.");

    std::string missing;
    for (const std::string& field : LOOK_FIELDS()) {  // already in code-point order
        if (value.contains(field)) continue;
        if (!missing.empty()) missing += ", ";
        missing += field;
    }
    if (!missing.empty())
        throw ValueError("Unvollstaendige KI-Antwort; fehlende Look-Parameter: " + missing);
    if (value.size() != LOOK_FIELDS().size())
        throw ValueError("Die KI-Antwort enthaelt unbekannte Look-Parameter.");

    Json result = Json::object();
    for (const char* key : SIGNED_PARAMETERS) result[key] = _number(value.at(key), key, -1, 1);
    for (const char* key : TINT_PARAMETERS) {
        const Json& pair = value.at(key);
        if (!pair.is_array() || pair.size() != 2)
            throw ValueError(format("KI-Parameter %s muss genau zwei Zahlen enthalten.", key));
        result[key] = Json::array({_number(pair[0], key, -1, 1), _number(pair[1], key, -1, 1)});
    }
    for (const char* key : UNIT_PARAMETERS) result[key] = _number(value.at(key), key, 0, 1);

    const Json& rationale = value.at("rationale");
    if (!rationale.is_string())
        throw ValueError("Die KI-Antwort braucht eine kurze, nicht leere Begruendung (maximal 2000 Zeichen).");
    const std::string& text = rationale.get_ref<const std::string&>();
    std::string trimmed = detail::strip(text);
    if (trimmed.empty() || code_points(text) > MAX_RATIONALE_CHARS)
        throw ValueError("Die KI-Antwort braucht eine kurze, nicht leere Begruendung (maximal 2000 Zeichen).");
    result["rationale"] = std::move(trimmed);
    return result;
}

}  // namespace lumivane::ai_schema
