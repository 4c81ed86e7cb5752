// A model's answer text through the answer reader and the look contract, and the read JSON
// through the field readers of the command-line program outputs. Refusals are engine errors.
#include <cstdint>
#include <string>

#include "lumivane/ai_schema.hpp"
#include "lumivane/cli_adapters.hpp"
#include "lumivane/deepseek.hpp"
#include "support/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    lumivane::Json value;
    try {
        value = lumivane::deepseek::parse_json(text);
    } catch (const lumivane::ValueError&) {
        return 0;
    }
    try {
        (void)lumivane::cli_adapters::_actual_model(value);
        (void)lumivane::cli_adapters::_thinking(value);
        (void)lumivane::cli_adapters::_visible(value);
    } catch (const lumivane::Error&) {  // an answer of thought blocks only is refused
    }
    try {
        (void)lumivane::ai_schema::validate_look(value);
    } catch (const lumivane::ValueError&) {
    }
    return 0;
}
