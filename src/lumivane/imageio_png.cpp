// PNG at the fastest setting, written with zlib directly: every row with the Sub predictor,
// deflated at level 1 in independent blocks, several at once, as parallel gzip tools do. Each
// block after the first starts from the last 32 KiB before it as its dictionary, each block
// but the last ends in a sync flush (byte-aligned, an empty stored block), so the blocks joined
// are one zlib stream (RFC 1950/1951) whatever thread made them; the PNG framing follows the
// PNG specification (signature, IHDR, IDAT, IEND, each chunk with its CRC-32).
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lumivane/imageio.hpp"
#include "lumivane/imageio_detail.hpp"
#include "support/errors.hpp"

namespace lumivane::imageio_detail {

namespace {

// The block size depends on the picture alone, so the same picture always gives the same file.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr int kMaxBlocks = 8;
constexpr std::size_t kWindow = 32768;                     // deflate's history
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;    // IDAT chunks stay far below 2^31

void put32(std::string& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 4);
}

// `data` is never null: zlib's CRC of a null buffer is its initial value, not the CRC of nothing.
void append_chunk(std::string& out, const char* type, const std::uint8_t* data, std::size_t size) {
    put32(out, static_cast<std::uint32_t>(size));
    out.append(type, 4);
    out.append(reinterpret_cast<const char*>(data), size);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    crc = crc32_z(crc, data, size);
    put32(out, static_cast<std::uint32_t>(crc));
}

void append_idat(std::string& out, const std::string& data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    for (std::size_t at = 0; at < data.size(); at += kMaxChunk)
        append_chunk(out, "IDAT", bytes + at, std::min(kMaxChunk, data.size() - at));
}

// The rows as PNG scanlines: filter type 1 (Sub), then each byte minus the byte of the same
// channel one pixel to the left (modulo 256).
std::vector<std::uint8_t> sub_filtered(const Rgb8& raster) {
    const std::size_t row = static_cast<std::size_t>(raster.width) * 3;
    std::vector<std::uint8_t> lines((row + 1) * static_cast<std::size_t>(raster.height));
    for (int y = 0; y < raster.height; ++y) {
        const std::uint8_t* in = &raster.pixels[static_cast<std::size_t>(y) * row];
        std::uint8_t* out = &lines[static_cast<std::size_t>(y) * (row + 1)];
        out[0] = 1;
        std::memcpy(out + 1, in, std::min<std::size_t>(3, row));
        for (std::size_t i = 3; i < row; ++i) out[1 + i] = static_cast<std::uint8_t>(in[i] - in[i - 3]);
    }
    return lines;
}

struct Block {
    std::size_t begin = 0, end = 0;
    std::string idat;     // finished IDAT chunks of this block
    uLong adler = 1;      // Adler-32 of its uncompressed bytes
    bool ok = false;
};

// Deflates one block of `data` into its IDAT chunks; the first block carries the zlib header.
// Leaves `ok` false on any failure, memory included (it runs on helper threads).
void deflate_block(const std::vector<std::uint8_t>& data, Block& block, bool last) noexcept try {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    const std::size_t size = block.end - block.begin;
    std::string out;
    bool ok = true;
    if (block.begin == 0) {
        out = std::string("\x78\x01", 2);  // deflate, 32 KiB window, fastest level
    } else {
        const std::size_t history = std::min(kWindow, block.begin);
        ok = deflateSetDictionary(&z, &data[block.begin - history], static_cast<uInt>(history)) == Z_OK;
    }
    const std::size_t header = out.size();
    out.resize(header + deflateBound(&z, size) + 16);
    z.next_in = const_cast<Bytef*>(&data[block.begin]);  // zlib only reads the input
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(&out[header]);
    z.avail_out = static_cast<uInt>(out.size() - header);
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    while (ok) {
        if (z.avail_out == 0) {  // never with deflateBound's room, but cheap to allow
            const std::size_t used = out.size();
            out.resize(used * 2);
            z.next_out = reinterpret_cast<Bytef*>(&out[used]);
            z.avail_out = static_cast<uInt>(out.size() - used);
        }
        const int rc = deflate(&z, flush);
        if (rc == Z_STREAM_END || (!last && rc == Z_OK && z.avail_out > 0)) break;  // the whole block is out
        ok = rc == Z_OK || (rc == Z_BUF_ERROR && z.avail_out == 0);
    }
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (!ok) return;
    append_idat(block.idat, out);
    block.adler = adler32_z(1L, &data[block.begin], size);
    block.ok = true;
} catch (...) {
    block.ok = false;
}

}  // namespace

std::string encode_png_fast(const Rgb8& raster, int blocks_wanted) {
    const std::vector<std::uint8_t> lines = sub_filtered(raster);
    const std::size_t row = static_cast<std::size_t>(raster.width) * 3 + 1;
    const int count = std::clamp(blocks_wanted, 1, raster.height);
    std::vector<Block> blocks(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {  // whole rows per block, the first ones one row longer
        const std::size_t rows_before = static_cast<std::size_t>(raster.height) * k / count;
        const std::size_t rows_after = static_cast<std::size_t>(raster.height) * (k + 1) / count;
        blocks[k].begin = rows_before * row;
        blocks[k].end = rows_after * row;
    }
    // Blocks are taken in turn by whichever thread is free; the file is the same however many
    // threads there are, even none besides the caller.
    std::atomic<int> next{0};
    const auto work = [&] {
        for (int k = next++; k < count; k = next++) deflate_block(lines, blocks[k], k == count - 1);
    };
    const int threads = std::min<int>(count, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    std::vector<std::thread> helpers;
    try {
        for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads to be had: the caller does the rest.
    }
    work();
    for (auto& helper : helpers) helper.join();

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::uint8_t ihdr[13] = {};
    for (int i = 0; i < 4; ++i) {
        ihdr[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(raster.width) >> (24 - 8 * i));
        ihdr[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(raster.height) >> (24 - 8 * i));
    }
    ihdr[8] = 8;  // bits per channel
    ihdr[9] = 2;  // RGB; compression, filter method and interlace stay 0
    append_chunk(png, "IHDR", ihdr, sizeof ihdr);
    uLong adler = 1;
    for (const Block& block : blocks) {
        if (!block.ok) throw OSError("PNG-Kodierung fehlgeschlagen.");
        png += block.idat;
        adler = adler32_combine(adler, block.adler, static_cast<z_off_t>(block.end - block.begin));
    }
    // The zlib trailer in an IDAT chunk of its own: the decoder sees one stream across all of them.
    std::string trailer;
    put32(trailer, static_cast<std::uint32_t>(adler));
    append_idat(png, trailer);
    static const std::uint8_t nothing[1] = {};
    append_chunk(png, "IEND", nothing, 0);
    return png;
}

int png_blocks_for(const Rgb8& raster) {
    const std::size_t bytes = (static_cast<std::size_t>(raster.width) * 3 + 1) * static_cast<std::size_t>(raster.height);
    return static_cast<int>(std::clamp<std::size_t>(bytes / kBlockBytes, 1, kMaxBlocks));
}

}  // namespace lumivane::imageio_detail
