// OpenAI-compatible and Anthropic clients, the choice of the model client from the
// configuration, and the connection test that the `check` report carries.
#include "lumivane/ai_clients.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "lumivane/cli_adapters.hpp"
#include "lumivane/config.hpp"
#include "lumivane/deepseek_detail.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"

namespace lumivane::ai_clients {
namespace {

using deepseek::detail::without_trailing_slashes;

// Translates chat requests from the OpenAI message form into Anthropic's Messages form, chooses a
// model client from the configuration and tests that client for the `check` report. Configuration
// flows through create_client, which validates backend, provider and profile before it builds a
// client; check_connection builds its client the same way and then sends one short question.
// OpenAICompatible adds only its construction here and leaves the chat to its DeepSeek base, while
// Anthropic brings its own chat. JSON values are read through a lookup that tolerates missing
// keys, so most checks of kind happen at the point of use.
Json trimmed_key(const Json& api_key) {
    if (api_key.is_string()) return text::strip(api_key.get<std::string>());
    // A key of the wrong kind stays as configured; the transport refuses it with its message.
    return truthy(api_key) ? api_key : Json("");
}

// Gives null both for a missing key and for a value that is not an object, which lets lookups be
// chained without checking each level. A key that is present with the value null still gives a
// pointer, so callers can tell the two apart. The pointer refers into `object` and is valid only
// while that lives unchanged.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string lower(std::string text) {
    // The detour through unsigned char is required: tolower is undefined for negative values,
    // which bytes of UTF-8 text can be where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    // compare clips the range to the text's length, so a text shorter than the prefix is simply
    // unequal and does not throw.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Builds the block from the text alone, so further fields of an incoming text block are not
// carried over.
Json text_block(const std::string& text) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = text;
    return block;
}

// A text setting of the client selection; null, false and 0 count as not set.
std::string text_setting(const Json& value, const char* key) {
    if (value.is_string()) return value.get<std::string>();
    // The order separates unset from wrong: 0 ends here as an empty text, while a set value of
    // another kind, such as 42, reaches the error that names its key.
    if (!truthy(value)) return {};
    throw ValueError(std::string("Ungueltiger Wert fuer '") + key + "' in der KI-Konfiguration.");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// OpenAI-compatible services and Anthropic Messages

OpenAICompatible::OpenAICompatible(const Json& api_key, const std::string& base_url, const std::string& text_model,
                                   const std::string& vision_model, const Json& timeout)
    : DeepSeek(Unchecked{}, "openai_compatible", trimmed_key(api_key),
               without_trailing_slashes(base_url.empty() ? OPENAI_BASE_URL : base_url), text_model, vision_model,
               timeout) {}

// For callers that have already prepared their values: unlike the public constructor it neither
// trims the key nor fills in an address. Anthropic uses it to pass its own provider name and
// default address.
OpenAICompatible::OpenAICompatible(Unchecked, std::string provider, const Json& api_key, std::string base_url,
                                   std::string text_model, std::string vision_model, const Json& timeout)
    : DeepSeek(Unchecked{}, std::move(provider), api_key, std::move(base_url), std::move(text_model),
               std::move(vision_model), timeout) {}

// An empty address selects Anthropic's own. Trailing slashes must go because chat appends
// "/messages" to the address.
Anthropic::Anthropic(const Json& api_key, const std::string& base_url, const std::string& text_model,
                     const std::string& vision_model, const Json& timeout)
    : OpenAICompatible(Unchecked{}, "anthropic", trimmed_key(api_key),
                       without_trailing_slashes(base_url.empty() ? ANTHROPIC_BASE_URL : base_url), text_model,
                       vision_model, timeout) {}

// Converts one message's content into Anthropic blocks. A plain text becomes a list with one text
// block; a list is converted item by item, in order. An item that cannot be converted fails the
// whole message instead of being dropped, so the model never answers an incomplete question.
// Missing content arrives as null and is refused as well.
Json Anthropic::_content(const Json& content) {
    if (content.is_string()) return Json::array({text_block(content.get<std::string>())});
    if (!content.is_array()) throw DeepSeekError("Ungueltiger Nachrichteninhalt fuer Anthropic.");
    Json blocks = Json::array();
    for (const Json& block : content) {
        if (!block.is_object()) throw DeepSeekError("Ungueltiger Nachrichtenblock fuer Anthropic.");
        const Json* type = member(block, "type");
        const std::string kind = type && type->is_string() ? type->get<std::string>() : "";
        const Json* text = member(block, "text");
        if (kind == "text" && text && text->is_string()) {
            blocks.push_back(text_block(text->get<std::string>()));
        } else if (kind == "image_url") {
            const Json* image = member(block, "image_url");
            // If "image_url" is a plain text instead of an object, the lookup gives null and the
            // block is refused below.
            const Json* url_value = image ? member(*image, "url") : nullptr;
            const std::string url = url_value && url_value->is_string() ? url_value->get<std::string>() : "";
            const std::string marker = ";base64,";
            // Only images carried inside the request as base64 are accepted; a link to an image
            // fails. The required prefix is 11 characters long, so the marker is found at 11 or
            // later and the subtraction below cannot wrap around.
            if (!url_value || !url_value->is_string() || !starts_with(url, "data:image/") ||
                url.find(marker) == std::string::npos)
                throw DeepSeekError("Anthropic erwartet ein lokal kodiertes Vorschaubild.");
            const std::size_t split = url.find(marker);
            // For "data:image/png;base64,AAAA" the marker is at 14: the type is the 9 characters
            // from 5, "image/png", and the data starts at 14 + 8 = 22, "AAAA".
            const std::string media_type = url.substr(5, split - 5);
            const std::string data = url.substr(split + marker.size());
            static const char* const accepted[] = {"image/jpeg", "image/png", "image/gif", "image/webp"};
            // The comparison is exact, so "image/PNG" or a type with extra parameters is refused.
            // The data is checked for being non-empty but is not decoded.
            if (std::find(std::begin(accepted), std::end(accepted), media_type) == std::end(accepted) || data.empty())
                throw DeepSeekError("Nicht unterstuetztes Vorschaubild fuer Anthropic.");
            Json source = Json::object();
            source["type"] = "base64";
            source["media_type"] = media_type;
            source["data"] = data;
            Json out = Json::object();
            out["type"] = "image";
            out["source"] = std::move(source);
            blocks.push_back(std::move(out));
        } else {
            throw DeepSeekError("Nicht unterstuetzter Nachrichtenblock fuer Anthropic.");
        }
    }
    return blocks;
}

// Sends one conversation and returns the trimmed answer text. It separates system texts from the
// dialogue, posts the request, and accepts the reply only if it ended normally and contains text;
// anything else throws DeepSeekError. An empty `model` falls back to the configured text model.
std::string Anthropic::chat(const Json& messages, const std::string& model, double temperature, int max_tokens,
                            bool force_json) {
    const std::string chosen = model.empty() ? text_model_ : model;
    if (chosen.empty()) throw DeepSeekError("Bitte ein Modell fuer den ausgewaehlten Anbieter eintragen.");

    std::vector<std::string> system_texts;
    Json converted = Json::array();
    if (!messages.is_array()) throw DeepSeekError("Ungueltiger Nachrichteninhalt fuer Anthropic.");
    for (const Json& message : messages) {
        const Json* role_value = member(message, "role");
        // A message that is not an object, or whose role is missing or not a text, ends up with an
        // empty role and so with the error for unsupported roles.
        const std::string role = role_value && role_value->is_string() ? role_value->get<std::string>() : "";
        const Json* content_value = member(message, "content");
        const Json content = content_value ? *content_value : Json();
        // Anthropic takes instructions in a separate "system" field and not as a message, so both
        // instruction roles are collected here. They go through the same conversion as other
        // content, which is why an image has to be excluded explicitly.
        if (role == "system" || role == "developer") {
            for (const Json& block : _content(content)) {
                if (block.at("type") != "text") throw DeepSeekError("Systemanweisungen muessen Text sein.");
                system_texts.push_back(block.at("text").get<std::string>());
            }
        } else if (role == "user" || role == "assistant") {
            Json out = Json::object();
            out["role"] = role;
            out["content"] = _content(content);
            converted.push_back(std::move(out));
        } else {
            throw DeepSeekError("Nicht unterstuetzte Nachrichtenrolle fuer Anthropic.");
        }
    }

    Json body = Json::object();
    body["model"] = chosen;
    body["messages"] = std::move(converted);
    body["temperature"] = temperature;
    body["max_tokens"] = max_tokens;
    std::optional<std::string> system;
    if (!system_texts.empty()) {
        std::string joined;
        // The texts "A" and "B" become "A\n\nB"; the separator is left out before the first.
        for (std::size_t i = 0; i < system_texts.size(); ++i) joined += (i ? "\n\n" : "") + system_texts[i];
        system = joined;
    }
    // The request carries no JSON switch; the wish is expressed only as an instruction, so the
    // answer is not guaranteed to be JSON.
    if (force_json) {
        const bool mentions_json = std::any_of(system_texts.begin(), system_texts.end(),
                                               [](const std::string& t) { return lower(t).find("json") != std::string::npos; });
        const std::string sentence = "Antworte ausschliesslich mit einem JSON-Objekt.";
        // Only system texts count as a mention, in any letter case; the word in a user message
        // does not. With "Kurz." the result is "Kurz." plus the sentence on a new line, with "Gib
        // JSON aus" nothing is added, and without system texts the sentence stands alone.
        if (!mentions_json) system = system ? text::strip(*system + "\n" + sentence) : sentence;
    }
    if (system) body["system"] = *system;

    // Anthropic expects the key in "x-api-key" and requires the version header on its requests.
    const deepseek::Headers headers{{"x-api-key", api_key()}, {"anthropic-version", ANTHROPIC_VERSION}};
    const Json data = deepseek::post_json(base_url_ + "/messages", body, api_key_, timeout_, provider_, headers);

    const Json* reported = member(data, "model");
    // Stored before the reply is judged, so last_model names the reporting model even when a check
    // below throws. A reply without a model name clears the value of an earlier call.
    set_last_model(reported && reported->is_string() ? reported->get<std::string>() : std::string());

    const Json* stop = member(data, "stop_reason");
    // Any other stop reason, such as "max_tokens", means the text may be cut off; it is refused
    // instead of being returned as if complete.
    if (!stop || !stop->is_string() || stop->get<std::string>() != "end_turn")
        throw DeepSeekError("Anthropic hat keine vollstaendige Antwort geliefert (Abbruch oder Tokenlimit).");
    const Json* content = member(data, "content");
    if (!content || !content->is_array()) throw DeepSeekError("Unerwartete Anthropic-Antwortstruktur.");
    std::string answer;
    bool first = true;
    for (const Json& block : *content) {
        const Json* type = member(block, "type");
        const Json* text = member(block, "text");
        // Blocks of other kinds are skipped, not refused. Text blocks "A" and "B" with a different
        // block between them give "A\nB".
        if (!type || *type != "text" || !text || !text->is_string()) continue;
        // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict overlap for
        // "literal" + temporary string here.
        if (!first) answer += '\n';
        answer += text->get_ref<const std::string&>();
        first = false;
    }
    // Trimming comes before the test, so an answer of nothing but whitespace counts as empty.
    answer = text::strip(answer);
    if (answer.empty()) throw DeepSeekError("Leere Antwort vom Anthropic-Modell.");
    return answer;
}

// ---------------------------------------------------------------------------------------
// Client selection

deepseek::ClientPtr create_cli_backend(const Json& cfg) { return cli_adapters::create_cli_client(cfg); }

// Builds the client for a configuration or throws. Missing keys take their defaults ("api",
// "deepseek", a timeout of 90), but a key present with null does not: a null backend, for
// instance, is an unknown one. The backend is decided first, so provider and profile settings are
// not examined here when a CLI is chosen.
deepseek::ClientPtr create_client(const Json& cfg) {
    const Json* backend = member(cfg, "ai_backend");
    const Json backend_value = backend ? *backend : Json("api");
    if (backend_value == "cli" || backend_value == "claude_cli") return create_cli_backend(cfg);
    if (backend_value != "api") throw DeepSeekError("Unbekannte KI-Verbindung. API oder CLI auswaehlen.");

    const Json* provider_value = member(cfg, "ai_provider");
    const Json provider_json = provider_value ? *provider_value : Json("deepseek");
    // Comparing as JSON makes a value that is not a text unequal to all three names, so the
    // conversion to a string after this check cannot fail.
    if (provider_json != "deepseek" && provider_json != "openai_compatible" && provider_json != "anthropic")
        throw DeepSeekError("Unbekannter KI-Anbieter.");
    const std::string provider = provider_json.get<std::string>();

    const Json* profiles = member(cfg, "ai_profiles");
    const Json all_profiles = profiles ? *profiles : Json::object();
    if (!all_profiles.is_object()) throw DeepSeekError("Ungueltige KI-Anbieterprofile.");
    const Json* chosen = member(all_profiles, provider.c_str());
    // A provider without a profile gets an empty one, which for DeepSeek leaves the top-level
    // settings and for the others leaves empty values. The profile is a copy, and the lookups
    // below point into it.
    const Json profile = chosen ? *chosen : Json::object();
    if (!profile.is_object()) throw DeepSeekError("Ungueltiges Profil fuer den ausgewaehlten KI-Anbieter.");

    const Json* timeout_value = member(cfg, "ai_timeout");
    const Json timeout = timeout_value ? *timeout_value : Json(90);

    if (provider == "deepseek") {
        // The profile wins for every key it has, even an empty one; then the top level.
        auto pick = [&](const char* key, const Json& fallback) -> Json {
            // With "model" empty in the profile and "x" at the top level the result is the empty
            // text, not "x", since presence decides and not content.
            if (const Json* v = member(profile, key)) return *v;
            if (const Json* v = member(cfg, key)) return *v;
            return fallback;
        };
        return std::make_unique<deepseek::DeepSeek>(
            pick("api_key", ""), text_setting(pick("base_url", deepseek::DEFAULT_BASE_URL), "base_url"),
            text_setting(pick("model", deepseek::DEFAULT_TEXT_MODEL), "model"),
            text_setting(pick("vision_model", deepseek::DEFAULT_VISION_MODEL), "vision_model"), timeout, false);
    }
    auto own = [&](const char* key) -> Json {
        // These providers read only their own profile. A top-level "api_key" or "base_url", which
        // DeepSeek would use, has no effect on them; an empty address is replaced by the
        // constructor's default.
        const Json* v = member(profile, key);
        return v ? *v : Json("");
    };
    const Json key = own("api_key");
    const std::string base_url = text_setting(own("base_url"), "base_url");
    const std::string model = text_setting(own("model"), "model");
    const std::string vision_model = text_setting(own("vision_model"), "vision_model");
    if (provider == "anthropic") return std::make_unique<Anthropic>(key, base_url, model, vision_model, timeout);
    return std::make_unique<OpenAICompatible>(key, base_url, model, vision_model, timeout);
}

// ---------------------------------------------------------------------------------------
// The connection test of `check`

ConnectionCheck check_connection(const Json& cfg, bool offline) {
    // Stands outside the try below: a configuration from which no client can be built throws to
    // the caller and does not become a failed report.
    const deepseek::ClientPtr client = create_client(cfg);
    ConnectionCheck check;
    check.api_key_set = !client->api_key().empty();

    const Json* backend = member(cfg, "ai_backend");
    // `ai` refers to the field inside `check`, so the assignments below fill the result directly.
    // All fields get a value before any request, which keeps the report's shape the same on every
    // return path.
    Json& ai = check.ai = Json::object();
    ai["backend"] = backend ? *backend : Json("api");
    ai["provider"] = client->provider();
    ai["enabled"] = client->enabled();
    ai["model_requested"] = client->text_model();
    ai["model"] = nullptr;
    ai["vision_model_requested"] = client->vision_model();
    ai["vision_model"] = nullptr;
    ai["vision_used"] = false;
    ai["connection_tested"] = false;
    ai["state"] = "not_checked";
    Json& models = check.models = Json::object();
    models["text"] = "NICHT GEPRUEFT (Offline-Pruefung)";
    models["vision"] = "NICHT GEPRUEFT (kein Bild gesendet)";
    // Offline the report is complete at this point, and `failed` is not touched even if the client
    // is not configured; only the "enabled" field shows that.
    if (offline) return check;

    if (!client->enabled()) {
        ai["state"] = "not_configured";
        models["text"] = "NICHT EINGERICHTET: gewaehlte KI-Verbindung konfigurieren.";
        check.failed = true;
        return check;
    }
    // Set before the request, so it records that a test was attempted and stays true when the test
    // fails.
    ai["connection_tested"] = true;
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = "Antworte nur mit OK.";
    try {
        // The answer's wording is ignored; a chat that returns without throwing is the success.
        // Only the text model is asked, so the vision fields keep their initial values.
        client->chat(Json::array({message}), client->text_model(), 0.3, 800);
        models["text"] = "OK";
        ai["state"] = "succeeded";
        const std::string reported = client->last_model();
        // A service that did not name its model is reported as null, not as an empty text.
        ai["model"] = reported.empty() ? Json() : Json(reported);
    } catch (const Error& e) {
        // Model and connection failures belong to the report, not to the error boundary.
        models["text"] = std::string("FEHLER: ") + e.what();
        // Only exceptions derived from Error become a failed report; others pass through to the
        // caller.
        ai["state"] = "failed";
        check.failed = true;
    }
    return check;
}

}  // namespace lumivane::ai_clients
