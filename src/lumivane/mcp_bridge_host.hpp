// The seam between the MCP service and its bridge host, the module BRIDGE_HOST_FILE beside the
// engine that embeds Python to run the Resolve bridge script. Only the service (and the agent's
// read-only snapshot) loads it, so no other command starts with the Python runtime.
//
// The module and the engine are separate images: failures cross the seam as values (the error
// kind and its message), never as exceptions, whose types two images need not share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumivane/mcp_server.hpp"
#include "support/json_out.hpp"

namespace lumivane::mcp {

inline constexpr const char* BRIDGE_HOST_FILE = "lumivane-bridge-host.so";
inline constexpr const char* BRIDGE_HOST_ENTRY = "lumivane_bridge_host";

// What a module was built for, exported as BRIDGE_HOST_BUILD_SYMBOL (a BridgeHostBuild): the
// engine's version and the version of this seam, raised whenever a class below changes. The
// folder beside a running engine can be replaced by another build's, so the engine checks
// this before it takes the module's entry.
inline constexpr int BRIDGE_HOST_INTERFACE = 1;
inline constexpr const char* BRIDGE_HOST_BUILD_SYMBOL = "lumivane_bridge_host_build";
inline std::string bridge_host_build() {
    return std::string(SERVER_VERSION) + " interface " + std::to_string(BRIDGE_HOST_INTERFACE);
}
using BridgeHostBuild = const char* ();

// A call's value, or the failure that stopped it.
struct HostResult {
    Json value;
    std::string error_kind;  // empty on success, else an error kind such as "RuntimeError"
    std::string error_message;
};

// One loaded bridge script. connect() opens a fresh view of Resolve (the script's
// ResolveBridge over get_resolve()), as every tool call does; the calls after it use that view.
// Failures raised by the script come back as "RuntimeError" with the message str() gives.
class BridgeScript {
public:
    virtual ~BridgeScript() = default;
    virtual HostResult connect() noexcept = 0;
    // The context record of the current item (project, timeline, clip, timecode, nodes, context_id).
    virtual HostResult current_context() noexcept = 0;
    // The same record; the item is kept for grab_still.
    virtual HostResult frame_context() noexcept = 0;
    // The kept item's still as a PNG in `folder`, the item checked before and after: its path.
    virtual HostResult grab_still(const std::string& folder) noexcept = 0;
    // [{"name": …}] of the items in video track `track`; [] when the track has none.
    virtual HostResult clip_names(std::int64_t track) noexcept = 0;
    // The current item's context token as text, or null when the script gives no text.
    virtual HostResult context_token() noexcept = 0;
    // The script's do_grade with these arguments and a progress callable that discards.
    virtual HostResult grade(const Json& settings, const std::string& reference, const Json& strength,
                             const Json& use_ai, const Json& use_vision,
                             const std::string& expected_context) noexcept = 0;
};

// The module's one object, returned by its entry BRIDGE_HOST_ENTRY (a BridgeHostEntry).
class BridgeHost {
public:
    // Runs `script` as module `module_name` (starting Python at the first call) and hands it to
    // `loaded`; a script that fails to run is removed from sys.modules again.
    virtual HostResult load(const std::string& script, const std::string& module_name,
                            std::unique_ptr<BridgeScript>& loaded) noexcept = 0;
    // Flushes Python's standard output and error, when Python was started.
    virtual void flush_output() noexcept = 0;

protected:
    ~BridgeHost() = default;
};

using BridgeHostEntry = BridgeHost* ();

}  // namespace lumivane::mcp
