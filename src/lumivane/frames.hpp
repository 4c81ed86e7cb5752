// Any source as a list of images: stills directly, video clips as evenly spaced frames
// extracted by ffmpeg (duration from ffprobe); and reference lists (files and
// folders) expanded into a list of files.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_out.hpp"
#include "support/pixels.hpp"

namespace lumivane {

inline constexpr std::array<std::string_view, 23> VIDEO_EXT{
    ".3gp", ".avi", ".braw", ".dv", ".flv", ".m2ts", ".m2v", ".m4v", ".mj2", ".mkv", ".mov", ".mp4",
    ".mpeg", ".mpg", ".mts", ".mxf", ".ogg", ".ogv", ".r3d", ".ts", ".vob", ".webm", ".wmv"};
inline constexpr std::array<std::string_view, 10> IMAGE_EXT{
    ".bmp", ".dpx", ".exr", ".jpeg", ".jpg", ".png", ".ppm", ".tif", ".tiff", ".webp"};

// Limits of every ffmpeg/ffprobe run. Generous by default so that only a hung or
// runaway program is stopped; tests shorten them.
struct MediaRunLimits {
    std::chrono::milliseconds frame_deadline{120'000};
    std::chrono::milliseconds probe_deadline{30'000};
    std::size_t output_limit = 1 << 20;  // per stream
};
MediaRunLimits& media_run_limits();

// Lower-cased extension from the last dot of the file name; empty when there is none
// or the only dots lead the name (".DS_Store").
std::string path_extension(const std::string& path);
bool is_video_path(const std::string& path);
bool is_image_path(const std::string& path);
// "._*" (AppleDouble) and ".DS_Store".
bool is_macos_metadata_name(const std::string& name);

bool have_ffmpeg();

// Seconds; 0.0 when ffprobe is missing or prints nothing readable.
double probe_duration(const std::string& path);

// PNG frames frame_000.png … in time order, written to `out_dir` (created when
// needed) or to a new "lumivane_frames_" folder in the temporary location, which stays.
// RuntimeError when ffmpeg is missing or no frame could be extracted.
std::vector<std::string> extract_frames(const std::string& video, int count = 5,
                                        const std::optional<std::string>& out_dir = std::nullopt,
                                        int max_side = 1024);

// The images of a still (one) or a clip (`samples` frames); the extension only decides
// which way is tried first. With `remove_frames` the extracted frames' folder is removed once
// they are loaded (and on every way out), else it stays as extract_frames leaves it.
std::vector<Image> load_any(const std::string& path, int samples = 5, int max_side = 1024,
                            bool remove_frames = false);

// The frames of a still or clip as load_any gives them, each freed of its uniform borders
// (autocrop) when `crop_borders`, and the crop record of the first frame when it was cut.
struct CroppedFrames {
    std::vector<Image> frames;
    std::optional<Json> first_crop;
};
CroppedFrames load_cropped(const std::string& path, int samples, bool crop_borders, bool remove_frames = false);

// Files named by a reference list, folder contents in code-point order.
// FileNotFoundError for a missing path or when nothing usable is found.
std::vector<std::string> expand_references(const std::vector<std::string>& items);
std::vector<std::string> expand_references(const std::string& item);
std::vector<std::string> expand_references(const std::optional<std::vector<std::string>>& items);

// "~" and "~user" at the start of a path, as the shell expands them.
std::string expand_user(const std::string& path);

}  // namespace lumivane
