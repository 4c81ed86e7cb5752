// Seam between the still-image pipeline (imageio.cpp) and its decoders
// (imageio_codecs.cpp over the codec libraries, imageio_formats.cpp for BMP and PNM).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane::imageio_detail {

// A decoded still as stored in the file, before orientation and resampling.
struct Decoded {
    int width = 0;
    int height = 0;
    // Either 8-bit RGB or one high-bit-depth grey channel (16/32-bit integer or float).
    bool high_bit_grey = false;
    bool grey_is_float = false;
    std::vector<std::uint8_t> rgb;  // width * height * 3
    std::vector<double> grey;       // width * height
    int orientation = 1;            // EXIF orientation 1..8
    // Size of the full picture when the decoder already reduced it (JPEG DCT scaling);
    // the final size is always computed from this one.
    int full_width = 0;
    int full_height = 0;
};

// Pixel buffers above this many bytes are refused as absurd.
inline constexpr std::uint64_t kMaxPixelBytes = std::uint64_t{1} << 31;

// Lowers that limit for this process (a fuzz harness bounds its work per input the way
// image libraries' own harnesses do); 0 restores kMaxPixelBytes. Not thread-safe: set it
// before decoding starts.
void set_pixel_byte_limit(std::uint64_t bytes) noexcept;

[[noreturn]] void fail_corrupt(const std::string& name);
[[noreturn]] void fail_unsupported(const std::string& name);
// Throws when width/height are not positive or width * height * bytes_per_pixel is absurd.
void check_size(std::int64_t width, std::int64_t height, int bytes_per_pixel, const std::string& name);

// Orientation 1..8 from a TIFF-structured EXIF block; an "Exif\0\0" prefix is skipped.
// Anything unreadable counts as 1 (upright).
int exif_orientation(const std::uint8_t* data, std::size_t size);

// `max_side` lets the JPEG decoder pick a reduced DCT scale; the other decoders ignore it.
Decoded decode_jpeg(std::string_view bytes, const std::string& name, int max_side);
Decoded decode_png(std::string_view bytes, const std::string& name);
Decoded decode_tiff(std::string_view bytes, const std::string& name);
Decoded decode_webp(std::string_view bytes, const std::string& name);
Decoded decode_gif(std::string_view bytes, const std::string& name);
Decoded decode_bmp(std::string_view bytes, const std::string& name);
Decoded decode_pnm(std::string_view bytes, const std::string& name);

// Lanczos-3 weights, each set normalised to sum 1: output index i
// reads input indices first[i] .. first[i] + count[i] - 1 with weights[i * stride + k].
// When shrinking, the support widens by the scale.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights;
    int stride = 0;
};
Taps lanczos_taps(int in, int out);

// Lanczos resampling of an 8-bit RGB picture whose rows arrive one at a time (from a decoder
// or a raster): each output row is made as soon as its input rows are in, vertically over a
// small ring of input rows, then horizontally. Only the ring and the output are ever held.
class RowResampler {
public:
    RowResampler(int in_width, int in_height, int out_width, int out_height);
    std::uint8_t* next_row() { return &ring_[static_cast<std::size_t>(received_ % ring_rows_) * in_len_]; }
    void commit();  // the row written at next_row() is complete
    std::vector<std::uint8_t>& output() { return out_; }  // out_height rows of out_width pixels

private:
    template <typename T>
    void finish_row(const T* row, int r);

    int out_width_;
    bool vertical_, horizontal_;
    Taps vtaps_, htaps_;
    std::size_t in_len_;
    int ring_rows_;
    int received_ = 0;
    int emitted_ = 0;
    std::vector<std::uint8_t> ring_;
    std::vector<float> wide_;
    std::vector<float> acc_;
    std::vector<std::uint8_t> out_;
    std::vector<const std::uint8_t*> rows_;
};

// Target size of the 8-bit resample: max(1, floor(side * max_side / longer)).
struct Size {
    int width;
    int height;
};
Size shrink_target(int width, int height, int max_side);

}  // namespace lumivane::imageio_detail
