#include "lumivane/mcp_server.hpp"

#include "support/errors.hpp"

namespace lumivane {

int run_mcp_server(const std::vector<std::string>&) {
    throw RuntimeError("Der MCP-Dienst ist in dieser Version noch nicht verfuegbar.");
}

}  // namespace lumivane
