// Shared value types of the colour and image code.
// A pixel set is a contiguous array of triples; an image is rows of triples, row-major.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace lumivane {

using Vec3 = std::array<double, 3>;
using PixelSet = std::vector<Vec3>;

// height × width × 3 doubles, channel order R, G, B, display-referred, nominally 0..1.
struct Image {
    int height = 0;
    int width = 0;
    PixelSet pixels;  // pixels[y * width + x]

    Image() = default;
    Image(int h, int w) : height(h), width(w), pixels(static_cast<std::size_t>(h) * w, Vec3{0, 0, 0}) {}
    Vec3& at(int y, int x) { return pixels[static_cast<std::size_t>(y) * width + x]; }
    const Vec3& at(int y, int x) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    bool empty() const { return pixels.empty(); }
};

}  // namespace lumivane
