// Readers of our own for the simple formats: BMP (1/4/8/16/24/32 bit, RLE4/RLE8, bit fields,
// bottom-up and top-down) and PNM (P1-P6, maxval up to 65535). Every read is bounds-checked.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lumivane/imageio_detail.hpp"

namespace lumivane::imageio_detail {

namespace {

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// One colour channel described by a bit mask, scaled to 8 bits.
struct Field {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint64_t max = 0;
    explicit Field(std::uint32_t m) : mask(m) {
        if (mask) {
            shift = std::countr_zero(mask);
            max = mask >> shift;
        }
    }
    std::uint8_t operator()(std::uint32_t pixel) const {
        if (!mask) return 0;
        const std::uint64_t v = (pixel & mask) >> shift;
        return static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (v * 255 + max / 2) / max));
    }
};

}  // namespace

Decoded decode_bmp(std::string_view bytes, const std::string& name) {
    const std::uint8_t* p = bytes_of(bytes);
    const std::size_t n = bytes.size();
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        if (at + 2 > n) fail_corrupt(name);
        return p[at] | (p[at + 1] << 8);
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t { return u16(at) | (u16(at + 2) << 16); };

    const std::uint32_t offset = u32(10);
    const std::uint32_t header = u32(14);
    std::int64_t w = 0, h = 0;
    std::uint32_t bpp = 0, compression = 0, colours_used = 0, entry = 4;
    std::uint32_t masks[3] = {0, 0, 0};
    std::size_t palette_at = 14 + static_cast<std::size_t>(header);
    if (header == 12) {  // OS/2 core header
        w = u16(18);
        h = u16(20);
        bpp = u16(24);
        entry = 3;
    } else if (header >= 40 && header <= 124) {
        w = static_cast<std::int32_t>(u32(18));
        h = static_cast<std::int32_t>(u32(22));
        bpp = u16(28);
        compression = u32(30);
        colours_used = u32(46);
        if (header == 64 && compression >= 3) fail_unsupported(name);  // OS/2 Huffman and RLE24
        if (compression == 3 || compression == 6) {
            // Inside the larger headers, or right behind the 40-byte one: at the same offset.
            for (int i = 0; i < 3; ++i) masks[i] = u32(54 + 4 * i);
            if (header == 40) palette_at += compression == 6 ? 16 : 12;
        }
    } else {
        fail_unsupported(name);
    }
    if (w <= 0 || h == 0) fail_corrupt(name);
    const bool top_down = h < 0;
    h = std::llabs(h);
    check_size(w, h, 4, name);
    if (offset > n) fail_corrupt(name);

    std::vector<std::uint8_t> palette;  // RGB triples
    if (bpp <= 8) {
        if (bpp != 1 && bpp != 4 && bpp != 8) fail_unsupported(name);
        std::size_t count = colours_used ? std::min<std::uint32_t>(colours_used, 1u << bpp) : (1u << bpp);
        if (offset > palette_at) count = std::min<std::size_t>(count, (offset - palette_at) / entry);
        if (count == 0 || palette_at + count * entry > n) fail_corrupt(name);
        palette.resize(count * 3);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* e = p + palette_at + i * entry;
            palette[i * 3] = e[2];
            palette[i * 3 + 1] = e[1];
            palette[i * 3 + 2] = e[0];
        }
    }

    // Uncompressed rows: format checks and the check that every row is in the file come
    // before the raster is allocated, so a header of a few bytes that claims millions of
    // rows fails at once.
    const bool rle = compression == 1 || compression == 2;
    const bool fields = compression == 3 || compression == 6;
    std::uint64_t stride = 0;
    if (!rle) {
        if (compression != 0 && !fields) fail_unsupported(name);
        if (fields && bpp != 16 && bpp != 32) fail_corrupt(name);
        if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) fail_unsupported(name);
        stride = (static_cast<std::uint64_t>(w) * bpp + 31) / 32 * 4;
        if (stride * static_cast<std::uint64_t>(h) > n - offset) fail_corrupt(name);
    }

    // Walks the RLE8/RLE4 codes to the end of the bitmap, handing every pixel to
    // put(x, row, value); a stream cut off before its end fails.
    const auto walk_rle = [&](auto&& put_pixel) {
        const bool rle4 = compression == 2;
        std::int64_t x = 0, row = 0;
        std::size_t pos = offset;
        auto put = [&](unsigned v) {
            put_pixel(x, row, v);
            ++x;
        };
        for (bool end = false; !end;) {
            if (pos + 2 > n) fail_corrupt(name);  // cut off before the end-of-bitmap code
            const unsigned a = p[pos], b = p[pos + 1];
            pos += 2;
            if (a) {  // a run of `a` pixels of one value (two alternating nibbles in RLE4)
                for (unsigned k = 0; k < a; ++k) put(rle4 ? (k % 2 == 0 ? b >> 4 : b & 15) : b);
            } else if (b == 0) {
                x = 0;
                ++row;
            } else if (b == 1) {
                end = true;
            } else if (b == 2) {
                if (pos + 2 > n) fail_corrupt(name);
                x += p[pos];
                row += p[pos + 1];
                pos += 2;
            } else {  // `b` literal pixels, padded to a 16-bit boundary
                const std::size_t count = rle4 ? (b + 1) / 2 : b;
                if (pos + count > n) fail_corrupt(name);
                for (unsigned k = 0; k < b; ++k)
                    put(rle4 ? (k % 2 == 0 ? p[pos + k / 2] >> 4 : p[pos + k / 2] & 15) : p[pos + k]);
                pos += count + (count & 1);
            }
            if (row >= h) end = true;
        }
    };
    if (rle) {
        if (bpp != (compression == 2 ? 4u : 8u) || top_down) fail_corrupt(name);
        // The codes are checked before the picture's memory exists: a header that announces
        // a huge picture over a cut-off stream fails without filling it.
        walk_rle([](std::int64_t, std::int64_t, unsigned) {});
    }

    Decoded d;
    d.width = static_cast<int>(w);
    d.height = static_cast<int>(h);
    d.rgb.assign(static_cast<std::size_t>(w) * h * 3, 0);
    auto out_row = [&](std::int64_t stored_row) {
        const std::int64_t y = top_down ? stored_row : h - 1 - stored_row;
        return &d.rgb[static_cast<std::size_t>(y) * w * 3];
    };
    auto put_index = [&](std::uint8_t* o, unsigned index) {
        if (index * 3 + 2 < palette.size()) {
            o[0] = palette[index * 3];
            o[1] = palette[index * 3 + 1];
            o[2] = palette[index * 3 + 2];
        }  // an index beyond the palette stays black
    };

    if (rle) {  // RLE8 / RLE4
        std::vector<std::uint8_t> index(static_cast<std::size_t>(w) * h, 0);
        walk_rle([&](std::int64_t x, std::int64_t row, unsigned v) {
            if (x < w && row < h) index[static_cast<std::size_t>(row) * w + x] = static_cast<std::uint8_t>(v);
        });
        for (std::int64_t r = 0; r < h; ++r) {
            std::uint8_t* o = out_row(r);
            const std::uint8_t* s = &index[static_cast<std::size_t>(r) * w];
            for (std::int64_t i = 0; i < w; ++i) put_index(o + i * 3, s[i]);
        }
        return d;
    }

    if (!fields && bpp == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    if (!fields && bpp == 32) masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    const Field red(masks[0]), green(masks[1]), blue(masks[2]);
    for (std::int64_t r = 0; r < h; ++r) {
        const std::uint8_t* s = p + offset + static_cast<std::size_t>(r) * stride;
        std::uint8_t* o = out_row(r);
        for (std::int64_t x = 0; x < w; ++x, o += 3) {
            switch (bpp) {
                case 1: put_index(o, (s[x / 8] >> (7 - x % 8)) & 1); break;
                case 4: put_index(o, x % 2 == 0 ? s[x / 2] >> 4 : s[x / 2] & 15); break;
                case 8: put_index(o, s[x]); break;
                case 24:
                    o[0] = s[x * 3 + 2];
                    o[1] = s[x * 3 + 1];
                    o[2] = s[x * 3];
                    break;
                default: {
                    const std::uint32_t px =
                        bpp == 16 ? s[x * 2] | (s[x * 2 + 1] << 8)
                                  : s[x * 4] | (s[x * 4 + 1] << 8) | (s[x * 4 + 2] << 16) |
                                        (static_cast<std::uint32_t>(s[x * 4 + 3]) << 24);
                    o[0] = red(px);
                    o[1] = green(px);
                    o[2] = blue(px);
                }
            }
        }
    }
    return d;
}

Decoded decode_pnm(std::string_view bytes, const std::string& name) {
    const std::uint8_t* p = bytes_of(bytes);
    const std::size_t n = bytes.size();
    const char kind = static_cast<char>(p[1]);
    std::size_t pos = 2;
    auto skip = [&] {
        while (pos < n) {
            if (std::isspace(p[pos])) {
                ++pos;
            } else if (p[pos] == '#') {
                while (pos < n && p[pos] != '\n' && p[pos] != '\r') ++pos;
            } else {
                break;
            }
        }
    };
    auto number = [&]() -> std::uint32_t {
        skip();
        if (pos >= n || !std::isdigit(p[pos])) fail_corrupt(name);
        std::uint64_t v = 0;
        while (pos < n && std::isdigit(p[pos])) {
            v = v * 10 + (p[pos++] - '0');
            if (v > 0x7FFFFFFF) fail_corrupt(name);
        }
        return static_cast<std::uint32_t>(v);
    };
    const bool bitmap = kind == '1' || kind == '4';
    const bool binary = kind >= '4';
    const int channels = kind == '3' || kind == '6' ? 3 : 1;
    const std::uint32_t w = number(), h = number();
    const std::uint32_t maxval = bitmap ? 1 : number();
    if (maxval == 0 || maxval > 65535) fail_corrupt(name);
    check_size(w, h, 8, name);
    if (binary) {
        if (pos >= n || !std::isspace(p[pos])) fail_corrupt(name);
        ++pos;  // exactly one whitespace byte before the samples
    }
    const std::size_t count = std::size_t{w} * h * channels;
    const int sample_bytes = maxval > 255 ? 2 : 1;
    if (binary && !bitmap && count * sample_bytes > n - pos) fail_corrupt(name);
    if (kind == '4' && std::size_t{(w + 7) / 8} * h > n - pos) fail_corrupt(name);

    auto sample = [&](std::size_t i) -> std::uint32_t {
        std::uint32_t v;
        if (kind == '4') {
            const std::size_t y = i / w, x = i % w;
            v = (p[pos + y * ((w + 7) / 8) + x / 8] >> (7 - x % 8)) & 1;
        } else if (kind == '1') {
            skip();  // plain bitmaps may run their digits together
            if (pos >= n || (p[pos] != '0' && p[pos] != '1')) fail_corrupt(name);
            v = p[pos++] - '0';
        } else if (binary) {
            v = sample_bytes == 1 ? p[pos + i] : (p[pos + 2 * i] << 8) | p[pos + 2 * i + 1];
        } else {
            v = number();
        }
        return std::min(v, maxval);  // out-of-range samples are clamped, not trusted
    };

    Decoded d;
    d.width = static_cast<int>(w);
    d.height = static_cast<int>(h);
    if (channels == 1 && maxval > 255) {
        // Deep greyscale joins the high-bit-depth branch on the 16-bit scale.
        d.high_bit_grey = true;
        d.grey.resize(count);
        for (std::size_t i = 0; i < count; ++i) d.grey[i] = sample(i) * (65535.0 / maxval);
        return d;
    }
    d.rgb.resize(std::size_t{w} * h * 3);
    auto to8 = [&](std::uint32_t v) -> std::uint8_t {
        if (bitmap) return v ? 0 : 255;  // 1 is black
        return static_cast<std::uint8_t>(maxval == 255 ? v : (std::uint64_t{v} * 255 + maxval / 2) / maxval);
    };
    for (std::size_t i = 0, px = std::size_t{w} * h; i < px; ++i) {
        std::uint8_t* o = &d.rgb[i * 3];
        if (channels == 3) {
            for (int c = 0; c < 3; ++c) o[c] = to8(sample(i * 3 + c));
        } else {
            o[0] = o[1] = o[2] = to8(sample(i));
        }
    }
    return d;
}

}  // namespace lumivane::imageio_detail
