#include "lumivane/cli_registry.hpp"

#include "support/errors.hpp"

namespace lumivane::cli_registry {

int connections_command(const std::string&, const cli::ConnectionsArgs&) {
    throw RuntimeError("Der Befehl 'connections' ist in dieser Version noch nicht verfuegbar.");
}

}  // namespace lumivane::cli_registry
