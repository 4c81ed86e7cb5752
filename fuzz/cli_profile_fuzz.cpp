// AI command-line profile normalisation on an arbitrary configuration object: the input is
// read as JSON and used as the configuration, its "cli_provider" (if any) choosing the profile.
#include <cstdint>
#include <string>

#include "lumivane/cli_registry.hpp"
#include "support/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const lumivane::Json cfg = lumivane::Json::parse(data, data + size, nullptr, false);
    if (cfg.is_discarded()) return 0;
    try {
        const auto profile = lumivane::cli_registry::normalize_cli_profile(cfg);
        (void)profile.to_json();
    } catch (const lumivane::ValueError&) {
    }
    return 0;
}
