// The measured reference set. One file is sampled as a whole; several are first judged for how
// far apart their looks lie and then sampled with an equal number of pixels each, so that a long
// clip outweighs no still.
#include "lumivane/references.hpp"

#include <utility>

#include "lumivane/frames.hpp"
#include "lumivane/stats.hpp"
#include "support/files.hpp"
#include "support/pyfmt.hpp"

namespace lumivane {
namespace {

// Every file's frames; the border cut from each first frame is recorded.
std::vector<FrameList> load_files(ReferenceSet& set, const ReferenceLoading& how) {
    std::vector<FrameList> groups;
    groups.reserve(set.files.size());
    for (const std::string& file : set.files) {
        CroppedFrames loaded = load_cropped(file, how.sample_frames, how.crop_borders, how.remove_frames);
        if (loaded.first_crop) {
            const Json* fraction = find_member(*loaded.first_crop, "removed_fraction");
            const double removed = fraction && fraction->is_number() ? fraction->get<double>() : 0.0;
            set.cropped[base_name(file)] = round_half_even(100.0 * removed);
        }
        groups.push_back(std::move(loaded.frames));
    }
    return groups;
}

void pool(ReferenceSet& set, std::vector<FrameList> groups) {
    if (groups.size() <= 1) {
        set.pixels = sample_pixels(groups.front());
        return;
    }
    set.spread = reference_spread(groups);
    // The frames move into the balanced sampler's form rather than being copied.
    std::vector<std::optional<FrameList>> present;
    present.reserve(groups.size());
    for (auto& g : groups) present.emplace_back(std::move(g));
    auto [pixels, counts] = sample_balanced(present);
    set.pixels = std::move(pixels);
    set.pixels_per_file = counts.empty() ? 0 : counts.front();
}

}  // namespace

std::vector<std::string> ReferenceSet::file_names() const {
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const std::string& file : files) names.push_back(base_name(file));
    return names;
}

ReferenceSet measure_references(std::vector<std::string> named, const ReferenceLoading& how) {
    ReferenceSet set;
    set.named = std::move(named);
    set.files = expand_references(set.named);
    std::vector<FrameList> groups = load_files(set, how);
    if (how.keep_description_frame && !groups.empty() && !groups.front().empty())
        set.description_frame = groups.front()[groups.front().size() / 2];
    pool(set, std::move(groups));
    set.lab.emplace(set.pixels);
    set.stats = describe(*set.lab);
    return set;
}

ReferenceSet unread_references(std::vector<std::string> named) {
    ReferenceSet set;
    set.named = std::move(named);
    return set;
}

}  // namespace lumivane
