// The HTTP provider clients beside DeepSeek (OpenAI-compatible services, Anthropic
// Messages), the selection of the model client from the configuration, and the connection test.
#pragma once

#include <string>

#include "lumivane/deepseek.hpp"

namespace lumivane::ai_clients {

inline constexpr const char* OPENAI_BASE_URL = "https://api.openai.com/v1";
inline constexpr const char* ANTHROPIC_BASE_URL = "https://api.anthropic.com/v1";
inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";

class OpenAICompatible : public deepseek::DeepSeek {
public:
    OpenAICompatible(const Json& api_key = "", const std::string& base_url = "",
                     const std::string& text_model = "", const std::string& vision_model = "",
                     const Json& timeout = 90);

protected:
    OpenAICompatible(Unchecked, std::string provider, const Json& api_key, std::string base_url,
                     std::string text_model, std::string vision_model, const Json& timeout);
};

class Anthropic : public OpenAICompatible {
public:
    Anthropic(const Json& api_key = "", const std::string& base_url = "",
              const std::string& text_model = "", const std::string& vision_model = "",
              const Json& timeout = 90);

    std::string chat(const Json& messages, const std::string& model = "", double temperature = 0.3,
                     int max_tokens = 700, bool force_json = false) override;

    // OpenAI-format message content → Anthropic content blocks.
    static Json _content(const Json& content);
};

// The model client the configuration selects; no request is made.
deepseek::ClientPtr create_client(const Json& cfg);

// The client of an AI command-line program for the backends "cli" and "claude_cli".
deepseek::ClientPtr create_cli_backend(const Json& cfg);

// The connection part of the `check` report: whether a key is set, the model-use record
// ("ai") and the two model lines ("models"). Unless `offline`, one short request goes to the
// text model; a connection that is not set up, or a request that fails, marks it failed.
struct ConnectionCheck {
    bool api_key_set = false;
    Json ai;
    Json models;
    bool failed = false;
};
ConnectionCheck check_connection(const Json& configuration, bool offline);

}  // namespace lumivane::ai_clients
