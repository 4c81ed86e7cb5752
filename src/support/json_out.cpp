/*
 * Turns Json values into text: one-line JSON, indented JSON and a plain key listing. Every form
 * ends in write_value, a recursive walk that appends to one caller-owned string and passes the
 * style down unchanged; the indented writer adds line breaks around it, and the listing calls it
 * through dump_json for numbers and nested values. Integers too wide for 64 bits travel as tagged
 * binary values holding their digits, which big_integer packs and big_integer_literal unpacks. No
 * state outlives a call, and a refused value leaves as a ValueError, so a caller gets the full
 * text or none.
 */
#include "support/json_out.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "support/errors.hpp"
#include "support/text.hpp"

namespace lumivane {

// Copies the characters without checking them. write_value prints them unquoted, so the literal
// must already be a valid JSON number.
Json big_integer(std::string_view literal) {
    return Json::binary(Json::binary_t::container_type(literal.begin(), literal.end()), BIG_INTEGER_SUBTYPE);
}

// Both the presence of a subtype and its value are checked, so binary data of another kind is
// never taken for a number.
std::optional<std::string> big_integer_literal(const Json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != BIG_INTEGER_SUBTYPE) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

// The pointer refers into `object` itself: it ends with the object, and adding or removing members
// can invalidate it, as ordered_json keeps them in a vector.
const Json* find_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// NaN counts as true, as in Python, because it compares unequal to 0.0.
bool truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        case Json::value_t::binary: return big_integer_literal(v).has_value();  // never zero
        default: return false;  // null, and discarded values
    }
}

std::string format_float(double value) {
    // NaN and infinities must leave before the digit split below, which relies on finding an 'e'
    // in the text.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // -0.0 compares equal to 0.0, so only the sign bit tells them apart.
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest digits that read back to the same double, in scientific form d.ddde±XX.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const bool negative = sci[0] == '-';
    const std::size_t e_pos = sci.find('e');
    std::string mantissa = sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0));
    // atoi takes the sign and leading zeros as they come: "1.5e-05" gives -5, and the digits
    // collected below are "15".
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    std::string out = negative ? "-" : "";
    // Python's limits for fixed notation: 0.0001 (exponent -4) stays "0.0001" while 0.00001
    // becomes "1e-05"; 1e15 is written out in full and 1e16 becomes "1e+16".
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict overlap for
        // "literal" + temporary string here.
        if (digits.size() > 1) out.append(1, '.').append(digits, 1);
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + ebuf;
    }
    // 0.00012 has the digits "12" and exponent -4, so three zeros go between the point and the
    // digits.
    if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
    // Too few digits for the integer part are filled with zeros: 1500 has the digits "15" and
    // int_len 4, giving "1500.0". With 12.5 the digits "125" are split after two instead.
    if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0') + ".0";
    return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

namespace {

// One UTF-16 code unit as \uXXXX.
void write_escape(std::string& out, std::uint16_t unit) {
    // Backslash, 'u', four hex digits and the terminator need seven bytes.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
    out += buf;
}

// Appends `s` quoted and escaped. The loop header does not advance `i`, so every branch must do so
// by the length it consumed.
void write_string(std::string& out, const std::string& s, JsonStyle style) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            default: break;
        }
        // The control characters without a short escape end up here. DEL is escaped only in the
        // ascii style.
        if (c < 0x20 || (style.ascii && c == 0x7F)) {
            write_escape(out, c);
            ++i;
            continue;
        }
        const text::CodePoint decoded = text::decode_utf8(s, i);
        if (!decoded.valid) {
            if (style.ascii) throw ValueError("Text ist kein gueltiges UTF-8.");
            out += "\xEF\xBF\xBD";  // keep the output valid UTF-8 whatever the input held
            // Skipping a single byte lets decoding resume at the next one, so valid text after a
            // fault is kept.
            ++i;
        } else if (decoded.length == 1 || !style.ascii) {
            out.append(s, i, decoded.length);
            i += decoded.length;
        } else {
            std::uint32_t cp = decoded.value;
            i += decoded.length;
            if (cp >= 0x10000) {
                cp -= 0x10000;
                write_escape(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
                write_escape(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
            } else {
                write_escape(out, static_cast<std::uint16_t>(cp));
            }
        }
    }
    out += '"';
}

// Recurses once per nesting level, so stack use grows with the depth of the value. Object members
// appear in the order ordered_json stores them, which is insertion order.
void write_value(std::string& out, const Json& v, JsonStyle style) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            if (style.finite_only && !std::isfinite(d)) throw ValueError("Zahl ist nicht endlich: " + format_float(d));
            out += format_float(d);
            break;
        }
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), style); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                write_value(out, item, style);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                write_string(out, key, style);
                out += ": ";
                write_value(out, item, style);
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
            // Other binary values never reach the output.
            out += big_integer_literal(v).value_or("null");
            break;
        default: out += "null"; break;  // discarded values never reach the output
    }
}

void write_indented(std::string& out, const Json& v, int indent, int depth) {
    const bool is_container = v.is_array() || v.is_object();
    // Empty containers take the one-line path and so print as [] or {} without a line break
    // inside.
    if (!is_container || v.empty()) {
        write_value(out, v, {});
        return;
    }
    // Members sit one level deeper than the closing bracket: with indent 2 at depth 1 they get
    // four blanks and the bracket two. `indent` must not be negative, since the cast would turn it
    // into a huge length.
    const std::string inner(static_cast<std::size_t>(indent) * (depth + 1), ' ');
    const std::string outer(static_cast<std::size_t>(indent) * depth, ' ');
    out += v.is_array() ? "[\n" : "{\n";
    bool first = true;
    if (v.is_array()) {
        for (const auto& item : v) {
            if (!first) out += ",\n";
            first = false;
            out += inner;
            write_indented(out, item, indent, depth + 1);
        }
    } else {
        for (const auto& [key, item] : v.items()) {
            if (!first) out += ",\n";
            first = false;
            out += inner;
            write_string(out, key, {});
            out += ": ";
            write_indented(out, item, indent, depth + 1);
        }
    }
    out += "\n" + outer + (v.is_array() ? "]" : "}");
}

}  // namespace

std::string dump_json_indented(const Json& value, int indent) {
    std::string out;
    write_indented(out, value, indent, 0);
    return out;
}

std::string dump_json(const Json& value, JsonStyle style) {
    std::string out;
    write_value(out, value, style);
    return out;
}

// The German words apply to the value itself only; booleans inside an array or object go through
// dump_json and stay true or false.
std::string plain_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "-";
    if (value.is_boolean()) return value.get<bool>() ? "ja" : "nein";
    return dump_json(value);
}

std::string key_listing(const Json& record) {
    std::string out;
    for (const auto& [key, value] : record.items()) {
        std::string line = key;
        // Python's ljust counts characters, not bytes.
        const std::size_t chars = text::code_point_count(key);
        // The check also keeps the unsigned subtraction from wrapping. A key of 5 characters gets
        // 17 blanks; one of 22 or more gets none and is followed by the single separating blank.
        if (chars < 22) line.append(22 - chars, ' ');
        out += line + " " + plain_text(value) + "\n";
    }
    return out;
}

}  // namespace lumivane
