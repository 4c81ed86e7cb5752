// The grade report: one self-contained HTML page that shows a colourist what a grading run
// did: pictures embedded as data: URIs, charts drawn here as inline SVG, inline CSS, no script,
// no font and no request to anywhere (a Content-Security-Policy in the page enforces that).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumivane/cube.hpp"
#include "lumivane/quality.hpp"
#include "lumivane/report_html.hpp"
#include "support/json_out.hpp"
#include "support/pixels.hpp"

namespace lumivane::report {

// Lightness-band profiles (rows mean L, a, b, darkest band first) behind the split-tone chart.
struct BandProfiles {
    std::vector<Vec3> reference;  // empty without reference pictures
    std::vector<Vec3> before;     // the working source pixels
    std::vector<Vec3> after;      // the graded pixels
};

// What a LUT does to neutral greys and to colour, sampled along two ramps.
struct LutResponse {
    std::vector<Point> tone;        // Oklab L of an sRGB grey in, Oklab L of the LUT's output
    std::vector<Point> saturation;  // Oklab chroma in, mean chroma out over twelve hues
};

// Ramps of the saturation response: Oklab L 0.65 and chroma up to 0.10 stay inside the sRGB
// gamut at every hue, so no input is clipped before the LUT sees it.
inline constexpr double SATURATION_RAMP_L = 0.65;
inline constexpr double SATURATION_RAMP_MAX_C = 0.10;
inline constexpr int SATURATION_HUES = 12;
inline constexpr int RAMP_STEPS = 33;

LutResponse lut_response(const Cube& lut);

// Everything the page shows.
struct ReportInput {
    Json record;                      // the grading result
    std::string created;              // local time as the page shows it
    std::string lut_title;
    std::vector<Picture> pictures;    // before, converted, after, in page order
    std::vector<Picture> references;  // reference thumbnails (captions are the file names)
    std::size_t references_not_shown = 0;
    BandProfiles bands;
    LutResponse response;
    // The middle frame before and after against the references: the look reached, things' colours
    // kept, one surface one colour, blacks black. Absent without reference pictures.
    std::optional<LookFigures> look;
    std::string report_path;  // the page's own path, listed among the files written
};

// The page as HTML text.
std::string render_report(const ReportInput& input);

// ---- file side ----

// "<stem>_bericht.html" in the "previews" folder beside the LUT.
std::string report_path_for(const std::string& lut_path);

// A picture file decoded, reduced to `max_side` and re-encoded as JPEG.
inline constexpr int THUMBNAIL_SIDE = 320;
inline constexpr std::size_t MAX_THUMBNAILS = 6;
Picture embed_picture(const std::string& path, const std::string& caption, int max_side);

// A preview PNG as the run wrote it: lossless, so before and after are judged on the exact
// pixels, and without a decode, which would cost more than the rest of the page. Anything
// that is not a PNG goes through embed_picture at 1024 px.
Picture embed_preview(const std::string& path, const std::string& caption);

// Thumbnails of the first MAX_THUMBNAILS reference files (a clip shows its middle frame); a
// file that cannot be shown keeps its name with empty bytes.
std::vector<Picture> reference_thumbnails(const std::vector<std::string>& files);

// Gathers the pictures named in `record`, the thumbnails of `reference_files` and the LUT's
// response, writes the page to report_path_for(record's lut_path) and returns that path.
// A picture that can no longer be read shows as missing. Fails with the OS error of the
// write (the folder must exist).
std::string write_report(const Json& record, const Cube& lut, BandProfiles bands,
                         const std::vector<std::string>& reference_files,
                         const std::optional<LookFigures>& look = std::nullopt);

}  // namespace lumivane::report
