// AI command-line programs as model clients (a generic profile-driven adapter, Ollama and
// Codex), and the agent chat of the `agent` command, which hands the program a snapshot of
// the current Resolve context.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumivane/cli_registry.hpp"
#include "lumivane/deepseek.hpp"
#include "support/json_out.hpp"

namespace lumivane::cli_adapters {

// Longest prompt, in UTF-8 bytes.
inline constexpr std::size_t MAX_PROMPT = 131072;
// Longest stdout plus stderr of one run, together.
inline constexpr std::size_t MAX_OUTPUT = 2097152;
// Largest instruction file of the `agent` command, in bytes.
inline constexpr std::size_t MAX_PROMPTFILE = 65536;
// Longest agent instruction, in characters.
inline constexpr std::size_t MAX_AGENT_INSTRUCTION = 16000;

// Words that mark a program's internal reasoning.
const std::set<std::string>& _THOUGHT_FIELDS();

// A child environment: variable name → value.
using Environment = std::map<std::string, std::string>;
using Deadline = std::chrono::steady_clock::time_point;

// Runs `argv` (no shell) in `folder` with exactly `environment`, feeding `input` and
// returning stdout as UTF-8 text. RuntimeError for a too long input, the time-out, the
// 2 MiB output limit, a non-zero exit status (negative: the ending signal) and output
// that is not UTF-8. The program's whole process group is stopped on every way out.
std::string _process(const std::vector<std::string>& argv, const std::string& input, const std::string& folder,
                     const Environment& environment, double timeout);

// The engine's environment for an AI program: the UTF-8 switch set, the engine's key
// variables removed, the profile's runtime folder put in front of PATH.
Environment _environment(const cli_registry::CliProfile& profile);

// The value at a dotted path (object members, list indexes); absent when it does not exist.
std::optional<Json> _field(const Json& value, const std::string& path);
// The "model" an output object reports (non-blank, at most 300 characters), else empty.
std::string _actual_model(const Json& value);
// Whether the value is a reasoning object (by type/role/channel, or nested item/part/delta).
bool _thinking(const Json& value);
// The visible text of a selected result; absent for reasoning, numbers, booleans and null.
// RuntimeError when an object or list holds reasoning anywhere inside.
std::optional<std::string> _visible(const Json& value);

// What the hooks of one run receive.
struct Fields {
    std::string prompt;
    std::string model;  // the profile's model, may be empty
    std::string image;  // path of the copied image in the run's folder, or empty
};

// The generic adapter: the program is run by the profile's argument template.
class ProfileCLIClient : public deepseek::ModelClient {
public:
    ProfileCLIClient(const Json& cfg, cli_registry::CliProfile profile);

    std::string provider() const override { return "cli:" + profile_.id; }
    bool enabled() const override { return profile_.available && !profile_.requires_configuration; }
    std::string text_model() const override;
    std::string vision_model() const override;
    std::string last_model() const override { return last_model_; }
    std::optional<std::string> session_id() const override { return session_id_; }

    // The prompt is the message list as JSON text; model, temperature and max_tokens are
    // ignored: the program uses the profile's model.
    std::string chat(const Json& messages, const std::string& model, double temperature, int max_tokens,
                     bool force_json) override;
    using ModelClient::chat;
    std::string describe_scene(const std::string& image_path, int max_tokens) override;
    using ModelClient::describe_scene;

    // One program run in a fresh "lumivane-cli-" folder, removed afterwards.
    std::string _run(const std::string& prompt, const std::optional<std::string>& image_path = std::nullopt,
                     bool force_json = false);

    const cli_registry::CliProfile& profile() const { return profile_; }
    const std::string& executable() const { return profile_.executable; }
    const Json& configuration() const { return cfg_; }

    // Adapter hooks.
    virtual void _before_run(const std::string& folder, const Environment& environment, Deadline deadline);
    virtual std::vector<std::string> _arguments(const Fields& fields, bool force_json);
    virtual std::string _input(const Fields& fields);
    virtual std::string _parse(const std::string& output);

protected:
    Json cfg_;
    cli_registry::CliProfile profile_;
    std::string last_model_;
    std::optional<std::string> session_id_;
};

// Ollama: `run` with an exact, already installed local model; nothing is ever pulled.
class OllamaCLIClient : public ProfileCLIClient {
public:
    using ProfileCLIClient::ProfileCLIClient;

    void _before_run(const std::string& folder, const Environment& environment, Deadline deadline) override;
    std::vector<std::string> _arguments(const Fields& fields, bool force_json) override;
    std::string _input(const Fields& fields) override;

    const std::string& local_model() const { return local_model_; }

private:
    std::string local_model_;
};

// Codex: `exec` with a locked-down sandbox, the answer read from its JSON event log.
class CodexCLIClient : public ProfileCLIClient {
public:
    using ProfileCLIClient::ProfileCLIClient;

    std::vector<std::string> _arguments(const Fields& fields, bool force_json) override;
    std::string _parse(const std::string& output) override;
};

// The client of the selected profile (`cli_provider`): Claude Code for the adapter
// "claude", else the adapter's client. ValueError for a faulty profile.
deepseek::ClientPtr create_cli_client(const Json& cfg);

// The current Resolve context read once through the MCP tools: (context text, PNG bytes
// when an image was wanted).
std::pair<std::string, std::optional<std::string>> _snapshot(const Json& cfg, bool include_image);

// The agent chat: {text, provider, session_id, model, model_requested, context_mode,
// vision_used} (Claude Code: its own record with context_mode "mcp_read_only").
Json run_cli_chat(const Json& cfg, const std::string& prompt);

// The instruction of `agent --promptfile`: the file ("~" expanded) as text. FileNotFoundError
// when it is missing, RuntimeError beyond MAX_PROMPTFILE bytes, ValueError when it is not UTF-8.
std::string read_promptfile(const std::string& promptfile);

}  // namespace lumivane::cli_adapters
