/*
 * Keeps the books of a batch: finds the source pictures and clips, gives each a shot name, and
 * stores in a manifest what each shot produced. expand_sources delivers absolute paths and
 * shot_names derives file names from them. files_of notes the output files with their sizes, which
 * still_done compares with the disk to tell whether an earlier result still stands. The manifest
 * passes through manifest_json and manifest_from_json, which must change together, and
 * scene_figures works from the loaded or finished manifest alone.
 */
#include "lumivane/batch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "lumivane/colorspace.hpp"
#include "lumivane/engine.hpp"
#include "lumivane/frames.hpp"
#include "lumivane/stats.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/json_read.hpp"
#include "support/text.hpp"

namespace lumivane::batch {
namespace fs = std::filesystem;

namespace {

// Normalises by text only: "a/../b.jpg" becomes "b.jpg" under the working folder, but symbolic
// links are not resolved, so two links to one file remain two paths. If the absolute path cannot
// be formed, the path is used as given.
std::string absolute_path(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(expand_user(path), ec);
    return (ec ? fs::path(path) : absolute).lexically_normal().string();
}

bool hidden(const fs::path& name) {
    const std::string text = name.filename().string();
    return text.empty() || text[0] == '.' || is_macos_metadata_name(text);
}

bool is_media(const fs::path& path) {
    return is_image_path(path.filename().string()) || is_video_path(path.filename().string());
}

// Compares whole path components, so "/a/bc" is not below "/a/b", while the folder itself counts
// as below. An empty folder has to be ruled out first, because an empty prefix would match every
// path.
bool below(const fs::path& path, const fs::path& folder) {
    if (folder.empty()) return false;
    const auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

[[noreturn]] void unreadable_folder(const fs::path& folder, const std::error_code& ec) {
    if (ec == std::errc::permission_denied) throw PermissionError("Keine Leseberechtigung fuer: " + folder.string());
    throw OSError("Ordner nicht lesbar: " + folder.string() + " (" + ec.message() + ")");
}

// The pictures and clips of one folder, by relative path.
std::vector<std::string> folder_sources(const fs::path& folder, bool recursive, const fs::path& skip) {
    std::vector<fs::path> found;
    std::error_code ec;
    if (recursive) {
        // Subfolders without read permission are passed over; only a failure to open the top
        // folder is reported here.
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        if (ec) unreadable_folder(folder, ec);
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) unreadable_folder(folder, ec);
            const fs::path& path = it->path();
            if (hidden(path) || below(path, skip)) {
                // Skipping the entry alone would still let the iterator descend into it. This
                // keeps the scan out of hidden folders and out of `skip`, whose pictures would
                // otherwise come back as sources.
                if (it->is_directory(ec)) it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file(ec) && is_media(path)) found.push_back(path);
        }
    } else {
        fs::directory_iterator it(folder, ec);
        if (ec) unreadable_folder(folder, ec);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) unreadable_folder(folder, ec);
            const fs::path& path = it->path();
            if (!hidden(path) && it->is_regular_file(ec) && is_media(path)) found.push_back(path);
        }
    }
    // Directory order is unspecified; sorting gives the same sequence of sources on each run.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (const auto& path : found) out.push_back(path.lexically_normal().string());
    return out;
}

std::string lower(std::string text) {
    // The cast to unsigned char is required, since std::tolower is undefined for negative char
    // values, such as UTF-8 bytes may have.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Json vec_json(const std::optional<Vec3>& v) {
    if (!v) return nullptr;
    return Json::array({(*v)[0], (*v)[1], (*v)[2]});
}

// Anything but an array of three numbers counts as no mean, so a malformed mean does not make the
// manifest unreadable.
std::optional<Vec3> vec_from(const Json& json) {
    if (!json.is_array() || json.size() != 3) return std::nullopt;
    for (const Json& x : json)
        if (!x.is_number()) return std::nullopt;
    return Vec3{json[0].get<double>(), json[1].get<double>(), json[2].get<double>()};
}

// A missing member and one of another type both read as the empty string.
std::string text_member(const Json& object, const char* key) {
    const Json* v = find_member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

Json shot_json(const ShotEntry& shot) {
    Json j = Json::object();
    j["name"] = shot.name;
    j["source"] = Json::object();
    j["source"]["path"] = shot.source.path;
    j["source"]["size"] = shot.source.size;
    j["source"]["modified_ns"] = shot.source.modified_ns;
    j["run_key"] = shot.run_key;
    j["status"] = shot.status;
    // Left out when empty; shot_from reads the missing member back as an empty string, so nothing
    // is lost.
    if (!shot.message.empty()) j["message"] = shot.message;
    j["files"] = shot.files;
    j["mean_before"] = vec_json(shot.mean_before);
    j["mean_after"] = vec_json(shot.mean_after);
    return j;
}

// Only an entry that is no object or has no name is refused outright; other missing members keep
// their defaults. A size or time that is present but not a number makes value() throw, which
// read_manifest reports as a damaged manifest.
ShotEntry shot_from(const Json& j) {
    if (!j.is_object()) throw ValueError("Eintrag ist kein Objekt");
    ShotEntry shot;
    shot.name = text_member(j, "name");
    if (shot.name.empty()) throw ValueError("Eintrag ohne Namen");
    if (const Json* s = find_member(j, "source"); s && s->is_object()) {
        shot.source.path = text_member(*s, "path");
        shot.source.size = s->value("size", std::uintmax_t{0});
        shot.source.modified_ns = s->value("modified_ns", std::int64_t{0});
    }
    shot.run_key = text_member(j, "run_key");
    shot.status = text_member(j, "status");
    shot.message = text_member(j, "message");
    if (const Json* f = find_member(j, "files"); f && f->is_object()) shot.files = *f;
    if (const Json* m = find_member(j, "mean_before")) shot.mean_before = vec_from(*m);
    if (const Json* m = find_member(j, "mean_after")) shot.mean_after = vec_from(*m);
    return shot;
}

}  // namespace

// stat follows symbolic links, so size and time are those of the target file. The seconds are
// widened to 64 bits before the multiplication: 5 s and 7 ns become 5000000007.
SourceFile identify(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
    return {absolute_path(path), static_cast<std::uintmax_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::vector<std::string> expand_sources(const std::vector<std::string>& items, bool recursive,
                                        const std::string& skip_folder) {
    const fs::path skip = skip_folder.empty() ? fs::path() : fs::path(absolute_path(skip_folder));
    std::vector<std::string> out;
    const auto add = [&](const std::string& path) {
        // The first mention of a path fixes its place, so naming a folder and then a file inside
        // it lists the file once. The search is linear in the sources found so far.
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
    };
    for (const std::string& item : items) {
        const std::string path = absolute_path(item);
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            for (const std::string& file : folder_sources(path, recursive, skip)) add(file);
        } else if (fs::exists(path, ec)) {
            // A file named directly is taken as it is, without the hidden and media tests of the
            // folder scan.
            add(path);
        } else {
            // One missing item fails the whole call, even if others were found.
            throw FileNotFoundError("Quelle nicht gefunden: " + item);
        }
    }
    if (out.empty()) {
        std::string named;
        for (const std::string& item : items) named += (named.empty() ? "" : ", ") + item;
        throw FileNotFoundError("Keine Bilder oder Clips in: " + named);
    }
    return out;
}

// Works in two passes so that every member of a clashing group gets a suffix, not just the later
// ones; a suffix then depends on the source's own path and not on its position. "a/Clip.mov" and
// "b/clip.jpg" both count under "clip", and each gets six hex digits of its path's fingerprint.
std::vector<std::string> shot_names(const std::vector<std::string>& sources) {
    std::vector<std::string> stems;
    std::map<std::string, int> count;
    for (const std::string& source : sources) {
        stems.push_back(engine::_safe(fs::path(source).stem().string()));
        // Counted after _safe, so that stems which become equal there are caught, and in lower
        // case, because some file systems treat "Clip" and "clip" as one file.
        ++count[lower(stems.back())];
    }
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (count[lower(stems[i])] > 1) stems[i] += "_" + fingerprint({sources[i]}).substr(0, 6);
    return stems;
}

std::string default_batch_name(const std::vector<std::string>& items) {
    if (items.empty()) return "Szene";
    fs::path first = fs::path(absolute_path(items.front()));
    std::error_code ec;
    // A folder keeps its full name, since a dot in it does not start an extension; a file loses
    // its extension.
    const std::string name = fs::is_directory(first, ec) ? first.filename().string() : first.stem().string();
    return engine::_safe(name);
}

Json manifest_json(const Manifest& manifest) {
    Json j = Json::object();
    j["format"] = manifest.format;
    j["name"] = manifest.name;
    j["folder"] = manifest.folder;
    j["options"] = manifest.options;
    j["run_key"] = manifest.run_key;
    j["references"] = manifest.references;
    j["reference_mean"] = vec_json(manifest.reference_mean);
    j["report"] = manifest.report;
    j["shots"] = Json::array();
    for (const ShotEntry& shot : manifest.shots) j["shots"].push_back(shot_json(shot));
    return j;
}

// A missing format reads as 0 and is refused like an unknown one. Optional members of the wrong
// shape are mostly ignored, but a single bad shot entry fails the whole manifest.
Manifest manifest_from_json(const Json& j) {
    if (!j.is_object() || j.value("format", 0) != 1) throw ValueError("Unbekanntes Manifest-Format");
    Manifest m;
    m.name = text_member(j, "name");
    m.folder = text_member(j, "folder");
    if (const Json* o = find_member(j, "options"); o && o->is_array()) m.options = *o;
    m.run_key = text_member(j, "run_key");
    if (const Json* r = find_member(j, "references"); r && r->is_array())
        for (const Json& f : *r)
            if (f.is_string()) m.references.push_back(f.get<std::string>());
    if (const Json* r = find_member(j, "reference_mean")) m.reference_mean = vec_from(*r);
    m.report = j.value("report", false);
    if (const Json* s = find_member(j, "shots"); s && s->is_array())
        for (const Json& shot : *s) m.shots.push_back(shot_from(shot));
    return m;
}

std::string manifest_path(const std::string& folder) { return (fs::path(folder) / MANIFEST_FILE).string(); }

// No manifest gives nullopt, while one that cannot be read or parsed throws, so a caller can tell
// a new batch from a damaged one.
std::optional<Manifest> read_manifest(const std::string& folder) {
    const std::string path = manifest_path(folder);
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    try {
        Manifest m = manifest_from_json(read_json(read_file(path).view()));
        // The folder just read from replaces the stored one, so a batch folder that was moved is
        // written back to its new place by write_manifest.
        m.folder = folder;
        return m;
    } catch (const std::exception& e) {
        throw ValueError("Manifest " + path + " ist beschaedigt (" + e.what() + ")");
    }
}

void write_manifest(const Manifest& manifest) {
    write_file_atomically(manifest_path(manifest.folder), dump_json_indented(manifest_json(manifest)) + "\n");
}

// The shot name alone makes the file name, so two shots of one name would share a file; the
// suffixes of shot_names keep them apart.
std::string lut_path(const std::string& folder, const std::string& shot) {
    return (fs::path(folder) / (shot + ".cube")).string();
}

std::string record_path(const std::string& folder, const std::string& shot) {
    return (fs::path(folder) / RECORD_FOLDER / (shot + ".json")).string();
}

// An earlier result stands only if the shot was done, its source and run key are unchanged, and
// each recorded file still has its recorded size. Contents are not compared.
bool still_done(const ShotEntry& earlier, const SourceFile& source, const std::string& run_key,
                const std::string& folder) {
    if (earlier.status != DONE || !(earlier.source == source) || earlier.run_key != run_key) return false;
    // The loop below would accept an empty list of files, so the LUT is demanded explicitly.
    if (!earlier.files.is_object() || !earlier.files.contains("lut")) return false;
    for (const auto& [role, file] : earlier.files.items()) {
        if (!file.is_object()) return false;
        std::error_code ec;
        const fs::path path = fs::path(folder) / text_member(file, "path");
        const auto size = fs::file_size(path, ec);
        // A file that is gone sets ec, and the shot no longer counts as done.
        if (ec || size != file.value("size", std::uintmax_t{0})) return false;
    }
    return true;
}

// Maps the path members of a shot's record to roles and notes each file that exists. A file that
// cannot be measured is left out without an error; if that is the LUT, still_done will refuse the
// shot later.
Json files_of(const Json& record, const std::string& folder, const std::string& record_file) {
    static const std::pair<const char*, const char*> ROLES[] = {
        {"lut", "lut_path"},         {"dctl", "dctl_path"},       {"before", "preview_before"},
        {"after", "preview_after"},  {"converted", "preview_converted"}, {"report", "report_path"}};
    Json files = Json::object();
    const auto add = [&](const char* role, const std::string& path) {
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        if (ec) return;
        Json entry = Json::object();
        // Stored relative to the batch folder, as still_done joins it to the folder again:
        // "/s/a.cube" in "/s" becomes "a.cube".
        entry["path"] = fs::path(path).lexically_relative(folder).string();
        entry["size"] = size;
        files[role] = entry;
    };
    for (const auto& [role, key] : ROLES) {
        const std::string path = text_member(record, key);
        if (!path.empty()) add(role, path);
    }
    add("record", record_file);
    return files;
}

std::string fingerprint(const std::vector<std::string>& parts) {
    // FNV-1a over the parts, each closed by a zero byte so that ["ab","c"] differs from ["a","bc"].
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const std::string& part : parts) {
        for (unsigned char c : part) h = (h ^ c) * 0x100000001b3ULL;
        // The xor with zero changes nothing; the multiplication alone marks the end of the part.
        h = (h ^ 0U) * 0x100000001b3ULL;
    }
    // Sixteen hex digits and the closing zero. Leading zeros are kept, so the length is fixed and
    // shot_names can take the first six digits. Changing the hash would change those names.
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

Vec3 mean_oklab(const Rgb8& picture) {
    // Eight bits give 256 linear values, and a photograph repeats its colours: each colour is
    // converted once while it stays in a small direct-mapped memo, not once per pixel, and by
    // the quick cube root, which no mean of a million colours can tell from the exact one.
    std::array<double, 256> linear{};
    for (int v = 0; v < 256; ++v) linear[v] = srgb_to_linear(v / 255.0);
    struct Remembered {
        // Lies above 0xffffff, so an unused slot matches no pixel, not even black with its colour
        // 0.
        std::uint32_t colour = 0xffffffffU;  // no 24-bit colour
        Vec3 lab{};
    };
    std::vector<Remembered> memo(1U << 16);
    Vec3 sum{0, 0, 0};
    const std::size_t count = picture.pixels.size() / 3;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = &picture.pixels[3 * i];
        const std::uint32_t colour = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        // The product wraps at 32 bits and its upper 16 bits pick one of the 65536 slots; colour 1
        // lands in slot 40503. Two colours may share a slot, but the full colour is compared, so a
        // clash costs another conversion and never gives a wrong value.
        Remembered& slot = memo[(colour * 2654435761U) >> 16];
        if (slot.colour != colour) slot = {colour, linear_to_oklab_quick(Vec3{linear[p[0]], linear[p[1]], linear[p[2]]})};
        for (int c = 0; c < 3; ++c) sum[c] += slot.lab[c];
    }
    // A picture without pixels gives zeros instead of dividing by zero.
    const double n = count == 0 ? 1.0 : static_cast<double>(count);
    return {sum[0] / n, sum[1] / n, sum[2] / n};
}

double distance(const Vec3& a, const Vec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The root mean square distance of the means from their centre. With a centre of 0.5 on one axis,
// means at 0.4 and 0.6 give sqrt((0.01 + 0.01) / 2) = 0.1.
std::optional<double> spread(const std::vector<Vec3>& means) {
    if (means.empty()) return std::nullopt;
    const Vec3 centre = mean3(means);
    double sum = 0;
    for (const Vec3& m : means) sum += distance(m, centre) * distance(m, centre);
    return std::sqrt(sum / static_cast<double>(means.size()));
}

SceneFigures scene_figures(const Manifest& manifest) {
    std::vector<Vec3> before, after;
    for (const ShotEntry& shot : manifest.shots) {
        // A shot counts only with both means, so the two spreads cover the same shots and can be
        // compared. If no shot qualifies, both are empty.
        if (shot.status != DONE || !shot.mean_before || !shot.mean_after) continue;
        before.push_back(*shot.mean_before);
        after.push_back(*shot.mean_after);
    }
    return {manifest.reference_mean, spread(before), spread(after)};
}

}  // namespace lumivane::batch
