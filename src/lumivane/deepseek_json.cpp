// The JSON reader of model answers and API responses, with Python's json.loads behaviour
// (including NaN, Infinity and -Infinity), and parse_json, which digs the JSON value out of
// a model answer (code fences, prose around an object).
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "lumivane/deepseek.hpp"
#include "lumivane/deepseek_detail.hpp"
#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace lumivane::deepseek {

namespace {

// Deep enough for any answer a model gives; shallow enough for small thread stacks.
constexpr int MAX_DEPTH = 256;

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    Json document() {
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        skip_ws();
        Json v = value(0);
        skip_ws();
        if (i_ != s_.size()) fail("Extra data", i_);
        return v;
    }

private:
    // Positions count characters (code points), as Python reports them.
    [[noreturn]] void fail(const char* what, std::size_t pos) const {
        std::size_t line = 1, column = 1, chars = 0;
        for (std::size_t k = 0; k < pos && k < s_.size(); ++k) {
            const auto c = static_cast<unsigned char>(s_[k]);
            if ((c & 0xC0) == 0x80) continue;
            ++chars;
            if (c == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw ValueError(format("%s: line %zu column %zu (char %zu)", what, line, column, chars));
    }

    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool starts_with(std::string_view word) const { return s_.substr(i_, word.size()) == word; }

    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    Json value(int depth) {
        if (i_ >= s_.size()) fail("Expecting value", i_);
        switch (s_[i_]) {
            case '"': return Json(string());
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            default: break;
        }
        struct Literal { std::string_view word; int kind; };
        static constexpr Literal literals[] = {{"null", 0}, {"true", 1}, {"false", 2}, {"NaN", 3},
                                               {"Infinity", 4}, {"-Infinity", 5}};
        for (const auto& lit : literals) {
            if (!starts_with(lit.word)) continue;
            i_ += lit.word.size();
            switch (lit.kind) {
                case 0: return Json(nullptr);
                case 1: return Json(true);
                case 2: return Json(false);
                case 3: return Json(std::numeric_limits<double>::quiet_NaN());
                case 4: return Json(std::numeric_limits<double>::infinity());
                default: return Json(-std::numeric_limits<double>::infinity());
            }
        }
        return number();
    }

    // -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?
    Json number() {
        const std::size_t start = i_;
        std::size_t k = i_;
        const auto digit = [&](std::size_t p) { return p < s_.size() && s_[p] >= '0' && s_[p] <= '9'; };
        if (k < s_.size() && s_[k] == '-') ++k;
        if (!digit(k)) fail("Expecting value", start);
        if (s_[k] == '0') {
            ++k;
        } else {
            while (digit(k)) ++k;
        }
        const std::size_t int_end = k;
        bool is_float = false;
        if (k < s_.size() && s_[k] == '.' && digit(k + 1)) {
            k += 1;
            while (digit(k)) ++k;
            is_float = true;
        }
        if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
            std::size_t e = k + 1;
            if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
            if (digit(e)) {
                while (digit(e)) ++e;
                k = e;
                is_float = true;
            }
        }
        i_ = k;
        const std::string_view text = s_.substr(start, k - start);
        const char* first = text.data();
        const char* last = text.data() + text.size();
        if (!is_float) {
            std::int64_t iv = 0;
            if (auto r = std::from_chars(first, last, iv); r.ec == std::errc() && r.ptr == last) return Json(iv);
            std::uint64_t uv = 0;
            if (auto r = std::from_chars(first, last, uv); r.ec == std::errc() && r.ptr == last) return Json(uv);
        }
        double dv = 0.0;
        const auto r = std::from_chars(first, last, dv);
        if (r.ec == std::errc::result_out_of_range) dv = out_of_range(text, int_end - start);
        return Json(dv);
    }

    // from_chars leaves overflow and underflow to the caller: ±inf or ±0, as float() gives.
    static double out_of_range(std::string_view text, std::size_t int_len) {
        const bool negative = text[0] == '-';
        const std::size_t int_start = negative ? 1 : 0;
        long long magnitude = 0;  // decimal exponent of the leading non-zero digit
        std::size_t p = int_start;
        while (p < int_len && text[p] == '0') ++p;
        if (p < int_len) {
            magnitude = static_cast<long long>(int_len - p) - 1;
        } else {
            std::size_t q = int_len + 1;  // past the '.'
            long long zeros = 0;
            while (q < text.size() && text[q] == '0') ++q, ++zeros;
            magnitude = -(zeros + 1);
        }
        const std::size_t e = text.find_first_of("eE");
        if (e != std::string_view::npos) {
            const std::string_view exp = text.substr(e + 1);
            const bool exp_negative = !exp.empty() && exp[0] == '-';
            std::string_view digits = exp.substr(!exp.empty() && (exp[0] == '-' || exp[0] == '+') ? 1 : 0);
            long long ev = 0;
            for (char c : digits) {
                ev = ev * 10 + (c - '0');
                if (ev > 1000000) break;
            }
            magnitude += exp_negative ? -ev : ev;
        }
        const double result = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -result : result;
    }

    unsigned hex4(std::size_t pos) const {
        if (pos + 4 > s_.size()) return 0x110000;
        unsigned v = 0;
        for (std::size_t k = pos; k < pos + 4; ++k) {
            const char c = s_[k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else return 0x110000;
        }
        return v;
    }

    std::string string() {
        const std::size_t open = i_++;
        std::string out;
        while (true) {
            if (i_ >= s_.size()) fail("Unterminated string starting at", open);
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c < 0x20) fail("Invalid control character at", i_);
            if (c != '\\') {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            if (i_ + 1 >= s_.size()) fail("Unterminated string starting at", open);
            const char esc = s_[i_ + 1];
            switch (esc) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = hex4(i_ + 2);
                    if (cp > 0xFFFF) fail("Invalid \\uXXXX escape", i_ + 1);
                    i_ += 6;
                    if (cp >= 0xD800 && cp <= 0xDBFF && starts_with("\\u")) {
                        const unsigned low = hex4(i_ + 2);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            i_ += 6;
                        }
                    }
                    // A lone surrogate has no UTF-8 form.
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                    append_utf8(out, static_cast<char32_t>(cp));
                    continue;
                }
                default: fail("Invalid \\escape", i_);
            }
            i_ += 2;
        }
    }

    Json object(int depth) {
        if (depth > MAX_DEPTH) fail("JSON nesting too deep", i_);
        ++i_;
        Json out = Json::object();
        skip_ws();
        if (at('}')) {
            ++i_;
            return out;
        }
        while (true) {
            if (!at('"')) fail("Expecting property name enclosed in double quotes", i_);
            std::string key = string();
            skip_ws();
            if (!at(':')) fail("Expecting ':' delimiter", i_);
            ++i_;
            skip_ws();
            out[key] = value(depth);
            skip_ws();
            if (at('}')) {
                ++i_;
                return out;
            }
            if (!at(',')) fail("Expecting ',' delimiter", i_);
            ++i_;
            skip_ws();
        }
    }

    Json array(int depth) {
        if (depth > MAX_DEPTH) fail("JSON nesting too deep", i_);
        ++i_;
        Json out = Json::array();
        skip_ws();
        if (at(']')) {
            ++i_;
            return out;
        }
        while (true) {
            out.push_back(value(depth));
            skip_ws();
            if (at(']')) {
                ++i_;
                return out;
            }
            if (!at(',')) fail("Expecting ',' delimiter", i_);
            ++i_;
            skip_ws();
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

bool starts_with_json_label(std::string_view s) {
    if (s.size() < 4) return false;
    const char* word = "json";
    for (std::size_t k = 0; k < 4; ++k)
        if ((s[k] | 0x20) != word[k]) return false;
    return true;
}

}  // namespace

namespace detail {

Json read_json(std::string_view text) { return Reader(text).document(); }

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
