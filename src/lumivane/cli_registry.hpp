// The AI command-line programs the engine knows or the user configured, as validated
// CLI profiles; program files are only looked for, never run.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/json_out.hpp"

namespace lumivane::cli_registry {

// One row of the built-in program table.
struct KnownCli {
    std::string id;
    std::string name;
    std::vector<std::string> programs;  // searched on PATH in this order
    std::string adapter;                // "claude", "codex", "ollama" or "generic"
    bool vision = false;
};

// The 28 built-in programs in table order.
const std::vector<KnownCli>& KNOWN_CLIS();

// A validated, self-contained description of how to run one program.
struct CliProfile {
    std::string id;
    std::string name;
    std::string executable;
    bool available = false;
    std::string adapter;
    std::string model;
    double timeout = 120;
    std::vector<std::string> arguments;
    std::string input_mode = "stdin";    // "stdin" or "argument"
    std::string runtime_path;
    std::string output_mode = "text";    // "text", "json" or "jsonl"
    std::string result_path;
    bool supports_vision = false;
    std::string context_mode;            // "mcp_read_only" or "snapshot"
    bool requires_configuration = false;

    // All fields in their fixed order.
    Json to_json() const;
    // The catalog entry: id, name, executable, available, adapter, supports_vision,
    // context_mode, requires_configuration.
    Json catalog_entry() const;
};

// The profile `provider_id` (absent: the configuration's cli_provider, else "claude").
// Raises ValueError.
CliProfile normalize_cli_profile(const Json& cfg, const std::optional<Json>& provider_id = std::nullopt);

// Catalog entries of the 28 built-in ids, then the configured ids not in the table.
std::vector<Json> discover_cli_profiles(const Json& cfg);

// `value` when it is a text of at most `maximum` characters without NUL; else ValueError
// "Ungültiges CLI-Profilfeld: <name>".
std::string _text(const Json& value, const std::string& name, std::size_t maximum = 4096);

// The placeholder names an argument template uses; ValueError for a field other than
// {prompt}, {model}, {image} or an unbalanced brace.
std::set<std::string> _placeholders(const std::string& argument);

// (path, available) for a configured executable or the first program name found on PATH.
std::pair<std::string, bool> _executable(const Json& value, const std::vector<std::string>& candidates);

// The native Codex program behind an npm launcher script, or the given path unchanged.
std::string _native_codex(const std::string& executable);

// What `connections` reports: {"profiles": the catalog entries, "selected": cli_provider}.
Json connections(const Json& configuration);

}  // namespace lumivane::cli_registry
