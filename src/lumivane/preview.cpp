// Preview canvases: first readable picture of a source (still or middle frame of a
// clip), fitted onto a fixed canvas, saved as fast PNGs under a random prefix.
#include "lumivane/preview.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include "lumivane/frames.hpp"
#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "support/tempdir.hpp"

namespace lumivane {

namespace fs = std::filesystem;
using namespace preview;

namespace {

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Orientation (tag 274 of IFD0) from a TIFF-structured EXIF block, 1 when unreadable.
int exif_orientation(const std::vector<unsigned char>& block) {
    std::size_t base = 0;
    // The block from a JPEG segment starts with this six-byte prefix, the one from a PNG eXIf
    // chunk normally starts at the TIFF header itself. All offsets below count from that header,
    // not from the block.
    if (block.size() >= 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0) base = 6;
    if (block.size() < base + 8) return 1;
    const unsigned char* t = block.data() + base;
    const std::size_t n = block.size() - base;
    bool little;
    if (t[0] == 'I' && t[1] == 'I') little = true;
    else if (t[0] == 'M' && t[1] == 'M') little = false;
    else return 1;
    const auto u16 = [&](std::size_t o) -> unsigned { return little ? t[o] | (t[o + 1] << 8) : (t[o] << 8) | t[o + 1]; };
    const auto u32 = [&](std::size_t o) -> std::uint32_t {
        return little ? (std::uint32_t{t[o]} | (std::uint32_t{t[o + 1]} << 8) | (std::uint32_t{t[o + 2]} << 16) |
                         (std::uint32_t{t[o + 3]} << 24))
                      : be32(t + o);
    };
    const std::uint32_t ifd = u32(4);
    // The file supplies the offset, so it is checked against the block before the entry count is
    // read.
    if (std::size_t{ifd} + 2 > n) return 1;
    const unsigned count = u16(ifd);
    for (unsigned i = 0; i < count; ++i) {
        // Entries are 12 bytes long and follow the two-byte count: with ifd = 8, entry 0 starts at
        // 10 and entry 1 at 22. Within an entry the tag is at 0, the type at 2 and the value at 8.
        const std::size_t e = ifd + 2 + 12 * std::size_t{i};
        if (e + 12 > n) return 1;
        if (u16(e) == 274) {
            // A SHORT fills just the first two bytes of the four-byte value field. Read as a LONG
            // in big-endian order, orientation 6 would become 393216 and fall back to 1.
            const std::uint32_t value = u16(e + 2) == 3 ? u16(e + 8) : u32(e + 8);  // SHORT or LONG
            return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
        }
    }
    return 1;
}

bool read_exact(std::ifstream& in, unsigned char* buf, std::size_t n) {
    in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount()) == n;
}

// Size and orientation from a PNG's IHDR and eXIf chunks, skipping chunk data.
std::optional<std::pair<ImageSize, int>> png_header(std::ifstream& in) {
    unsigned char sig[8], head[8], ihdr[13];
    if (!read_exact(in, sig, 8) || std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
    if (!read_exact(in, head, 8) || std::memcmp(head + 4, "IHDR", 4) != 0 || !read_exact(in, ihdr, 13))
        return std::nullopt;
    ImageSize size{static_cast<int>(be32(ihdr)), static_cast<int>(be32(ihdr + 4))};
    int orientation = 1;
    // After this skip the stream stands at the next chunk's length field, where the loop expects
    // it.
    in.seekg(4, std::ios::cur);  // CRC
    while (read_exact(in, head, 8)) {
        const std::uint32_t len = be32(head);
        if (std::memcmp(head + 4, "eXIf", 4) == 0) {
            // The length comes from the file, so the buffer is capped at 1 MiB; from a longer
            // chunk the first 1 MiB is read and parsed.
            std::vector<unsigned char> block(std::min<std::uint32_t>(len, 1 << 20));
            if (read_exact(in, block.data(), block.size())) orientation = exif_orientation(block);
            break;
        }
        if (std::memcmp(head + 4, "IEND", 4) == 0) break;
        // The chunk length covers the data alone, hence 4 more bytes for the CRC.
        in.seekg(static_cast<std::streamoff>(len) + 4, std::ios::cur);
        if (!in) break;
    }
    // The size is known from IHDR, so a file that breaks off later still gives a result, with
    // orientation 1 unless an eXIf chunk was read before.
    return std::make_pair(size, orientation);
}

// Size from the first SOF marker and orientation from the first EXIF APP1 of a JPEG.
std::optional<std::pair<ImageSize, int>> jpeg_header(std::ifstream& in) {
    unsigned char b[4];
    if (!read_exact(in, b, 2) || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    int orientation = 1;
    bool exif_seen = false;
    for (;;) {
        unsigned char marker = 0;
        do {
            if (!read_exact(in, &marker, 1)) return std::nullopt;
        } while (marker != 0xFF);
        // A marker may be preceded by any number of 0xFF fill bytes; the first other byte is its
        // code.
        do {
            if (!read_exact(in, &marker, 1)) return std::nullopt;
        } while (marker == 0xFF);
        // These markers stand alone, with no length field after them, so reading one would swallow
        // the next marker.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before the scan
        if (!read_exact(in, b, 2)) return std::nullopt;
        // The length counts its own two bytes, so less than 2 is invalid and the payload is len -
        // 2 bytes.
        const std::uint16_t len = be16(b);
        if (len < 2) return std::nullopt;
        // C4, C8 and CC lie within the SOF range but are no frame headers: C4 holds Huffman
        // tables, CC arithmetic coding settings, and C8 is reserved.
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            unsigned char f[5];
            if (len < 7 || !read_exact(in, f, 5)) return std::nullopt;
            // The five bytes are sample precision, then height, then width, so the width is read
            // from the later position. Only EXIF data ahead of the frame header counts.
            return std::make_pair(ImageSize{be16(f + 3), be16(f + 1)}, orientation);
        }
        // A length of 8 leaves the six payload bytes that the prefix comparison needs. APP1 also
        // carries other data such as XMP; such a block is read and dropped, and the search for
        // EXIF goes on.
        if (marker == 0xE1 && !exif_seen && len >= 8) {
            std::vector<unsigned char> block(len - 2);
            if (!read_exact(in, block.data(), block.size())) return std::nullopt;
            if (std::memcmp(block.data(), "Exif\0\0", 6) == 0) {
                orientation = exif_orientation(block);
                exif_seen = true;
            }
            continue;
        }
        in.seekg(len - 2, std::ios::cur);
        if (!in) return std::nullopt;
    }
}

// The raster is loaded under LOAD_LIMIT, while aspect keeps the size reported by read_image_size.
// Scaling 3000 x 1999 down to a width of 1024 rounds the height to 682, which is no longer the
// same ratio, so proportions are taken from aspect.
struct Picture {
    Rgb8 raster;
    ImageSize aspect;
};

Picture read_still(const std::string& path) {
    const ImageSize aspect = read_image_size(path);
    return {to_rgb8(load_image(path, LOAD_LIMIT)), aspect};
}

Picture read_video(const std::string& path, const std::string& cache_dir) {
    TempDir frames(".preview-frames-", cache_dir);  // removed on every way out
    const auto extracted = extract_frames(path, 1, frames.path(), LOAD_LIMIT);
    // The frame is decoded into memory before the temporary folder goes away at the end of this
    // scope. The aspect is that of the extracted frame, not of the clip file.
    return read_still(extracted.front());
}

// Tries the referenced paths in order and returns the first that decodes. Both readers get a
// chance at a path, as its name may not match its content; the errors caught here move on to the
// next attempt, other exception types end the search.
Picture first_media(const std::string& source, const std::string& cache_dir) {
    std::optional<std::string> last_error;
    const bool ffmpeg = have_ffmpeg();
    for (const auto& path : expand_references(source)) {
        const bool video_first = is_video_path(path);
        for (int attempt = 0; attempt < 2; ++attempt) {
            // A path that looks like a video is tried as video, then as still; other paths the
            // other way round.
            const bool video = (attempt == 0) == video_first;
            if (video && !ffmpeg) continue;
            try {
                return video ? read_video(path, cache_dir) : read_still(path);
            } catch (const OSError& e) {
                last_error = e.what();
            } catch (const RuntimeError& e) {
                last_error = e.what();
            } catch (const ValueError& e) {
                last_error = e.what();
            }
        }
    }
    // Only the last failure is reported, or the source text itself if no attempt left an error.
    throw RuntimeError("Keine lesbare Bild- oder Clip-Vorschau: " + last_error.value_or(source));
}

std::string uuid4_hex() {
    std::random_device rd;
    std::array<std::uint8_t, 16> bytes;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t r = rd();
        for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string hex;
    // Two digits per byte keep leading zeros, so the name part is always 32 characters long.
    for (const auto b : bytes) hex += format("%02x", b);
    return hex;
}

std::string save_png(const Rgb8& raster, const std::string& path) {
    const std::string bytes = encode_png(raster, PNG_LEVEL);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show up only here; the stream is therefore
    // tested after close. The same test catches a file that could not be opened.
    out.close();
    if (!out) throw OSError("Vorschau kann nicht geschrieben werden: " + path);
    return path;
}

std::string cache_folder(const std::string& out_dir) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(expand_user(out_dir), ec);
    // weakly_canonical also accepts a path whose last parts do not exist yet, so it can run before
    // the directories are created.
    fs::path folder = ec ? fs::path(expand_user(out_dir)) : fs::weakly_canonical(absolute, ec);
    if (ec) folder = absolute;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder))
        throw OSError("Vorschau-Ordner kann nicht angelegt werden: " + folder.string() +
                      (ec ? " (" + ec.message() + ")" : ""));
    return folder.string();
}

}  // namespace

ImageSize read_image_size(const std::string& path) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            unsigned char first = 0;
            in.read(reinterpret_cast<char*>(&first), 1);
            // The header readers check the signature from byte 0, so the probe byte is given back.
            // An empty file leaves first at 0 and goes to the decoder below.
            in.seekg(0);
            std::optional<std::pair<ImageSize, int>> header;
            if (first == 0x89) header = png_header(in);
            else if (first == 0xFF) header = jpeg_header(in);
            if (header) {
                const auto [size, orientation] = *header;
                // A still stored as 4000 x 3000 with orientation 6 is shown upright as 3000 x
                // 4000.
                return orientation >= 5 ? ImageSize{size.height, size.width} : size;
            }
        }
    }
    // Other formats, and headers this reader does not understand: the decoder decides,
    // with its own messages for missing or broken files.
    const Image full = load_image(path, 0);
    return {full.width, full.height};
}

Placement canvas_placement(int aspect_width, int aspect_height) {
    if (aspect_width <= 0 || aspect_height <= 0) throw ValueError("Leere Bildabmessungen.");
    // The smaller factor makes both sides fit. For 1920 x 1080 the factors are 0.25 and 0.2333, so
    // the content becomes 448 x 252 and sits at x = 16, y = 0.
    const double scale = std::min(static_cast<double>(WIDTH) / aspect_width, static_cast<double>(HEIGHT) / aspect_height);
    Placement p;
    // An extreme shape would round to nothing: 10000 x 1 gives a height of 0.048, which is raised
    // to 1 so the resize has a row to fill.
    p.width = static_cast<int>(std::max<long long>(1, round_half_even(aspect_width * scale)));
    p.height = static_cast<int>(std::max<long long>(1, round_half_even(aspect_height * scale)));
    // Floor division, as the sizes never exceed the canvas by more than rounding.
    p.x = (WIDTH - p.width) >= 0 ? (WIDTH - p.width) / 2 : -((p.width - WIDTH + 1) / 2);
    // Plain integer division rounds towards zero, so the negative case is written out: a height of
    // 253 gives -1, not 0.
    p.y = (HEIGHT - p.height) >= 0 ? (HEIGHT - p.height) / 2 : -((p.height - HEIGHT + 1) / 2);
    return p;
}

Rgb8 make_canvas(const Rgb8& picture, int aspect_width, int aspect_height) {
    const Placement p = canvas_placement(aspect_width, aspect_height);
    // The raster is stretched to the placement worked out from the aspect, which evens out small
    // rounding differences in the loaded raster's own proportions.
    const Rgb8 content = resize_lanczos(picture, p.width, p.height);
    Rgb8 canvas;
    canvas.width = WIDTH;
    canvas.height = HEIGHT;
    canvas.pixels.resize(static_cast<std::size_t>(WIDTH) * HEIGHT * 3);
    for (std::size_t i = 0; i < canvas.pixels.size(); i += 3)
        std::memcpy(&canvas.pixels[i], BACKGROUND.data(), 3);
    // Paste with clipping; content never lands outside the canvas for valid placements.
    const int x0 = std::max(0, p.x), x1 = std::min(WIDTH, p.x + content.width);
    for (int y = std::max(0, p.y); y < std::min(HEIGHT, p.y + content.height); ++y) {
        if (x1 <= x0) break;
        // Subtracting the placement turns canvas coordinates into content coordinates; with p.x =
        // 16 and x0 = 16 the copy starts at content column 0.
        const std::uint8_t* src = &content.pixels[(static_cast<std::size_t>(y - p.y) * content.width + (x0 - p.x)) * 3];
        std::memcpy(&canvas.pixels[(static_cast<std::size_t>(y) * WIDTH + x0) * 3], src,
                    static_cast<std::size_t>(x1 - x0) * 3);
    }
    return canvas;
}

// 50 percent gives column 240; 1 percent gives 4.8, rounded to 5; 100 percent gives the full 480.
int split_cut(int percent) { return static_cast<int>(round_half_even(percent / 100.0 * WIDTH)); }

Rgb8 split_frame(const Rgb8& source, const Rgb8& result, int cut) {
    Rgb8 frame = result;
    // The clamp keeps the row copy inside the frame; the source must have the same size, as its
    // rows are addressed with the frame's row length.
    cut = std::clamp(cut, 0, frame.width);
    const std::size_t row = static_cast<std::size_t>(frame.width) * 3;
    for (int y = 0; y < frame.height; ++y)
        std::memcpy(&frame.pixels[y * row], &source.pixels[y * row], static_cast<std::size_t>(cut) * 3);
    return frame;
}

// Both inputs are decoded and their proportions compared before the first PNG is written, so a
// failure in those steps leaves no preview pictures behind, though the folder may have been
// created.
Json prepare_preview(const std::string& source, const std::string& out_dir, const std::optional<std::string>& after) {
    const std::string folder = cache_folder(out_dir);
    const Picture src = first_media(source, folder);
    std::optional<Picture> res;
    if (after) {
        res = first_media(*after, folder);
        // Cross-multiplying compares the ratios exactly, without division: 1920 x 1080 and 1280 x
        // 720 both give 1382400. The 64-bit type keeps large sizes from overflowing.
        if (static_cast<long long>(src.aspect.width) * res->aspect.height !=
            static_cast<long long>(res->aspect.width) * src.aspect.height)
            throw ValueError("Original und Ergebnis haben unterschiedliche Seitenverhaeltnisse.");
    }
    const Rgb8 before = make_canvas(src.raster, src.aspect.width, src.aspect.height);
    // The files of one call share this prefix and differ in their suffix, so they can be
    // recognised as a set and calls do not overwrite each other's pictures.
    const std::string prefix = (fs::path(folder) / ("preview_" + uuid4_hex())).string();

    Json record = Json::object();
    // The reference record has no before, after or frames entries, so a reader must not expect
    // them in this mode.
    if (!res) {
        record["image"] = save_png(before, prefix + "_reference.png");
        record["width"] = WIDTH;
        record["height"] = HEIGHT;
        return record;
    }
    // Proportions are equal, so the source aspect places the result the same way.
    const Rgb8 result = make_canvas(res->raster, src.aspect.width, src.aspect.height);
    const std::string before_path = save_png(before, prefix + "_before.png");
    const std::string after_path = save_png(result, prefix + "_after.png");
    Json frames = Json::array();
    // The index is the percentage as well: frame 0 shows only the result, frame 100 only the
    // source.
    for (int p = 0; p < FRAME_COUNT; ++p)
        frames.push_back(save_png(split_frame(before, result, split_cut(p)), prefix + format("_%03d.png", p)));
    // The 50 percent split serves as the main picture. It must be taken before the array is moved
    // into the record below.
    record["image"] = frames[50];
    record["before"] = before_path;
    record["after"] = after_path;
    record["frames"] = std::move(frames);
    record["width"] = WIDTH;
    record["height"] = HEIGHT;
    return record;
}

}  // namespace lumivane
