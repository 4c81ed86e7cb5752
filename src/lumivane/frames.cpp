// Frames through ffmpeg (one fast-seek run per frame), durations through ffprobe,
// both started through the process runner; reference sets from files and folders.
#include "lumivane/frames.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "lumivane/autocrop.hpp"
#include "lumivane/imageio.hpp"
#include "support/errors.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/tempdir.hpp"
#include "support/text.hpp"

namespace lumivane {

namespace fs = std::filesystem;

namespace {

// The comparison is exact and case-sensitive, so `value` must arrive lower-cased and with its dot,
// as path_extension gives it.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string base_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A decimal number as ffprobe prints it; anything else (N/A, empty) is nothing.
std::optional<double> parse_seconds(const std::string& text) {
    // On an empty text strtod stops where it started, which is also the end of the text, so the
    // check below would accept it as 0.0.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text has to be consumed: "12.5" gives 12.5, while "12.5s" stops before the "s" and
    // is dropped.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// The limits are read on each call, so a change made through media_run_limits() takes effect with
// the next run. Both output streams get the same cap; only the deadline differs between callers.
process::Command media_command(std::vector<std::string> argv, std::chrono::milliseconds deadline) {
    const auto& limits = media_run_limits();
    process::Command command;
    command.argv = std::move(argv);
    command.deadline = deadline;
    command.environment = process::child_environment();
    command.stdout_limit = limits.output_limit;
    command.stderr_limit = limits.output_limit;
    return command;
}

// The slash is added only where it is missing: "refs" and "refs/" both give "refs/a.png", and an
// empty folder gives the bare name instead of a path under the root.
std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// The last name of the normalised path ("refs/" and "refs/." both end in "refs").
std::string normalised_last_name(const std::string& path) {
    fs::path p = fs::path(path).lexically_normal();
    // After normalising, a trailing slash leaves an empty file name, and the parent step then
    // turns "refs/" into "refs". This works on the text alone and touches nothing on disk.
    if (p.filename().empty()) p = p.parent_path();
    return p.filename().string();
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "'" + items[i] + "'";
    }
    return out + "]";
}

}  // namespace

MediaRunLimits& media_run_limits() {
    static MediaRunLimits limits;
    return limits;
}

std::string path_extension(const std::string& path) {
    // Folders are cut off first, so a dot in a folder name does not count: "v1.2/clip" has no
    // extension.
    const std::string name = base_name(path);
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos) return "";
    // The last dot has to come after the first character that is not a dot. In ".DS_Store" it is
    // at 0, before the "D" at 1, so there is no extension; in "..a.png" it is at 3, after the "a"
    // at 2, which gives ".png".
    if (name.find_first_not_of('.') == std::string::npos || dot < name.find_first_not_of('.')) return "";
    std::string ext = name.substr(dot);
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // of UTF-8 names can have as plain char.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

bool is_video_path(const std::string& path) { return contains(VIDEO_EXT, path_extension(path)); }
bool is_image_path(const std::string& path) { return contains(IMAGE_EXT, path_extension(path)); }

// rfind with position 0 tests only the start of the name, so it works as a prefix check.
bool is_macos_metadata_name(const std::string& name) { return name.rfind("._", 0) == 0 || name == ".DS_Store"; }

bool have_ffmpeg() { return process::which("ffmpeg").has_value(); }

double probe_duration(const std::string& path) {
    const auto ffprobe = process::which("ffprobe");
    if (!ffprobe) return 0.0;
    const auto result = process::run(media_command(
        {*ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", path},
        media_run_limits().probe_deadline));
    // Output cut short may end in the middle of a number and still parse, so it counts as unknown.
    // The 0.0 makes extract_frames space its frames by whole seconds.
    if (result.timed_out || result.stdout_limit_hit) return 0.0;
    return parse_seconds(text::strip(result.out)).value_or(0.0);
}

std::vector<std::string> extract_frames(const std::string& video, int count, const std::optional<std::string>& out_dir,
                                        int max_side) {
    if (!have_ffmpeg()) throw RuntimeError("ffmpeg nicht gefunden - wird fuer Videodateien benoetigt.");
    const double duration = probe_duration(video);

    std::string folder;
    if (out_dir) {
        folder = *out_dir;
        std::error_code ec;
        fs::create_directories(folder, ec);
        // An error matters only if there is no directory afterwards.
        if (ec && !fs::is_directory(folder))
            throw OSError("Ordner konnte nicht angelegt werden: " + folder + " (" + ec.message() + ")");
    } else {
        folder = make_temp_dir("lumivane_frames_");
    }

    // The width is reduced to max_side but never enlarged; -2 lets ffmpeg derive an even height in
    // proportion, so 1920x1080 becomes 1024x576 at 1024. The inner quotes keep the comma of min()
    // from being read as a separator between filters.
    const std::string filter = "scale='min(" + std::to_string(max_side) + ",iw)':-2";
    std::vector<std::string> frames;
    for (int i = 0; i < count; ++i) {
        // The times divide the clip into count + 1 parts and leave out both ends: 12 s with 5
        // frames gives 2, 4, 6, 8 and 10 s. Without a known duration frame i is taken at second i.
        const double t = duration != 0.0 ? duration * (i + 1) / (count + 1) : static_cast<double>(i);
        const std::string target = join_path(folder, format("frame_%03d.png", i));
        // -ss stands before -i so that ffmpeg seeks in the input instead of decoding up to the
        // time. -nostdin keeps it from reading the caller's input, and -y from stopping at an
        // existing file.
        const auto result = process::run(media_command({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-ss",
                                                        format("%.3f", t), "-i", video, "-frames:v", "1", "-vf",
                                                        filter, target},
                                                       media_run_limits().frame_deadline));
        // Both checks are needed: ffmpeg can end without an error and still write no picture, for
        // example when the time lies past the last frame. A skipped frame leaves a gap in the
        // numbering, but the order stays.
        if (result.ok() && fs::exists(target)) frames.push_back(target);
    }
    if (frames.empty()) throw RuntimeError("Konnte keine Frames aus " + video + " extrahieren.");
    return frames;
}

std::vector<Image> load_any(const std::string& path, int samples, int max_side, bool remove_frames) {
    // A braced list would copy the picture out of its initializer list.
    const auto one = [&] {
        std::vector<Image> images;
        images.push_back(load_image(path, max_side));
        return images;
    };
    const auto load_frames = [&] {
        // Declared outside the loop so that the folder outlives the loading of the last frame; its
        // destructor then also runs when extraction or loading throws. Without it, extract_frames
        // gets no folder and makes its own.
        std::optional<TempDir> folder;
        if (remove_frames) folder.emplace("lumivane_frames_");
        const std::optional<std::string> out_dir = folder ? std::optional<std::string>(folder->path()) : std::nullopt;
        std::vector<Image> images;
        for (const auto& frame : extract_frames(path, samples, out_dir, max_side))
            images.push_back(load_image(frame, max_side));
        return images;
    };
    if (is_video_path(path)) {
        // A RuntimeError, such as extract_frames throws without ffmpeg or without frames, leads to
        // one try as a still. If that fails too, the caller sees the still's error.
        try {
            return load_frames();
        } catch (const RuntimeError&) {
            return one();
        }
    }
    // Without ffmpeg the decoder's own error is rethrown unchanged; with it, an error from the
    // frame route replaces it.
    try {
        return one();
    } catch (const std::exception&) {
        // Stills the image library cannot decode (DPX, EXR, …) are read through ffmpeg.
        if (!have_ffmpeg()) throw;
    }
    return load_frames();
}

CroppedFrames load_cropped(const std::string& path, int samples, bool crop_borders, bool remove_frames) {
    CroppedFrames loaded{load_any(path, samples, 1024, remove_frames), std::nullopt};
    if (!crop_borders) return loaded;
    for (std::size_t i = 0; i < loaded.frames.size(); ++i) {
        // The frame is moved out here and its slot refilled below, so loaded.frames[i] must not be
        // read in between.
        auto [cropped, crop] = autocrop(std::move(loaded.frames[i]));
        // The record is kept for the first frame only, and only if its "cropped" entry is truthy,
        // so first_crop stays empty when that frame was left whole. The object test comes first
        // because the key lookup needs an object.
        if (i == 0 && crop.is_object() && truthy(crop.value("cropped", Json(false)))) loaded.first_crop = std::move(crop);
        loaded.frames[i] = std::move(cropped);
    }
    return loaded;
}

std::string expand_user(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const auto slash = path.find('/');
    // For "~user/x" the slash is at 5, so four characters are taken; for "~/x" the length is 0,
    // which means the current user.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        // HOME wins over the password database, even when it is set but empty.
        if (const char* env = std::getenv("HOME")) {
            home = env;
        } else if (const passwd* pw = ::getpwuid(::getuid())) {
            home = pw->pw_dir;
        } else {
            return path;
        }
    } else {
        const passwd* pw = ::getpwnam(user.c_str());
        // An unknown user leaves the path as it was, tilde included.
        if (!pw) return path;
        home = pw->pw_dir;
    }
    if (slash == std::string::npos) return home.empty() ? "/" : home;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // The rest brings its own slash, hence the trimming above: "/home/u/" and "/x" give
    // "/home/u/x".
    return home + path.substr(slash);
}

// Items keep their given order and duplicates stay; sorting applies only within a folder, which is
// read one level deep.
std::vector<std::string> expand_references(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        const std::string path = expand_user(item);
        // This comes before the existence check, so a metadata name is skipped silently even if
        // nothing is there.
        if (is_macos_metadata_name(normalised_last_name(path))) continue;
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(path, ec)) names.push_back(entry.path().filename().string());
            // If the folder cannot be opened, the loop above has no entries, and only `ec` tells
            // this apart from an empty folder.
            if (ec) {
                if (ec == std::errc::permission_denied) throw PermissionError("Keine Leseberechtigung fuer: " + path);
                throw OSError("Ordner nicht lesbar: " + path + " (" + ec.message() + ")");
            }
            // Byte order, which for UTF-8 names equals code-point order and does not depend on the
            // locale.
            std::sort(names.begin(), names.end());
            for (const auto& name : names) {
                if (is_macos_metadata_name(name)) continue;
                if (!is_image_path(name) && !is_video_path(name)) continue;
                const std::string full = join_path(path, name);
                // Keeps out subfolders whose names end like a picture or clip.
                if (fs::is_regular_file(full, ec)) out.push_back(full);
            }
        } else if (fs::exists(path, ec)) {
            // A file named directly is taken whatever its extension; the extension filter applies
            // only to folder contents.
            out.push_back(path);
        } else {
            throw FileNotFoundError("Referenz nicht gefunden: " + path);
        }
    }
    if (out.empty()) throw FileNotFoundError("Keine verwertbaren Referenzdateien in: " + quoted_list(items));
    return out;
}

std::vector<std::string> expand_references(const std::string& item) {
    return expand_references(std::vector<std::string>{item});
}

std::vector<std::string> expand_references(const std::optional<std::vector<std::string>>& items) {
    // An absent list gives an empty result, whereas a present but empty one ends in
    // FileNotFoundError.
    if (!items) return {};
    return expand_references(*items);
}

}  // namespace lumivane
