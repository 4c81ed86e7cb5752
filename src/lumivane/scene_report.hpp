// The scene page of a batch: one self-contained HTML page with every shot graded toward one
// reference set, its pictures, figures and warnings, and a chart of the shots' mean colours
// before and after, so a colourist sees whether the grade pulled the scene together.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json_out.hpp"
#include "support/pixels.hpp"

namespace lumivane::scene_report {

struct ShotRow {
    std::string name;                 // the shot's name inside the batch (its file stem)
    std::string source;               // source path
    bool failed = false;
    std::string message;              // German message of a failed shot
    Json record;                      // the shot's grading record; null for a failed shot
    std::optional<Vec3> mean_before;  // Oklab L, a, b of the before preview
    std::optional<Vec3> mean_after;   // Oklab L, a, b of the after preview
};

struct SceneInput {
    std::string title;                          // the batch name
    std::string created;                        // local time as shown
    std::string folder;                         // the batch folder: links to shot pages are relative to it
    std::vector<std::string> reference_files;   // reference pictures and clips (a clip shows its name only)
    std::optional<Vec3> reference_mean;         // Oklab mean of the references
    std::vector<ShotRow> shots;
    std::optional<double> spread_before, spread_after;  // RMS distance of the shot means to their centroid
};

// Shot previews are shown this wide (at most this high when upright), as JPEG: a page of a
// hundred shots stays a few megabytes.
inline constexpr int SHOT_THUMBNAIL_SIDE = 240;

// The page as HTML text; reads the previews and reference pictures from disk. A picture that
// cannot be read shows as a note.
std::string render_scene_page(const SceneInput& input);

// Writes the page atomically to <folder>/szene_bericht.html and returns that path. Fails with
// the OS error of the write (the folder must exist).
std::string write_scene_page(const SceneInput& input);

}  // namespace lumivane::scene_report
