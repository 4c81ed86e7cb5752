// The frame, style and parts that the grade report and the scene page share.
#include "lumivane/report_html.hpp"

#include <algorithm>
#include <cmath>

#include "support/base64.hpp"
#include "support/pyfmt.hpp"

namespace lumivane::report {
namespace {

// Margins around the plot area, in viewBox units. They hold the tick labels and captions, and
// x_at, y_at and chart_frame all use them, so curves, grid and frame stay aligned when one
// changes.
constexpr double LEFT = 54, RIGHT = 16, TOP = 24, BOTTOM = 42;

// Returns the fewest decimals, 0 to 3, that write the step between the first two ticks exactly,
// otherwise 4. A step of 0.25 gives 0.25, then 2.5, then 25, so two decimals. Only the first gap
// is measured, so the ticks must be evenly spaced.
int decimals_for(const std::vector<double>& ticks) {
    if (ticks.size() < 2) return 2;
    const double step = ticks[1] - ticks[0];
    for (int d = 0; d < 4; ++d) {
        const double scaled = step * std::pow(10.0, d);
        if (std::fabs(scaled - std::round(scaled)) < 1e-6) return d;
    }
    return 4;
}

// Dark neutral grey on screen, so the pictures are judged against a neutral surround as in a
// grading suite; white on paper. System fonts only: the page loads nothing.
const char* const BASE_STYLE = R"CSS(
:root{--bg:#222;--panel:#2b2b2b;--text:#e8e8e8;--muted:#a9a9a9;--line:#434343;--ref:#f2a541;--before:#b8b8b8;
--after:#55b4ff;--lut:#7fd17f;--warn:#ffb454;--warn-bg:#3d2a12;color-scheme:dark}
*{box-sizing:border-box}
html{background:var(--bg);color:var(--text);font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
body{margin:0 auto;max-width:1280px;padding:22px 28px 36px}
h1{font-size:1.7rem;line-height:1.2;margin:.15em 0 .25em;overflow-wrap:anywhere}
h2{font-size:1.05rem;margin:0 0 .5em}
h3{font-size:.9rem;margin:0 0 .4em;color:var(--muted);font-weight:600}
section{margin-top:24px}
code,.path{font-family:ui-monospace,"SF Mono",Menlo,Consolas,monospace;font-size:.85em}
.path{overflow-wrap:anywhere}
.kicker{margin:0;color:var(--muted);font-size:.78rem;letter-spacing:.08em;text-transform:uppercase}
.meta{margin:0;color:var(--muted)}
figure{margin:0}
img{display:block;width:100%;height:auto;background:#000}
figcaption{margin-top:4px;color:var(--muted);font-size:.85rem;overflow-wrap:anywhere}
.missing{display:flex;align-items:center;justify-content:center;aspect-ratio:16/9;border:1px dashed var(--line);color:var(--muted)}
.note{margin:0 0 .4em;color:var(--muted);font-size:.9rem}
.legend{list-style:none;margin:0 0 .4em;padding:0;display:flex;flex-wrap:wrap;gap:4px 18px;font-size:.85rem}
.swatch{display:inline-block;width:24px;margin-right:6px;vertical-align:middle;border-top:3px solid}
.swatch.ref{border-color:var(--ref)}.swatch.before{border-color:var(--before);border-top-style:dashed}
.swatch.after{border-color:var(--after)}.swatch.lut{border-color:var(--lut)}
.swatch.identity{border-color:var(--muted);border-top-width:1.5px;border-top-style:dashed}
.chart{display:block;width:100%;height:auto}
.chart .plot{fill:var(--panel)}
.chart .grid{stroke:var(--line);stroke-width:1}
.chart .zero{stroke:var(--muted);stroke-width:1}
.chart text{fill:var(--muted);font-size:13px;font-family:inherit}
.chart .caption{fill:var(--text);font-size:13.5px}
.chart .identity{stroke:var(--muted);stroke-width:1.2;stroke-dasharray:5 4}
.chart .ref{stroke:var(--ref);fill:var(--ref)}.chart .before{stroke:var(--before);fill:var(--before)}
.chart .after{stroke:var(--after);fill:var(--after)}.chart .lut{stroke:var(--lut);fill:var(--lut)}
table{width:100%;border-collapse:collapse;font-size:.9rem}
th,td{padding:3px 8px;text-align:left;vertical-align:top;border-bottom:1px solid var(--line)}
tbody th{width:34%;font-weight:normal;color:var(--muted)}
tr.group th{padding-top:12px;color:var(--text);font-weight:600;border-bottom:1px solid var(--muted)}
td{font-variant-numeric:tabular-nums;overflow-wrap:anywhere}
footer{margin-top:28px;color:var(--muted);font-size:.8rem}
@page{size:A4;margin:11mm}
@media print{
:root{--bg:#fff;--panel:#f7f7f7;--text:#111;--muted:#555;--line:#c8c8c8;--ref:#c46a00;--before:#6e6e6e;--after:#0b62b5;
--lut:#1d8a2e;--warn:#a85b00;--warn-bg:#fff3df;color-scheme:light}
html{font-size:9pt}
body{max-width:none;padding:0}
section{margin-top:10px}
footer{margin-top:10px}
}
)CSS";

}  // namespace

// Works for element text and for quoted attribute values, since both quote characters are
// replaced. UTF-8 sequences pass unchanged because their bytes never equal these ASCII characters.
// Text must be escaped once only: a second pass would turn "&lt;" into "&amp;lt;".
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Leaves the body element open, so the caller appends the content and the closing tags. page_css
// goes in unescaped after BASE_STYLE, which lets its rules win over base rules of equal
// specificity.
std::string page_start(const std::string& title, std::string_view page_css) {
    std::string s = "<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n";
    // A policy in a meta element governs only what comes after it, so it stands before the style
    // element. Any new kind of resource needs its own directive here or the browser refuses to
    // load it.
    s += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; style-src "
         "'unsafe-inline'\">\n";
    s += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    s += "<title>" + escape_html(title) + "</title>\n";
    s += "<style>" + std::string(BASE_STYLE) + std::string(page_css) + "</style>\n</head>\n<body>\n";
    return s;
}

// Empty bytes mark a picture that cannot be shown: its note fills a placeholder box and the
// caption still appears. Both css and mime are inserted unescaped and must be plain tokens. The
// width and height attributes let the browser reserve the right space before decoding.
std::string picture_html(const Picture& p, const char* css) {
    std::string s = std::string("<figure class=\"") + css + "\">";
    if (p.bytes.empty()) {
        s += "<div class=\"missing\">" + escape_html(p.note) + "</div>";
    } else {
        s += "<img src=\"data:" + p.mime + ";base64," + base64_encode(p.bytes) + "\" width=\"" + std::to_string(p.width) +
             "\" height=\"" + std::to_string(p.height) + "\" alt=\"" + escape_html(p.caption) + "\">";
    }
    return s + "<figcaption title=\"" + escape_html(p.caption) + "\">" + escape_html(p.caption) + "</figcaption></figure>";
}

// The pointer refers into object, so it is valid only while object lives unchanged. A key holding
// JSON null yields a non-null pointer, which number and text handle themselves.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// NaN stands for a missing or non-numeric value. It travels through to fixed, signed_fixed and
// improvement_text, which print it as a dash, so callers need no check of their own.
double number(const Json* value) {
    return value && value->is_number() ? value->get<double>() : std::nan("");
}
double number(const Json& object, const char* key) { return number(member(object, key)); }

std::string text(const Json* value) {
    if (!value || value->is_null()) return "";
    return value->is_string() ? value->get<std::string>() : plain_text(*value);
}
std::string text(const Json& object, const char* key) { return text(member(object, key)); }

std::string fixed(double value, int decimals) {
    return std::isfinite(value) ? format("%.*f", decimals, value) : "–";
}
std::string signed_fixed(double value, int decimals) {
    return std::isfinite(value) ? format("%+.*f", decimals, value) : "–";
}

std::string improvement_text(double percent) {
    if (!std::isfinite(percent)) return "–";
    const std::string amount = fixed(std::fabs(percent), 1);
    // Compares the rounded text, not the number, so a change too small to display never reads as
    // better or worse: 0.04 becomes "0.0" and counts as unchanged, while 0.06 gives "0.1 %
    // besser".
    if (amount == "0.0") return "unverändert";
    return amount + (percent > 0 ? " % besser" : " % schlechter");
}

// A method without an entry is shown under its raw name.
std::string method_label(const std::string& method) {
    static const std::pair<const char*, const char*> labels[] = {
        {"reference_match_plus_ai_look", "Referenz-Match mit KI-Look"},
        {"reference_lut_plus_ai_look", "Referenz-LUT mit KI-Look"},
        {"normalize_plus_ai_look", "Normalisierung mit KI-Look"},
        {"reference_match", "Referenz-Match"},
        {"reference_lut", "Referenz-LUT"},
        {"normalize_only", "Nur Normalisierung"},
    };
    for (const auto& [key, label] : labels)
        if (method == key) return label;
    return method;
}

// ---- charts ----

double Chart::x_at(double x) const { return LEFT + (x - x0) / (x1 - x0) * (width - LEFT - RIGHT); }
// SVG y grows downwards, so y1 lands on TOP and y0 on the bottom edge. With a height of 300 and a
// range of 0 to 1, 0.25 maps to 24 + 0.75 * 234 = 199.5. Nothing is clamped, and y0 and y1 must
// differ.
double Chart::y_at(double y) const { return TOP + (y1 - y) / (y1 - y0) * (height - TOP - BOTTOM); }

// Picks the first step of 1, 2, 2.5 or 5 times a power of ten that puts at most count + 1 ticks in
// the range. For 0 to 1 with count 5 it climbs from 0.01; 0.1 would give 11 ticks, 0.2 gives 6 and
// is taken. count must be positive.
std::vector<double> nice_ticks(double lo, double hi, int count) {
    const double span = hi - lo;
    // The negated test also catches NaN. An empty, reversed or infinite range gets a single tick
    // at lo.
    if (!(span > 0) || !std::isfinite(span)) return {lo};
    const double power = std::pow(10.0, std::floor(std::log10(span / count)) - 1);
    double step = power;
    for (double scale = power;; scale *= 10) {
        bool found = false;
        for (double m : {1.0, 2.0, 2.5, 5.0}) {
            step = m * scale;
            // Counts the multiples of step between lo and hi. The small tolerance keeps an end
            // that division puts just off a whole number, as 0.3 / 0.1 comes out slightly below 3.
            if (std::floor(hi / step + 1e-9) - std::ceil(lo / step - 1e-9) + 1 <= count + 1) {
                found = true;
                break;
            }
        }
        if (found) break;
    }
    std::vector<double> ticks;
    // Starts at the first multiple of step not below lo, so ticks need not touch the range's ends.
    // Values next to zero, negative zero included, become exactly 0.0: chart_frame compares with
    // 0.0 to find the axis, and a label could otherwise read "-0.0".
    for (double t = std::ceil(lo / step - 1e-9) * step; t <= hi + step * 1e-9; t += step)
        ticks.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
    return ticks;
}

// All labels share one number of decimals, so 0, 0.5 and 1 read "0.0", "0.5" and "1.0".
std::vector<Tick> labelled(const std::vector<double>& values) {
    const int d = decimals_for(values);
    std::vector<Tick> ticks;
    for (double v : values) ticks.push_back({v, format("%.*f", d, v)});
    return ticks;
}

std::string coordinate(double v) { return format("%.1f", v); }

// Returns an svg element that is still open: the caller adds its curves, placed with x_at and
// y_at, and then the closing tag. SVG paints in document order, so those curves lie over the
// background and grid drawn here.
std::string chart_frame(const Chart& c) {
    const double pw = c.width - LEFT - RIGHT, ph = c.height - TOP - BOTTOM;
    std::string s = "<svg class=\"chart " + std::string(c.css) + "\" viewBox=\"0 0 " + coordinate(c.width) + " " +
                    coordinate(c.height) + "\" role=\"img\" aria-label=\"" + escape_html(c.title) + "\">";
    s += "<title>" + escape_html(c.title) + "</title>";
    s += "<rect class=\"plot\" x=\"" + coordinate(LEFT) + "\" y=\"" + coordinate(TOP) + "\" width=\"" +
         coordinate(pw) + "\" height=\"" + coordinate(ph) + "\"/>";
    // Unlike on the x axis, a zero here gets the axis style even at the plot's edge. The label's
    // baseline sits 4 units below the line to centre the digits on it.
    for (const Tick& t : c.y_ticks) {
        const std::string y = coordinate(c.y_at(t.at));
        s += "<line class=\"" + std::string(t.at == 0.0 ? "zero" : "grid") + "\" x1=\"" + coordinate(LEFT) +
             "\" x2=\"" + coordinate(LEFT + pw) + "\" y1=\"" + y + "\" y2=\"" + y + "\"/>";
        s += "<text class=\"tick\" x=\"" + coordinate(LEFT - 6) + "\" y=\"" + coordinate(c.y_at(t.at) + 4) +
             "\" text-anchor=\"end\">" + escape_html(t.label) + "</text>";
    }
    for (const Tick& t : c.x_ticks) {
        const std::string x = coordinate(c.x_at(t.at));
        // A zero at the plot's edge is only its border; inside the plot it is an axis.
        const bool axis = t.at == 0.0 && c.x0 < 0.0 && c.x1 > 0.0;
        s += "<line class=\"" + std::string(axis ? "zero" : "grid") + "\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" +
             coordinate(TOP) + "\" y2=\"" + coordinate(TOP + ph) + "\"/>";
        s += "<text class=\"tick\" x=\"" + x + "\" y=\"" + coordinate(TOP + ph + 16) + "\" text-anchor=\"middle\">" +
             escape_html(t.label) + "</text>";
    }
    s += "<text class=\"caption\" x=\"" + coordinate(LEFT) + "\" y=\"" + coordinate(TOP - 9) + "\">" +
         escape_html(c.y_caption) + "</text>";
    s += "<text class=\"caption\" x=\"" + coordinate(LEFT + pw / 2) + "\" y=\"" + coordinate(c.height - 6) +
         "\" text-anchor=\"middle\">" + escape_html(c.x_caption) + "</text>";
    // Draws y = x only where both ranges overlap, which they must. With x from 0 to 1 and y from
    // 0.2 to 0.8 it runs from (0.2, 0.2) to (0.8, 0.8) and stays inside the plot.
    if (c.identity) {
        const double lo = std::max(c.x0, c.y0), hi = std::min(c.x1, c.y1);
        s += "<line class=\"identity\" x1=\"" + coordinate(c.x_at(lo)) + "\" y1=\"" + coordinate(c.y_at(lo)) +
             "\" x2=\"" + coordinate(c.x_at(hi)) + "\" y2=\"" + coordinate(c.y_at(hi)) + "\"/>";
    }
    return s;
}

}  // namespace lumivane::report
