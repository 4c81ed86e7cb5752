// A scene as one job: many shots graded toward one look. This module holds what a batch knows
// without running anything: which files are its shots and what each is called, the manifest
// that records every shot's source, options, status and files, whether a shot is still done,
// and the scene's consistency figures. Running the shots is the command layer's job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumivane/imageio.hpp"
#include "support/json_out.hpp"
#include "support/pixels.hpp"

namespace lumivane::batch {

// File names inside a batch folder.
inline constexpr const char* MANIFEST_FILE = "batch.json";
inline constexpr const char* REFERENCE_FILE = "referenzen.lvref";
inline constexpr const char* RECORD_FOLDER = "ergebnisse";

// Status words of a shot in the manifest.
inline constexpr const char* DONE = "fertig";
inline constexpr const char* FAILED = "fehlgeschlagen";
inline constexpr const char* PENDING = "offen";

// What identifies the content of a source file without reading it.
struct SourceFile {
    std::string path;  // absolute
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;

    bool operator==(const SourceFile&) const = default;
};

// A source file's identity now. FileNotFoundError when it is gone.
SourceFile identify(const std::string& path);

// The shots' source files: files as named, folders' pictures and clips sorted by name
// (`recursive`: also those of their subfolders, by relative path); hidden entries, macOS
// metadata and everything below `skip_folder` (the batch folder) are left out. Absolute paths,
// each once, in the order named. FileNotFoundError for a name that does not exist or a list
// without any picture or clip.
std::vector<std::string> expand_sources(const std::vector<std::string>& items, bool recursive,
                                        const std::string& skip_folder);

// One name per source, from its file stem made file-name-safe. Stems that collide (letter case
// ignored, as the macOS file system does) each get "_" and six hex digits of a hash of their
// absolute path, so that a name does not depend on which other sources the batch holds.
std::vector<std::string> shot_names(const std::vector<std::string>& sources);

// The batch's default name: the name of the first named source (a folder's own name, a file's
// stem), made file-name-safe.
std::string default_batch_name(const std::vector<std::string>& items);

// A shot's entry in the manifest.
struct ShotEntry {
    std::string name;
    SourceFile source;
    std::string run_key;        // what shapes the shot's result: options, configuration, references
    std::string status = PENDING;
    std::string message;        // the German message of a failed shot
    Json files = Json::object();  // role -> {"path": relative to the batch folder, "size": bytes}
    std::optional<Vec3> mean_before, mean_after;  // Oklab means of the previews
};

struct Manifest {
    int format = 1;
    std::string name;
    std::string folder;                 // absolute
    Json options = Json::array();       // the grade arguments every shot shares
    std::string run_key;
    std::vector<std::string> references;  // the reference files, as measured
    std::optional<Vec3> reference_mean;   // Oklab mean of the references' pooled pixels
    bool report = false;
    std::vector<ShotEntry> shots;
};

Json manifest_json(const Manifest& manifest);
// ValueError for a manifest that is not one.
Manifest manifest_from_json(const Json& json);

std::string manifest_path(const std::string& folder);
// The manifest of a batch folder; absent when there is none. ValueError for a damaged one.
std::optional<Manifest> read_manifest(const std::string& folder);
// Replaces the manifest atomically.
void write_manifest(const Manifest& manifest);

// Paths of a shot inside the batch folder.
std::string lut_path(const std::string& folder, const std::string& shot);
std::string record_path(const std::string& folder, const std::string& shot);

// Whether an earlier entry still stands for this shot: finished, from the same source file
// and run key, and every file it recorded still there at its recorded size.
bool still_done(const ShotEntry& earlier, const SourceFile& source, const std::string& run_key,
                const std::string& folder);

// The files of a finished shot's grading record that the manifest keeps (role -> path and
// size, relative to the folder), the record file included.
Json files_of(const Json& record, const std::string& folder, const std::string& record_file);

// A hash of texts as 16 hex digits, for run keys and name suffixes (not a protection).
std::string fingerprint(const std::vector<std::string>& parts);

// The scene's consistency.
struct SceneFigures {
    std::optional<Vec3> reference_mean;
    std::optional<double> spread_before, spread_after;  // RMS distance of shot means to their centroid
};

// Mean Oklab L, a, b of an 8-bit sRGB picture.
Vec3 mean_oklab(const Rgb8& picture);
// Root-mean-square distance of the points to their centroid; absent for none.
std::optional<double> spread(const std::vector<Vec3>& means);
double distance(const Vec3& a, const Vec3& b);
SceneFigures scene_figures(const Manifest& manifest);

}  // namespace lumivane::batch
