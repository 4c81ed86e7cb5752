// What the engine's HTML pages share: the page frame with its Content-Security-Policy and base
// style sheet, escaping, embedded pictures, the record readers and the frame of an SVG chart.
// Every page is one self-contained file: no script, no font, no request to anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/json_out.hpp"

namespace lumivane::report {

// A picture on a page: an encoded PNG or JPEG file. Empty `bytes` stands for a picture that
// could not be shown; the page then shows `note` above the caption instead.
struct Picture {
    std::string caption;
    std::string mime;  // "image/jpeg" or "image/png"
    std::string bytes;
    int width = 0;
    int height = 0;
    std::string note = "nicht erzeugt";
};

// &, <, >, " and ' as character references: every outside text goes through this.
std::string escape_html(std::string_view text);

// "<!DOCTYPE html>" up to the opening <body>: German, UTF-8, the policy that forbids every
// request but data: pictures, the base style sheet followed by `page_css`.
std::string page_start(const std::string& title, std::string_view page_css);

// <figure class="css"> with the picture as a data: URI, or its note when it has no bytes.
std::string picture_html(const Picture& picture, const char* css);

// ---- reading a record: a page shows what is there and skips what is not ----

const Json* member(const Json& object, const char* key);
double number(const Json* value);                   // NaN unless a number
double number(const Json& object, const char* key);
std::string text(const Json* value);                // "" for absent and null
std::string text(const Json& object, const char* key);
std::string fixed(double value, int decimals);      // "–" for NaN and infinities
std::string signed_fixed(double value, int decimals);
std::string method_label(const std::string& method);  // the German name of a grading method
// A match's change as a colourist reads it: "78.9 % besser", "3.4 % schlechter", "unverändert".
std::string improvement_text(double percent);

// ---- charts ----

struct Point {
    double x = 0;
    double y = 0;
};

struct Tick {
    double at;
    std::string label;
};

// A plot area with grid, tick labels and axis captions; what is drawn into it is the caller's.
struct Chart {
    const char* css;           // class of the <svg>
    std::string title;         // accessible name
    std::string y_caption;     // above the plot
    std::string x_caption;     // below the plot
    double x0, x1, y0, y1;     // data range
    std::vector<Tick> x_ticks;
    std::vector<Tick> y_ticks;
    bool identity = false;     // dashed y = x for comparison
    double width = 306;        // of the whole drawing, margins included
    double height = 230;

    double x_at(double x) const;  // data to drawing coordinates
    double y_at(double y) const;
};

// Ticks on the smallest round step (1, 2, 2.5 or 5 times a power of ten) that puts at most
// `count` + 1 of them into the range.
std::vector<double> nice_ticks(double lo, double hi, int count);
std::vector<Tick> labelled(const std::vector<double>& values);  // with the decimals the step needs
std::string coordinate(double v);                               // one decimal

// The opening <svg> with title, plot area, grid, ticks and captions; the caller adds its marks
// and "</svg>".
std::string chart_frame(const Chart& chart);

}  // namespace lumivane::report
