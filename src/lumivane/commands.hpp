// The commands' arguments and their handlers: each handler turns the parsed arguments into
// the options of a domain call, runs it and prints the result (one JSON line with --json, else
// text). Handlers receive the --config value and their arguments, return the exit status, and
// leave every failure to the error boundary.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lumivane/engine_choices.hpp"
#include "support/json_out.hpp"

namespace lumivane::cli {

// The arguments of each command as the parser leaves them.
struct GradeArgs {
    std::string source;
    std::vector<std::string> reference;  // empty: none given
    std::optional<std::string> reference_lut, out, name;
    // The measured references from a reference file, in place of `reference`.
    std::optional<std::string> reference_cache;
    // Where the grading record goes as JSON, on success and on failure.
    std::optional<std::string> record;
    std::optional<double> strength;
    std::optional<int> size;
    std::optional<double> protect_skin;
    std::optional<std::string> style, lut_dir, conversion_lut;
    // Choices, read once by the parser.
    std::optional<engine::MatchMethod> method;
    std::optional<engine::MatchMode> mode;
    std::optional<engine::InputTransfer> input_transfer;
    bool no_exposure = false, no_crop = false, no_ai = false, no_vision = false, json = false;
    bool report = false;
    bool remove_frames = false;
    // A batch's worker: after this shot, further shots with the same options come as lines on
    // standard input, and every finished shot is answered on standard output.
    bool further_shots = false;
};

// `batch`: the shots' sources and the grade options every shot shares (`grade.name` names the
// batch; source, out and record stay unset).
struct BatchArgs {
    std::vector<std::string> sources;
    GradeArgs grade;
    bool recursive = false, force = false;
    std::optional<int> jobs;  // absent: one per processor core
    std::optional<std::string> plan, collect;
};

struct CheckArgs { bool json = false, offline = false; };
struct ReviewArgs { std::string ergebnis; std::optional<std::string> reference; bool json = false; };
struct DjiArgs { std::string source; bool json = false; };
struct ApplyArgs { std::string lut, image, out; int max_side = 1600; };
struct PreviewArgs { std::string source; std::optional<std::string> after; std::string out_dir; bool json = false; };
struct ConnectionsArgs { bool json = false; };
struct AgentArgs { std::string promptfile; bool json = false; };

}  // namespace lumivane::cli

namespace lumivane::commands {

int grade_command(const std::string& config_path, const cli::GradeArgs& args);
int batch_command(const std::string& config_path, const cli::BatchArgs& args);
int check_command(const std::string& config_path, const cli::CheckArgs& args);
int review_command(const std::string& config_path, const cli::ReviewArgs& args);
int dji_command(const cli::DjiArgs& args);
int apply_command(const cli::ApplyArgs& args);
int preview_command(const cli::PreviewArgs& args);
int connections_command(const std::string& config_path, const cli::ConnectionsArgs& args);
int agent_command(const std::string& config_path, const cli::AgentArgs& args);

// The configuration after the `grade` command's option overrides (size, skin protection,
// style, LUT folder, exposure); the choices go to the run as options.
Json apply_grade_overrides(Json configuration, const cli::GradeArgs& args);

// The text summary of a grading result, one entry per printed line.
std::vector<std::string> summary_lines(const Json& result);

}  // namespace lumivane::commands
