// Local preview pictures for the user interface: a reference picture, or a before, an
// after and 101 split comparison frames, all 480 × 252 PNGs with random per-call names
// in a cache folder the caller names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "lumivane/imageio.hpp"
#include "support/json_out.hpp"

namespace lumivane {

namespace preview {
inline constexpr int WIDTH = 480;
inline constexpr int HEIGHT = 252;
inline constexpr std::array<std::uint8_t, 3> BACKGROUND{29, 32, 39};
inline constexpr int LOAD_LIMIT = 1024;  // longer side of decoded inputs
inline constexpr int PNG_LEVEL = 1;
inline constexpr int FRAME_COUNT = 101;  // split positions 0 … 100 percent
}  // namespace preview

struct ImageSize {
    int width = 0;
    int height = 0;
};

// Stored width and height of a still from its header, swapped for EXIF orientations
// 5 to 8 (a quarter turn). Formats without a cheap header path are decoded in full.
ImageSize read_image_size(const std::string& path);

// Where a picture of aspect w × h sits on the canvas: content size and top-left offset.
struct Placement {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
};
// ValueError "Leere Bildabmessungen." for a non-positive side.
Placement canvas_placement(int aspect_width, int aspect_height);

// The picture resized (Lanczos) into its placement on a background-filled canvas.
Rgb8 make_canvas(const Rgb8& picture, int aspect_width, int aspect_height);

// Columns taken from the source at `percent` (0 = result only, 100 = source only).
int split_cut(int percent);

// Copy of `result` whose leftmost `cut` columns come from `source` (same sizes).
Rgb8 split_frame(const Rgb8& source, const Rgb8& result, int cut);

// Reference mode without `after`, comparison mode with it. Returns the preview record
// (image, before, after, frames, width, height; absolute paths).
Json prepare_preview(const std::string& source, const std::string& out_dir,
                     const std::optional<std::string>& after = std::nullopt);

}  // namespace lumivane
