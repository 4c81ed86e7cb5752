// The engine's command line: the parser that fills each command's arguments (commands.hpp),
// the table of handlers it calls, and the error boundary.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumivane/commands.hpp"

namespace lumivane::cli {

// Handlers receive the --config value and their arguments and return the exit status.
// Every failure they raise ends at the error boundary.
struct Handlers {
    std::function<int(const std::string&, const GradeArgs&)> grade;
    std::function<int(const std::string&, const BatchArgs&)> batch;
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

// Runs `body` at the error boundary: a raised error becomes {"error": kind + ": " + message}
// on stdout (when `json`), else "FEHLER: kind: message" on stderr, and status 1.
int error_boundary(bool json, const std::function<int()>& body);

}  // namespace lumivane::cli
