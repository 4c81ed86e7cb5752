// AI command-line programs as model clients, and the agent chat of the `agent` command.
#pragma once

#include <string>

#include "lumivane/cli.hpp"

namespace lumivane::cli_adapters {

// The `agent` command. Returns the exit status.
int agent_command(const std::string& config_path, const cli::AgentArgs& args);

}  // namespace lumivane::cli_adapters
