// Seam between the still-image pipeline (imageio.cpp) and its decoders
// (imageio_codecs.cpp over the codec libraries, imageio_formats.cpp for BMP and PNM).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumivane/imageio.hpp"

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
//
// With `background`, the output rows are made on a worker thread while the caller goes on
// producing input rows (a decoder then decodes and resamples at once on two cores); each row
// is computed by the same code either way, so the pixels are the same.
class RowResampler {
public:
    RowResampler(int in_width, int in_height, int out_width, int out_height, bool background = false);
    ~RowResampler();
    RowResampler(const RowResampler&) = delete;
    RowResampler& operator=(const RowResampler&) = delete;

    // Where the next input row goes; in the background, waits until the worker is done with
    // the ring slot it reuses.
    std::uint8_t* next_row();
    void commit();  // the row written at next_row() is complete
    // out_height rows of out_width pixels, once every input row is committed.
    std::vector<std::uint8_t>& output();

private:
    template <typename T>
    void finish_row(const T* row, int r);
    std::uint8_t* slot(int row) { return &ring_[static_cast<std::size_t>(row % ring_rows_) * in_len_]; }
    int first_input(int r) const { return vertical_ ? vtaps_.first[r] : r; }
    int end_input(int r) const { return vertical_ ? vtaps_.first[r] + vtaps_.count[r] : r + 1; }
    void emit(int r);  // output row r from its input rows in the ring
    void work();       // the worker: every output row in turn, each once its input rows are in

    int out_width_;
    int out_height_;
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

    // Background mode: received_ and emitted_ are shared under mutex_.
    std::mutex mutex_;
    std::condition_variable rows_in_;     // the worker waits for input rows
    std::condition_variable slots_free_;  // the caller waits for a free ring slot
    int worker_needs_ = 0;                // input rows the waiting worker needs
    bool worker_waiting_ = false;
    bool caller_waiting_ = false;
    bool stop_ = false;
    std::thread worker_;
};

// Whether a decode of this size is worth a resampling worker: big enough that the thread's
// start costs nothing in comparison, and a second core to run it on.
bool worth_a_worker(int width, int height);

// PNG at compression level 1 with the Sub predictor on every row, its rows deflated in
// `blocks` parts on up to as many threads (imageio_png.cpp); png_blocks_for gives the number
// encode_png uses, which depends on the picture's size alone.
std::string encode_png_fast(const Rgb8& raster, int blocks);
int png_blocks_for(const Rgb8& raster);

// Target size of the 8-bit resample: max(1, floor(side * max_side / longer)).
struct Size {
    int width;
    int height;
};
Size shrink_target(int width, int height, int max_side);

}  // namespace lumivane::imageio_detail
