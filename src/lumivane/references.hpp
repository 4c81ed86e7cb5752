// The reference pictures of a grade as one measured value: the named files, clips and folders
// expanded, each file's frames loaded and freed of uniform borders, pooled into one pixel set
// in which every file weighs the same, and measured once. Many grading runs share one value
// and only read it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lumivane/colorspace.hpp"
#include "support/json_out.hpp"
#include "support/pixels.hpp"

namespace lumivane {

// How the references are loaded; runs that share a set must agree on these.
struct ReferenceLoading {
    int sample_frames = 5;               // frames taken from each reference clip
    bool crop_borders = true;            // each frame loses its uniform borders
    bool keep_description_frame = false; // keeps the first reference's middle frame for a vision model
    // Not a property of the set: the frame folders of extracted clips go once their frames are
    // loaded. A stored set never records it.
    bool remove_frames = false;
};

// Plain data throughout (paths, records, pixel sets, one picture), so that a set can be kept in
// a file and read back; the Oklab form is derived from the pixels. Not copyable, since the Oklab
// form points into the set's own pixels: share one set through a pointer to const.
struct ReferenceSet {
    std::vector<std::string> named;  // as named: files, clips or folders
    std::vector<std::string> files;  // `named` expanded; empty when the set was never opened
    // Base name -> percent of the first frame's area cut as border, for the files that had one.
    Json cropped = Json::object();
    Json spread;                     // several files: how far apart their looks lie; null for one
    std::size_t pixels_per_file = 0; // several files: each file's share of the pool
    PixelSet pixels;                 // the pooled sample
    std::optional<LabPixels> lab;    // `pixels` in Oklab; absent when never opened
    Json stats;                      // the statistics record of the pool
    std::optional<Image> description_frame;
    // The vision model's description of the first reference, when it was asked once for all
    // runs that share the set.
    std::optional<std::string> description;

    ReferenceSet() = default;
    ReferenceSet(ReferenceSet&&) = default;
    ReferenceSet& operator=(ReferenceSet&&) = default;
    ReferenceSet(const ReferenceSet&) = delete;
    ReferenceSet& operator=(const ReferenceSet&) = delete;

    bool measured() const noexcept { return lab.has_value(); }
    // The files' base names, in order.
    std::vector<std::string> file_names() const;
};

// Loads, samples and measures the named references. FileNotFoundError for a missing reference
// or a list without usable files; the errors of loading (unreadable media) and sampling (no
// usable pixels) pass through.
ReferenceSet measure_references(std::vector<std::string> named, const ReferenceLoading& how);

// References that are named but never opened: beside a reference LUT, which wins.
ReferenceSet unread_references(std::vector<std::string> named);

}  // namespace lumivane
