// Uniform border detection and crop: letterbox and pillarbox bars, player frames and
// browser chrome are cut before anything is measured. A band counts as border when its
// lines are uniform and agree with the outermost line, and it ends in a distinct edge;
// margins of exact black are removed first, without the edge test.
#pragma once

#include <utility>

#include "support/json_out.hpp"
#include "support/pixels.hpp"

namespace lumivane {

// Rows or columns to cut from each side; all zero means no border.
struct BorderWidths {
    int top = 0;
    int bottom = 0;
    int left = 0;
    int right = 0;

    bool none() const noexcept { return top == 0 && bottom == 0 && left == 0 && right == 0; }
    friend bool operator==(const BorderWidths&, const BorderWidths&) = default;
};

inline constexpr double BORDER_TOL = 0.018;      // uniformity and agreement tolerance
inline constexpr double BORDER_MAX_FRAC = 0.45;  // largest border as a share of the dimension
inline constexpr double BORDER_MIN_STEP = 0.035; // smallest edge jump
inline constexpr int BORDER_MIN_LINES = 3;       // fewest border lines
inline constexpr double BORDER_EDGE_TO_DRIFT = 3.0;
inline constexpr int BORDER_MIN_PICTURE = 32;    // smallest remaining picture, each dimension

// Border widths found by the line scans from all four sides; never throws, and every
// doubtful case (too few lines, a band up to the scan limit, a weak or gradual edge, a
// remaining picture under 32 pixels, non-finite values) ends in no border.
BorderWidths detect_border_crop(const Image& image, double tol = BORDER_TOL, double max_frac = BORDER_MAX_FRAC,
                                double min_step = BORDER_MIN_STEP, int min_lines = BORDER_MIN_LINES);

// The inner rectangle left after cutting the given widths.
Image crop_image(const Image& image, const BorderWidths& cut);

// Exact-black margins plus the tolerance scan of what remains. Returns the cropped image
// (the input itself when nothing is cut) and the crop record: {"cropped": false}, or
// cropped, top, bottom, left, right, removed_fraction (3 decimals).
std::pair<Image, Json> autocrop(const Image& image);
std::pair<Image, Json> autocrop(Image&& image);

}  // namespace lumivane
