// The measured reference set. One file is sampled as a whole; several are first judged for how
// far apart their looks lie and then sampled with an equal number of pixels each, so that a long
// clip outweighs no still.
#include "lumivane/references.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include "lumivane/frames.hpp"
#include "lumivane/stats.hpp"
#include "support/files.hpp"
#include "support/pyfmt.hpp"
#include "support/stop.hpp"

namespace lumivane {
namespace {

// One reference file as a thread measures it: loaded and freed of its borders, then drawn
// from at once (its whole sample when it is the only file, else its share of the pool and its
// mean for the spread), so that its frames can go before the next file's arrive.
struct MeasuredFile {
    std::optional<Json> first_crop;
    std::optional<Image> description_frame;
    PixelSet sample;
    Vec3 spread_mean{};
    // Kept apart so that the errors come in the order of the steps done one file after
    // another: every file's loading before any file's sampling.
    std::exception_ptr load_failure;
    std::exception_ptr sample_failure;
};

MeasuredFile measure_file(const std::string& file, std::size_t index, std::size_t count,
                          const ReferenceLoading& how) {
    MeasuredFile measured;
    FrameList frames;
    try {
        CroppedFrames loaded = load_cropped(file, how.sample_frames, how.crop_borders, how.remove_frames);
        measured.first_crop = std::move(loaded.first_crop);
        frames = std::move(loaded.frames);
    } catch (...) {
        measured.load_failure = std::current_exception();
        return measured;
    }
    if (how.keep_description_frame && index == 0 && !frames.empty())
        measured.description_frame = frames[frames.size() / 2];
    try {
        if (count == 1) {
            measured.sample = sample_pixels(frames);
        } else {
            measured.spread_mean = spread_mean(frames);
            measured.sample = balanced_share(frames, balanced_quota(count), DEFAULT_SEED + index);
        }
    } catch (...) {
        measured.sample_failure = std::current_exception();
    }
    return measured;
}

// Every file measured, on as many threads as there are cores, each taking the next file.
std::vector<MeasuredFile> measure_files(const std::vector<std::string>& files, const ReferenceLoading& how) {
    std::vector<MeasuredFile> measured(files.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < files.size(); i = next++)
            measured[i] = measure_file(files[i], i, files.size(), how);
    };
    stop::share_work(files.size(), work);
    return measured;
}

void record_crops(ReferenceSet& set, const std::vector<MeasuredFile>& measured) {
    for (std::size_t i = 0; i < measured.size(); ++i) {
        if (!measured[i].first_crop) continue;
        const Json* fraction = find_member(*measured[i].first_crop, "removed_fraction");
        const double removed = fraction && fraction->is_number() ? fraction->get<double>() : 0.0;
        set.cropped[base_name(set.files[i])] = round_half_even(100.0 * removed);
    }
}

void pool(ReferenceSet& set, std::vector<MeasuredFile> measured) {
    if (measured.size() == 1) {
        set.pixels = std::move(measured.front().sample);
        return;
    }
    std::vector<Vec3> means;
    for (const MeasuredFile& file : measured) means.push_back(file.spread_mean);
    set.spread = reference_spread(std::span<const Vec3>(means));
    set.pixels_per_file = balanced_quota(measured.size());
    set.pixels.reserve(set.pixels_per_file * measured.size());
    for (const MeasuredFile& file : measured) set.pixels.insert(set.pixels.end(), file.sample.begin(), file.sample.end());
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
    std::vector<MeasuredFile> measured = measure_files(set.files, how);
    for (const MeasuredFile& file : measured)
        if (file.load_failure) std::rethrow_exception(file.load_failure);
    record_crops(set, measured);
    for (const MeasuredFile& file : measured)
        if (file.sample_failure) std::rethrow_exception(file.sample_failure);
    set.description_frame = std::move(measured.front().description_frame);
    pool(set, std::move(measured));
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
