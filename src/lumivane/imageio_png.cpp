// PNG at the fastest setting, written directly: every row with the Sub predictor, deflated
// at libdeflate's level 1 in independent blocks of rows, several at once, as parallel gzip
// tools do. libdeflate ends every stream it makes with a last block; in each block's stream but
// the picture's last, that block's last-block bit is found (zlib's inflate stops at block
// boundaries, as zlib's gzjoin example does it) and cleared, and an empty stored block brings
// the end to a byte boundary, so the blocks joined are one zlib stream (RFC 1950/1951)
// whatever thread made them. The file is framed as every PNG is (signature, IHDR, IDAT, IEND,
// each chunk with its CRC-32).
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumivane/imageio.hpp"
#include "lumivane/imageio_detail.hpp"
#include "support/errors.hpp"
#include "support/stop.hpp"

namespace lumivane::imageio_detail {

namespace {

// The block size depends on the picture alone, so the same picture always gives the same file.
constexpr std::size_t kBlockBytes = std::size_t{2} << 20;
constexpr int kMaxBlocks = 8;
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

// `data` is never null: the CRC of a null buffer is the initial value, not the CRC of nothing.
void append_chunk(std::string& out, const char* type, const std::uint8_t* data, std::size_t size) {
    append32(out, static_cast<std::uint32_t>(size));
    out.append(type, 4);
    out.append(reinterpret_cast<const char*>(data), size);
    append32(out, libdeflate_crc32(libdeflate_crc32(0, type, 4), data, size));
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

// What one thread keeps from block to block: its compressor and the buffer of filtered rows.
struct Worker {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
    std::unique_ptr<std::uint8_t[]> lines;  // not cleared: every byte is written before it is read
    std::size_t capacity = 0;
    ~Worker() { libdeflate_free_compressor(compressor); }
};

// Turns a complete raw deflate stream into one that goes on: its last block's last-block bit is
// cleared and an empty stored block (header, byte alignment, LEN 0, NLEN 0xffff) follows it.
// `data` has room for 5 more bytes; returns the new size, 0 when the stream does not inflate.
std::size_t continue_stream(std::uint8_t* data, std::size_t size) {
    const auto bit_at = [data](std::size_t bit) { return (data[bit / 8] >> (bit % 8)) & 1u; };
    std::optional<std::size_t> last_header;  // bit position of the last block's header
    if (size > 0 && bit_at(0)) last_header = 0;
    std::optional<std::size_t> end;  // bit position after the last block
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return 0;
    std::uint8_t sink[1 << 15];
    z.next_in = data;
    z.avail_in = static_cast<uInt>(size);
    while (!end) {
        z.next_out = sink;
        z.avail_out = sizeof sink;
        const int rc = inflate(&z, Z_BLOCK);
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
        if (z.data_type & 128) {
            // Between two blocks: the low three bits count the unused bits of the last byte taken.
            const std::size_t bit = z.total_in * 8 - static_cast<std::size_t>(z.data_type & 7);
            if (z.data_type & 64) end = bit;
            else if (bit < size * 8 && bit_at(bit)) last_header = bit;
        } else if (rc == Z_BUF_ERROR && z.avail_in == 0) {
            break;  // the data stops inside a block
        }
    }
    inflateEnd(&z);
    if (!end || !last_header || (*end + 7) / 8 != size) return 0;
    data[*last_header / 8] &= static_cast<std::uint8_t>(~(1u << (*last_header % 8)));
    // The stored block's three header bits (all zero) go into the last byte's unused bits when
    // they fit, else into one more byte; what is left of that byte is alignment.
    const std::size_t unused = size * 8 - *end;
    data[size - 1] &= static_cast<std::uint8_t>(0xffu >> unused);
    if (unused < 3) data[size++] = 0;
    for (std::uint8_t b : {0x00, 0x00, 0xff, 0xff}) data[size++] = b;
    return size;
}

// Deflates the scanlines of one block; the first block's stream carries the zlib header.
// Leaves `ok` false on any failure, memory included (it runs on helper threads).
void deflate_block(const Rgb8& raster, Block& block, bool last, Worker& worker) noexcept try {
    if (!worker.compressor) return;
    const std::size_t line = static_cast<std::size_t>(raster.width) * 3 + 1;
    const std::size_t input = line * static_cast<std::size_t>(block.end_row - block.first_row);
    if (worker.capacity < input) {
        worker.lines.reset(new std::uint8_t[input]);
        worker.capacity = input;
    }
    std::uint8_t* lines = worker.lines.get();
    for (int y = block.first_row; y < block.end_row; ++y)
        sub_filter_row(raster, y, &lines[line * static_cast<std::size_t>(y - block.first_row)]);
    block.adler = libdeflate_adler32(1, lines, input);
    const std::size_t header = block.first_row == 0 ? 2 : 0;
    const std::size_t capacity = header + libdeflate_deflate_compress_bound(worker.compressor, input) + 5;
    block.deflated.reset(new std::uint8_t[capacity]);
    if (header) std::memcpy(block.deflated.get(), "\x78\x01", 2);  // deflate, 32 KiB window, fastest level
    std::size_t size =
        libdeflate_deflate_compress(worker.compressor, lines, input, block.deflated.get() + header, capacity - header - 5);
    if (size == 0) return;
    if (!last && (size = continue_stream(block.deflated.get() + header, size)) == 0) return;
    block.size = header + size;
    block.ok = true;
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
        Worker worker;
        for (int k = next++; k < count; k = next++) deflate_block(raster, blocks[k], k == count - 1, worker);
    };
    stop::share_work(static_cast<std::size_t>(count), work);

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
