// The engine's command line: the command table, the error boundary and `apply`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumivane::cli {

struct GradeArgs {
    std::string source;
    std::vector<std::string> reference;  // empty: none given
    std::optional<std::string> reference_lut, out, name;
    std::optional<double> strength;
    std::optional<int> size;
    std::optional<double> protect_skin;
    std::optional<std::string> method, mode, style, lut_dir, conversion_lut, input_transfer;
    bool no_exposure = false, no_crop = false, no_ai = false, no_vision = false, json = false;
    bool report = false;
};

struct CheckArgs { bool json = false, offline = false; };
struct ReviewArgs { std::string ergebnis; std::optional<std::string> reference; bool json = false; };
struct DjiArgs { std::string source; bool json = false; };
struct ApplyArgs { std::string lut, image, out; int max_side = 1600; };
struct PreviewArgs { std::string source; std::optional<std::string> after; std::string out_dir; bool json = false; };
struct ConnectionsArgs { bool json = false; };
struct AgentArgs { std::string promptfile; bool json = false; };

// Handlers receive the --config value and their arguments and return the exit status.
// Every failure they raise ends at the error boundary.
struct Handlers {
    std::function<int(const std::string&, const GradeArgs&)> grade;
    std::function<int(const std::string&, const CheckArgs&)> check;
    std::function<int(const std::string&, const ReviewArgs&)> review;
    std::function<int(const std::string&, const DjiArgs&)> dji;
    std::function<int(const std::string&, const ApplyArgs&)> apply;
    std::function<int(const std::string&, const PreviewArgs&)> preview;
    std::function<int(const std::string&, const ConnectionsArgs&)> connections;
    std::function<int(const std::string&, const AgentArgs&)> agent;
};

// The handlers this build provides.
Handlers default_handlers();

// Parses `args` (without program and module name), runs the chosen handler and returns
// the exit status: 0 success, 1 handled failure, 2 usage error.
int main(const std::vector<std::string>& args, const Handlers& handlers = default_handlers());

int apply_command(const ApplyArgs& args);

// Runs `body` at the error boundary: a raised error becomes {"error": kind + ": " + message}
// on stdout (when `json`), else "FEHLER: kind: message" on stderr, and status 1.
int error_boundary(bool json, const std::function<int()>& body);

}  // namespace lumivane::cli
