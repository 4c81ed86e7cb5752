// The state one grading run builds up, stage by stage: the resolved inputs, the frames and
// pixel sets, the LUTs on their way to the final one, and the grading result. Only the
// stage units of the run (engine, engine_model) see it.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumivane/colorspace.hpp"
#include "lumivane/cube.hpp"
#include "lumivane/deepseek.hpp"
#include "lumivane/engine.hpp"
#include "lumivane/report.hpp"
#include "lumivane/transfer.hpp"
#include "support/errors.hpp"
#include "support/json_out.hpp"
#include "support/pixels.hpp"

namespace lumivane::engine {

// The run's inputs, each taken from its argument or else from the configuration, once.
struct RunSettings {
    double strength = 1.0;
    bool use_ai = true;
    bool use_vision = true;  // never without use_ai
    int lut_size = 33;
    double protect_skin = 0.0;
    int sample_frames = 5;
    bool auto_exposure = true;
    bool normalize_before_reference_lut = true;
    MatchMethod method = MatchMethod::banded;
    MatchMode mode = MatchMode::full;
    bool write_dctl = true;
    std::string name;  // empty: each path's own title, and a stem from the source
    InputTransfer input_transfer = InputTransfer::automatic;
    std::string conversion_lut;  // explicit conversion LUT path, or empty
    bool have_reference_lut = false;
    bool have_reference = false;
};

struct RunState {
    RunState(const std::string& source_path, const Json& configuration_map, const RunOptions& run_options,
             RunSettings resolved)
        : source(source_path), configuration(configuration_map), options(run_options), settings(std::move(resolved)) {}

    const std::string& source;
    const Json& configuration;
    const RunOptions& options;
    RunSettings settings;
    // The grading result; its members keep the order in which the stages set them.
    Json result = Json::object();

    deepseek::ClientPtr client;  // only with use_ai

    std::vector<Image> frames;                    // the cropped source frames, before any conversion
    std::optional<std::vector<Image>> converted;  // the frames through conversion and exposure LUTs
    PixelSet raw;                                 // sampled from `frames`
    std::optional<Cube> conversion;               // conversion and exposure LUT, baked in front of the correction
    PixelSet working_pixels;                      // sampled from the working frames: the source pixel set
    std::optional<LabPixels> working_lab;
    // How far the match's tone curve may still lift, in stops: nothing once the exposure step
    // has held a brightening back, so the match does not make the lift it refused.
    double lift_stops = BANDED_LIFT_STOPS;
    Json source_stats;
    std::string scene;  // the vision model's description of the source, or empty

    Cube correction;
    bool matched = false;  // the reference-match path ran and is verified against the references
    // What the text model is told about the reference work already done; null without a reference.
    Json reference_context;

    Cube final_lut;
    PixelSet graded;  // the raw pixels through the final LUT
    std::optional<LabPixels> graded_lab;
    // Lightness-band profiles, measured once after a match for the split-tone records and
    // the report page.
    std::optional<report::BandProfiles> bands;
    std::string out_path;

    const std::vector<Image>& working() const { return converted ? *converted : frames; }
    // Only on the reference-match path, where the set is measured.
    const ReferenceSet& references() const { return *options.references; }
    std::size_t middle() const { return frames.size() / 2; }

    void say(const std::string& message) const { log_line(options.log, message); }
    // The lists are reached through the record each time: members move when it grows.
    void step(const std::string& text) { result["steps"].push_back(text); }
    void warn(const std::string& text) { result["warnings"].push_back(text); }

    // One message to the grading log, or to standard output when the caller gave none.
    static void log_line(const Log& log, const std::string& message) {
        if (log) log(message);
        else std::cout << message << "\n" << std::flush;
    }
};

// A stored value as text: texts as they are, anything else in its plain-text form.
inline std::string text_of(const Json& value) {
    return value.is_string() ? value.get<std::string>() : plain_text(value);
}

// The configured LUT folder; the run has no fallback for it.
inline std::string required_lut_dir(const Json& configuration) {
    const Json* dir = find_member(configuration, "lut_dir");
    if (!dir || dir->is_null()) throw ValueError("Die Konfiguration nennt keinen lut_dir.");
    return text_of(*dir);
}

}  // namespace lumivane::engine
