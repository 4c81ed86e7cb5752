// The model client: the one interface of every model connection (HTTP API or AI
// command-line program), its HTTP base `DeepSeek`, the HTTPS JSON transport, and what is
// built on a client: the parallel vision questions, the look decision and the answer parser.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json_out.hpp"

namespace lumivane::deepseek {

// ---------------------------------------------------------------------------------------
// Model client interface

class ModelClient {
public:
    virtual ~ModelClient() = default;

    // "deepseek", "openai_compatible", "anthropic", "claude_cli" or "cli:<profile id>".
    virtual std::string provider() const = 0;
    // Whether the connection is set up far enough to try a request; worked out on each call.
    virtual bool enabled() const = 0;
    virtual std::string text_model() const = 0;
    // Empty: this connection takes no images.
    virtual std::string vision_model() const = 0;
    // The model the service or program reported for the most recent request; empty: none.
    virtual std::string last_model() const = 0;
    // HTTP clients only; every other client has no key.
    virtual std::string api_key() const { return {}; }
    // Command-line clients only: the conversation id of the last run.
    virtual std::optional<std::string> session_id() const { return std::nullopt; }

    // Chat messages in the OpenAI format (a JSON list). Returns the trimmed, non-empty
    // answer or raises (DeepSeekError for HTTP clients, RuntimeError for programs).
    // An override hides these defaults from callers holding the concrete class; overrides
    // that repeat them keep these values.
    virtual std::string chat(const Json& messages, const std::string& model = "",
                             double temperature = 0.3, int max_tokens = 700,
                             bool force_json = false) = 0;
    // A short German description of the picture at `image_path`.
    virtual std::string describe_scene(const std::string& image_path, int max_tokens = 1500) = 0;
};

using ClientPtr = std::unique_ptr<ModelClient>;

// ---------------------------------------------------------------------------------------
// HTTPS JSON transport

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t MAX_RESPONSE_BYTES = 8388608;

// Raises DeepSeekError unless `url` is an https address (or http to localhost, 127.0.0.1,
// ::1) without credentials, query or fragment, with a valid port.
void _check_url(const std::string& url);

// POSTs `payload` as JSON and returns the parsed response object. `api_key` is a JSON
// value so a key of the wrong kind from the configuration is refused here; `timeout` is
// seconds (a number, validated: > 0 and <= 3600). `headers` replace the Authorization
// header when given. Never follows redirects, reads at most 8 MiB, never logs, and maps
// every failure to a DeepSeekError that names `provider` and never echoes a body or key.
Json post_json(const std::string& url, const Json& payload, const Json& api_key,
               const Json& timeout = 90, const std::string& provider = "API",
               const std::optional<Headers>& headers = std::nullopt);

// ---------------------------------------------------------------------------------------
// DeepSeek: OpenAI-style chat completions over HTTPS

inline constexpr const char* DEFAULT_BASE_URL = "https://api.deepseek.com";
inline constexpr const char* DEFAULT_TEXT_MODEL = "deepseek-chat";
inline constexpr const char* DEFAULT_VISION_MODEL = "deepseek-flash";

class DeepSeek : public ModelClient {
public:
    // An empty key falls back to $DEEPSEEK_API_KEY when allowed; the key is trimmed, the
    // base address loses trailing "/" and falls back to DEFAULT_BASE_URL, empty models
    // fall back to the defaults.
    DeepSeek(const Json& api_key = "", const std::string& base_url = "",
             const std::string& text_model = "", const std::string& vision_model = "",
             const Json& timeout = 90, bool allow_env_fallback = true);

    std::string provider() const override { return provider_; }
    bool enabled() const override;
    std::string text_model() const override { return text_model_; }
    std::string vision_model() const override { return vision_model_; }
    std::string last_model() const override;
    std::string api_key() const override;
    const Json& api_key_value() const { return api_key_; }
    const std::string& base_url() const { return base_url_; }
    const Json& timeout() const { return timeout_; }

    // The defaults repeat the interface's: an override hides them for callers that hold
    // the concrete class.
    std::string chat(const Json& messages, const std::string& model = "", double temperature = 0.3,
                     int max_tokens = 700, bool force_json = false) override;
    std::string describe_scene(const std::string& image_path, int max_tokens = 1500) override;

    // A JPEG data URL of the picture, upright, longer side at most `max_side`.
    static std::string encode_image(const std::string& path, int max_side = 512, int quality = 82);
    // {"text": "OK" | "FEHLER: …", "vision": …}; no image is sent.
    Json probe();
    // base_url + path through post_json with this client's key, time-out and provider.
    virtual Json _post(const std::string& path, const Json& body);

protected:
    struct Unchecked {};
    // For derived clients: values taken as given (no defaults, no environment).
    DeepSeek(Unchecked, std::string provider, const Json& api_key, std::string base_url,
             std::string text_model, std::string vision_model, const Json& timeout);
    void set_last_model(std::string model);

    std::string provider_ = "deepseek";
    Json api_key_ = "";  // a trimmed text, or the configured value of the wrong kind
    std::string base_url_;
    std::string text_model_;
    std::string vision_model_;
    Json timeout_ = 90;

private:
    // Parallel vision questions overwrite it without any other coordination.
    mutable std::mutex last_model_mutex_;
    std::string last_model_;
};

// ---------------------------------------------------------------------------------------
// Vision roles, analysis and look decision

// Role key → question, in the default order szene, licht, farbcharakter, menschen, stimmung.
const std::vector<std::pair<std::string, std::string>>& VISION_ROLES();

// The system message of the look decision (fourteen lines, no final line feed).
extern const std::string GRADE_SYSTEM;

struct Analysis {
    Json answers = Json::object();  // role → answer text, in the order the answers came
    Json errors = Json::object();   // role → first 180 characters of the error message
};

// Asks up to five vision questions about one picture in parallel on one client.
// Raises ValueError when no known role remains, TimeoutError when `timeout` seconds pass.
Analysis analyze_image(DeepSeek& client, const std::string& image_path,
                       const std::vector<std::string>& roles = {}, int max_workers = 5,
                       double timeout = 120);

// "SZENE: …" lines in the fixed role order, roles without an answer left out.
std::string brief_from_analysis(const Json& answers);

// Asks the text model for the look and returns it validated by the look contract.
Json decide_look(ModelClient& client, const Json& stats, const std::string& style = "",
                 const std::string& scene = "", const std::string& reference_brief = "");

// The JSON value in a model answer: fences, prose around an object, and the literals
// NaN, Infinity and -Infinity accepted. Raises ValueError (a JSON syntax error).
Json parse_json(const std::string& text);

}  // namespace lumivane::deepseek
