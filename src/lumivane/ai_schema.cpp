/*
 * Checks a model's JSON answer against twelve fixed keys and rebuilds it as a new object, or
 * throws ValueError at the first failure. validate_look settles the set of keys first, so its
 * later lookups cannot miss, then sends each number through _number and handles the rationale
 * last. The key tables in the header drive both the expected set and the checks, so a new
 * parameter belongs there and in the array size of LOOK_FIELDS.
 */
#include "lumivane/ai_schema.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "support/errors.hpp"
#include "support/json_out.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace lumivane::ai_schema {

namespace {

constexpr std::size_t MAX_RATIONALE_CHARS = 2000;

// Range bounds print as Python prints the integers they were given.
std::string bound_text(double v) {
    // The limit of 1e15 keeps the cast to long long in range. A bound of -1.0 prints as "-1",
    // while 0.5 goes to format_float.
    if (std::floor(v) == v && std::fabs(v) < 1e15) return format("%lld", static_cast<long long>(v));
    return format_float(v);
}

}  // namespace

// Built once, on the first call. The size must equal 7 + 2 + 2 + 1: a longer table would write
// past the array, a shorter one would leave an empty name that validate_look then demands.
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
            // Any other binary value falls through to the message for non-numbers, as do booleans,
            // strings and null.
            if (big_integer_literal(value))
                throw ValueError(format("KI-Parameter %s ist keine endliche Zahl.", name.c_str()));
            [[fallthrough]];
        default: throw ValueError(format("KI-Parameter %s muss eine Zahl sein.", name.c_str()));
    }
    // Both bounds are allowed values. The finite test is needed because NaN makes both comparisons
    // false and would pass.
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
    // All twelve names are present by now, so a different size can only mean extra keys.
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
    std::string trimmed = text::strip(text);
    // The length is counted in code points on the untrimmed text: 1999 characters plus two blanks
    // make 2001 and are refused.
    if (trimmed.empty() || text::code_point_count(text) > MAX_RATIONALE_CHARS)
        throw ValueError("Die KI-Antwort braucht eine kurze, nicht leere Begruendung (maximal 2000 Zeichen).");
    result["rationale"] = std::move(trimmed);
    return result;
}

}  // namespace lumivane::ai_schema
