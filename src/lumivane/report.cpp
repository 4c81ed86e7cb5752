// The grade report page. The page is built from the run's own numbers: the grading result,
// its band profiles and the baked LUT; nothing is measured here except two short ramps
// through the LUT for the tone and saturation curves.
#include "lumivane/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <optional>
#include <utility>

#include "lumivane/colorspace.hpp"
#include "lumivane/frames.hpp"
#include "lumivane/imageio.hpp"
#include "support/base64.hpp"
#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "support/tempdir.hpp"
#include "support/files.hpp"

namespace lumivane::report {
namespace {

namespace fs = std::filesystem;

// ---- reading the record; the page shows what is there and skips what is not ----

bool flag(const Json& object, const char* key) {
    // False for a missing key as well as for a falsy value.
    const Json* v = member(object, key);
    return v && truthy(*v);
}

// Takes a fraction, not a percentage: 0.123 becomes "12.3 %".
std::string percent(double fraction) { return fixed(100.0 * fraction, 1) + " %"; }

// An empty path gives an empty name, which resolve_html uses to tell that there is no DCTL.
std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

// Both helpers escape their argument and return finished HTML, so the result must not be escaped
// again.
std::string code(const std::string& s) { return "<code>" + escape_html(s) + "</code>"; }
std::string path_html(const std::string& s) { return "<span class=\"path\">" + escape_html(s) + "</span>"; }

// ---- charts ----

struct Series {
    // Goes unescaped into the class attribute, so it has to be a plain class name from the style
    // sheet.
    const char* css;  // colour class: ref, before, after, lut
    std::vector<Point> points;
    bool markers = false;
};

// Draws each series as one polyline in the chart's coordinates, with a circle per point when
// markers are wanted. chart_frame leaves the svg element open; it is closed at the end here.
std::string render_chart(const Chart& c, const std::vector<Series>& series) {
    std::string s = chart_frame(c);
    for (const Series& line : series) {
        // A series without points would only add an empty polyline.
        if (line.points.empty()) continue;
        std::string points;
        for (const Point& p : line.points) {
            if (!points.empty()) points += ' ';
            points += coordinate(c.x_at(p.x)) + "," + coordinate(c.y_at(p.y));
        }
        s += "<polyline class=\"series " + std::string(line.css) + "\" points=\"" + points + "\"/>";
        if (line.markers)
            for (const Point& p : line.points)
                s += "<circle class=\"marker " + std::string(line.css) + "\" cx=\"" + coordinate(c.x_at(p.x)) +
                     "\" cy=\"" + coordinate(c.y_at(p.y)) + "\" r=\"3.5\"/>";
    }
    return s + "</svg>";
}

// The value range of the series with `floor` as the smallest span, widened to round ticks.
std::pair<double, double> value_range(const std::vector<Series>& series, bool with_zero, double floor_span) {
    // With with_zero the range starts at zero and can only grow around it, so the zero line stays
    // in the chart. Otherwise infinities make the first finite value set both ends.
    double lo = with_zero ? 0.0 : INFINITY, hi = with_zero ? 0.0 : -INFINITY;
    for (const Series& s : series)
        for (const Point& p : s.points)
            if (std::isfinite(p.y)) {
                lo = std::min(lo, p.y);
                hi = std::max(hi, p.y);
            }
    // Still infinite means that there was no finite value; the range then collapses to zero and is
    // widened below.
    if (!std::isfinite(lo)) lo = hi = 0.0;
    // Widens a narrow range about its middle. Values from -0.004 to 0.006 with a floor of 0.02
    // span 0.01 about 0.001, so they become -0.009 to 0.011; the 8 % margin then gives -0.0106 to
    // 0.0126.
    if (hi - lo < floor_span) {
        const double mid = (hi + lo) / 2;
        lo = mid - floor_span / 2;
        hi = mid + floor_span / 2;
    }
    const double pad = (hi - lo) * 0.08;
    return {lo - pad, hi + pad};
}

// Bands are numbered from 1 on the x axis; channel picks the Oklab component, 1 for a and 2 for b.
std::vector<Point> band_points(const std::vector<Vec3>& rows, int channel) {
    std::vector<Point> points;
    for (std::size_t i = 0; i < rows.size(); ++i) points.push_back({static_cast<double>(i + 1), rows[i][channel]});
    return points;
}

// Draws one Oklab channel over the lightness bands for the reference, the source and the result.
// Only channels 1 and 2 make sense here, as every label treats anything but 1 as b.
std::string split_tone_chart(const BandProfiles& bands, int channel) {
    std::vector<Series> series;
    // Pushed first so that it lies beneath the other two lines, since later SVG elements paint
    // over earlier ones.
    if (!bands.reference.empty()) series.push_back({"ref", band_points(bands.reference, channel), true});
    series.push_back({"before", band_points(bands.before, channel), true});
    series.push_back({"after", band_points(bands.after, channel), true});
    // The added 1 keeps the x axis running forwards when there are no bands at all: 0.6 to 1.4
    // instead of 0.6 to 0.4.
    const std::size_t count = std::max({bands.reference.size(), bands.before.size(), bands.after.size(), std::size_t{1}});
    // Band means of real pictures lie within a few hundredths; 0.02 keeps noise from looking like a swing.
    auto [lo, hi] = value_range(series, true, 0.02);
    // The outermost ticks may lie beyond the range, so the chart below takes the wider of the two
    // at each end. This relies on at least one tick coming back. The x limits leave 0.4 of a band
    // on either side: six bands run from 0.6 to 6.4.
    const std::vector<double> ys = nice_ticks(lo, hi, 4);
    Chart chart{channel == 1 ? "chart-split-a" : "chart-split-b",
                channel == 1 ? "Mittleres a je Helligkeitsband" : "Mittleres b je Helligkeitsband",
                channel == 1 ? "a: − Grün … Magenta +" : "b: − Blau … Gelb +",
                "Helligkeitsband: Tiefen → Lichter",
                0.6,
                static_cast<double>(count) + 0.4,
                std::min(lo, ys.front()),
                std::max(hi, ys.back()),
                {},
                labelled(ys)};
    for (std::size_t i = 1; i <= count; ++i) chart.x_ticks.push_back({static_cast<double>(i), std::to_string(i)});
    return render_chart(chart, series);
}

// Plots the output lightness of the grey ramp from lut_response against its input lightness.
std::string tone_chart(const LutResponse& response) {
    std::vector<Series> series{{"lut", response.tone, false}};
    auto [lo, hi] = value_range(series, true, 1.0);
    lo = std::min(lo, 0.0);
    // The output axis reaches at least 1 even for a flat response. If every output were 0,
    // value_range would return -0.58 to 0.58, and the top would be raised to 1 here.
    hi = std::max(hi, 1.0);
    const std::vector<double> ys = nice_ticks(lo, hi, 5);
    Chart chart{"chart-tone",
                "Neutrale Tonkurve der LUT",
                "Ausgang L",
                "Eingang: Grau, Oklab L",
                0.0,
                1.0,
                std::min(lo, ys.front()),
                std::max(hi, ys.back()),
                labelled(nice_ticks(0.0, 1.0, 5)),
                labelled(ys),
                true};
    return render_chart(chart, series);
}

// The counterpart of tone_chart for chroma: both axes cover at least 0 to SATURATION_RAMP_MAX_C,
// so input and output can be compared by eye.
std::string saturation_chart(const LutResponse& response) {
    std::vector<Series> series{{"lut", response.saturation, false}};
    auto [lo, hi] = value_range(series, true, SATURATION_RAMP_MAX_C);
    lo = std::min(lo, 0.0);
    hi = std::max(hi, SATURATION_RAMP_MAX_C);
    const std::vector<double> ys = nice_ticks(lo, hi, 5);
    Chart chart{"chart-saturation",
                "Sättigungsantwort der LUT",
                "Ausgang Chroma",
                "Eingang: Chroma (Oklab C)",
                0.0,
                SATURATION_RAMP_MAX_C,
                std::min(lo, ys.front()),
                std::max(hi, ys.back()),
                labelled(nice_ticks(0.0, SATURATION_RAMP_MAX_C, 5)),
                labelled(ys),
                true};
    return render_chart(chart, series);
}

// With lut_only the first argument has no effect, as the LUT curves have no reference line.
std::string legend(bool with_reference, bool lut_only) {
    std::string s = "<ul class=\"legend\">";
    if (lut_only) {
        s += "<li><span class=\"swatch lut\"></span>LUT</li><li><span class=\"swatch identity\"></span>unverändert "
             "(Identität)</li>";
    } else {
        if (with_reference) s += "<li><span class=\"swatch ref\"></span>Referenz</li>";
        s += "<li><span class=\"swatch before\"></span>Quelle vorher</li>";
        s += "<li><span class=\"swatch after\"></span>Ergebnis nachher</li>";
    }
    return s + "</ul>";
}

// ---- page parts ----

std::string header_html(const ReportInput& in) {
    const Json& r = in.record;
    const std::string method = text(r, "method");
    std::string s = "<header><p class=\"kicker\">Lumivane · Grading-Bericht</p>";
    s += "<h1>" + escape_html(base_name(text(r, "source"))) + "</h1>";
    s += "<p class=\"meta\">" + escape_html(in.created) + " · Verfahren: " + escape_html(method_label(method));
    if (!method.empty()) s += " (" + code(method) + ")";
    if (!in.lut_title.empty()) s += " · LUT „" + escape_html(in.lut_title) + "“";
    s += "</p>";
    std::vector<std::string> warnings;
    // A warnings value that is missing or no array counts as none, and the page then says so
    // instead of leaving the place blank.
    if (const Json* w = member(r, "warnings"); w && w->is_array())
        for (const Json& item : *w) warnings.push_back(text(&item));
    if (warnings.empty()) {
        s += "<p class=\"no-warnings\">Keine Hinweise.</p>";
    } else {
        s += "<section class=\"warnings\"><h2>Hinweise (" + std::to_string(warnings.size()) + ")</h2><ul>";
        for (const std::string& w : warnings) s += "<li>" + escape_html(w) + "</li>";
        s += "</ul></section>";
    }
    return s + "</header>";
}

// Shows exactly one of three things: the reference LUT if one is named, else the thumbnails, else
// the note that the source was only normalised. The LUT comes first, so pictures given beside it
// are not drawn.
std::string references_html(const ReportInput& in) {
    const Json& r = in.record;
    std::string s = "<aside class=\"references\"><h3>Referenz</h3>";
    if (const std::string lut = text(r, "reference_lut"); !lut.empty()) {
        s += "<p>Referenz-LUT<br>" + path_html(base_name(lut)) + "</p>";
    } else if (!in.references.empty()) {
        s += in.references.size() > 1 ? "<div class=\"thumbs many\">" : "<div class=\"thumbs\">";
        for (const Picture& p : in.references) s += picture_html(p, "thumb");
        s += "</div>";
        if (in.references_not_shown > 0)
            s += "<p class=\"more\">und " + std::to_string(in.references_not_shown) + " weitere</p>";
    } else {
        s += "<p class=\"none\">Keine Referenz: die Quelle wurde nur normalisiert.</p>";
    }
    return s + "</aside>";
}

// The class n1, n2 or n3 selects the grid columns in REPORT_STYLE. The clamp keeps to these three:
// no pictures still gives n1, and more than three wrap within n3.
std::string pictures_html(const ReportInput& in) {
    std::string s = "<section class=\"pictures\"><h2>Vorher / Nachher</h2><div class=\"row n" +
                    std::to_string(std::clamp<std::size_t>(in.pictures.size(), 1, 3)) + "\">";
    for (const Picture& p : in.pictures) s += picture_html(p, "shot");
    return s + references_html(in) + "</div></section>";
}

// Places the split-tone pair, a and b from the band profiles, beside the two LUT curves from the
// response. The note and the legend both depend on whether reference bands exist, just as
// split_tone_chart does, so text and lines agree.
std::string charts_html(const ReportInput& in) {
    std::string s = "<div class=\"charts\"><section class=\"split-tone\"><h2>Farbverlauf über die Helligkeit</h2>";
    s += "<p class=\"note\">Mittleres a und b der Pixel in sechs gleich großen Helligkeitsbändern. ";
    s += in.bands.reference.empty() ? "Ohne Referenzbild zeigt der Verlauf, wie die LUT die Farben über die Helligkeit "
                                      "verschiebt.</p>"
                                    : "Wo die Nachher-Linie auf der Referenz liegt, sitzen Tiefen und Lichter im "
                                      "Look der Referenz.</p>";
    s += legend(!in.bands.reference.empty(), false);
    s += "<div class=\"pair\">" + split_tone_chart(in.bands, 1) + split_tone_chart(in.bands, 2) + "</div></section>";
    s += "<section class=\"curves\"><h2>Tonkurve und Sättigung der LUT</h2>";
    s += "<p class=\"note\">Was die LUT mit neutralem Grau und mit zunehmend bunten Farben macht (Chroma bei L " +
         fixed(SATURATION_RAMP_L, 2) + ", gemittelt über " + std::to_string(SATURATION_HUES) +
         " Farbtöne); die gestrichelte Linie ließe alles unverändert.</p>";
    s += legend(false, true);
    s += "<div class=\"pair\">" + tone_chart(in.response) + saturation_chart(in.response) + "</div></section></div>";
    return s;
}

using Row = std::pair<std::string, std::string>;  // label text, value HTML

// Titles and labels are escaped here, values are not: they arrive as HTML. Each function that
// builds rows must therefore escape the record's texts itself. A group without rows vanishes along
// with its heading.
void add_group(std::string& s, const std::string& title, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    s += "<tbody><tr class=\"group\"><th colspan=\"2\">" + escape_html(title) + "</th></tr>";
    for (const auto& [label, value] : rows) s += "<tr><th>" + escape_html(label) + "</th><td>" + value + "</td></tr>";
    s += "</tbody>";
}

// Anything but an array of three gives a dash, so a damaged record can't shift the channels.
std::string rgb_triplet(const Json* values) {
    if (!values || !values->is_array() || values->size() != 3) return "–";
    std::string s;
    for (const Json& v : *values) s += (s.empty() ? "" : " ") + fixed(number(&v), 4);
    return s;
}

// Collects the comparison with the references. Each row depends on its own key, so a run without
// references simply yields fewer rows.
std::vector<Row> match_rows(const Json& r) {
    std::vector<Row> rows;
    if (const Json* before = member(r, "match_before")) {
        const Json* after = member(r, "match_after");
        // A missing match_after puts NAN in the place of the figure, so the row keeps its shape
        // and the score before is still shown.
        rows.push_back({"Abweichung zur Referenz",
                        fixed(number(*before, "score"), 4) + " → " + fixed(after ? number(*after, "score") : NAN, 4) +
                            " (" + improvement_text(number(r, "improvement_pct")) + ")"});
    }
    if (const Json* before = member(r, "split_tone_before")) {
        const Json* after = member(r, "split_tone_after");
        // Stands in for a missing split_tone_after, so that the lookups below need no test of
        // their own. It must live as long as a, which refers to it.
        const Json empty = Json::object();
        const Json& a = after ? *after : empty;
        rows.push_back({"Split-Tone-Fehler je Band",
                        "Mittel " + fixed(number(*before, "per_band_mean"), 4) + " → " +
                            fixed(number(a, "per_band_mean"), 4) + " · größter " +
                            fixed(number(*before, "per_band_max"), 4) + " → " + fixed(number(a, "per_band_max"), 4)});
        // In these records b_swing_b belongs to the reference and b_swing_a to the picture. The
        // reference's figure is read from the after record, the picture's from both.
        rows.push_back({"b-Schwung (Lichter − Tiefen)",
                        "Referenz " + signed_fixed(number(a, "b_swing_b"), 3) + " · vorher " +
                            signed_fixed(number(*before, "b_swing_a"), 3) + " · nachher " +
                            signed_fixed(number(a, "b_swing_a"), 3)});
    }
    if (const Json* files = member(r, "reference_files"); files && files->is_array()) {
        // The names are joined raw and escaped once as a whole when the row is made.
        std::string names;
        for (const Json& f : *files) names += (names.empty() ? "" : ", ") + text(&f);
        rows.push_back({files->size() == 1 ? "Referenz" : "Referenzen (" + std::to_string(files->size()) + ")",
                        escape_html(names)});
    }
    if (const Json* spread = member(r, "reference_spread"); spread && spread->is_object()) {
        rows.push_back({"Einigkeit der Referenzen",
                        "Farbe " + fixed(number(*spread, "colour_spread"), 4) + " (" +
                            escape_html(text(*spread, "verdict")) + ") · Helligkeit " +
                            fixed(number(*spread, "lightness_spread"), 4) + " (Motivunterschied)"});
    }
    // The file name goes into the label unescaped because add_group escapes labels; escaping it
    // here would show entities on the page.
    if (const Json* cropped = member(r, "reference_cropped"); cropped && cropped->is_object())
        for (const auto& [name, pct] : cropped->items())
            rows.push_back({"Rand entfernt (" + name + ")", escape_html(text(&pct)) + " %"});
    // Names the LUT only when no reference files are listed, with its whole path, whereas the
    // panel beside the pictures shows just the file name.
    if (const std::string lut = text(r, "reference_lut"); !lut.empty() && !member(r, "reference_files"))
        rows.push_back({"Referenz-LUT", path_html(lut)});
    return rows;
}

// The look figures of the middle picture: how far the grade gave it the references' look and
// what it kept.
std::vector<Row> look_rows(const std::optional<LookFigures>& look) {
    // No figures means no rows; the rest of the group stands without them.
    if (!look) return {};
    const LookFigures& f = *look;
    // Hue and tint are optional, since a picture may have too few coloured or neutral pixels to
    // measure; words then replace the number. A tint_reach of 0.8 reads as "Neutrale 80 %".
    return {
        {"Look: Farbtreue", (f.hue_p90 ? "p90 " + fixed(*f.hue_p90, 1) + "° gedreht" : std::string("kaum Buntes")) +
                                " · " + fixed(f.new_colour, 2) + " % neu gefärbt"},
        {"Look: erreicht", (f.tint_reach ? "Neutrale " + fixed(100.0 * *f.tint_reach, 0) + " %" : std::string("kaum Neutrale")) +
                               " · Schwärzen " + fixed(f.lifted_blacks, 1) + " % gehoben"},
    };
}

// Returns nothing without an exposure record, which drops the whole group. With one, a missing
// correction is reported as "keine" rather than left out.
std::vector<Row> exposure_rows(const Json& r) {
    std::vector<Row> rows;
    const Json* e = member(r, "belichtung");
    if (!e || !e->is_object()) return rows;
    rows.push_back({"Befund", escape_html(text(*e, "befund")) + " (L=" + fixed(number(*e, "median_L"), 2) +
                                  ", Tonumfang " + fixed(number(*e, "tonumfang"), 2) + ")"});
    if (const Json* k = member(r, "belichtung_korrektur"); k && k->is_object()) {
        std::string value = signed_fixed(number(*k, "stops_angewendet"), 2) + " Blenden";
        // When the correction was capped, the stops that were wanted are added so that the
        // shortfall can be seen.
        if (flag(*k, "gedeckelt")) value += ", gedeckelt (nötig wären " + signed_fixed(number(*k, "stops_gewuenscht"), 1) + ")";
        rows.push_back({"Korrektur", value});
    } else {
        rows.push_back({"Korrektur", "keine"});
    }
    rows.push_back({"Clipping", "Lichter " + percent(number(*e, "clipping_lichter")) + " ausgefressen · Schatten " +
                                    percent(number(*e, "clipping_schatten")) + " abgesoffen"});
    return rows;
}

// Describes the source and what was done to it before the grade.
std::vector<Row> source_rows(const Json& r) {
    std::vector<Row> rows;
    rows.push_back({"Quelle", path_html(text(r, "source"))});
    if (const Json* c = member(r, "conversion"); c && c->is_object()) {
        // Three outcomes are told apart: a conversion that was applied, a log type that was
        // recognised but not converted, and neither. The second needs its own wording because the
        // picture was graded without the conversion.
        if (flag(*c, "applied"))
            rows.push_back({"Konvertierung", escape_html(text(*c, "source")) + " (" + escape_html(text(*c, "how")) + ")"});
        else if (const std::string type = text(*c, "log_type"); !type.empty())
            rows.push_back({"Konvertierung", "erkannt als " + escape_html(type) + ", aber nicht angewendet"});
        else
            rows.push_back({"Konvertierung", "keine"});
    }
    if (const Json* c = member(r, "source_cropped"); c && c->is_object())
        rows.push_back({"Rand entfernt", std::to_string(round_half_even(100.0 * number(*c, "removed_fraction"))) +
                                             " % der Fläche"});
    if (const Json* steps = member(r, "steps"); steps && steps->is_array() && !steps->empty()) {
        std::string list;
        for (const Json& step : *steps) list += (list.empty() ? "" : " · ") + escape_html(text(&step));
        rows.push_back({"Schritte", list});
    }
    return rows;
}

std::vector<Row> ai_rows(const Json& r) {
    std::vector<Row> rows;
    const Json* ai = member(r, "ai");
    // A record that merely mentions the model is not enough; the group appears only when its
    // answer was used.
    if (!ai || !flag(*ai, "used")) return rows;
    rows.push_back({"Modell", escape_html(text(*ai, "provider")) +
                                  (text(*ai, "model").empty() ? "" : " · " + escape_html(text(*ai, "model")))});
    // The rationale and the strength stand at the top level of the record, not inside ai, but
    // count only after the test above.
    if (const std::string why = text(r, "rationale"); !why.empty()) rows.push_back({"Begründung", escape_html(why)});
    if (const Json* s = member(r, "ai_look_strength")) rows.push_back({"Look-Stärke", fixed(number(s), 2)});
    return rows;
}

std::vector<Row> cdl_rows(const Json& r) {
    const Json* cdl = member(r, "cdl");
    // Unlike the other groups, a missing CDL still gives a row, since its absence is a finding
    // that the warnings explain.
    if (!cdl || !cdl->is_object()) return {{"CDL", "nicht ableitbar (siehe Hinweise)"}};
    return {
        {"Slope (R G B)", rgb_triplet(member(*cdl, "slope"))},
        {"Offset (R G B)", rgb_triplet(member(*cdl, "offset"))},
        {"Power (R G B)", rgb_triplet(member(*cdl, "power"))},
        {"Sättigung", fixed(number(*cdl, "saturation"), 4)},
        {"Nachbildung der LUT", "erklärt " + percent(number(*cdl, "explains_fraction")) + " · RMS " +
                                    fixed(number(*cdl, "rms_error"), 5) + " · größter Fehler " +
                                    fixed(number(*cdl, "max_error"), 5)},
    };
}

std::vector<Row> lut_rows(const ReportInput& in) {
    const Json& r = in.record;
    std::vector<Row> rows;
    const double size = number(r, "lut_size");
    // A size that isn't finite must not reach the integer cast, which would be undefined for it;
    // the row is left out instead.
    if (std::isfinite(size)) {
        const long long n = static_cast<long long>(size);
        // The cube is computed in long long: a size of 33 gives 35937 grid points.
        rows.push_back({"Größe", std::to_string(n) + "³ = " + std::to_string(n * n * n) + " Gitterpunkte"});
    }
    rows.push_back({"Größte Abweichung von der Identität", fixed(number(r, "max_deviation_from_identity"), 5)});
    return rows;
}

std::vector<Row> file_rows(const ReportInput& in) {
    const Json& r = in.record;
    std::vector<Row> rows;
    // The order here is the order on the page. A path that is missing or empty is skipped, so only
    // files named in the record are listed.
    const std::pair<const char*, const char*> files[] = {
        {"lut_path", "LUT"},
        {"dctl_path", "DCTL"},
        {"preview_before", "Vorschau vorher"},
        {"preview_converted", "Vorschau nur konvertiert"},
        {"preview_after", "Vorschau nachher"},
    };
    for (const auto& [key, label] : files)
        if (const std::string path = text(r, key); !path.empty()) rows.push_back({label, path_html(path)});
    if (!in.report_path.empty()) rows.push_back({"Dieser Bericht", path_html(in.report_path)});
    return rows;
}

// Gathers the row builders into one table with a tbody per group. The look figures join the match
// rows under a single heading, because both answer how well the references were met.
std::string figures_html(const ReportInput& in) {
    const Json& r = in.record;
    std::string s = "<section class=\"figures\"><h2>Kennzahlen</h2><table>";
    std::vector<Row> reference = match_rows(r);
    for (Row& row : look_rows(in.look)) reference.push_back(std::move(row));
    add_group(s, "Referenz und Abgleich", reference);
    add_group(s, "Belichtung", exposure_rows(r));
    add_group(s, "Material", source_rows(r));
    add_group(s, "KI-Look", ai_rows(r));
    add_group(s, "CDL (Näherung der LUT für Resolves Regler)", cdl_rows(r));
    add_group(s, "LUT", lut_rows(in));
    add_group(s, "Geschriebene Dateien", file_rows(in));
    return s + "</table></section>";
}

// Writes the loading steps for the files this run produced. Whether a DCTL exists changes the text
// in three places: the copy step, the list of choices at the end, and the line of file names.
std::string resolve_html(const ReportInput& in) {
    const std::string cube = base_name(text(in.record, "lut_path"));
    const std::string dctl = base_name(text(in.record, "dctl_path"));
    std::string s = "<section class=\"resolve\"><h2>In DaVinci Resolve laden</h2><ol>";
    s += "<li>Die <code>.cube</code>-Datei" + std::string(dctl.empty() ? "" : " und die <code>.dctl</code>-Datei") +
         " in den LUT-Ordner von Resolve kopieren (macOS: <span class=\"path\">/Library/Application "
         "Support/Blackmagic Design/DaVinci Resolve/LUT/Lumivane/</span>, Linux: <span "
         "class=\"path\">/opt/resolve/LUT/Lumivane/</span>; jeweils der Vorgabe-<code>lut_dir</code> der "
         "Engine, Gradings ohne <code>--lut-dir</code> landen direkt dort).</li>";
    s += "<li>In Resolve <em>Project Settings → Color Management → Lookup Tables → Update Lists</em> "
         "wählen.</li>";
    s += "<li>Auf der Color-Seite einen Node rechts anklicken → <em>LUT → Lumivane</em> und die "
         "<code>.cube</code>-Datei für das reine Grading wählen";
    // Either ends the open list item with a full stop or closes it with a comma and adds a further
    // item for the DCTL. The preceding string must therefore leave its item open.
    s += dctl.empty() ? ".</li>"
                      : ",</li><li>oder stattdessen die <code>.dctl</code>-Datei hinzufügen (<em>ResolveFX → "
                        "DCTL</em> oder dasselbe LUT-Menü): sie bringt Regler für Stärke, Maske, Qualifier und "
                        "Hautschutz auf dieselbe LUT.</li>";
    s += "</ol><p class=\"files\">Diese LUT: " + path_html(cube);
    if (!dctl.empty()) s += "<br>Ihre DCTL: " + path_html(dctl);
    return s + "</p></section>";
}

// What only this page needs beside the shared style sheet.
const char* const REPORT_STYLE = R"CSS(
.no-warnings{margin:.6em 0 0;color:var(--muted)}
.warnings{margin-top:14px;padding:10px 16px 10px 14px;border-left:5px solid var(--warn);background:var(--warn-bg);border-radius:4px}
.warnings h2{color:var(--warn);margin-bottom:.3em}
.warnings ul{margin:0;padding-left:1.2em}
.warnings li{margin:.25em 0}
.row{display:grid;gap:14px;align-items:start}
.row.n1{grid-template-columns:minmax(0,1fr) minmax(170px,.5fr)}
.row.n2{grid-template-columns:repeat(2,minmax(0,1fr)) minmax(170px,.5fr)}
.row.n3{grid-template-columns:repeat(3,minmax(0,1fr)) minmax(170px,.5fr)}
.references p{margin:0 0 .4em;overflow-wrap:anywhere}
.thumbs{display:grid;grid-template-columns:minmax(0,1fr);gap:8px}
.thumbs.many{grid-template-columns:repeat(2,minmax(0,1fr))}
.thumb figcaption{font-size:.75rem;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.pair{display:grid;grid-template-columns:repeat(2,minmax(0,1fr));gap:18px}
.charts{display:grid;grid-template-columns:repeat(2,minmax(0,1fr));gap:30px}
.charts section{display:flex;flex-direction:column}
.charts .pair{margin-top:auto}
.chart .series{fill:none;stroke-width:2.4;stroke-linejoin:round}
.chart .series.before{stroke-dasharray:6 4}
.chart .series.ref,.chart .series.before,.chart .series.after,.chart .series.lut{fill:none}
.lower{display:grid;grid-template-columns:minmax(0,3fr) minmax(0,2fr);gap:30px;align-items:start}
.resolve ol{margin:0;padding-left:1.3em}
.resolve li{margin:.35em 0}
.resolve .files{margin-top:.8em;color:var(--muted)}
@media screen and (max-width:999px){
.row.n1,.row.n2,.row.n3{grid-template-columns:repeat(2,minmax(0,1fr))}
.references{grid-column:1/-1}
.thumbs,.thumbs.many{grid-template-columns:repeat(auto-fill,minmax(120px,160px))}
.charts,.lower{grid-template-columns:minmax(0,1fr)}
}
@media screen and (max-width:599px){
body{padding:14px}
.row.n1,.row.n2,.row.n3,.pair{grid-template-columns:minmax(0,1fr)}
}
@media print{
.pictures,.split-tone,.curves,.warnings,.resolve,tr{break-inside:avoid}
.pair{gap:10px}
.charts{grid-template-columns:minmax(0,1fr);gap:0}
.charts .pair{width:76%}
.lower{gap:16px}
}
)CSS";

}  // namespace

// Probes the LUT with two synthetic ramps and returns the points for tone_chart and
// saturation_chart. Inputs and outputs are both expressed in Oklab, while the LUT itself is
// sampled with sRGB values.
LutResponse lut_response(const Cube& lut) {
    LutResponse response;
    PixelSet greys(RAMP_STEPS);
    for (int i = 0; i < RAMP_STEPS; ++i) {
        // Dividing by RAMP_STEPS - 1 makes the last grey exactly 1, so the curve reaches both
        // ends.
        const double v = static_cast<double>(i) / (RAMP_STEPS - 1);
        greys[i] = {v, v, v};
    }
    const PixelSet graded_greys = lut.sample(greys);
    for (int i = 0; i < RAMP_STEPS; ++i)
        response.tone.push_back({srgb_to_oklab(greys[i])[0], srgb_to_oklab(graded_greys[i])[0]});

    // One ramp of rising chroma per hue, all hues sampled in one pass through the LUT.
    PixelSet ramp;
    ramp.reserve(static_cast<std::size_t>(RAMP_STEPS) * SATURATION_HUES);
    // The outer loop is the chroma step and the inner one the hue, so each step's hues lie next to
    // each other. The averaging loop below depends on this order.
    for (int i = 0; i < RAMP_STEPS; ++i) {
        const double c = SATURATION_RAMP_MAX_C * i / (RAMP_STEPS - 1);
        for (int h = 0; h < SATURATION_HUES; ++h) {
            // Spreads the hues evenly round the circle without repeating the first at 360 degrees.
            // At step 0 the chroma is 0, so every hue gives the same grey.
            const double angle = 2.0 * M_PI * h / SATURATION_HUES;
            ramp.push_back(oklab_to_srgb(Vec3{SATURATION_RAMP_L, c * std::cos(angle), c * std::sin(angle)}));
        }
    }
    const PixelSet graded = srgb_to_oklab(lut.sample(ramp));
    for (int i = 0; i < RAMP_STEPS; ++i) {
        double sum = 0.0;
        for (int h = 0; h < SATURATION_HUES; ++h) {
            // Step i starts at i * SATURATION_HUES; with 12 hues, for instance, step 2 and hue 3
            // would be entry 27. The cast keeps the index arithmetic in size_t.
            const Vec3& lab = graded[static_cast<std::size_t>(i) * SATURATION_HUES + h];
            // Chroma is taken per hue before averaging. Averaging a and b first would let opposite
            // hues cancel and make a colourful result look grey.
            sum += std::hypot(lab[1], lab[2]);
        }
        response.saturation.push_back({SATURATION_RAMP_MAX_C * i / (RAMP_STEPS - 1), sum / SATURATION_HUES});
    }
    return response;
}

// Puts the page together from its parts without reading a file, so everything it shows must
// already be in the input. The main and lower blocks are opened and closed here, and the footer
// also closes the body and html elements that page_start leaves open.
std::string render_report(const ReportInput& in) {
    std::string s = page_start("Grading-Bericht: " + base_name(text(in.record, "source")), REPORT_STYLE);
    s += header_html(in) + "\n<main>\n";
    s += pictures_html(in) + "\n";
    s += charts_html(in) + "\n";
    s += "<div class=\"lower\">" + figures_html(in) + resolve_html(in) + "</div>\n</main>\n";
    s += "<footer>Erstellt von Lumivane am " + escape_html(in.created) +
         ". Alle Zahlen stammen aus der Messung dieses Gradings.</footer>\n</body>\n</html>\n";
    return s;
}

// ---- file side ----

std::string report_path_for(const std::string& lut_path) {
    const fs::path lut(lut_path);
    return (lut.parent_path() / "previews" / (lut.stem().string() + "_bericht.html")).string();
}

// Makes a JPEG held in memory from a picture file, with the size it was encoded at.
Picture embed_picture(const std::string& path, const std::string& caption, int max_side) {
    // Tries the direct 8-bit route first; when that gives nothing, the picture is loaded in full
    // and converted to 8 bits.
    std::optional<Rgb8> raster = load_rgb8(path, max_side);
    if (!raster) raster = to_rgb8(load_image(path, max_side));
    return {caption, "image/jpeg", encode_jpeg(*raster, 88), raster->width, raster->height};
}

// Embeds a PNG byte for byte, without decoding or compressing it again, and reads only its size
// from the header. Anything else goes through embed_picture as a JPEG.
Picture embed_preview(const std::string& path, const std::string& caption) {
    std::string bytes = read_file(path).text();
    // Width and height stand big-endian in the IHDR chunk right after the signature.
    static const std::string SIGNATURE("\x89PNG\r\n\x1a\n", 8);
    // The signature fills bytes 0 to 7, the chunk's length 8 to 11, its name 12 to 15, the width
    // 16 to 19 and the height 20 to 23. The length test comes first so that none of these reads
    // runs past the end.
    if (bytes.size() > 24 && bytes.compare(0, 8, SIGNATURE) == 0 && bytes.compare(12, 4, "IHDR") == 0) {
        const auto be32 = [&](std::size_t at) {
            std::uint32_t v = 0;
            // Each byte is made unsigned before it is merged, or one above 7F could spread its
            // sign. Bytes 00 00 04 00 give 1024.
            for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
            // The cap keeps the value within int whatever the header claims.
            return static_cast<int>(std::min<std::uint32_t>(v, 1u << 30));
        };
        // Read before the bytes are moved into the picture, as be32 looks at the same string.
        const int width = be32(16), height = be32(20);
        return {caption, "image/png", std::move(bytes), width, height};
    }
    return embed_picture(path, caption, 1024);
}

// Returns one entry per file up to MAX_THUMBNAILS, in the given order. A failed file still takes
// its place, so the caller can work out from the sizes how many were not shown.
std::vector<Picture> reference_thumbnails(const std::vector<std::string>& files) {
    std::vector<Picture> thumbnails;
    for (std::size_t i = 0; i < files.size() && i < MAX_THUMBNAILS; ++i) {
        const std::string& file = files[i];
        try {
            if (is_video_path(file)) {
                // The folder has to stay in scope until embed_picture has read the extracted frame
                // from it.
                const TempDir folder("lumivane-report-");
                const std::vector<std::string> frames = extract_frames(file, 1, folder.path(), THUMBNAIL_SIDE);
                thumbnails.push_back(embed_picture(frames.at(0), base_name(file), THUMBNAIL_SIDE));
            } else {
                thumbnails.push_back(embed_picture(file, base_name(file), THUMBNAIL_SIDE));
            }
        } catch (const Error&) {
            // The run has read this file already; a thumbnail that fails now leaves its name.
            thumbnails.push_back({base_name(file), "", "", 0, 0});
        }
    }
    return thumbnails;
}

namespace {

// The working picture before the correction: a log conversion, an exposure correction or both.
std::string converted_caption(const Json& record) {
    const Json* conversion = member(record, "conversion");
    const bool converted = conversion && flag(*conversion, "applied");
    const bool exposed = member(record, "belichtung_korrektur") != nullptr;
    if (converted && exposed) return "Nur konvertiert und belichtet";
    return exposed ? "Nur Belichtung korrigiert" : "Nur konvertiert";
}

}  // namespace

// Collects everything render_report needs, writes the page and returns its path. Preview and
// thumbnail errors of type Error leave a picture without data; an error in writing the page itself
// reaches the caller.
std::string write_report(const Json& record, const Cube& lut, BandProfiles bands,
                         const std::vector<std::string>& reference_files, const std::optional<LookFigures>& look) {
    ReportInput in;
    in.look = look;
    in.record = record;
    in.created = local_time("%d.%m.%Y %H:%M:%S");
    in.lut_title = lut.title;
    // Set before rendering because the page lists its own path among the written files.
    in.report_path = report_path_for(text(record, "lut_path"));
    const std::pair<const char*, std::string> previews[] = {
        {"preview_before", "Vorher"}, {"preview_converted", converted_caption(record)}, {"preview_after", "Nachher"}};
    for (const auto& [key, caption] : previews) {
        const std::string path = text(record, key);
        if (path.empty()) {
            // The converted picture exists only with a conversion; the others always belong on the page.
            if (std::string(key) != "preview_converted") in.pictures.push_back({caption, "", "", 0, 0});
            continue;
        }
        // Each picture has its own try, so one unreadable preview costs neither the others nor the
        // report.
        try {
            in.pictures.push_back(embed_preview(path, caption));
        } catch (const Error&) {
            in.pictures.push_back({caption, "", "", 0, 0});
        }
    }
    in.references = reference_thumbnails(reference_files);
    // The sizes are unsigned, so the comparison guards the subtraction. Three files beyond
    // MAX_THUMBNAILS give "und 3 weitere" on the page.
    if (reference_files.size() > in.references.size()) in.references_not_shown = reference_files.size() - in.references.size();
    in.bands = std::move(bands);
    in.response = lut_response(lut);
    // Rendered completely before the write starts, so a failure while building the page leaves an
    // earlier report as it was.
    write_file_atomically(in.report_path, render_report(in));
    return in.report_path;
}

}  // namespace lumivane::report
