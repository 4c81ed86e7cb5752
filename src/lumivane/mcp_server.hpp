// MCP stdio service for AI agents.
#pragma once

#include <string>
#include <vector>

namespace lumivane {

// Runs the service as the program's main module; `args` are the arguments after the module name.
int run_mcp_server(const std::vector<std::string>& args);

}  // namespace lumivane
