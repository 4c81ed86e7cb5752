// Still-image pipeline: format by content, EXIF orientation, the high-bit-depth grey branch,
// a separable Lanczos-3 resampler (support widened by the scale when shrinking), previews.
#include "lumivane/imageio.hpp"

#include <optional>


#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numbers>
#include <system_error>

#include "lumivane/imageio_detail.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/heap.hpp"
#include "support/stop.hpp"

namespace lumivane {

using namespace imageio_detail;

namespace imageio_detail {

void fail_corrupt(const std::string& name) {
    throw OSError("Bilddatei beschaedigt oder unvollstaendig: " + name);
}

void fail_unsupported(const std::string& name) {
    throw OSError("Bildvariante wird nicht unterstuetzt: " + name);
}

namespace {
std::uint64_t pixel_byte_limit = kMaxPixelBytes;
}  // namespace

void set_pixel_byte_limit(std::uint64_t bytes) noexcept {
    pixel_byte_limit = bytes == 0 ? kMaxPixelBytes : std::min(bytes, kMaxPixelBytes);
}

void check_size(std::int64_t width, std::int64_t height, int bytes_per_pixel, const std::string& name) {
    if (width <= 0 || height <= 0) fail_corrupt(name);
    // Each factor is below 2^32, so the product of the first two cannot overflow.
    const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max() ||
        pixels > pixel_byte_limit / static_cast<std::uint64_t>(bytes_per_pixel))
        throw OSError("Bild zu gross: " + name + " (" + std::to_string(width) + " x " +
                      std::to_string(height) + " Pixel)");
}

int exif_orientation(const std::uint8_t* p, std::size_t n) {
    if (n >= 6 && std::memcmp(p, "Exif\0\0", 6) == 0) {
        p += 6;
        n -= 6;
    }
    if (n < 8) return 1;
    bool little;
    if (p[0] == 'I' && p[1] == 'I')
        little = true;
    else if (p[0] == 'M' && p[1] == 'M')
        little = false;
    else
        return 1;
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? p[at] | (p[at + 1] << 8) : (p[at] << 8) | p[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
    };
    if (u16(2) != 42) return 1;
    const std::size_t ifd = u32(4);
    if (ifd > n - 2) return 1;
    const std::size_t count = u16(ifd);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        if (entry + 12 > n) break;
        if (u16(entry) != 0x0112) continue;
        std::uint32_t value = 0;
        switch (u16(entry + 2)) {
            case 3: value = u16(entry + 8); break;   // SHORT, the type the standard prescribes
            case 4: value = u32(entry + 8); break;   // LONG, written by some tools
            case 1: value = p[entry + 8]; break;     // BYTE
            default: return 1;
        }
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

Size shrink_target(int width, int height, int max_side) {
    const double s = static_cast<double>(max_side) / std::max(width, height);
    return {std::max(1, static_cast<int>(width * s)), std::max(1, static_cast<int>(height * s))};
}

// ---------------------------------------------------------------------------------------------
// Lanczos-3 resampling with float weights (fixed point loses too much once the support spans
// hundreds of pixels): vertically over whole rows (contiguous, vectorisable), then
// horizontally within each finished row.

namespace {

double lanczos3(double t) {
    t = std::fabs(t);
    if (t < 1e-12) return 1.0;
    if (t >= 3.0) return 0.0;
    const double a = std::numbers::pi * t;
    return 3.0 * std::sin(a) * std::sin(a / 3.0) / (a * a);
}

}  // namespace

Taps lanczos_taps(int in, int out) {
    const double scale = static_cast<double>(in) / out;
    const double filter_scale = std::max(scale, 1.0);
    const double support = 3.0 * filter_scale;
    Taps t;
    t.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
    t.first.resize(out);
    t.count.resize(out);
    t.weights.assign(static_cast<std::size_t>(out) * t.stride, 0);
    std::vector<double> w(t.stride);
    for (int i = 0; i < out; ++i) {
        const double center = (i + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(std::floor(center - support + 0.5)));
        const int hi = std::min(in, static_cast<int>(std::floor(center + support + 0.5)));
        int n = std::min(hi - lo, t.stride);
        double sum = 0;
        for (int k = 0; k < n; ++k) sum += (w[k] = lanczos3((lo + k + 0.5 - center) / filter_scale));
        float* weights = &t.weights[static_cast<std::size_t>(i) * t.stride];
        if (n <= 0 || std::fabs(sum) < 1e-12) {  // cannot happen for sane sizes; nearest pixel then
            t.first[i] = std::clamp(static_cast<int>(center), 0, in - 1);
            t.count[i] = 1;
            weights[0] = 1.0f;
            continue;
        }
        for (int k = 0; k < n; ++k) weights[k] = static_cast<float>(w[k] / sum);
        t.first[i] = lo;
        t.count[i] = n;
    }
    return t;
}

// Rounds half up and clamps a weighted sum to 8 bits.
inline std::uint8_t to_level(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

// Wider vectors where the processor has them, chosen once at start-up. The sums are the same
// in every version: each lane adds in the source's order and nothing is fused (no FMA). Not
// under ThreadSanitizer, whose instrumented choosers would run before its runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define LV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LV_VECTOR_CLONES
#endif

// One sweep over the accumulators with N source rows: each element's N weighted values are
// summed in the rows' order and added to it, or, on the first sweep, stored (0 + s is s but for
// the sign of a zero, which no rounded output shows), so the accumulators need no clearing.
template <bool First, int N>
[[gnu::always_inline]] inline void sweep_rows(const std::uint8_t* const* r, const float* v, std::size_t len,
                                              float* acc) {
    for (std::size_t i = 0; i < len; ++i) {
        float sum = v[0] * static_cast<float>(r[0][i]);
        for (int j = 1; j < N; ++j) sum = sum + v[j] * static_cast<float>(r[j][i]);
        if constexpr (First) acc[i] = sum;
        else acc[i] += sum;
    }
}

// Sums `count` rows with their weights into `acc`. Several source rows per sweep over the
// accumulators: the sweep, not the multiply, is the cost.
LV_VECTOR_CLONES void weigh_rows(const std::uint8_t* const* rows, const float* w, int count, std::size_t len, float* acc) {
    int k = 0;
    bool first = true;
    for (; k + 8 <= count; k += 8, first = false)
        first ? sweep_rows<true, 8>(rows + k, w + k, len, acc) : sweep_rows<false, 8>(rows + k, w + k, len, acc);
    for (; k + 4 <= count; k += 4, first = false)
        first ? sweep_rows<true, 4>(rows + k, w + k, len, acc) : sweep_rows<false, 4>(rows + k, w + k, len, acc);
    for (; k < count; ++k, first = false)
        first ? sweep_rows<true, 1>(rows + k, w + k, len, acc) : sweep_rows<false, 1>(rows + k, w + k, len, acc);
    if (first) std::fill(acc, acc + len, 0.0f);  // no rows at all
}

// One pixel's R, G, B and an unused lane, added as one vector (GCC and Clang vector extension).
using Lanes = float __attribute__((vector_size(16)));

inline Lanes lanes_at(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void put_pixel(Lanes sum, std::uint8_t* out) {
    out[0] = to_level(sum[0]);
    out[1] = to_level(sum[1]);
    out[2] = to_level(sum[2]);
}

// One row of pixels held as four floats (R, G, B, unused) to out_width 8-bit pixels; the
// fourth lane lets each tap be one vector operation. Four output pixels are summed side by
// side: each still adds its own taps in their order, but the four chains of additions
// overlap instead of each add waiting for the one before it.
void weigh_columns(const float* in, const Taps& taps, std::uint8_t* out) {
    const std::size_t width = taps.first.size();
    std::size_t x = 0;
    for (; x + 4 <= width; x += 4, out += 12) {
        const float* s[4];
        const float* w[4];
        int count[4];
        for (int j = 0; j < 4; ++j) {
            s[j] = in + static_cast<std::size_t>(taps.first[x + j]) * 4;
            w[j] = &taps.weights[(x + j) * taps.stride];
            count[j] = taps.count[x + j];
        }
        const int common = std::min(std::min(count[0], count[1]), std::min(count[2], count[3]));
        Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (int k = 0; k < common; ++k) {
            a0 += w[0][k] * lanes_at(s[0] + 4 * k);
            a1 += w[1][k] * lanes_at(s[1] + 4 * k);
            a2 += w[2][k] * lanes_at(s[2] + 4 * k);
            a3 += w[3][k] * lanes_at(s[3] + 4 * k);
        }
        for (int k = common; k < count[0]; ++k) a0 += w[0][k] * lanes_at(s[0] + 4 * k);
        for (int k = common; k < count[1]; ++k) a1 += w[1][k] * lanes_at(s[1] + 4 * k);
        for (int k = common; k < count[2]; ++k) a2 += w[2][k] * lanes_at(s[2] + 4 * k);
        for (int k = common; k < count[3]; ++k) a3 += w[3][k] * lanes_at(s[3] + 4 * k);
        put_pixel(a0, out);
        put_pixel(a1, out + 3);
        put_pixel(a2, out + 6);
        put_pixel(a3, out + 9);
    }
    for (; x < width; ++x, out += 3) {
        const float* s = in + static_cast<std::size_t>(taps.first[x]) * 4;
        const float* w = &taps.weights[x * taps.stride];
        Lanes a = {};
        for (int k = 0; k < taps.count[x]; ++k) a += w[k] * lanes_at(s + 4 * k);
        put_pixel(a, out);
    }
}

namespace {

// Input rows the worker may run ahead of: enough to ride out the bursts in which a decoder
// hands over its rows (a JPEG decodes 8 or 16 rows at once) without holding much memory.
constexpr int kWorkerSlack = 64;

}  // namespace

bool worth_a_worker(int width, int height) {
    constexpr std::int64_t kPixels = std::int64_t{1} << 20;
    return std::int64_t{width} * height >= kPixels && std::thread::hardware_concurrency() > 1;
}

RowResampler::RowResampler(int in_width, int in_height, int out_width, int out_height, bool background)
    : out_width_(out_width),
      out_height_(out_height),
      vertical_(in_height != out_height),
      horizontal_(in_width != out_width),
      vtaps_(vertical_ ? lanczos_taps(in_height, out_height) : Taps{}),
      htaps_(horizontal_ ? lanczos_taps(in_width, out_width) : Taps{}),
      in_len_(static_cast<std::size_t>(in_width) * 3),
      // An output row needs at most `stride` consecutive input rows, and the rows it needs
      // start no earlier than those of the output row before it.
      ring_rows_((vertical_ ? vtaps_.stride + 1 : 1) + (background ? kWorkerSlack : 0)),
      ring_(static_cast<std::size_t>(ring_rows_) * in_len_),
      wide_(horizontal_ ? static_cast<std::size_t>(in_width) * 4 : 0),
      acc_(vertical_ ? in_len_ : 0),
      out_(static_cast<std::size_t>(out_width) * 3 * out_height),
      rows_(static_cast<std::size_t>(vtaps_.stride)) {
    if (!background) return;
    try {
        worker_ = stop::start_thread([this] { work(); });
    } catch (const std::system_error&) {
        // No thread to be had: the rows are made inline, as for small pictures.
    }
}

RowResampler::~RowResampler() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    rows_in_.notify_one();
    worker_.join();
}

// Finishes output row r from one row of in_width pixels, as bytes or as float sums.
template <typename T>
void RowResampler::finish_row(const T* row, int r) {
    std::uint8_t* out = &out_[static_cast<std::size_t>(r) * out_width_ * 3];
    if (!horizontal_) {
        for (std::size_t i = 0; i < in_len_; ++i) out[i] = to_level(static_cast<float>(row[i]));
        return;
    }
    float* wide = wide_.data();
    for (std::size_t p = 0; p < in_len_ / 3; ++p, row += 3, wide += 4) {
        wide[0] = static_cast<float>(row[0]);
        wide[1] = static_cast<float>(row[1]);
        wide[2] = static_cast<float>(row[2]);
        wide[3] = 0.0f;
    }
    weigh_columns(wide_.data(), htaps_, out);
}

void RowResampler::emit(int r) {
    if (!vertical_) {
        finish_row(slot(r), r);
        return;
    }
    for (int k = 0; k < vtaps_.count[r]; ++k) rows_[k] = slot(vtaps_.first[r] + k);
    // The vertical sums go on unrounded into the horizontal pass.
    weigh_rows(rows_.data(), &vtaps_.weights[static_cast<std::size_t>(r) * vtaps_.stride], vtaps_.count[r], in_len_,
               acc_.data());
    finish_row(acc_.data(), r);
}

std::uint8_t* RowResampler::next_row() {
    if (worker_.joinable()) {
        // The slot still holds row received_ - ring_rows_, free once no unfinished output row needs it.
        std::unique_lock<std::mutex> lock(mutex_);
        const auto reusable = [&] { return emitted_ == out_height_ || received_ - ring_rows_ < first_input(emitted_); };
        while (!reusable()) {
            caller_waiting_ = true;
            slots_free_.wait(lock);
        }
        caller_waiting_ = false;
    }
    return slot(received_);
}

void RowResampler::commit() {
    if (worker_.joinable()) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++received_;
        if (worker_waiting_ && received_ >= worker_needs_) rows_in_.notify_one();
        return;
    }
    ++received_;
    while (emitted_ < out_height_ && end_input(emitted_) <= received_) emit(emitted_++);
}

void RowResampler::work() {
    for (int r = 0; r < out_height_; ++r) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            worker_needs_ = end_input(r);
            while (received_ < worker_needs_ && !stop_) {
                worker_waiting_ = true;
                rows_in_.wait(lock);
            }
            worker_waiting_ = false;
            if (stop_) return;
        }
        // Rows first_input(r) onwards are not overwritten before emitted_ passes r.
        emit(r);
        std::lock_guard<std::mutex> lock(mutex_);
        emitted_ = r + 1;
        if (caller_waiting_) slots_free_.notify_one();
    }
}

std::vector<std::uint8_t>& RowResampler::output() {
    if (worker_.joinable()) worker_.join();
    return out_;
}

}  // namespace imageio_detail

namespace {

// ---------------------------------------------------------------------------------------------
// Orientation: the source pixel of output (x, y) is origin + x * dx + y * dy (in pixels).

template <typename T, int C>
std::vector<T> apply_orientation(std::vector<T> src, int w, int h, int orientation, int& out_w,
                                 int& out_h) {
    const std::ptrdiff_t W = w, H = h;
    std::ptrdiff_t origin = 0, dx = 1, dy = W;
    switch (orientation) {
        case 2: origin = W - 1, dx = -1, dy = W; break;                    // mirror left-right
        case 3: origin = (H - 1) * W + W - 1, dx = -1, dy = -W; break;     // rotate 180
        case 4: origin = (H - 1) * W, dx = 1, dy = -W; break;              // mirror top-bottom
        case 5: origin = 0, dx = W, dy = 1; break;                         // transpose
        case 6: origin = (H - 1) * W, dx = -W, dy = 1; break;              // rotate 90 clockwise
        case 7: origin = (H - 1) * W + W - 1, dx = -W, dy = -1; break;     // transverse
        case 8: origin = W - 1, dx = W, dy = -1; break;                    // rotate 90 anticlockwise
        default: out_w = w, out_h = h; return src;
    }
    out_w = orientation >= 5 ? h : w;
    out_h = orientation >= 5 ? w : h;
    std::vector<T> out(src.size());
    T* o = out.data();
    for (int y = 0; y < out_h; ++y) {
        const T* row = src.data() + (origin + y * dy) * C;
        for (int x = 0; x < out_w; ++x, o += C) {
            const T* s = row + x * dx * C;
            for (int c = 0; c < C; ++c) o[c] = s[c];
        }
    }
    return out;
}

std::vector<std::uint8_t> resize_rgb(std::vector<std::uint8_t> src, int w, int h, int out_w, int out_h) {
    if (out_w == w && out_h == h) return src;
    RowResampler resampler(w, h, out_w, out_h);
    const std::size_t len = static_cast<std::size_t>(w) * 3;
    for (int y = 0; y < h; ++y) {
        std::memcpy(resampler.next_row(), &src[y * len], len);
        resampler.commit();
    }
    return std::move(resampler.output());
}

// ---------------------------------------------------------------------------------------------

bool starts_with(std::string_view bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && bytes.compare(0, magic.size(), magic) == 0;
}

Decoded decode_by_content(std::string_view b, const std::string& name, int max_side) {
    if (starts_with(b, "\xFF\xD8\xFF")) return decode_jpeg(b, name, max_side);
    if (starts_with(b, "\x89PNG\r\n\x1A\n")) return decode_png(b, name);
    if (starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4)) ||
        starts_with(b, std::string_view("II+\0", 4)) || starts_with(b, std::string_view("MM\0+", 4)))
        return decode_tiff(b, name);
    if (b.size() >= 12 && starts_with(b, "RIFF") && b.compare(8, 4, "WEBP") == 0) return decode_webp(b, name);
    if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return decode_gif(b, name);
    if (starts_with(b, "BM")) return decode_bmp(b, name);
    if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6' && std::isspace(static_cast<unsigned char>(b[2])))
        return decode_pnm(b, name);
    throw OSError("Bildformat nicht erkannt: " + name);
}

Image grey_to_image(Decoded& d, int max_side) {
    int w = d.width, h = d.height;
    std::vector<double> grey = apply_orientation<double, 1>(std::move(d.grey), w, h, d.orientation, w, h);
    // Integer samples are always 16-bit scale; float samples are taken as 0..1 unless they
    // plainly are not (largest value above 1.5).
    bool rescale = !d.grey_is_float;
    if (!rescale) {
        double largest = -std::numeric_limits<double>::infinity();
        for (double v : grey)
            if (v > largest) largest = v;
        rescale = largest > 1.5;
    }
    int step = 1;
    if (max_side > 0 && std::max(w, h) > max_side) step = (std::max(w, h) + max_side - 1) / max_side;
    const int out_w = (w + step - 1) / step, out_h = (h + step - 1) / step;
    Image image(out_h, out_w);
    for (int y = 0; y < out_h; ++y) {
        const double* row = grey.data() + static_cast<std::size_t>(y) * step * w;
        for (int x = 0; x < out_w; ++x) {
            double v = row[static_cast<std::size_t>(x) * step];
            if (rescale) v /= 65535.0;
            // NaN has no brightness to keep; it becomes black like any value below range.
            v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
            image.at(y, x) = {v, v, v};
        }
    }
    return image;
}

Rgb8 rgb_to_rgb8(Decoded& d, int max_side) {
    const int fw = d.full_width > 0 ? d.full_width : d.width;
    const int fh = d.full_height > 0 ? d.full_height : d.height;
    std::vector<std::uint8_t> rgb = std::move(d.rgb);
    int w = d.width, h = d.height;
    if (max_side > 0 && std::max(fw, fh) > max_side) {
        const Size t = shrink_target(fw, fh, max_side);
        rgb = resize_rgb(std::move(rgb), w, h, t.width, t.height);
        w = t.width;
        h = t.height;
    }
    // Orientation after the resample: a transposed target of a transposed picture is the same
    // size, and rotating the small raster is cheaper.
    rgb = apply_orientation<std::uint8_t, 3>(std::move(rgb), w, h, d.orientation, w, h);
    return Rgb8{w, h, std::move(rgb)};
}

std::string lower_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

void read_fault(int error, const std::string& path) {
    if (error == ENOENT || error == ENOTDIR) throw FileNotFoundError("Bilddatei nicht gefunden: " + path);
    if (error == EACCES || error == EPERM) throw PermissionError("Keine Leseberechtigung fuer: " + path);
    if (error == EISDIR) throw OSError("Bilddatei nicht lesbar (ein Ordner): " + path);
    if (error == ENOMEM) throw OSError("Bilddatei nicht lesbar (zu wenig Speicher): " + path);
    throw OSError("Bilddatei nicht lesbar: " + path);
}

void write_fault(int error, const std::string& path) {
    if (error == EACCES || error == EPERM) throw PermissionError("Keine Schreibberechtigung fuer: " + path);
    throw OSError("Bild kann nicht geschrieben werden: " + path);
}

// The picture file replaced as a whole; the folder must exist.
void write_picture(const std::string& path, const std::string& data) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        throw FileNotFoundError("Zielordner nicht gefunden: " + folder.string());
    write_file_atomically(path, data, {.mode = std::nullopt, .fault = write_fault});
}

}  // namespace

Image decode_image(std::string_view bytes, const std::string& name, int max_side) {
    Decoded d = decode_by_content(bytes, name, max_side);
    return d.high_bit_grey ? grey_to_image(d, max_side) : from_rgb8(rgb_to_rgb8(d, max_side));
}

Image load_image(const std::string& path, int max_side) {
    return decode_image(read_file(path, read_fault).view(), path, max_side);
}

std::optional<Rgb8> load_rgb8(const std::string& path, int max_side) {
    const FileBytes bytes = read_file(path, read_fault);
    Decoded d = decode_by_content(bytes.view(), path, max_side);
    if (d.high_bit_grey) return std::nullopt;
    return rgb_to_rgb8(d, max_side);
}

Rgb8 to_rgb8(const Image& image) {
    if (image.height < 0 || image.width < 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.height) * static_cast<std::size_t>(image.width))
        throw ValueError("Bildgroesse passt nicht zu den Pixeldaten.");
    Rgb8 out{image.width, image.height, std::vector<std::uint8_t>(image.pixels.size() * 3)};
    std::uint8_t* o = out.pixels.data();
    for (const Vec3& p : image.pixels)
        for (double v : p) {
            v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
            *o++ = static_cast<std::uint8_t>(v * 255.0 + 0.5);
        }
    return out;
}

Image from_rgb8(const Rgb8& raster) {
    if (raster.width < 0 || raster.height < 0 ||
        raster.pixels.size() != static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height) * 3)
        throw ValueError("Rastergroesse passt nicht zu den Pixeldaten.");
    Image image;  // filled once, without zeroing first: for big pictures the memory is the cost
    image.height = raster.height;
    image.width = raster.width;
    image.pixels.reserve(raster.pixels.size() / 3);
    advise_huge_pages(image.pixels.data(), image.pixels.capacity() * sizeof(Vec3));
    static const auto level = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = i / 255.0;
        return t;
    }();
    const std::uint8_t* s = raster.pixels.data();
    for (const std::uint8_t* end = s + raster.pixels.size(); s != end; s += 3)
        image.pixels.push_back({level[s[0]], level[s[1]], level[s[2]]});
    return image;
}

Rgb8 resize_lanczos(const Rgb8& raster, int width, int height) {
    if (width <= 0 || height <= 0 || raster.width <= 0 || raster.height <= 0 ||
        raster.pixels.size() != static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height) * 3)
        throw ValueError("Ungueltige Bildgroesse fuer die Skalierung.");
    check_size(width, height, 3, "Skalierung");
    return {width, height, resize_rgb(raster.pixels, raster.width, raster.height, width, height)};
}

std::string save_preview(const Image& image, const std::string& path) {
    return save_rgb8(to_rgb8(image), path);
}

std::string save_rgb8(const Rgb8& raster, const std::string& path) {
    const std::string ext = lower_extension(path);
    const bool png = ext == ".png";
    if (!png && ext != ".jpg" && ext != ".jpeg")
        throw OSError("Unbekanntes Bildformat: " + (ext.empty() ? path : ext));
    if (raster.width == 0 || raster.height == 0) throw ValueError("Leeres Bild kann nicht gespeichert werden: " + path);
    write_picture(path, png ? encode_png(raster, 1) : encode_jpeg(raster));
    return path;
}

}  // namespace lumivane
