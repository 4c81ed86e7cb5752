// The grading run: one source (still or clip) into one finished 3D LUT with its DCTL
// companion, previews and the grading result record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumivane/cube.hpp"
#include "lumivane/deepseek.hpp"
#include "lumivane/engine_choices.hpp"
#include "lumivane/references.hpp"
#include "support/json_out.hpp"
#include "support/pixels.hpp"

namespace lumivane {
struct Rgb8;
class BandedReferenceMemo;
}

namespace lumivane::engine {

// The grading log: one German progress text per call.
using Log = std::function<void(const std::string&)>;

// Makes the model client from the configuration.
using ClientFactory = std::function<deepseek::ClientPtr(const Json& configuration)>;

// Optional inputs of `run`; an absent value falls back to the configuration.
struct RunOptions {
    // The references, loaded and measured once by reference_set; null: none named.
    std::shared_ptr<const ReferenceSet> references;
    std::optional<std::string> reference_lut;           // .cube used as look template
    std::optional<std::string> out_path;                // target .cube path
    std::optional<std::string> name;                    // file name stem and title
    std::optional<double> strength;
    std::optional<bool> use_ai;
    std::optional<bool> use_vision;
    std::optional<std::string> conversion_lut;  // log -> Rec.709 LUT
    std::optional<InputTransfer> input_transfer;
    std::optional<MatchMethod> method;
    std::optional<MatchMode> mode;
    bool crop_borders = true;
    // Removes the frame folders that extraction from clips (source and references) makes, once
    // the frames are loaded; without it they stay behind.
    bool remove_frames = false;
    // Writes the report page "<stem>_bericht.html" beside the previews and adds report_path.
    bool report = false;
    Log log;  // empty: every message is printed on standard output as it is
    // Runs against one reference set (a batch's worker) may share what the match works out from
    // the references alone; null: each run works it out itself.
    std::shared_ptr<BandedReferenceMemo> reference_memo;
    // Called with the before and after previews of the middle frame as they were written,
    // for callers that measure them without reading the files back.
    std::function<void(const Rgb8& before, const Rgb8& after)> previews_written;
    // Empty: the client the configuration selects (ai_clients::create_client). Lets
    // in-process callers hand in a client of their own; the command line never sets it.
    ClientFactory client_factory;
};

// Runs the whole grade and returns the grading result. Raises on every failure that would
// make the LUT wrong; nothing is written when it fails before the output step.
Json run(const std::string& source, const Json& configuration, const RunOptions& options = {});

// The reference set that runs with this configuration and these options match against, loaded
// and measured once: `sample_frames` frames of each clip, borders cropped as the options say,
// and the first reference's middle frame kept where a vision model will describe it. Beside a
// reference LUT, which wins, the references are named but never opened. Every run with the
// same settings may share the value.
std::shared_ptr<const ReferenceSet> reference_set(std::vector<std::string> named, const Json& configuration,
                                                  const RunOptions& options);

// How reference_set loads the references for this configuration and these options.
ReferenceLoading reference_loading(const Json& configuration, const RunOptions& options);

// When runs with these settings describe the first reference with a vision model: asks the
// configured model (options.client_factory, else the configuration's client) once and keeps
// the text in `set`, so that those runs take it instead of asking again. Without vision, or
// beside a reference LUT, the set stays as it is.
void describe_references(ReferenceSet& set, const Json& configuration, const RunOptions& options);

// The log-to-Rec.709 conversion of a source: an explicit LUT, a manufacturer LUT or the
// D-Log formula, with its record (applied, source, detection, log_type, path, how, warning).
std::pair<std::optional<Cube>, Json> resolve_conversion(const std::string& source, const Json& configuration,
                                                        const std::string& explicit_lut = "",
                                                        InputTransfer mode = InputTransfer::automatic,
                                                        const Log& log = {});

// A file-name-safe stem: every character other than a Unicode letter or digit, "-", "_"
// and "." becomes "_"; at most 60 characters; "Lumivane" when nothing is left.
std::string _safe(const std::string& name);

// Local time as YYYYMMDD_HHMMSS.
std::string _ts();

}  // namespace lumivane::engine
