#include "lumivane/cli_adapters.hpp"

#include "support/errors.hpp"

namespace lumivane::cli_adapters {

int agent_command(const std::string&, const cli::AgentArgs&) {
    throw RuntimeError("Der Befehl 'agent' ist in dieser Version noch nicht verfuegbar.");
}

}  // namespace lumivane::cli_adapters
