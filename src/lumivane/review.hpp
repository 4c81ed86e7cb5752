// Feedback on a finished grading: a vision model describes the result (and the reference),
// a text model judges it.
#pragma once

#include <string>

#include "lumivane/cli.hpp"

namespace lumivane::review {

// The `review` command. Returns the exit status.
int review_command(const std::string& config_path, const cli::ReviewArgs& args);

}  // namespace lumivane::review
