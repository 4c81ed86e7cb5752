// What an AI command-line program printed, through the answer readers of the adapters: the
// first byte picks the reader (text, JSON, JSON lines, JSON lines with a result path, the Codex
// event log), the rest is the program's output. Refusals are engine errors.
#include <cstdint>
#include <string>

#include "lumivane/cli_adapters.hpp"
#include "lumivane/cli_registry.hpp"
#include "support/errors.hpp"

namespace {

lumivane::cli_registry::CliProfile profile_for(std::uint8_t selector) {
    lumivane::cli_registry::CliProfile profile;
    profile.id = "fuzz";
    profile.executable = "/bin/false";
    profile.available = true;
    profile.adapter = selector == 4 ? "codex" : "generic";
    const char* modes[] = {"text", "json", "jsonl", "jsonl", "jsonl"};
    profile.output_mode = modes[selector];
    if (selector == 3) profile.result_path = "choices.0.message.content";
    return profile;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0] % 5;
    const std::string output(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto profile = profile_for(selector);
    try {
        if (selector == 4) {
            lumivane::cli_adapters::CodexCLIClient client(lumivane::Json::object(), profile);
            (void)client._parse(output);
        } else {
            lumivane::cli_adapters::ProfileCLIClient client(lumivane::Json::object(), profile);
            (void)client._parse(output);
        }
    } catch (const lumivane::Error&) {  // no answer, an error event, invalid JSON, reasoning only
    }
    return 0;
}
