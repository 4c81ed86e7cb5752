#include "lumivane/review.hpp"

#include "support/errors.hpp"

namespace lumivane::review {

int review_command(const std::string&, const cli::ReviewArgs&) {
    throw RuntimeError("Der Befehl 'review' ist in dieser Version noch nicht verfuegbar.");
}

}  // namespace lumivane::review
