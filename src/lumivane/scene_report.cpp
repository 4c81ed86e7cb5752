// The scene page. It shows what the batch measured and the shots' records hold; nothing is
// measured here. Frame, style, pictures and chart axes are the grade report's.
#include "lumivane/scene_report.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "lumivane/colorspace.hpp"
#include "lumivane/frames.hpp"
#include "lumivane/report.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/pyfmt.hpp"

namespace lumivane::scene_report {
namespace {

namespace fs = std::filesystem;
using report::escape_html;
using report::fixed;
using report::Picture;
using report::signed_fixed;
using report::text;

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

// Escapes the text itself, so callers pass the raw path; escaping it beforehand would show the
// character references as text.
std::string path_html(const std::string& s) { return "<span class=\"path\">" + escape_html(s) + "</span>"; }

// ---- pictures ----

Picture missing(const std::string& caption, const char* note) { return {caption, "", "", 0, 0, note}; }

// The two notes keep two cases apart: the record names no picture, or it names one that could not
// be embedded. Either way the page is still written, with the note in the picture's place.
Picture shot_picture(const Json& record, const char* key, const std::string& caption) {
    const std::string path = text(record, key);
    if (path.empty()) return missing(caption, "nicht erzeugt");
    try {
        return report::embed_picture(path, caption, SHOT_THUMBNAIL_SIDE);
    } catch (const Error&) {
        return missing(caption, "nicht lesbar");
    }
}

// A clip would need ffmpeg for one frame per page; its name says enough beside the stills.
Picture reference_picture(const std::string& file) {
    if (is_video_path(file)) return missing(base_name(file), "Clip");
    try {
        return report::embed_picture(file, base_name(file), report::THUMBNAIL_SIDE);
    } catch (const Error&) {
        return missing(base_name(file), "nicht lesbar");
    }
}

// ---- links ----

// Bytes outside the unreserved set and "/" as %XX, so names with blanks, "#" or "?" stay one path.
std::string percent_encoded(const std::string& path) {
    // The loop reads unsigned bytes because isalnum is undefined for negative values and %02X
    // needs 0 to 255. "Shot 1#.html" becomes "Shot%201%23.html", and a UTF-8 "ü" becomes "%C3%BC",
    // one escape per byte.
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
            out += static_cast<char>(c);
        else
            out += format("%%%02X", c);
    }
    return out;
}

fs::path normal_absolute(const std::string& path) {
    // With an error code the call does not throw for a file system error; the path is then used as
    // given.
    std::error_code error;
    fs::path p = fs::absolute(path, error);
    if (error) p = path;
    p = p.lexically_normal();
    // "/a/b/" has no file name after its closing slash, so its parent "/a/b" is taken. A folder
    // written with or without the slash thus gives the same path.
    return p.has_filename() ? p : p.parent_path();
}

// The shot page as seen from the batch folder, so the folder can be moved or shared whole.
std::string relative_href(const std::string& target, const std::string& folder) {
    const fs::path to = normal_absolute(target);
    // Compares path text only, without touching the disk. For the folder "/scene",
    // "/scene/s1/page.html" becomes "s1/page.html"; for "/scene/out" it becomes "../s1/page.html".
    // The result is empty when no relative path exists, such as between two drives, and the link
    // then holds the absolute path.
    const fs::path relative = to.lexically_relative(normal_absolute(folder));
    return percent_encoded((relative.empty() ? to : relative).generic_string());
}

// ---- figures ----

std::string spread_html(const SceneInput& in) {
    // A spread that was not measured becomes NaN, which `fixed` prints as a dash, so the row needs
    // no case of its own.
    const double before = in.spread_before.value_or(NAN), after = in.spread_after.value_or(NAN);
    std::string s = fixed(before, 4) + " → " + fixed(after, 4);
    if (std::isfinite(before) && std::isfinite(after) && before > 0) {
        // The test above rules out a division by zero. From 0.0400 to 0.0300 is 25, shown as "25 %
        // enger"; to 0.0500 is −25, shown as "25 % weiter". The word carries the sign, so the
        // number is negated for the second case.
        const double change = 100.0 * (before - after) / before;
        s += change >= 0 ? " (" + fixed(change, 0) + " % enger)" : " (" + fixed(-change, 0) + " % weiter)";
    }
    return s;
}

// a and b carry a sign because it names the side: negative a is towards green, negative b towards
// blue, as the chart's captions say.
std::string lab_html(const Vec3& lab) {
    return "L " + fixed(lab[0], 3) + " · a " + signed_fixed(lab[1], 3) + " · b " + signed_fixed(lab[2], 3);
}

// A patch of the colour itself, so the numbers have a face.
std::string swatch_html(const Vec3& lab) {
    const Vec3 rgb = oklab_to_srgb(lab);
    std::string hex = "#";
    for (double v : rgb) {
        // Oklab values can fall outside sRGB, so each channel is clamped. NaN passes through clamp
        // unchanged and has to be replaced first. A channel of 0.5 gives 127.5, rounded to 128 and
        // written as "80"; the clamp keeps every channel at two digits.
        const double level = std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 1.0);
        hex += format("%02x", static_cast<int>(std::lround(255 * level)));
    }
    return "<span class=\"colour\" style=\"background:" + hex + "\"></span>";
}

std::string scene_figures_html(const SceneInput& in) {
    // The count comes back signed and is cast to match size(). It cannot exceed the number of
    // shots, so the subtraction below does not wrap: five shots with two failed read "3 gegradet,
    // 2 fehlgeschlagen".
    const auto failed = static_cast<std::size_t>(
        std::count_if(in.shots.begin(), in.shots.end(), [](const ShotRow& r) { return r.failed; }));
    std::string s = "<section class=\"figures\"><h2>Szene</h2><table><tbody>";
    s += "<tr><th>Shots</th><td>" + std::to_string(in.shots.size() - failed) + " gegradet" +
         (failed ? ", " + std::to_string(failed) + " fehlgeschlagen" : "") + "</td></tr>";
    s += "<tr><th>Streuung der Shots vorher → nachher</th><td>" + spread_html(in) + "</td></tr>";
    s += "<tr><th>Referenz-Mittel (Oklab)</th><td>" +
         (in.reference_mean ? swatch_html(*in.reference_mean) + lab_html(*in.reference_mean) : std::string("–")) +
         "</td></tr>";
    s += "</tbody></table><p class=\"note\">Streuung: mittlerer Abstand der Shot-Farbmittel (Oklab) zu ihrem "
         "gemeinsamen Mittelpunkt. Je kleiner, desto einheitlicher wirkt die Szene.</p></section>";
    return s;
}

std::string references_html(const SceneInput& in) {
    std::string s = "<section class=\"refs\"><h2>Referenz</h2>";
    if (in.reference_files.empty()) return s + "<p class=\"note\">Keine Referenz.</p></section>";
    s += "<div class=\"thumbs\">";
    // Files past the limit are not opened, only counted: two more than MAX_THUMBNAILS give "und 2
    // weitere".
    for (std::size_t i = 0; i < in.reference_files.size() && i < report::MAX_THUMBNAILS; ++i)
        s += report::picture_html(reference_picture(in.reference_files[i]), "thumb");
    s += "</div>";
    if (in.reference_files.size() > report::MAX_THUMBNAILS)
        s += "<p class=\"note\">und " + std::to_string(in.reference_files.size() - report::MAX_THUMBNAILS) +
             " weitere</p>";
    return s + "</section>";
}

// ---- the colour chart: shot means in the a/b plane ----

struct Range {
    // Both ends start at 0 and only move outwards, so 0 is inside every range. This keeps the
    // neutral point in view even when all shots lie on one side of it.
    double lo = 0, hi = 0;
    void add(double v) {
        if (!std::isfinite(v)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
};

// L is not tested, since the chart and the shot table use a and b alone. Code that reads a shot's
// mean asks this first, as it also covers the empty optional.
bool plotted(const std::optional<Vec3>& lab) { return lab && std::isfinite((*lab)[1]) && std::isfinite((*lab)[2]); }

// One scale on both axes, so distances on the page are colour distances; the neutral point
// stays in view as the orientation a colourist expects.
report::Chart colour_chart_frame(const SceneInput& in) {
    Range a, b;
    // Means before and after as well as the reference widen the ranges, so every mark drawn later
    // lies inside the plot.
    const auto add = [&](const std::optional<Vec3>& lab) {
        if (!plotted(lab)) return;
        a.add((*lab)[1]);
        b.add((*lab)[2]);
    };
    for (const ShotRow& shot : in.shots) {
        add(shot.mean_before);
        add(shot.mean_after);
    }
    add(in.reference_mean);
    // Shot means of one scene lie within a few hundredths; 0.02 keeps noise from looking like a spread.
    const double span = std::max({a.hi - a.lo, b.hi - b.lo, 0.02}) * 1.16;
    // The larger of the two ranges sets the span for both axes, and the factor leaves 8 % of it
    // free at either end. With a from 0 to 0.05 and b from −0.01 to 0.02 the span is 0.058: a runs
    // from −0.004 to 0.054 and b from −0.024 to 0.034.
    const double a_mid = (a.lo + a.hi) / 2, b_mid = (b.lo + b.hi) / 2;
    report::Chart c{"chart-scene", "Farbmittel der Shots in der a/b-Ebene", "b: − Blau … Gelb +",
                    "a: − Grün … Magenta +", a_mid - span / 2, a_mid + span / 2,
                    b_mid - span / 2, b_mid + span / 2, {}, {}};
    // The plot area is square: 400 − 70 wide, 396 − 66 high.
    c.width = 400;
    // Both sides of the plot come to 330. Width and height have to grow by the same amount, or
    // equal colour distances would look different along the two axes.
    c.height = 396;
    c.x_ticks = report::labelled(report::nice_ticks(c.x0, c.x1, 5));
    c.y_ticks = report::labelled(report::nice_ticks(c.y0, c.y1, 5));
    return c;
}

std::string circle(const char* css, double x, double y, double r) {
    return std::string("<circle class=\"") + css + "\" cx=\"" + report::coordinate(x) + "\" cy=\"" +
           report::coordinate(y) + "\" r=\"" + report::coordinate(r) + "\"/>";
}

// A shot with both means gets a line and two circles, one with a single mean gets just that
// circle, and one with none leaves no group behind. The <title> lets a browser show the shot's
// name on hovering.
std::string shot_marks(const report::Chart& c, const ShotRow& shot) {
    const bool before = plotted(shot.mean_before), after = plotted(shot.mean_after);
    if (!before && !after) return "";
    std::string s = "<g class=\"shot-mark\"><title>" + escape_html(shot.name) + "</title>";
    // SVG paints in document order: the line comes first so that the circles cover its ends, and
    // the filled "after" circle lies above the hollow one where the two meet.
    if (before && after)
        s += "<line class=\"move\" x1=\"" + report::coordinate(c.x_at((*shot.mean_before)[1])) + "\" y1=\"" +
             report::coordinate(c.y_at((*shot.mean_before)[2])) + "\" x2=\"" +
             report::coordinate(c.x_at((*shot.mean_after)[1])) + "\" y2=\"" +
             report::coordinate(c.y_at((*shot.mean_after)[2])) + "\"/>";
    if (before) s += circle("before-mark", c.x_at((*shot.mean_before)[1]), c.y_at((*shot.mean_before)[2]), 4.5);
    if (after) s += circle("after-mark", c.x_at((*shot.mean_after)[1]), c.y_at((*shot.mean_after)[2]), 4.5);
    return s + "</g>";
}

// Does not check the colour itself; the caller has to ask `plotted` first.
std::string reference_mark(const report::Chart& c, const Vec3& lab) {
    const double x = c.x_at(lab[1]), y = c.y_at(lab[2]);
    const auto at = [](double v) { return report::coordinate(v); };
    std::string s = "<g class=\"ref-mark\"><title>Referenz-Mittel</title>";
    // A diamond reaching 8 units from its centre, clockwise from the top: for a centre of 100, 50
    // the corners are 100, 42, then 108, 50, then 100, 58 and 92, 50.
    s += "<path d=\"M" + at(x) + " " + at(y - 8) + "L" + at(x + 8) + " " + at(y) + "L" + at(x) + " " + at(y + 8) + "L" +
         at(x - 8) + " " + at(y) + "Z\"/>";
    return s + "</g>";
}

std::string colour_chart_html(const SceneInput& in) {
    std::string s = "<section class=\"colours\"><h2>Farbmittel der Shots</h2>";
    // Decided before the frame is drawn, so a scene without usable means gets a sentence instead
    // of an empty chart.
    const bool any = plotted(in.reference_mean) ||
                     std::any_of(in.shots.begin(), in.shots.end(), [](const ShotRow& r) {
                         return plotted(r.mean_before) || plotted(r.mean_after);
                     });
    if (!any) return s + "<p class=\"note\">Keine Farbmittel gemessen.</p></section>";
    s += "<ul class=\"legend\"><li><span class=\"dot before\"></span>vorher</li>"
         "<li><span class=\"dot after\"></span>nachher</li>"
         "<li><span class=\"dot ref\"></span>Referenz-Mittel</li></ul>";
    const report::Chart c = colour_chart_frame(in);
    s += report::chart_frame(c);
    // chart_frame leaves the <svg> open for these marks, and it is closed after them. The
    // reference comes last so that no shot hides it.
    for (const ShotRow& shot : in.shots) s += shot_marks(c, shot);
    if (plotted(in.reference_mean)) s += reference_mark(c, *in.reference_mean);
    s += "</svg><p class=\"note\">Jeder Shot als Linie von seinem Farbmittel vorher (hohl) zu nachher (gefüllt). "
         "Rücken die gefüllten Punkte zusammen und an die Referenz, passt die Szene zusammen.</p></section>";
    return s;
}

// ---- the shots ----

std::string match_html(const Json& r) {
    // Without "match_before" the empty result makes facts_html drop the whole row. If only
    // "match_after" is absent, the empty object stands in for it and its score reads as a dash, as
    // in "0.1200 → –".
    const Json* before = report::member(r, "match_before");
    if (!before) return "";
    std::string s = fixed(report::number(*before, "score"), 4) + " → " +
                    fixed(report::number(r.value("match_after", Json::object()), "score"), 4);
    // The percentage is the record's own and is not worked out again from the two scores.
    if (const double pct = report::number(r, "improvement_pct"); std::isfinite(pct))
        s += " (" + report::improvement_text(pct) + ")";
    return s;
}

std::string means_html(const ShotRow& shot) {
    const auto ab = [](const std::optional<Vec3>& lab) {
        // Uses the chart's own test, so a dash in the table means that the circle is missing there
        // too.
        return plotted(lab) ? signed_fixed((*lab)[1], 3) + " / " + signed_fixed((*lab)[2], 3) : std::string("–");
    };
    return ab(shot.mean_before) + " → " + ab(shot.mean_after);
}

std::string warnings_html(const Json& r) {
    const Json* w = report::member(r, "warnings");
    // Absent, not a list and empty all read as no warnings.
    if (!w || !w->is_array() || w->empty()) return "<p class=\"quiet\">Keine Hinweise.</p>";
    std::string s = "<ul class=\"shot-warnings\">";
    for (const Json& item : *w) s += "<li>" + escape_html(text(&item)) + "</li>";
    return s + "</ul>";
}

std::string facts_html(const ShotRow& shot, const std::string& folder) {
    const Json& r = shot.record;
    const std::string method = text(r, "method");
    std::string s = "<div class=\"facts\"><table><tbody>";
    s += "<tr><th>Verfahren</th><td>" + escape_html(report::method_label(method)) + "</td></tr>";
    // Match, LUT and link appear only when the record holds them; the method and the colour means
    // have a row in every case.
    if (const std::string match = match_html(r); !match.empty())
        s += "<tr><th>Abweichung zur Referenz</th><td>" + match + "</td></tr>";
    s += "<tr><th>Farbmittel a / b</th><td>" + means_html(shot) + "</td></tr>";
    if (const std::string lut = text(r, "lut_path"); !lut.empty())
        s += "<tr><th>LUT</th><td>" + path_html(base_name(lut)) + "</td></tr>";
    s += "</tbody></table>" + warnings_html(r);
    if (const std::string page = text(r, "report_path"); !page.empty())
        s += "<p class=\"shot-link\"><a href=\"" + escape_html(relative_href(page, folder)) +
             "\">Bericht dieses Shots öffnen</a></p>";
    return s + "</div>";
}

std::string shot_html(const ShotRow& shot, const std::string& folder) {
    std::string s = std::string("<article class=\"shot") + (shot.failed ? " failed" : "") + "\">";
    s += "<header><h3>" + escape_html(shot.name) + "</h3>" + path_html(shot.source) + "</header>";
    // A failed shot keeps its header but ends with the message. Its record is not read, so no
    // empty previews or rows appear.
    if (shot.failed)
        return s + "<p class=\"failure\"><strong>Fehlgeschlagen:</strong> " + escape_html(shot.message) +
               "</p></article>";
    // Two figures and the facts block fill the three columns of the .shot grid in this order;
    // another direct child would shift the layout.
    s += report::picture_html(shot_picture(shot.record, "preview_before", "Vorher"), "before");
    s += report::picture_html(shot_picture(shot.record, "preview_after", "Nachher"), "after");
    return s + facts_html(shot, folder) + "</article>";
}

std::string shots_html(const SceneInput& in) {
    std::string s = "<section class=\"shots\"><h2>Shots (" + std::to_string(in.shots.size()) + ")</h2>";
    if (in.shots.empty()) s += "<p class=\"note\">Keine Shots.</p>";
    for (const ShotRow& shot : in.shots) s += shot_html(shot, in.folder);
    return s + "</section>";
}

// page_start puts this after the base style sheet, so at equal specificity these rules win.
// Variables such as --after and --warn are not set here and have to come from that sheet. The
// class names are those written by the functions above. Up to 899 px the figures move below the
// chart and a shot's facts below its pictures; in print a shot is kept on one page where possible.
const char* const SCENE_STYLE = R"CSS(
a{color:var(--after)}
.top{display:grid;grid-template-columns:minmax(0,1fr) minmax(0,1fr);gap:24px 30px;align-items:start;margin-top:24px}
.top>section,.top .side>section:first-child{margin-top:0}
.thumbs{display:grid;grid-template-columns:repeat(auto-fill,minmax(110px,1fr));gap:8px}
.thumb figcaption{font-size:.75rem;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.colour{display:inline-block;width:1.1em;height:1.1em;margin-right:8px;vertical-align:-.2em;border:1px solid var(--line);border-radius:2px}
.dot{display:inline-block;width:11px;height:11px;margin-right:6px;border-radius:50%;vertical-align:-1px;border:2px solid}
.colour,.dot{-webkit-print-color-adjust:exact;print-color-adjust:exact}
.dot.before{border-color:var(--before)}.dot.after{border-color:var(--after);background:var(--after)}
.dot.ref{border-color:var(--ref);background:var(--ref);border-radius:0;transform:rotate(45deg) scale(.85)}
.chart-scene{max-width:520px}
.chart .move{stroke:var(--muted);stroke-width:1;opacity:.75}
.chart .before-mark{fill:none;stroke:var(--before);stroke-width:1.6}
.chart .after-mark{fill:var(--after);stroke:var(--bg);stroke-width:.8}
.chart .ref-mark path{fill:var(--ref);stroke:var(--bg);stroke-width:1}
.shot{display:grid;grid-template-columns:240px 240px minmax(0,1fr);gap:8px 14px;padding:12px 0;border-top:1px solid var(--line);align-items:start}
.shot>header{grid-column:1/-1;display:flex;flex-wrap:wrap;gap:4px 14px;align-items:baseline}
.shot h3{margin:0;color:var(--text);font-size:1rem}
.shot figure img{width:auto;max-width:100%}
.shot>header .path{color:var(--muted)}
.shot .facts table{font-size:.85rem}
.shot .facts th{width:40%}
.shot-warnings{margin:.5em 0 0;padding:6px 10px 6px 26px;border-left:4px solid var(--warn);background:var(--warn-bg);font-size:.85rem}
.quiet{margin:.5em 0 0;color:var(--muted);font-size:.85rem}
.shot-link{margin:.5em 0 0}
.failure{grid-column:1/-1;margin:0;padding:8px 12px;border-left:4px solid var(--warn);background:var(--warn-bg)}
@media screen and (max-width:899px){
.top{grid-template-columns:minmax(0,1fr)}
.shot{grid-template-columns:repeat(2,minmax(0,240px))}
.shot .facts{grid-column:1/-1}
}
@media screen and (max-width:499px){
body{padding:14px}
}
@media print{
.top{gap:16px}
.shot{grid-template-columns:42mm 42mm minmax(0,1fr);padding:6px 0;break-inside:avoid}
.shot figure img{max-height:42mm}
.colours,.figures{break-inside:avoid}
}
)CSS";

}  // namespace

std::string render_scene_page(const SceneInput& in) {
    // page_start ends with the opening <body>, so the closing tags are written here, at the end of
    // the footer. <main> likewise opens with the page header's string and closes after the shots.
    std::string s = report::page_start("Szenen-Bericht: " + in.title, SCENE_STYLE);
    s += "<header><p class=\"kicker\">Lumivane · Szenen-Bericht</p><h1>" + escape_html(in.title) + "</h1>";
    s += "<p class=\"meta\">" + escape_html(in.created) + " · " + std::to_string(in.shots.size()) +
         (in.shots.size() == 1 ? " Shot" : " Shots") + " · Ordner " + path_html(in.folder) + "</p></header>\n<main>\n";
    s += "<div class=\"top\">" + colour_chart_html(in) + "<div class=\"side\">" + scene_figures_html(in) +
         references_html(in) + "</div></div>\n";
    s += shots_html(in) + "\n</main>\n";
    s += "<footer>Erstellt von Lumivane am " + escape_html(in.created) +
         ". Alle Zahlen stammen aus den Gradings dieser Szene.</footer>\n</body>\n</html>\n";
    return s;
}

std::string write_scene_page(const SceneInput& in) {
    // The name is fixed, so writing the same folder again replaces the earlier page. The page is
    // rendered in full before the write begins, so an exception while rendering leaves the old
    // file as it was.
    const std::string path = (fs::path(in.folder) / "szene_bericht.html").string();
    write_file_atomically(path, render_scene_page(in));
    return path;
}

}  // namespace lumivane::scene_report
