// Claude Code as a locked-down model client and as the agent of the `agent` command.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lumivane/deepseek.hpp"
#include "support/json_out.hpp"

namespace lumivane::process {
class Child;
}

namespace lumivane::claude_cli {

// Set to "1" in every AI program's environment: the programs' script runtime then uses
// UTF-8 standard streams.
inline constexpr const char* UTF8_RUNTIME_VARIABLE = "PYTHONUTF8";

// Longest prompt (UTF-8 bytes) and longest standard output plus standard error of one run.
inline constexpr std::size_t MAX_PROMPT = 131072;
inline constexpr std::size_t MAX_OUTPUT = 2097152;
// Longest instruction of the agent chat, in characters.
inline constexpr std::size_t MAX_AGENT_PROMPT = 16000;

// The reading tools of the engine's MCP service as Claude Code names them, in this order.
const std::vector<std::string>& READ_TOOLS();
// The writing tool, never allowed.
inline constexpr const char* GRADE_TOOL = "mcp__lumivane__resolve_grade_clip";
inline constexpr const char* FRAME_TOOL = "mcp__lumivane__resolve_frame";

class ClaudeCodeClient : public deepseek::ModelClient {
public:
    // Reads claude_path, cli_model, cli_supports_vision, runtime_path, cli_timeout, work_dir
    // and, for the agent mode, engine_dir, engine_executable, last_reference, node_index.
    // Raises RuntimeError for an invalid vision flag, runtime folder or time-out.
    explicit ClaudeCodeClient(const Json& cfg);

    std::string provider() const override { return "claude_cli"; }
    bool enabled() const override;
    std::string text_model() const override;
    std::string vision_model() const override;
    std::string last_model() const override { return last_model_; }
    std::optional<std::string> session_id() const override { return session_id_; }

    std::string chat(const Json& messages, const std::string& model, double temperature,
                     int max_tokens, bool force_json) override;
    std::string describe_scene(const std::string& image_path, int max_tokens) override;

    // One program run: closed mode, or agent mode with the engine's MCP service when `mcp`.
    std::string _run(const std::string& prompt, const std::optional<std::string>& image_path = std::nullopt,
                     bool mcp = false, bool force_json = false);

    // The program: claude_path, else "claude" on the search path, else empty.
    const std::string& executable() const { return executable_; }
    bool vision() const { return vision_; }
    // Absolute, links resolved; empty: none.
    const std::string& runtime_folder() const { return runtime_folder_; }
    double timeout() const { return timeout_; }

private:
    Json cfg_;
    std::string executable_;
    std::string text_model_;
    bool vision_ = true;
    std::string runtime_folder_;
    double timeout_ = 120;
    std::string last_model_;
    std::optional<std::string> session_id_;
};

// The MCP server configuration that points Claude Code at this engine's MCP service.
Json mcp_config(const Json& cfg);

// SIGTERM, then SIGKILL, to the program's whole process group, waiting up to one second
// after each; failures are ignored.
void _stop_owned_process(process::Child& process);

// The agent chat: {text, provider, session_id, model, model_requested}.
Json run_agent_chat(const Json& cfg, const std::string& prompt);

}  // namespace lumivane::claude_cli
