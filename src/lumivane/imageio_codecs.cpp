// Decoders over the codec libraries (libjpeg-turbo, libpng, libtiff, libwebp, giflib) and the
// PNG/JPEG encoders. Library errors come back through longjmp or status codes and leave here
// as OSError; library warnings are silenced.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "lumivane/imageio.hpp"
#include "lumivane/imageio_detail.hpp"
#include "support/errors.hpp"

namespace lumivane {
namespace imageio_detail {

namespace {

// The setjmp below each decoder's locals: everything with a destructor is constructed before
// it, so a longjmp out of a library call skips no destructor.

// ---------------------------------------------------------------------------------------------
// JPEG

struct JpegErrors {
    // jpeg_fail and jpeg_message cast the library's jpeg_error_mgr pointer back to JpegErrors,
    // which works only while this stays the first member.
    jpeg_error_mgr mgr;
    // Must be filled by setjmp before the first libjpeg call that can fail; both JPEG hooks jump
    // here.
    std::jmp_buf jump;
    bool eof_is_error = true;  // the data ending while pixels are still being read
};

// libjpeg requires that error_exit does not return, so control goes back to the setjmp in the
// decoder or encoder, which then throws from its own frame rather than through C code.
void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); }

// libjpeg passes level -1 for a warning and 0 or more for trace output. Apart from the two
// truncation warnings, everything is dropped and decoding goes on.
void jpeg_message(j_common_ptr c, int level) {
    auto* e = reinterpret_cast<JpegErrors*>(c->err);
    // libjpeg pads a truncated stream with grey and only warns, also when the entropy-coded
    // data stops early at a marker; a cut-off or damaged picture is an error here.
    const bool cut_off = c->err->msg_code == JWRN_JPEG_EOF || c->err->msg_code == JWRN_HIT_MARKER;
    if (level < 0 && cut_off && e->eof_is_error) std::longjmp(e->jump, 1);
}

// Replaces the default hook, which prints the message to stderr.
void jpeg_quiet(j_common_ptr) {}

// Pairs the decompressor with its error hooks. cinfo.err points into this same object, so it must
// not be copied or moved once built. The constructor installs only the hooks;
// jpeg_create_decompress can itself fail and is therefore left to the caller, after its setjmp.
struct JpegReader {
    jpeg_decompress_struct cinfo{};
    JpegErrors errors;
    JpegReader() {
        // jpeg_std_error fills the whole manager with defaults, so the three overrides have to
        // come after it.
        cinfo.err = jpeg_std_error(&errors.mgr);
        errors.mgr.error_exit = jpeg_fail;
        errors.mgr.emit_message = jpeg_message;
        errors.mgr.output_message = jpeg_quiet;
    }
    ~JpegReader() { jpeg_destroy_decompress(&cinfo); }  // safe on a never-created struct (mem is null)
};

// Multiplies two 0..255 levels as fractions of 255, rounding to nearest. With b = 255 the result
// is a itself; 200 and 128 give (25600 + 127) / 255 = 100.
std::uint8_t mul255(unsigned a, unsigned b) { return static_cast<std::uint8_t>((a * b + 127) / 255); }

// ---------------------------------------------------------------------------------------------
// PNG

struct PngSource {
    // Borrowed from the caller's view. pos never passes size, which png_read_memory relies on when
    // it subtracts the two.
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

void png_read_memory(png_structp png, png_bytep out, std::size_t n) {
    auto* s = static_cast<PngSource*>(png_get_io_ptr(png));
    // Comparing with the remaining bytes, instead of adding n to pos, cannot overflow. png_error
    // does not return: it ends in png_fail and so in the decoder's setjmp branch.
    if (n > s->size - s->pos) png_error(png, "unexpected end of data");
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

// libpng requires an error handler that does not return. The jump goes to the buffer set through
// png_jmpbuf, so that setjmp has to run before any call that can fail.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop end = nullptr;
    // Also runs when creation stopped halfway: each info struct is passed only if it exists, and
    // libpng ignores a null png pointer.
    ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, end ? &end : nullptr); }
};

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// Output callback of encode_png; the io pointer is the std::string that collects the file.
void png_append(png_structp png, png_bytep data, std::size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// An explicit no-op is needed, because with a null flush callback libpng falls back to its
// default, which treats the io pointer as a FILE*.
void png_no_flush(png_structp) {}

// ---------------------------------------------------------------------------------------------
// TIFF, read from memory through a client handle

struct TiffSource {
    const std::uint8_t* data;
    toff_t size;
    // Unlike the PNG and GIF positions this one may lie beyond size, since tiff_seek does not
    // limit it to the data.
    toff_t pos;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
    auto* s = static_cast<TiffSource*>(h);
    // Testing pos against size first keeps the unsigned subtraction below from wrapping after a
    // seek past the end.
    if (n <= 0 || s->pos >= s->size) return 0;
    // A read across the end is shortened, not refused: with 100 bytes, pos 90 and n 20, it copies
    // 10 and returns 10.
    const toff_t k = std::min<toff_t>(static_cast<toff_t>(n), s->size - s->pos);
    std::memcpy(buf, s->data + s->pos, k);
    s->pos += k;
    return static_cast<tmsize_t>(k);
}
// The handle is opened with mode "r", so a write is answered with an error.
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<TiffSource*>(h);
    toff_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
    // toff_t is unsigned, so a sum that would wrap is refused here and pos stays as it was.
    if (off > std::numeric_limits<toff_t>::max() - base) return static_cast<toff_t>(-1);
    s->pos = base + off;
    return s->pos;
}
// Nothing to release: the bytes belong to the caller of decode_tiff.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->size; }
// Offers the whole buffer as a ready-made file mapping, so libtiff can take data straight from it
// instead of going through tiff_read. Returning 1 reports success; tiff_unmap has nothing to undo.
int tiff_map(thandle_t h, void** base, toff_t* size) {
    auto* s = static_cast<TiffSource*>(h);
    *base = const_cast<std::uint8_t*>(s->data);  // opened read-only; libtiff never writes through it
    *size = s->size;
    return 1;
}
void tiff_unmap(thandle_t, void*, toff_t) {}
// A non-zero return tells libtiff that the message is dealt with, so its global handlers, which
// print to stderr, are not called as well.
int tiff_silent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Closing the TIFF calls back into the TiffSource, so the source must be declared before this
// handle and outlive it.
struct TiffHandle {
    TIFFOpenOptions* options = nullptr;
    TIFF* tif = nullptr;
    ~TiffHandle() {
        if (tif) TIFFClose(tif);
        if (options) TIFFOpenOptionsFree(options);
    }
};

// Reads all samples of a contiguous (chunky) image, strips or tiles, row after row.
bool tiff_read_contig(TIFF* tif, std::uint32_t w, std::uint32_t h, std::size_t row_bytes, std::size_t pixel_bytes,
                      std::vector<std::uint8_t>& out) {
    // Fills `out` with h rows of row_bytes each, with no padding between them. Callers must
    // already have checked the size and made sure that row_bytes is w * pixel_bytes. False means
    // damaged or inconsistent data, and `out` may then be partly filled.
    out.clear();
    if (TIFFIsTiled(tif)) {
        // Tiles arrive as blocks covering part of many rows, so the full raster has to exist
        // before the first one is copied, unlike the strips below.
        out.assign(row_bytes * h, 0);
        std::uint32_t tw = 0, th = 0;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || tw == 0 ||
            th == 0)
            return false;
        // The copy below reads th rows of tw pixels from the tile buffer at intervals of tile_row.
        // These checks prove that both extents fit, so odd tile tags cannot lead it past the
        // buffer's end.
        const tmsize_t tile_size = TIFFTileSize(tif);
        const tmsize_t tile_row = TIFFTileRowSize(tif);
        if (tile_size <= 0 || tile_row <= 0 || static_cast<std::uint64_t>(tile_row) < std::uint64_t{tw} * pixel_bytes ||
            static_cast<std::uint64_t>(tile_size) < static_cast<std::uint64_t>(tile_row) * th)
            return false;
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_size));
        for (std::uint32_t y0 = 0; y0 < h; y0 += th)
            for (std::uint32_t x0 = 0; x0 < w; x0 += tw) {
                if (TIFFReadTile(tif, tile.data(), x0, y0, 0, 0) < 0) return false;
                // Tiles at the right and bottom edges are stored full size but only partly used:
                // with w = 100 and tw = 64 the second tile starts at 64 and gives 36 columns.
                const std::uint32_t rows = std::min(th, h - y0), cols = std::min(tw, w - x0);
                for (std::uint32_t r = 0; r < rows; ++r)
                    std::memcpy(&out[(y0 + r) * row_bytes + x0 * pixel_bytes], &tile[r * tile_row], cols * pixel_bytes);
            }
        return true;
    }
    std::uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    // The tag's default is the largest 32-bit value, meaning one strip for the whole picture.
    // Limiting it to h gives that single strip its real height and keeps y0 from wrapping in the
    // loop.
    if (rows_per_strip == 0 || rows_per_strip > h) rows_per_strip = h;
    const tmsize_t strip_size = TIFFStripSize(tif);
    if (strip_size <= 0) return false;
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(strip_size));
    tstrip_t index = 0;
    // The output grows with each strip that decodes: a header that announces a huge picture
    // whose strips are missing fails before that memory exists.
    for (std::uint32_t y0 = 0; y0 < h; y0 += rows_per_strip, ++index) {
        const tmsize_t n = TIFFReadEncodedStrip(tif, index, strip.data(), strip_size);
        // The last strip may be shorter: h = 100 with 32 rows per strip gives 32, 32, 32 and 4.
        const std::uint32_t rows = std::min(rows_per_strip, h - y0);
        // A strip that decodes to fewer bytes than its rows need is refused; otherwise stale bytes
        // from the strip before would be copied as pixels.
        if (n < 0 || static_cast<std::uint64_t>(n) < std::uint64_t{rows} * row_bytes) return false;
        out.insert(out.end(), strip.data(), strip.data() + rows * row_bytes);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// GIF

struct GifSource {
    const std::uint8_t* data;
    std::size_t size;
    // Stays at or below size, because gif_read advances it by no more than what is left.
    std::size_t pos;
};

// At the end of the data it returns fewer bytes than asked for, which giflib reports as a read
// error; the decoder turns that into fail_corrupt.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
    auto* s = static_cast<GifSource*>(gif->UserData);
    if (n <= 0) return 0;
    const std::size_t k = std::min(static_cast<std::size_t>(n), s->size - s->pos);
    std::memcpy(out, s->data + s->pos, k);
    s->pos += k;
    return static_cast<int>(k);
}

struct GifHandle {
    GifFileType* gif = nullptr;
    ~GifHandle() {
        // The close status is dropped, as a destructor has nobody to report it to.
        int error = 0;
        if (gif) DGifCloseFile(gif, &error);
    }
};

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

// -------------------------------------------------------------------------------------------------

Decoded decode_jpeg(std::string_view bytes, const std::string& name, int max_side) {
    // Reads the header, picks a DCT reduction if the picture has to shrink, then decodes one
    // scanline at a time, either into d.rgb or straight into the resampler. The result is RGB, not
    // yet rotated, with the size before any reduction kept in full_width and full_height.
    Decoded d;
    std::vector<std::uint8_t> cmyk;
    std::optional<RowResampler> shrink;
    JpegReader reader;
    jpeg_decompress_struct& c = reader.cinfo;
    // A libjpeg failure further down comes back here a second time with a non-zero value.
    // fail_corrupt then throws, and normal unwinding destroys the locals; ~RowResampler also stops
    // and joins a running worker.
    if (setjmp(reader.errors.jump)) fail_corrupt(name);
    jpeg_create_decompress(&c);
    // libjpeg reads from the caller's bytes without copying them, so the view must stay valid
    // until decoding ends.
    jpeg_mem_src(&c, bytes_of(bytes), static_cast<unsigned long>(bytes.size()));
    // Has to be requested before jpeg_read_header, which otherwise skips APP1. 0xFFFF is the
    // longest length a marker can state, so none is cut short.
    jpeg_save_markers(&c, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&c, TRUE);
    // APP1 carries other data as well, XMP for example, so the prefix is tested and the first Exif
    // block wins.
    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            d.orientation = exif_orientation(m->data, m->data_length);
            break;
        }
    const bool four = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
    if (!four && c.jpeg_color_space != JCS_GRAYSCALE && c.jpeg_color_space != JCS_YCbCr &&
        c.jpeg_color_space != JCS_RGB)
        fail_unsupported(name);
    // libjpeg converts grey and YCbCr to RGB, and YCCK to CMYK, but not CMYK to RGB; that last
    // step is done in the scanline loop.
    c.out_color_space = four ? JCS_CMYK : JCS_RGB;
    d.full_width = static_cast<int>(c.image_width);
    d.full_height = static_cast<int>(c.image_height);
    if (max_side > 0 && std::max(d.full_width, d.full_height) > max_side) {
        // The largest DCT reduction that still leaves twice the target size for the resampler.
        const Size target = shrink_target(d.full_width, d.full_height, max_side);
        // Tries the strongest reduction first. For 4000 x 3000 with max_side 1000 the target is
        // 1000 x 750: 1/8 gives 500 and 1/4 gives 1000 columns, both under 2000, while 1/2 gives
        // 2000 x 1500 and is taken. If none fits, the picture is decoded at full size.
        for (unsigned denom : {8u, 4u, 2u}) {
            // Rounded up, as libjpeg does for its scaled output size.
            const std::int64_t sw = (std::int64_t{d.full_width} + denom - 1) / denom;
            const std::int64_t sh = (std::int64_t{d.full_height} + denom - 1) / denom;
            if (sw >= 2 * std::int64_t{target.width} && sh >= 2 * std::int64_t{target.height}) {
                c.scale_num = 1;
                c.scale_denom = denom;
                // Chroma is smoothed by the resample that follows anyway.
                c.do_fancy_upsampling = FALSE;
                break;
            }
        }
    }
    // Works out the scaled output size without starting the decode, so check_size can refuse it
    // before libjpeg sets up its working memory.
    jpeg_calc_output_dimensions(&c);
    check_size(c.output_width, c.output_height, four ? 4 : 3, name);
    jpeg_start_decompress(&c);
    d.width = static_cast<int>(c.output_width);
    d.height = static_cast<int>(c.output_height);
    const std::size_t row = static_cast<std::size_t>(d.width) * 3;
    // A picture that will shrink is resampled to its final size row by row as it is decoded,
    // so the full decoded raster never exists; a large one on a worker thread, beside the decode.
    if (max_side > 0 && std::max(d.full_width, d.full_height) > max_side) {
        // Taken from the full size, not the reduced one. rgb_to_rgb8 computes the same target from
        // the same fields, so it finds the picture already at its final size and does not resample
        // again.
        const Size target = shrink_target(d.full_width, d.full_height, max_side);
        shrink.emplace(d.width, d.height, target.width, target.height, worth_a_worker(d.width, d.height));
    } else {
        // Grown row by row as they decode (reserving touches no memory): a header that
        // announces a huge picture whose data is missing fails before that memory is filled.
        d.rgb.reserve(row * d.height);
    }
    // One scanline of four-channel data, converted to RGB as soon as it is read.
    if (four) cmyk.resize(static_cast<std::size_t>(d.width) * 4);
    const bool inverted = c.saw_Adobe_marker;  // Adobe writes CMYK with 255 meaning no ink
    while (c.output_scanline < c.output_height) {
        // Stays within the capacity reserved above, so the rows already decoded are not moved.
        if (!shrink) d.rgb.resize(d.rgb.size() + row);
        // With a worker running, next_row may block until a slot in the ring is free again.
        std::uint8_t* out = shrink ? shrink->next_row() : &d.rgb[c.output_scanline * row];
        JSAMPROW target = four ? cmyk.data() : out;
        if (jpeg_read_scanlines(&c, &target, 1) != 1) fail_corrupt(name);
        if (four) {
            const std::uint8_t* s = cmyk.data();
            for (int x = 0; x < d.width; ++x, s += 4, out += 3) {
                // Brings both conventions to 255 meaning no ink; each channel is then that value
                // times k over 255. Inverted samples 200 with k 128 give 100; plain samples 55
                // with K = 0 become 200 and 255 and give 200.
                const unsigned k = inverted ? s[3] : 255u - s[3];
                for (int ch = 0; ch < 3; ++ch) out[ch] = mul255(inverted ? s[ch] : 255u - s[ch], k);
            }
        }
        // Only after the conversion: commit makes the row available to the worker, or resamples
        // with it at once. Each next_row needs exactly one commit.
        if (shrink) shrink->commit();
    }
    if (shrink) {
        // output() waits for the worker, which can finish because all rows have been committed by
        // now. The raster then has the target size, so width and height must follow.
        d.rgb = std::move(shrink->output());
        const Size target = shrink_target(d.full_width, d.full_height, max_side);
        d.width = target.width;
        d.height = target.height;
    }
    // Every pixel is in; the rest of the stream (a missing end marker, say) is not read.
    return d;
}

// Sends 16-bit grey without alpha to d.grey at full precision, and brings all other types to 8-bit
// RGB through libpng's transforms. The orientation is looked up last, since the eXIf chunk may
// stand before or after the pixels.
Decoded decode_png(std::string_view bytes, const std::string& name) {
    Decoded d;
    std::vector<std::uint8_t> raw;
    std::vector<png_bytep> rows;
    PngSource source{bytes_of(bytes), bytes.size(), 0};
    PngReader r;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (!r.png) throw OSError("PNG-Decoder nicht verfuegbar: " + name);
    r.info = png_create_info_struct(r.png);
    r.end = png_create_info_struct(r.png);
    if (!r.info || !r.end) throw OSError("PNG-Decoder nicht verfuegbar: " + name);
    // Changed after setjmp and read after a longjmp; without volatile its value would be
    // indeterminate at that point.
    volatile bool pixels_done = false;
    // The decode runs in the zero branch. An error jumps back with a non-zero value: before
    // pixels_done that means a corrupt file, afterwards control simply goes on to the orientation.
    if (setjmp(png_jmpbuf(r.png)) == 0) {
        png_set_read_fn(r.png, &source, png_read_memory);
        // Text, palette suggestions and colour profiles are never used here; skipping them
        // keeps a chunk that claims a huge length from making libpng allocate for it.
        static const png_byte ignored_chunks[] = {'t', 'E', 'X', 't', 0, 'z', 'T', 'X', 't', 0,
                                                  'i', 'T', 'X', 't', 0, 's', 'P', 'L', 'T', 0,
                                                  'i', 'C', 'C', 'P', 0};
        // Must come before png_read_info, which already meets such chunks. The 5 counts names,
        // each four letters and a zero byte.
        png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, ignored_chunks, 5);
        png_read_info(r.png, r.info);
        png_uint_32 w = 0, h = 0;
        int depth = 0, type = 0, interlace = 0;
        png_get_IHDR(r.png, r.info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
        d.width = static_cast<int>(w);
        d.height = static_cast<int>(h);
        if (type == PNG_COLOR_TYPE_GRAY && depth == 16) {
            check_size(w, h, 2, name);
            d.high_bit_grey = true;
            raw.resize(static_cast<std::size_t>(w) * h * 2);
        } else {
            check_size(w, h, 4, name);
            // The transforms from here on depend on type and depth, and together leave three 8-bit
            // channels per pixel. The palette expansion can also add alpha from a tRNS chunk,
            // which is one reason for stripping alpha last; alpha is discarded, not blended.
            if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
            if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
            if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r.png);
            if (depth == 16) png_set_strip_16(r.png);  // the high byte, as 16-bit colour becomes 8-bit
            png_set_strip_alpha(r.png);
        }
        // Needed before png_read_update_info so that png_read_image runs all the passes of an
        // interlaced file itself.
        png_set_interlace_handling(r.png);
        png_read_update_info(r.png, r.info);
        // Meaningful only after png_read_update_info, which applies the transforms to the reported
        // layout. The buffers below assume 2 or 3 bytes per pixel, so a different row size is
        // refused instead of overrunning them.
        const std::size_t row_bytes = png_get_rowbytes(r.png, r.info);
        if (row_bytes != static_cast<std::size_t>(w) * (d.high_bit_grey ? 2 : 3)) fail_unsupported(name);
        std::vector<std::uint8_t>& target = d.high_bit_grey ? raw : d.rgb;
        if (interlace != PNG_INTERLACE_NONE) {
            // The passes revisit every row: the whole raster is needed at once.
            target.resize(row_bytes * h);
            rows.resize(h);
            // The pointers lead into target, so it must not be resized after this.
            for (png_uint_32 y = 0; y < h; ++y) rows[y] = target.data() + y * row_bytes;
            png_read_image(r.png, rows.data());
        } else {
            // Row by row into memory that grows with them: a header that announces a huge
            // picture whose data is missing fails before that memory is ever filled.
            target.reserve(row_bytes * h);
            for (png_uint_32 y = 0; y < h; ++y) {
                // The reserve above covers all the rows, so growing does not copy those already
                // read.
                target.resize(target.size() + row_bytes);
                png_read_row(r.png, target.data() + static_cast<std::size_t>(y) * row_bytes, nullptr);
            }
        }
        // Set before png_read_end, so that an error in the trailing chunks no longer rejects the
        // picture.
        pixels_done = true;
        png_read_end(r.png, r.end);  // chunks after the pixels, eXIf among them
    } else if (!pixels_done) {
        fail_corrupt(name);
    }
    // A damaged tail after complete pixel data is tolerated; the orientation may then be lost.
    png_uint_32 exif_size = 0;
    png_bytep exif = nullptr;
    // Chunks before the pixels are held in info, those after them in end; the first one found
    // wins. The bytes belong to those structs and are used while r is still alive.
    if (png_get_eXIf_1(r.png, r.info, &exif_size, &exif) || png_get_eXIf_1(r.png, r.end, &exif_size, &exif))
        d.orientation = exif_orientation(exif, exif_size);
    if (d.high_bit_grey) {
        d.grey.resize(raw.size() / 2);
        // PNG stores 16-bit samples high byte first: 0x12, 0x34 becomes 0x1234 = 4660.
        // grey_to_image later divides by 65535.
        for (std::size_t i = 0; i < d.grey.size(); ++i) d.grey[i] = (raw[2 * i] << 8) | raw[2 * i + 1];
    }
    return d;
}

// Takes one of three routes: single-channel grey of 16 bits or more goes to d.grey, plain 8- or
// 16-bit RGB and grey are unpacked here, and the rest goes through libtiff's own RGBA conversion.
// Stored row order is kept on all three; d.orientation tells the caller how to turn the picture.
Decoded decode_tiff(std::string_view bytes, const std::string& name) {
    Decoded d;
    TiffSource source{bytes_of(bytes), bytes.size(), 0};
    TiffHandle t;
    t.options = TIFFOpenOptionsAlloc();
    if (!t.options) throw OSError("TIFF-Decoder nicht verfuegbar: " + name);
    TIFFOpenOptionsSetErrorHandlerExtR(t.options, tiff_silent, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(t.options, tiff_silent, nullptr);
    // Limits each single allocation inside libtiff, so a false size in a tag fails there instead
    // of claiming the memory.
    TIFFOpenOptionsSetMaxSingleMemAlloc(t.options, static_cast<tmsize_t>(kMaxPixelBytes));
    t.tif = TIFFClientOpenExt(name.c_str(), "r", &source, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                              tiff_map, tiff_unmap, t.options);
    if (!t.tif) fail_corrupt(name);
    TIFF* tif = t.tif;
    std::uint32_t w = 0, h = 0;
    // These starting values matter for tags the file leaves out. Width and height have no usable
    // default, so a file without them counts as corrupt.
    std::uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, orientation = 1,
                  photometric = PHOTOMETRIC_MINISBLACK;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) fail_corrupt(name);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    // libtiff supplies no default for this tag; a file without it is treated as grey with 0 as
    // black.
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISBLACK;
    check_size(w, h, 4, name);
    d.width = static_cast<int>(w);
    d.height = static_cast<int>(h);
    // Values outside 1..8 have no meaning and are read as upright.
    d.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;

    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    // With one sample per pixel, separate and contiguous planes have the same layout.
    const bool contig = planar == PLANARCONFIG_CONTIG || spp == 1;
    const bool whole_bytes = bps % 8 == 0 && bps > 0 && bps <= 64;
    std::vector<std::uint8_t> raw;
    if (grey && spp == 1 && whole_bytes && bps >= 16) {
        // Of the depths that get this far, floats of 32 or 64 bits and integers of 16 or 32 bits
        // are read; others, such as 24-bit samples, are refused.
        const bool is_float = format == SAMPLEFORMAT_IEEEFP && (bps == 32 || bps == 64);
        const bool is_int = (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT) && (bps == 16 || bps == 32);
        if (!is_float && !is_int) fail_unsupported(name);
        const std::size_t size = bps / 8;
        // Each sample becomes an 8-byte double, so the limit is tested against that and not
        // against the smaller stored size.
        check_size(w, h, static_cast<int>(std::max<std::size_t>(size, 8)), name);
        // tiff_read_contig is told that rows are w * size bytes; if libtiff counts differently,
        // the layout is not the assumed one.
        if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != std::uint64_t{w} * size) fail_unsupported(name);
        if (!tiff_read_contig(tif, w, h, std::size_t{w} * size, size, raw)) fail_corrupt(name);
        d.high_bit_grey = true;
        d.grey_is_float = is_float;
        d.grey.resize(std::size_t{w} * h);
        const bool sign = format == SAMPLEFORMAT_INT;
        for (std::size_t i = 0; i < d.grey.size(); ++i) {
            // The samples are copied out with memcpy because a byte buffer may not be read through
            // a float or integer pointer.
            const std::uint8_t* p = &raw[i * size];  // libtiff hands samples over in host byte order
            double v;
            if (is_float && bps == 32) {
                float f;
                std::memcpy(&f, p, 4);
                v = f;
            } else if (is_float) {
                std::memcpy(&v, p, 8);
            } else if (bps == 16) {
                std::uint16_t u;
                std::memcpy(&u, p, 2);
                // The same bits differ by format: 0xFFFF is -1 when signed and 65535 when
                // unsigned. Negative values are kept here and become black in grey_to_image.
                v = sign ? static_cast<double>(static_cast<std::int16_t>(u)) : u;
            } else {
                std::uint32_t u;
                std::memcpy(&u, p, 4);
                v = sign ? static_cast<double>(static_cast<std::int32_t>(u)) : u;
            }
            d.grey[i] = v;
        }
        return d;
    }

    const bool plain_rgb = photometric == PHOTOMETRIC_RGB && spp >= 3;
    // 16-bit grey reaches this branch only with a second sample, as the single-channel case has
    // returned above. Samples beyond the first three of RGB, or the first of grey, are skipped.
    if ((plain_rgb || (grey && spp <= 2)) && contig && format == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16)) {
        const std::size_t size = bps / 8, pixel = size * spp;
        // The larger of stored and output pixel counts: 8-bit grey is stored in 1 byte but becomes
        // 3, while 16-bit RGBA is stored in 8.
        check_size(w, h, static_cast<int>(std::max<std::size_t>(pixel, 3)), name);
        if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != std::uint64_t{w} * pixel) fail_unsupported(name);
        if (!tiff_read_contig(tif, w, h, std::size_t{w} * pixel, pixel, raw)) fail_corrupt(name);
        d.rgb.resize(std::size_t{w} * h * 3);
        // 16-bit samples keep their high byte; libtiff has already put them in host order.
        auto sample = [&](std::size_t at) -> std::uint8_t {
            // `at` counts samples, not bytes, hence the factor 2 for 16-bit data: 0x1234 at sample
            // 5 is read from byte 10 and gives 0x12.
            if (size == 1) return raw[at];
            std::uint16_t u;
            std::memcpy(&u, &raw[at * 2], 2);
            return static_cast<std::uint8_t>(u >> 8);
        };
        const bool invert = photometric == PHOTOMETRIC_MINISWHITE;
        for (std::size_t i = 0, n = std::size_t{w} * h; i < n; ++i) {
            std::uint8_t* o = &d.rgb[i * 3];
            if (plain_rgb) {
                for (int ch = 0; ch < 3; ++ch) o[ch] = sample(i * spp + ch);
            } else {
                // With 0 as white the scale is turned round, so a stored 0 becomes 255.
                const std::uint8_t v = invert ? 255 - sample(i * spp) : sample(i * spp);
                o[0] = o[1] = o[2] = v;
            }
        }
        return d;
    }

    // Everything else (palette, YCbCr, CMYK, bilevel, separate planes) through libtiff's RGBA path.
    char message[1024] = {0};
    // Asks first whether the conversion knows this variant, so an unusual file is reported as
    // unsupported and not as damaged. The message text is not passed on.
    if (!TIFFRGBAImageOK(tif, message)) fail_unsupported(name);
    TIFFRGBAImage img;
    // Stopping at the first damaged strip or tile: a damaged file is refused, not filled in.
    if (!TIFFRGBAImageBegin(&img, tif, 1, message)) fail_corrupt(name);
    // Orientation is applied later for all formats alike; keep the stored row order here.
    img.orientation = ORIENTATION_TOPLEFT;
    // Stored and requested orientation are equal, so libtiff sees nothing to flip.
    img.req_orientation = ORIENTATION_TOPLEFT;
    // Not cleared: a picture whose data is missing fails before these pages are touched.
    const std::size_t count = std::size_t{w} * h;
    const std::unique_ptr<std::uint32_t[]> rgba(new std::uint32_t[count]);
    // The result is kept until TIFFRGBAImageEnd has released img, because fail_corrupt throws and
    // img has no destructor.
    const int ok = TIFFRGBAImageGet(&img, rgba.get(), w, h);
    TIFFRGBAImageEnd(&img);
    if (!ok) fail_corrupt(name);
    d.rgb.resize(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        // The macros unpack the 32-bit value independently of the host's byte order; its alpha is
        // left out.
        d.rgb[i * 3] = static_cast<std::uint8_t>(TIFFGetR(rgba[i]));
        d.rgb[i * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(rgba[i]));
        d.rgb[i * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(rgba[i]));
    }
    return d;
}

// An animation gives its first frame through the animation decoder, a still goes through the plain
// one; both end as RGB without alpha. The EXIF chunk is read separately through the demuxer,
// because neither decoder reports it.
Decoded decode_webp(std::string_view bytes, const std::string& name) {
    Decoded d;
    const std::uint8_t* data = bytes_of(bytes);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw OSError("WebP-Decoder nicht verfuegbar: " + name);
    if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK) fail_corrupt(name);
    const WebPData whole{data, bytes.size()};
    if (config.input.has_animation) {
        // The first frame, composed on the canvas.
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options)) throw OSError("WebP-Decoder nicht verfuegbar: " + name);
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        // The unique_ptr deletes the decoder on the throwing paths too; if creation failed it
        // holds null and the deleter is not called.
        std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> anim(WebPAnimDecoderNew(&whole, &options),
                                                                           WebPAnimDecoderDelete);
        WebPAnimInfo info;
        if (!anim || !WebPAnimDecoderGetInfo(anim.get(), &info)) fail_corrupt(name);
        check_size(info.canvas_width, info.canvas_height, 4, name);
        // Points into memory owned by anim, so the pixels are copied out before it goes out of
        // scope.
        std::uint8_t* frame = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(anim.get(), &frame, &timestamp) || !frame) fail_corrupt(name);
        d.width = static_cast<int>(info.canvas_width);
        d.height = static_cast<int>(info.canvas_height);
        d.rgb.resize(std::size_t(d.width) * d.height * 3);
        for (std::size_t i = 0, n = std::size_t(d.width) * d.height; i < n; ++i)
            std::memcpy(&d.rgb[i * 3], &frame[i * 4], 3);
    } else {
        check_size(config.input.width, config.input.height, 4, name);
        d.width = config.input.width;
        d.height = config.input.height;
        // libwebp allocates its output without clearing it: a header that announces a huge
        // picture whose data is missing fails before those pages are ever touched. Only a
        // picture that decodes is copied out.
        config.output.colorspace = MODE_RGB;  // alpha, if any, is dropped
        // A bad status does not throw here: the output buffer has to be released first. d.rgb then
        // stays empty, and since check_size has ruled out zero sizes, empty can only mean failure.
        const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
        if (status == VP8_STATUS_OK && config.output.width == d.width && config.output.height == d.height) {
            const WebPRGBABuffer& out = config.output.u.RGBA;
            const std::size_t row = std::size_t(d.width) * 3;
            d.rgb.resize(row * d.height);
            // Copied row by row because libwebp's stride may be larger than the row itself.
            for (int y = 0; y < d.height; ++y)
                std::memcpy(&d.rgb[row * y], out.rgba + static_cast<std::size_t>(out.stride) * y, row);
        }
        WebPFreeDecBuffer(&config.output);
        if (d.rgb.empty()) fail_corrupt(name);
    }
    // If the demuxer cannot be opened or there is no EXIF chunk, the orientation keeps its default
    // and the picture is still returned.
    if (WebPDemuxer* demux = WebPDemux(&whole)) {
        WebPChunkIterator chunk;
        if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
            // The chunk's bytes are used before the iterator is released. exif_orientation accepts
            // the data with or without the Exif prefix.
            d.orientation = exif_orientation(chunk.chunk.bytes, chunk.chunk.size);
            WebPDemuxReleaseChunkIterator(&chunk);
        }
        WebPDemuxDelete(demux);
    }
    return d;
}

// Walks the records up to the first picture, keeps its rows as colour indices, then fills the
// screen with the background colour and paints the frame over it. Later pictures are not read.
Decoded decode_gif(std::string_view bytes, const std::string& name) {
    Decoded d;
    GifSource source{bytes_of(bytes), bytes.size(), 0};
    GifHandle g;
    int error = 0;
    g.gif = DGifOpen(&source, gif_read, &error);
    if (!g.gif) fail_corrupt(name);
    GifFileType* gif = g.gif;
    // Checks the logical screen, which is the size of the result; the frame has its own size and
    // is tested when its descriptor arrives.
    check_size(gif->SWidth, gif->SHeight, 4, name);
    d.width = gif->SWidth;
    d.height = gif->SHeight;
    // The background index refers to the global colour table, so without one it falls back to 0.
    const auto background = static_cast<GifPixelType>(gif->SColorMap ? gif->SBackGroundColor : 0);

    // The first picture's rows, each kept as it is decoded: a header may announce a huge
    // screen in a few bytes, so memory grows only with data that really decodes, and the
    // screen itself is built once the picture is complete.
    std::vector<std::vector<GifPixelType>> rows;
    GifImageDesc frame{};
    const ColorMapObject* colours = nullptr;
    for (bool done = false; !done;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) fail_corrupt(name);
        switch (type) {
            case IMAGE_DESC_RECORD_TYPE: {
                if (DGifGetImageDesc(gif) == GIF_ERROR) fail_corrupt(name);
                // A copy of the descriptor, used again for the painting after the loop.
                frame = gif->Image;
                if (frame.Width <= 0 || frame.Height <= 0 || frame.Width > 65535 || frame.Height > 65535)
                    fail_corrupt(name);
                // The frame's own table takes precedence over the global one. Either belongs to
                // giflib, so the pointer holds only while g is open.
                colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
                rows.resize(static_cast<std::size_t>(frame.Height));
                // Interlaced rows arrive in four passes. For a height of 10 these are 0, 8, then
                // 4, then 2, 6, then 1, 3, 5, 7, 9, so each row is filled exactly once.
                static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
                const int passes = frame.Interlace ? 4 : 1;
                for (int pass = 0; pass < passes; ++pass)
                    for (int y = frame.Interlace ? kStart[pass] : 0; y < frame.Height;
                         y += frame.Interlace ? kStep[pass] : 1) {
                        auto& row = rows[static_cast<std::size_t>(y)];
                        row.resize(static_cast<std::size_t>(frame.Width));
                        if (DGifGetLine(gif, row.data(), frame.Width) == GIF_ERROR) fail_corrupt(name);
                    }
                done = true;
                break;
            }
            case EXTENSION_RECORD_TYPE: {
                int code = 0;
                GifByteType* ext = nullptr;
                if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) fail_corrupt(name);
                // The data blocks of an extension must be read to the end, marked by a null ext,
                // before the next record can be read. Their contents are dropped, transparency
                // included.
                while (ext)
                    if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) fail_corrupt(name);
                break;
            }
            case TERMINATE_RECORD_TYPE:
                fail_corrupt(name);  // no picture in the file
            default:
                break;
        }
    }

    const auto colour_of = [colours](int index, std::uint8_t* o) {
        if (!colours) {
            o[0] = o[1] = o[2] = static_cast<std::uint8_t>(index);  // no colour table: grey ramp
        } else if (index < colours->ColorCount) {
            o[0] = colours->Colors[index].Red;
            o[1] = colours->Colors[index].Green;
            o[2] = colours->Colors[index].Blue;
        } else {
            // An index beyond the table would read past its end; it is painted black.
            o[0] = o[1] = o[2] = 0;
        }
    };
    std::uint8_t fill[3];
    colour_of(background, fill);
    const std::size_t pixels = static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height);
    d.rgb.resize(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&d.rgb[i * 3], fill, 3);
    for (int y = 0; y < frame.Height; ++y) {
        // The frame may reach beyond the screen: rows and columns outside are skipped, and what
        // the frame leaves uncovered keeps the background.
        const int cy = frame.Top + y;
        if (cy < 0 || cy >= d.height) continue;
        const auto& row = rows[static_cast<std::size_t>(y)];
        for (int x = 0; x < frame.Width; ++x) {
            const int cx = frame.Left + x;
            if (cx >= 0 && cx < d.width)
                colour_of(row[static_cast<std::size_t>(x)], &d.rgb[(static_cast<std::size_t>(cy) * d.width + cx) * 3]);
        }
    }
    return d;
}

}  // namespace imageio_detail

namespace {

// Both encoders compute row pointers from width and height alone, so the buffer must match them
// exactly; empty rasters are refused as well.
void check_raster(const Rgb8& raster) {
    if (raster.width <= 0 || raster.height <= 0 ||
        raster.pixels.size() != static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height) * 3)
        throw ValueError("Ungueltiges Bildraster zum Kodieren.");
}

// The counterpart of JpegReader with the same hooks and the same rule: it points into itself and
// must stay where it was built.
struct JpegWriter {
    jpeg_compress_struct cinfo{};
    imageio_detail::JpegErrors errors;
    // Allocated by jpeg_mem_dest with malloc and left to the caller, hence std::free in the
    // destructor and not delete.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    JpegWriter() {
        cinfo.err = jpeg_std_error(&errors.mgr);
        errors.mgr.error_exit = imageio_detail::jpeg_fail;
        errors.mgr.emit_message = imageio_detail::jpeg_message;
        errors.mgr.output_message = imageio_detail::jpeg_quiet;
        // The truncation warnings concern reading a stream, so the jump for them is turned off
        // here.
        errors.eof_is_error = false;
    }
    ~JpegWriter() {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
    }
};

}  // namespace

std::string encode_png(const Rgb8& raster, int compression_level) {
    using namespace imageio_detail;
    check_raster(raster);
    // The fastest level, the one for previews and `apply`, has its own writer that deflates
    // large pictures on several threads.
    if (compression_level == 1) return encode_png_fast(raster, png_blocks_for(raster));
    std::string out;
    std::vector<png_bytep> rows(static_cast<std::size_t>(raster.height));
    PngWriter wr;
    wr.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (!wr.png) throw OSError("PNG-Kodierer nicht verfuegbar.");
    wr.info = png_create_info_struct(wr.png);
    if (!wr.info) throw OSError("PNG-Kodierer nicht verfuegbar.");
    // `out`, `rows` and `wr` are built before this point, so the throw after a libpng error
    // releases them all.
    if (setjmp(png_jmpbuf(wr.png))) throw OSError("PNG-Kodierung fehlgeschlagen.");
    png_set_write_fn(wr.png, &out, png_append, png_no_flush);
    png_set_IHDR(wr.png, wr.info, static_cast<png_uint_32>(raster.width), static_cast<png_uint_32>(raster.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Out-of-range levels are moved to the nearest valid one: -1 becomes 0 and 12 becomes 9. Only
    // an exact 1 takes the fast writer above.
    const int level = std::clamp(compression_level, 0, 9);
    png_set_compression_level(wr.png, level);
    // Level 0 stores the data uncompressed, so filtering would cost time without saving any bytes.
    if (level == 0) png_set_filter(wr.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(wr.png, wr.info);
    auto* base = const_cast<png_bytep>(raster.pixels.data());  // libpng only reads the rows
    // The offset is widened to size_t before multiplying, as the product could exceed an int for
    // large pictures.
    for (int y = 0; y < raster.height; ++y) rows[y] = base + static_cast<std::size_t>(y) * raster.width * 3;
    png_write_image(wr.png, rows.data());
    png_write_end(wr.png, nullptr);
    return out;
}

std::string encode_jpeg(const Rgb8& raster, int quality) {
    check_raster(raster);
    JpegWriter wr;
    jpeg_compress_struct& c = wr.cinfo;
    if (setjmp(wr.errors.jump)) throw OSError("JPEG-Kodierung fehlgeschlagen.");
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &wr.buffer, &wr.size);
    c.image_width = static_cast<JDIMENSION>(raster.width);
    c.image_height = static_cast<JDIMENSION>(raster.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Chooses its defaults from in_color_space, so the four fields above must be set first. It
    // also sets a default quality, so jpeg_set_quality has to follow.
    jpeg_set_defaults(&c);
    // TRUE keeps the quantisation tables within the 8-bit range of baseline JPEG, which matters at
    // low quality.
    jpeg_set_quality(&c, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&c, TRUE);
    auto* base = const_cast<JSAMPLE*>(raster.pixels.data());  // libjpeg only reads the rows
    // jpeg_write_scanlines advances next_scanline itself, so the loop needs no counter of its own.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = base + static_cast<std::size_t>(c.next_scanline) * raster.width * 3;
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Writes out the remaining data and sets wr.buffer and wr.size to their final values, so
    // neither may be read before this.
    jpeg_finish_compress(&c);
    // Copies the bytes, because wr frees its buffer on return.
    return std::string(reinterpret_cast<const char*>(wr.buffer), wr.size);
}

}  // namespace lumivane
