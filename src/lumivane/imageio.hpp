// Still images: decoding by content over the codec libraries (JPEG, PNG, TIFF, WebP,
// GIF, BMP, PPM), EXIF orientation, a separable Lanczos-3 resampler, PNG/JPEG encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/pixels.hpp"

namespace lumivane {

// Loads a still as display-referred RGB on 0..1, upright, its longer side limited to
// `max_side` (0 disables the limit). Missing file: FileNotFoundError; undecodable: OSError.
Image load_image(const std::string& path, int max_side = 1024);

// The same on bytes already in memory; `name` is used in messages only.
Image decode_image(std::string_view bytes, const std::string& name, int max_side = 1024);

// Writes an 8-bit RGB picture (format from the extension: .png, .jpg/.jpeg);
// values are clamped to 0..1 and rounded half up. Returns the path unchanged.
std::string save_preview(const Image& image, const std::string& path);

// 8-bit RGB raster, the form the encoders and the canvas code work on.
struct Rgb8 {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 3, row-major
};

// The 8-bit form of load_image for pictures stored with at most 8 bits per channel: the
// same pixels load_image gives, times 255, without the double-precision image. High-bit-depth
// greyscale (which load_image does not resample) gives nothing.
std::optional<Rgb8> load_rgb8(const std::string& path, int max_side = 1024);

// save_preview for a raster that is already 8-bit.
std::string save_rgb8(const Rgb8& raster, const std::string& path);

Rgb8 to_rgb8(const Image& image);  // clamp, ×255, +0.5, truncate; NaN becomes 0
Image from_rgb8(const Rgb8& raster);
Rgb8 resize_lanczos(const Rgb8& raster, int width, int height);
std::string encode_png(const Rgb8& raster, int compression_level = 6);
std::string encode_jpeg(const Rgb8& raster, int quality = 90);

}  // namespace lumivane
