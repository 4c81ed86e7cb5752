#include "lumivane/ai_clients.hpp"

#include "support/errors.hpp"

namespace lumivane::ai_clients {

int check_command(const std::string&, const cli::CheckArgs&) {
    throw RuntimeError("Der Befehl 'check' ist in dieser Version noch nicht verfuegbar.");
}

}  // namespace lumivane::ai_clients
