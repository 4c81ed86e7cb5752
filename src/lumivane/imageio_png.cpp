// PNG at the fastest setting, written with zlib directly: every row with the Sub predictor,
// deflated at level 1 in independent blocks of rows, several at once, as parallel gzip tools
// do. Each block after the first starts from the last 32 KiB of scanlines before it as its
// dictionary, each block but the last ends in a sync flush (byte-aligned, an empty stored
// block), so the blocks joined are one zlib stream (RFC 1950/1951) whatever thread made them;
// the file is framed as every PNG is (signature, IHDR, IDAT, IEND, each chunk with
// its CRC-32). Rows are filtered a few at a time inside each block's own thread, so no filtered
// copy of the whole picture is ever made.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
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
constexpr std::size_t kWindow = 32768;                   // deflate's history
constexpr std::size_t kBatchBytes = 64 * 1024;           // scanlines filtered per deflate call
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;  // IDAT chunks stay far below 2^31

void put32(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}

void append32(std::string& out, std::uint32_t v) {
    std::uint8_t bytes[4];
    put32(bytes, v);
    out.append(reinterpret_cast<const char*>(bytes), 4);
}

// `data` is never null: zlib's CRC of a null buffer is its initial value, not the CRC of nothing.
void append_chunk(std::string& out, const char* type, const std::uint8_t* data, std::size_t size) {
    append32(out, static_cast<std::uint32_t>(size));
    out.append(type, 4);
    out.append(reinterpret_cast<const char*>(data), size);
    const uLong crc = crc32_z(crc32(0L, reinterpret_cast<const Bytef*>(type), 4), data, size);
    append32(out, static_cast<std::uint32_t>(crc));
}

void append_idat(std::string& out, const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at < size; at += kMaxChunk)
        append_chunk(out, "IDAT", data + at, std::min(kMaxChunk, size - at));
}

// Row y as a PNG scanline into `out` (width * 3 + 1 bytes): filter type 1 (Sub), then each
// byte minus the byte of the same channel one pixel to the left (modulo 256).
void sub_filter_row(const Rgb8& raster, int y, std::uint8_t* out) {
    const std::size_t row = static_cast<std::size_t>(raster.width) * 3;
    const std::uint8_t* in = &raster.pixels[static_cast<std::size_t>(y) * row];
    out[0] = 1;
    std::memcpy(out + 1, in, std::min<std::size_t>(3, row));
    for (std::size_t i = 3; i < row; ++i) out[1 + i] = static_cast<std::uint8_t>(in[i] - in[i - 3]);
}

struct Block {
    int first_row = 0, end_row = 0;
    std::unique_ptr<std::uint8_t[]> deflated;  // not cleared: only the written part is used
    std::size_t size = 0;
    uLong adler = 1;  // Adler-32 of the block's scanlines
    bool ok = false;
};

// Deflates the scanlines of one block; the first block's stream carries the zlib header.
// Leaves `ok` false on any failure, memory included (it runs on helper threads).
void deflate_block(const Rgb8& raster, Block& block, bool last) noexcept try {
    const std::size_t line = static_cast<std::size_t>(raster.width) * 3 + 1;
    const int batch_rows = static_cast<int>(std::max<std::size_t>(1, kBatchBytes / line));
    std::vector<std::uint8_t> lines(line * static_cast<std::size_t>(std::max(batch_rows, 1)));
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    bool ok = true;
    if (block.first_row > 0) {
        // The scanlines just before the block, as the decoder will have them in its history.
        const int rows = static_cast<int>(std::min<std::size_t>((kWindow + line - 1) / line, block.first_row));
        std::vector<std::uint8_t> history(line * static_cast<std::size_t>(rows));
        for (int k = 0; k < rows; ++k) sub_filter_row(raster, block.first_row - rows + k, &history[line * k]);
        const std::size_t used = std::min(kWindow, history.size());
        ok = deflateSetDictionary(&z, &history[history.size() - used], static_cast<uInt>(used)) == Z_OK;
    }
    const std::size_t input = line * static_cast<std::size_t>(block.end_row - block.first_row);
    const std::size_t header = block.first_row == 0 ? 2 : 0;
    std::size_t capacity = header + deflateBound(&z, input) + 16;
    block.deflated.reset(new std::uint8_t[capacity]);
    if (header) std::memcpy(block.deflated.get(), "\x78\x01", 2);  // deflate, 32 KiB window, fastest level
    z.next_out = block.deflated.get() + header;
    z.avail_out = static_cast<uInt>(capacity - header);
    for (int y = block.first_row; ok && y < block.end_row;) {
        const int rows = std::min(batch_rows, block.end_row - y);
        for (int k = 0; k < rows; ++k) sub_filter_row(raster, y + k, &lines[line * k]);
        y += rows;
        const std::size_t size = line * static_cast<std::size_t>(rows);
        block.adler = adler32_z(block.adler, lines.data(), size);
        z.next_in = lines.data();
        z.avail_in = static_cast<uInt>(size);
        const int flush = y < block.end_row ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        while (ok) {
            if (z.avail_out == 0) {  // never with deflateBound's room, but cheap to allow
                const std::size_t used = capacity;
                std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[capacity * 2]);
                std::memcpy(larger.get(), block.deflated.get(), used);
                block.deflated = std::move(larger);
                capacity *= 2;
                z.next_out = block.deflated.get() + used;
                z.avail_out = static_cast<uInt>(capacity - used);
            }
            const int rc = deflate(&z, flush);
            if (rc == Z_STREAM_END) break;
            // Without a flush, deflate is done with this input once it has all been taken in;
            // a sync flush is complete once there was room left for all of its output.
            if (rc == Z_OK && z.avail_out > 0 && (flush == Z_SYNC_FLUSH || (flush == Z_NO_FLUSH && z.avail_in == 0)))
                break;
            ok = rc == Z_OK || (rc == Z_BUF_ERROR && z.avail_out == 0);
        }
    }
    block.size = capacity - z.avail_out;
    deflateEnd(&z);
    block.ok = ok;
} catch (...) {
    block.ok = false;
}

}  // namespace

std::string encode_png_fast(const Rgb8& raster, int blocks_wanted) {
    const int count = std::clamp(blocks_wanted, 1, raster.height);
    std::vector<Block> blocks(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {  // whole rows per block, as even as they divide
        blocks[k].first_row = static_cast<int>(static_cast<std::int64_t>(raster.height) * k / count);
        blocks[k].end_row = static_cast<int>(static_cast<std::int64_t>(raster.height) * (k + 1) / count);
    }
    // Blocks are taken in turn by whichever thread is free; the file is the same however many
    // threads there are, even none besides the caller.
    std::atomic<int> next{0};
    const auto work = [&] {
        for (int k = next++; k < count; k = next++) deflate_block(raster, blocks[k], k == count - 1);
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

    std::size_t total = 8 + 25 + 16 + 12;
    for (const Block& block : blocks) {
        if (!block.ok) throw OSError("PNG-Kodierung fehlgeschlagen.");
        total += block.size + 12 * (block.size / kMaxChunk + 1);
    }
    std::string png;
    png.reserve(total);
    png.append("\x89PNG\r\n\x1a\n", 8);
    std::uint8_t ihdr[13] = {};
    put32(ihdr, static_cast<std::uint32_t>(raster.width));
    put32(ihdr + 4, static_cast<std::uint32_t>(raster.height));
    ihdr[8] = 8;  // bits per channel
    ihdr[9] = 2;  // RGB; compression, filter method and interlace stay 0
    append_chunk(png, "IHDR", ihdr, sizeof ihdr);
    const std::size_t line = static_cast<std::size_t>(raster.width) * 3 + 1;
    uLong adler = 1;
    for (const Block& block : blocks) {
        append_idat(png, block.deflated.get(), block.size);
        adler = adler32_combine(adler, block.adler,
                                static_cast<z_off_t>(line * static_cast<std::size_t>(block.end_row - block.first_row)));
    }
    // The zlib trailer in an IDAT chunk of its own: the decoder sees one stream across all of them.
    std::uint8_t trailer[4];
    put32(trailer, static_cast<std::uint32_t>(adler));
    append_idat(png, trailer, 4);
    append_chunk(png, "IEND", trailer, 0);
    return png;
}

int png_blocks_for(const Rgb8& raster) {
    const std::size_t bytes = (static_cast<std::size_t>(raster.width) * 3 + 1) * static_cast<std::size_t>(raster.height);
    return static_cast<int>(std::clamp<std::size_t>(bytes / kBlockBytes, 1, kMaxBlocks));
}

}  // namespace lumivane::imageio_detail
