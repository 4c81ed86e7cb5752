// The reference file: a measured set written bit for bit, checked on reading before any of it
// is trusted. Records (cropped, spread, stats) are written as tagged values rather than JSON
// text, so every double, NaN included, and the difference between 5 and 5.0 come back as
// they were.
#include "lumivane/reference_file.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "lumivane/version.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/sha256.hpp"

namespace lumivane {
namespace {

// MAGIC opens the file, the digest follows at byte 8, and with the 32 bytes of a SHA-256 the
// hashed body starts at byte 40. Writer and parser both take their offsets from these constants.
constexpr std::string_view MAGIC = "LVREFSET";
constexpr std::size_t DIGEST_AT = MAGIC.size();
constexpr std::size_t BODY_AT = DIGEST_AT + std::tuple_size_v<Sha256Digest>;
// Caps the length read from the file, so that an error message quoting a foreign version stays
// short.
constexpr std::size_t LONGEST_VERSION = 256;
// Far beyond any real set (a pooled sample and one picture); a larger file is not read.
constexpr std::size_t LARGEST_FILE = std::size_t{1} << 30;
// Records are a few levels deep; a hostile file must not recurse the reader off its stack.
constexpr int DEEPEST_RECORD = 32;

// The enumerators' positions are the bytes stored in the file, from null = 0 to object = 8.
// Inserting or reordering one would change the meaning of existing files; a new tag belongs at the
// end.
enum class Tag : std::uint8_t { null, no, yes, integer, unsigned_integer, real, text, array, object };

// ---- writing ----

class Writer {
public:
    void u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) { little(v, 4); }
    void u64(std::uint64_t v) { little(v, 8); }
    // Copies the bit pattern instead of formatting the number, so negative zero and NaN bits
    // survive.
    void real(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void flag(bool v) { u8(v ? 1 : 0); }
    // The length goes first, so text may hold any byte, zero included, without a terminator.
    void text(std::string_view v) {
        u64(v.size());
        bytes_.append(v);
    }
    void texts(const std::vector<std::string>& list) {
        u64(list.size());
        for (const std::string& t : list) text(t);
    }
    void pixels(const PixelSet& set) {
        u64(set.size());
        bytes_.reserve(bytes_.size() + set.size() * 3 * sizeof(std::uint64_t));  // the pool is most of the file
        for (const Vec3& p : set)
            for (double v : p) real(v);
    }
    // The pixel count is written again by pixels(), which gives the reader something to check
    // height times width against.
    void image(const Image& img) {
        u32(static_cast<std::uint32_t>(img.height));
        u32(static_cast<std::uint32_t>(img.width));
        pixels(img.pixels);
    }
    void record(const Json& value);

    // Mutable on purpose: reference_file_bytes appends the magic directly and later fills in the
    // digest.
    std::string& bytes() { return bytes_; }

private:
    // Lowest byte first, whatever the machine's own order: 0x0102 with count 4 becomes 02 01 00
    // 00.
    void little(std::uint64_t v, int count) {
        for (int i = 0; i < count; ++i) bytes_.push_back(static_cast<char>(v >> (8 * i)));
    }
    std::string bytes_;
};

// Writes one tag byte, then the value; arrays and objects add a member count and recurse.
// Reader::record mirrors this case by case.
void Writer::record(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: u8(static_cast<std::uint8_t>(Tag::null)); return;
        case Json::value_t::boolean: u8(static_cast<std::uint8_t>(value.get<bool>() ? Tag::yes : Tag::no)); return;
        // Signed and unsigned integers keep separate tags so that the Json type comes back too. A
        // negative value passes through its 64-bit two's complement form, -1 as eight FF bytes,
        // and is cast back on reading.
        case Json::value_t::number_integer:
            u8(static_cast<std::uint8_t>(Tag::integer));
            u64(static_cast<std::uint64_t>(value.get<std::int64_t>()));
            return;
        case Json::value_t::number_unsigned:
            u8(static_cast<std::uint8_t>(Tag::unsigned_integer));
            u64(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            u8(static_cast<std::uint8_t>(Tag::real));
            real(value.get<double>());
            return;
        case Json::value_t::string:
            u8(static_cast<std::uint8_t>(Tag::text));
            text(value.get_ref<const std::string&>());
            return;
        case Json::value_t::array:
            u8(static_cast<std::uint8_t>(Tag::array));
            u64(value.size());
            for (const Json& item : value) record(item);
            return;
        case Json::value_t::object:
            u8(static_cast<std::uint8_t>(Tag::object));
            u64(value.size());
            for (const auto& [key, item] : value.items()) {
                text(key);
                record(item);
            }
            return;
        // Reached by the Json types without a tag, such as binary values.
        default: throw ValueError("Ein Messwert der Referenzen laesst sich nicht speichern.");
    }
}

// ---- reading ----

std::string damaged(const std::string& name) { return "Referenzdatei " + name + " ist beschaedigt."; }

// A cursor over bytes it doesn't own: both the view and the name must outlive the reader.
// Everything is read through take(), so its bounds check covers all the other methods.
class Reader {
public:
    Reader(std::string_view bytes, const std::string& name) : bytes_(bytes), name_(name) {}

    std::string_view take(std::size_t count) {
        // Compares with what is left rather than adding count to at_, a sum that could wrap for a
        // huge count.
        if (count > left()) fail();
        const std::string_view part = bytes_.substr(at_, count);
        at_ += count;
        return part;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
    std::uint64_t u64() { return little(8); }
    double real() { return std::bit_cast<double>(u64()); }
    bool flag() {
        const std::uint8_t v = u8();
        // Accepts exactly the two bytes Writer::flag produces.
        if (v > 1) fail();
        return v == 1;
    }
    // A count of items that each take at least `item_size` bytes: never more than the rest holds.
    std::size_t count(std::size_t item_size) {
        const std::uint64_t n = u64();
        // Dividing avoids the overflow that n * item_size could have. With 100 bytes left and
        // 24-byte pixels, 4 passes and 5 fails before a vector is sized by it.
        if (n > left() / item_size) fail();
        return static_cast<std::size_t>(n);
    }
    std::string text() { return std::string(take(count(1))); }
    std::vector<std::string> texts() {
        // Eight bytes is the least a string takes: its length alone, when it is empty.
        std::vector<std::string> list(count(8));
        for (std::string& t : list) t = text();
        return list;
    }
    PixelSet pixels() {
        PixelSet set(count(3 * sizeof(double)));
        for (Vec3& p : set)
            for (double& v : p) v = real();
        return set;
    }
    Image image() {
        // The two declarators are evaluated left to right, so height is read before width, as
        // Writer::image wrote them.
        const std::uint32_t height = u32(), width = u32();
        if (height > std::numeric_limits<int>::max() || width > std::numeric_limits<int>::max()) fail();
        Image img;
        img.height = static_cast<int>(height);
        img.width = static_cast<int>(width);
        img.pixels = pixels();
        // Multiplied in 64 bits: 70000 by 70000 is 4.9 billion, which would wrap in 32 bits and
        // could match a wrong pixel count.
        if (img.pixels.size() != std::uint64_t{height} * width) fail();
        return img;
    }
    Json record(int depth = 0);

    std::size_t left() const noexcept { return bytes_.size() - at_; }
    [[noreturn]] void fail() const { throw ValueError(damaged(name_)); }

private:
    std::uint64_t little(int count) {
        const std::string_view part = take(static_cast<std::size_t>(count));
        std::uint64_t v = 0;
        // The cast to unsigned char comes first because a plain char of FF may be negative and
        // would set all higher bits of v.
        for (int i = 0; i < count; ++i) v |= std::uint64_t{static_cast<unsigned char>(part[i])} << (8 * i);
        return v;
    }

    std::string_view bytes_;
    std::size_t at_ = 0;
    const std::string& name_;
};

Json Reader::record(int depth) {
    // The outermost value has depth 0, so a value at depth 32 is still read and one at 33 fails.
    if (depth > DEEPEST_RECORD) fail();
    switch (static_cast<Tag>(u8())) {
        case Tag::null: return nullptr;
        case Tag::no: return false;
        case Tag::yes: return true;
        case Tag::integer: return static_cast<std::int64_t>(u64());
        case Tag::unsigned_integer: return u64();
        case Tag::real: return real();
        case Tag::text: return text();
        case Tag::array: {
            Json list = Json::array();
            for (std::size_t n = count(1); n > 0; --n) list.push_back(record(depth + 1));
            return list;
        }
        case Tag::object: {
            Json object = Json::object();
            // A member is at least its key's length and a tag.
            for (std::size_t n = count(9); n > 0; --n) {
                // The key must be read in its own statement: in an assignment the right side is
                // evaluated first, so reading both in one expression would take the value before
                // its key. A repeated key keeps the last value.
                std::string key = text();
                object[std::move(key)] = record(depth + 1);
            }
            return object;
        }
    }
    // A tag byte outside the enum matches no case and ends here.
    fail();
}

// The order of these calls is the file format. read_payload must make the matching calls in the
// same order, and a change to either needs a new REFERENCE_FILE_FORMAT. Each optional part is
// preceded by a flag telling whether it follows.
void write_payload(Writer& out, const ReferenceSet& set, const ReferenceLoading& how) {
    out.u32(static_cast<std::uint32_t>(how.sample_frames));
    out.flag(how.crop_borders);
    out.flag(how.keep_description_frame);
    out.texts(set.named);
    out.texts(set.files);
    out.record(set.cropped);
    out.record(set.spread);
    out.u64(set.pixels_per_file);
    out.pixels(set.pixels);
    out.record(set.stats);
    out.flag(set.description_frame.has_value());
    if (set.description_frame) out.image(*set.description_frame);
    out.flag(set.description.has_value());
    if (set.description) out.text(*set.description);
}

StoredReferences read_payload(Reader& in) {
    StoredReferences stored;
    ReferenceLoading& how = stored.how;
    how.sample_frames = static_cast<int>(in.u32());
    how.crop_borders = in.flag();
    how.keep_description_frame = in.flag();
    ReferenceSet& set = stored.set;
    set.named = in.texts();
    set.files = in.texts();
    set.cropped = in.record();
    set.spread = in.record();
    set.pixels_per_file = static_cast<std::size_t>(in.u64());
    set.pixels = in.pixels();
    set.stats = in.record();
    if (in.flag()) set.description_frame = in.image();
    if (in.flag()) set.description = in.text();
    // Leftover bytes mean that the payload and this reader disagree about the layout, even if the
    // digest matched.
    if (in.left() != 0) in.fail();
    // Built last, from the pixels already in their final place, because the Oklab form refers to
    // them. It also makes measured() true.
    set.lab.emplace(set.pixels);
    return stored;
}

void reference_file_fault(int error, const std::string& path) {
    if (error == ENOENT) throw FileNotFoundError("Referenzdatei nicht gefunden: " + path);
    throw_os_error(error, path);
}

}  // namespace

std::string reference_file_bytes(const ReferenceSet& set, const ReferenceLoading& how) {
    // A set without its Oklab form was never opened, and its empty pool must not pass for a
    // measurement.
    if (!set.measured()) throw ValueError("Die Referenzen wurden nicht gemessen.");
    Writer out;
    out.bytes().append(MAGIC);
    // Holds the digest's place with 32 zero bytes until the body is complete. The hash starts at
    // BODY_AT, so it covers neither itself nor the magic.
    out.bytes().append(std::tuple_size_v<Sha256Digest>, '\0');
    out.u32(REFERENCE_FILE_FORMAT);
    out.text(ENGINE_VERSION);
    write_payload(out, set, how);
    std::string& bytes = out.bytes();
    const Sha256Digest digest = sha256(std::string_view(bytes).substr(BODY_AT));
    std::memcpy(bytes.data() + DIGEST_AT, digest.data(), digest.size());
    // bytes is a reference into out, so without the move the whole buffer would be copied.
    return std::move(bytes);
}

StoredReferences parse_reference_file(std::string_view bytes, const std::string& name) {
    if (bytes.substr(0, MAGIC.size()) != MAGIC)
        throw ValueError("Referenzdatei " + name + " ist keine Referenzdatei von Lumivane.");
    // Must come before the substr at BODY_AT, which throws its own exception for an offset past
    // the end. A file with the magic but under 40 bytes counts as damaged, not as foreign.
    if (bytes.size() < BODY_AT) throw ValueError(damaged(name));
    const Sha256Digest digest = sha256(bytes.substr(BODY_AT));
    if (std::memcmp(digest.data(), bytes.data() + DIGEST_AT, digest.size()) != 0) throw ValueError(damaged(name));

    Reader in(bytes.substr(BODY_AT), name);
    // Format and version are read before the payload, since only a matching pair promises that
    // read_payload knows the layout.
    const std::uint32_t format = in.u32();
    if (format != REFERENCE_FILE_FORMAT)
        throw ValueError("Referenzdatei " + name + " hat das Format " + std::to_string(format) +
                         ", gelesen wird Format " + std::to_string(REFERENCE_FILE_FORMAT) + " - bitte neu messen.");
    const std::uint64_t version_length = in.u64();
    if (version_length > LONGEST_VERSION) in.fail();
    const std::string_view version = in.take(static_cast<std::size_t>(version_length));
    if (version != ENGINE_VERSION)
        throw ValueError("Referenzdatei " + name + " stammt von einer anderen Version (" + std::string(version) +
                         ", diese ist " + ENGINE_VERSION + ") - bitte neu messen.");
    return read_payload(in);
}

void write_reference_file(const std::string& path, const ReferenceSet& set, const ReferenceLoading& how) {
    write_file_atomically(path, reference_file_bytes(set, how));
}

StoredReferences read_reference_file(const std::string& path) {
    const FileBytes bytes = read_file(path, reference_file_fault, LARGEST_FILE);
    if (bytes.view().size() > LARGEST_FILE) throw ValueError("Referenzdatei " + path + " ist zu gross.");
    return parse_reference_file(bytes.view(), path);
}

}  // namespace lumivane
