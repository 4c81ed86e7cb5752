// MCP stdio service for AI agents: JSON-RPC 2.0, one message per line, five tools that
// read the current DaVinci Resolve clip and grade it through the Resolve bridge script,
// which runs in the Python interpreter of the bridge host module (mcp_bridge_host.hpp),
// loaded and started at the first tool call that needs it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumivane/mcp_transport.hpp"
#include "support/base64.hpp"
#include "support/json_out.hpp"

namespace lumivane {

// Runs the service as the program's main module; `args` are the arguments after the module name.
int run_mcp_server(const std::vector<std::string>& args);

namespace mcp {

inline constexpr const char* DEFAULT_PROTOCOL_VERSION = "2025-11-25";
inline constexpr const char* SERVER_VERSION = "1.2.0b2";

// Names the engine folder that holds resolve/Lumivane_DeepSeek.py. Without it, the folder
// is the parent of the folder that holds the running program (runtime/lumivane-engine).
inline constexpr const char* ENGINE_DIR_ENV = "LUMIVANE_ENGINE_DIR";
inline constexpr const char* CONTEXT_ENV = "LUMIVANE_MCP_CONTEXT";
inline constexpr const char* BRIDGE_MODULE_NAME = "lumivane_mcp_bridge";

// One tool description: name, German description, input schema and annotations.
Json tool(const std::string& name, const std::string& description, const Json& properties,
          const std::optional<std::vector<std::string>>& required, bool write);

// The five tools in their fixed order.
const Json& tools();

// {"type": "text", "text": value as one-line JSON}; a NaN or infinity anywhere in the
// value is a ValueError, since it cannot be written as JSON.
Json text_content(const Json& value);

// The engine folder: $LUMIVANE_ENGINE_DIR when set and not empty, else the parent of the
// folder of the running program.
std::string engine_dir();

// The first `limit` Unicode characters of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t limit);

struct ServiceOptions {
    // Fixed settings; without them the configuration is loaded at first need.
    std::optional<Json> settings;
    // Engine folder; without it engine_dir() decides at first need.
    std::optional<std::string> engine_dir;
    // Loads the configuration when no settings were given (default: the configuration file).
    std::function<Json()> load_configuration;
};

class LumivaneMCP {
public:
    explicit LumivaneMCP(ServiceOptions options = {});
    ~LumivaneMCP();
    LumivaneMCP(const LumivaneMCP&) = delete;
    LumivaneMCP& operator=(const LumivaneMCP&) = delete;

    // A copy of the settings (configuration with the context overlay), loaded once.
    Json settings();

    // Runs one tool; returns its content blocks. Failures are thrown as lumivane::Error.
    Json call(const Json& name, const Json& args);

    // One JSON-RPC message in, the reply out (nothing for notifications).
    std::optional<Json> handle(const Json& message);

    // Decodes an image file upright, fits it into 1024 × 1024 (never enlarged) and returns
    // the PNG image block.
    Json image(const std::string& path);

private:
    struct Bridge;
    Bridge& bridge_script();

    ServiceOptions options_;
    std::optional<Json> settings_;
    std::unique_ptr<Bridge> bridge_;
};

// Reads lines until the input ends, answers each through `server.handle`.
void serve(LumivaneMCP& server, LineTransport& transport);

}  // namespace mcp
}  // namespace lumivane
