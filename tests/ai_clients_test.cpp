// The OpenAI-compatible and Anthropic clients against a scripted provider over real HTTP,
// Anthropic's message translation, and the choice of the client from the configuration.
#include "lumivane/ai_clients.hpp"

#include <stdlib.h>

#include "fake_provider.hpp"
#include "lumivane/cli_adapters.hpp"
#include "support/errors.hpp"
#include "test_support.hpp"

namespace lumivane::ai_clients {
namespace {

using deepseek::DeepSeek;
using testing::FakeProvider;

// Nothing listens here; the cases that use it must fail before any request.
const char* const NOWHERE = "http://127.0.0.1:9/v1";

// Lists the keys in iteration order, so a comparison with the result checks the order of the
// fields as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

Json message(const std::string& role, const Json& content) { return Json{{"role", role}, {"content", content}}; }
Json text(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }
// The url is a Json value and not a string, so that a case can put a number where the text
// belongs.
Json image(const Json& url) { return Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}}; }

// ---------------------------------------------------------------------------------------

TEST(OpenAICompatible, TakesValuesAsGivenWithoutDeepSeekDefaultsOrEnvironment) {
    ::setenv("DEEPSEEK_API_KEY", "sk-env", 1);
    // DEEPSEEK_API_KEY is set while all three clients here are built. The empty api_key() of this
    // one and of the Anthropic client shows that neither falls back to the environment.
    const OpenAICompatible plain;
    EXPECT_EQ(plain.provider(), "openai_compatible");
    EXPECT_EQ(plain.base_url(), "https://api.openai.com/v1");
    EXPECT_EQ(plain.api_key(), "");
    EXPECT_FALSE(plain.enabled());
    EXPECT_EQ(plain.text_model(), "");
    EXPECT_EQ(plain.vision_model(), "");
    // The key loses its outer blanks and the address loses both closing slashes, not just one. The
    // empty fourth argument is the vision model, which gets no default.
    const OpenAICompatible given(" sk-o ", "https://example.test/v1//", "gpt-x", "", 30);
    EXPECT_EQ(given.api_key(), "sk-o");
    EXPECT_EQ(given.base_url(), "https://example.test/v1");
    EXPECT_TRUE(given.enabled());
    const Anthropic anthropic;
    EXPECT_EQ(anthropic.provider(), "anthropic");
    EXPECT_EQ(anthropic.base_url(), "https://api.anthropic.com/v1");
    EXPECT_EQ(anthropic.api_key(), "");
    ::unsetenv("DEEPSEEK_API_KEY");
}

TEST(OpenAICompatible, ChatsLikeDeepSeekAndNeedsAModel) {
    FakeProvider provider(R"({"/v1/chat/completions": [{"chat": "Antwort", "model": "gpt-reported"}]})");
    // The closing slash of the base address must go before the endpoint is appended: the scripted
    // path is "/v1/chat/completions", with single slashes.
    OpenAICompatible client("sk-o", provider.url() + "/v1/", "gpt-text", "", 10);
    EXPECT_EQ(client.chat(Json::array({message("user", "Hallo")})), "Antwort");
    // last_model() is the name the provider reported in its answer, not the configured "gpt-text"
    // that the request carried.
    EXPECT_EQ(client.last_model(), "gpt-reported");
    const Json request = provider.requests().at(0);
    EXPECT_EQ(request["headers"]["authorization"], "Bearer sk-o");
    EXPECT_EQ(request["body"]["model"], "gpt-text");

    // This client and the Anthropic one below have a key and a reachable address, so the empty
    // model name is the only thing left to refuse.
    OpenAICompatible no_model("sk-o", provider.url() + "/v1", "", "", 10);
    EXPECT_THROW_MESSAGE(no_model.chat(Json::array({message("user", "Hallo")})), DeepSeekError,
                         "Bitte ein Modell fuer den ausgewaehlten Anbieter eintragen.");
    Anthropic anthropic_no_model("sk-a", provider.url() + "/v1", "", "", 10);
    EXPECT_THROW_MESSAGE(anthropic_no_model.chat(Json::array({message("user", "Hallo")})), DeepSeekError,
                         "Bitte ein Modell fuer den ausgewaehlten Anbieter eintragen.");
    // Still the one request from the successful chat: both refusals came before anything was sent.
    EXPECT_EQ(provider.requests().size(), 1u);
}

// ---------------------------------------------------------------------------------------

TEST(Anthropic, TranslatesMessagesAndSendsOnlyItsOwnHeaders) {
    // Four content blocks, of which two count: the tool_use block and the block whose text is the
    // number 5 are passed over. The other two are joined by a line break and the outer blanks
    // dropped, which gives "Erste Zeile\nzweite Zeile".
    FakeProvider provider(R"({"/v1/messages": [{"json": {"model": "claude-reported", "stop_reason": "end_turn",
        "content": [{"type": "text", "text": " Erste Zeile"}, {"type": "tool_use", "id": "t"},
                    {"type": "text", "text": "zweite Zeile "}, {"type": "text", "text": 5}]}}]})");
    Anthropic client(" sk-ant ", provider.url() + "/v1", "claude-text", "claude-vision", 10);
    // Covers both forms of content, a plain string and a list of blocks, and all four roles the
    // translation accepts. The system and developer messages leave the list and end up in the
    // separate "system" field.
    const Json messages = Json::array({
        message("system", "Du bist Colorist."),
        message("developer", Json::array({text("Antworte knapp.")})),
        message("user", Json::array({text("Was siehst du?"), image("data:image/png;base64,iVBORw0KGgo=")})),
        message("assistant", "Einen Hafen."),
        message("user", "Und das Licht?"),
    });
    // The empty model argument selects the configured text model. The image in the conversation
    // does not switch the call to "claude-vision", as the check of body["model"] below shows.
    EXPECT_EQ(client.chat(messages, "", 0.4, 321, false), "Erste Zeile\nzweite Zeile");
    EXPECT_EQ(client.last_model(), "claude-reported");

    const Json request = provider.requests().at(0);
    EXPECT_EQ(request["path"], "/v1/messages");
    EXPECT_EQ(request["headers"]["x-api-key"], "sk-ant");
    EXPECT_EQ(request["headers"]["anthropic-version"], "2023-06-01");
    // The key travels in x-api-key alone; the bearer header that the OpenAI-compatible client
    // sends must not appear as well.
    EXPECT_FALSE(request["headers"].contains("authorization"));
    const Json& body = request["body"];
    // The exact list also rules out extra fields. "system" comes last, after the fields for the
    // model, messages and limits.
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "messages", "temperature", "max_tokens", "system"}));
    EXPECT_EQ(body["model"], "claude-text");
    EXPECT_EQ(body["temperature"], 0.4);
    EXPECT_EQ(body["max_tokens"], 321);
    // Instruction texts are joined in message order with an empty line between them, whether they
    // came from a string or from a text block.
    EXPECT_EQ(body["system"], "Du bist Colorist.\n\nAntworte knapp.");
    // Plain strings become a list with one text block. The data URL is taken apart at its markers:
    // "image/png" goes to media_type, the part after the comma to data, and the "data:" prefix is
    // dropped.
    const Json expected_messages = Json::array({
        Json{{"role", "user"},
             {"content", Json::array({text("Was siehst du?"),
                                      Json{{"type", "image"},
                                           {"source", Json{{"type", "base64"}, {"media_type", "image/png"},
                                                           {"data", "iVBORw0KGgo="}}}}})}},
        Json{{"role", "assistant"}, {"content", Json::array({text("Einen Hafen.")})}},
        Json{{"role", "user"}, {"content", Json::array({text("Und das Licht?")})}},
    });
    EXPECT_EQ(body["messages"], expected_messages);
}

TEST(Anthropic, ForceJsonAddsTheJsonSentenceOnlyWhenNoSystemTextMentionsJson) {
    struct Case {
        const char* name;
        Json system_messages;
        const char* expected_system;
    };
    // The sentence stands alone when there is no system text, else it follows after one line
    // break, with the blanks at the end of "Sei knapp.  " kept. In the last case "Json" in the
    // developer message is enough to leave it out, so the search ignores case and covers all the
    // instruction texts.
    const Case cases[] = {
        {"no_system", Json::array(), "Antworte ausschliesslich mit einem JSON-Objekt."},
        {"plain_system", Json::array({message("system", "Sei knapp.  ")}),
         "Sei knapp.  \nAntworte ausschliesslich mit einem JSON-Objekt."},
        {"mentions_json", Json::array({message("system", "Sei knapp."), message("developer", "Gib Json zurück.")}),
         "Sei knapp.\n\nGib Json zurück."},
    };
    // One scripted answer under "*" serves the requests of all three cases.
    FakeProvider provider(R"({"*": [{"anthropic": "{}"}]})");
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Anthropic client("sk-a", provider.url(), "claude", "", 10);
        Json messages = c.system_messages;
        messages.push_back(message("user", "Look?"));
        EXPECT_EQ(client.chat(messages, "", 0.3, 700, true), "{}");
        const std::vector<Json> requests = provider.requests();
        // Each case must add exactly one request. The count is asserted before back() is used, so
        // the body checked below belongs to the current case.
        ASSERT_EQ(requests.size(), ++sent);
        const Json& body = requests.back()["body"];
        EXPECT_EQ(body["system"], c.expected_system);
        // The wish for JSON reaches Anthropic only as the sentence in the system text, not as the
        // OpenAI request field.
        EXPECT_FALSE(body.contains("response_format"));
    }
}

TEST(Anthropic, RefusesIncompleteMalformedAndEmptyAnswersButRecordsTheModel) {
    struct Case {
        const char* name;
        const char* response;
        const char* message;
        const char* last_model;
    };
    // Each answer arrives over HTTP without trouble and is refused for its content. The stop
    // reason is checked even when text is present, and blankness follows Unicode, so U+3000,
    // U+00A0 and U+2003 together count as empty. In the last case the bare string in the content
    // list is skipped, not reported, and with no model in the answer last_model() stays "".
    const Case cases[] = {
        {"max_tokens", R"({"anthropic": "halb", "model": "c1", "stop_reason": "max_tokens"})",
         "Anthropic hat keine vollstaendige Antwort geliefert (Abbruch oder Tokenlimit).", "c1"},
        {"refusal", R"({"anthropic": "nein", "model": "c2", "stop_reason": "refusal"})",
         "Anthropic hat keine vollstaendige Antwort geliefert (Abbruch oder Tokenlimit).", "c2"},
        {"content_text", R"({"json": {"model": "c3", "stop_reason": "end_turn", "content": "Text"}})",
         "Unerwartete Anthropic-Antwortstruktur.", "c3"},
        {"blank", R"({"anthropic": "  \n ", "model": "c4"})", "Leere Antwort vom Anthropic-Modell.", "c4"},
        {"unicode_blank", R"({"anthropic": "\u3000\u00a0\u2003", "model": "c4u"})",
         "Leere Antwort vom Anthropic-Modell.", "c4u"},
        {"no_text_block",
         R"({"json": {"stop_reason": "end_turn", "content": [{"type": "tool_use"}, "text"]}})",
         "Leere Antwort vom Anthropic-Modell.", ""},
    };
    // One provider answers every case; the case name in the question picks the response.
    Json responses = Json::array();
    for (const Case& c : cases) {
        Json response = Json::parse(c.response);
        // The same marker is built again for the question below. The closing "!" marks the end of
        // the name, so a name that begins another one cannot be mistaken for it.
        response["when"] = std::string("case-") + c.name + "!";
        responses.push_back(response);
    }
    FakeProvider provider(Json{{"/messages", responses}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, since last_model() keeps its value between calls and would
        // otherwise carry over into the case that expects "".
        Anthropic client("sk-a", provider.url(), "claude", "", 10);
        EXPECT_THROW_MESSAGE(client.chat(Json::array({message("user", std::string("case-") + c.name + "!")})),
                             DeepSeekError, c.message);
        // The name is recorded before the answer is judged, so it can be read even after chat()
        // has thrown.
        EXPECT_EQ(client.last_model(), c.last_model);
    }
}

TEST(Anthropic, RefusesContentItCannotTranslateBeforeAnyRequest) {
    struct Case {
        const char* name;
        Json messages;
        const char* message;
    };
    const char* const not_local = "Anthropic erwartet ein lokal kodiertes Vorschaubild.";
    const char* const unsupported_image = "Nicht unterstuetztes Vorschaubild fuer Anthropic.";
    const char* const unsupported_block = "Nicht unterstuetzter Nachrichtenblock fuer Anthropic.";
    const auto user = [](const Json& content) { return Json::array({message("user", content)}); };
    // The address is judged in two steps. Whatever is not a base64 data URL, be it a web address,
    // a missing url, a number or a data URL without ";base64", gets the not-local message. A
    // well-formed one with an unaccepted type (bmp) or nothing after the comma gets the
    // unsupported-image message. An image that would pass in a user message is still refused in a
    // system message.
    const Case cases[] = {
        {"https_image", user(Json::array({image("https://example.test/a.jpg")})), not_local},
        {"no_url", user(Json::array({Json{{"type", "image_url"}}})), not_local},
        {"url_not_text", user(Json::array({image(5)})), not_local},
        {"no_base64", user(Json::array({image("data:image/jpeg,abc")})), not_local},
        {"bmp", user(Json::array({image("data:image/bmp;base64,Qk0=")})), unsupported_image},
        {"empty_data", user(Json::array({image("data:image/jpeg;base64,")})), unsupported_image},
        {"text_not_text", user(Json::array({Json{{"type", "text"}, {"text", 3}}})), unsupported_block},
        {"unknown_block", user(Json::array({Json{{"type", "audio"}}})), unsupported_block},
        {"block_not_object", user(Json::array({"Hallo"})), "Ungueltiger Nachrichtenblock fuer Anthropic."},
        {"content_number", user(42), "Ungueltiger Nachrichteninhalt fuer Anthropic."},
        {"content_missing", Json::array({Json{{"role", "user"}}}), "Ungueltiger Nachrichteninhalt fuer Anthropic."},
        {"system_image",
         Json::array({message("system", Json::array({image("data:image/jpeg;base64,AAAA")})), message("user", "x")}),
         "Systemanweisungen muessen Text sein."},
        {"tool_role", Json::array({message("tool", "x")}), "Nicht unterstuetzte Nachrichtenrolle fuer Anthropic."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the exact message matters here: a translation that came too late would fail on
        // the connection instead, with another text.
        Anthropic client("sk-a", NOWHERE, "claude", "", 10);
        EXPECT_THROW_MESSAGE(client.chat(c.messages), DeepSeekError, c.message);
    }
    // The accepting counterpart to the cases above, called directly on the translation so that no
    // provider is needed.
    const Json webp = Anthropic::_content(Json::array({image("data:image/webp;base64,UklGRg==")}));
    EXPECT_EQ(webp[0]["source"]["media_type"], "image/webp");
    EXPECT_EQ(webp[0]["source"]["data"], "UklGRg==");
}

// ---------------------------------------------------------------------------------------

struct Expected {
    // The cases below fill these by position, so the order of the fields must not change. base_url
    // is the value after closing slashes are removed.
    std::string provider, api_key, base_url, text_model, vision_model;
    bool enabled;
};

TEST(CreateClient, ProfilesAndTopLevelValues) {
    struct Case {
        const char* name;
        const char* cfg;
        Expected expected;
    };
    const char* const ds = deepseek::DEFAULT_BASE_URL;
    // Top-level values serve only DeepSeek, and a key in its profile goes before them. A profile
    // key that is present but empty stays empty and disables the client, even with "sk-top" beside
    // it, while an empty base_url or model falls back to the default. The other two providers take
    // nothing from the top level: with "sk-top" there, openai_compatible still ends up without a
    // key or model.
    const Case cases[] = {
        {"empty_config", "{}", {"deepseek", "", ds, "deepseek-chat", "deepseek-flash", false}},
        {"top_level",
         R"({"api_key": " sk-top ", "base_url": "https://ds.test/", "model": "m-top", "vision_model": "v-top"})",
         {"deepseek", "sk-top", "https://ds.test", "m-top", "v-top", true}},
        {"profile_wins",
         R"({"api_key": "sk-top", "model": "m-top", "ai_profiles": {"deepseek": {"api_key": "sk-prof", "model": "m-prof"}}})",
         {"deepseek", "sk-prof", ds, "m-prof", "deepseek-flash", true}},
        {"profile_empty_key_stays_empty",
         R"({"api_key": "sk-top", "ai_profiles": {"deepseek": {"api_key": "", "base_url": "", "model": ""}}})",
         {"deepseek", "", ds, "deepseek-chat", "deepseek-flash", false}},
        {"openai_ignores_top_level",
         R"({"ai_provider": "openai_compatible", "api_key": "sk-top", "base_url": "https://ds.test", "model": "m-top"})",
         {"openai_compatible", "", "https://api.openai.com/v1", "", "", false}},
        {"openai_profile",
         R"({"ai_provider": "openai_compatible", "ai_profiles": {"openai_compatible":
             {"api_key": "sk-o", "base_url": "http://127.0.0.1:8080/v1/", "model": "llama", "vision_model": "llava"}}})",
         {"openai_compatible", "sk-o", "http://127.0.0.1:8080/v1", "llama", "llava", true}},
        {"anthropic_profile",
         R"({"ai_backend": "api", "ai_provider": "anthropic", "api_key": "sk-top",
             "ai_profiles": {"anthropic": {"api_key": "sk-a", "model": "claude"}}})",
         {"anthropic", "sk-a", "https://api.anthropic.com/v1", "claude", "", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const deepseek::ClientPtr client = create_client(Json::parse(c.cfg));
        const auto* http = dynamic_cast<const DeepSeek*>(client.get());
        // Stops the test before base_url() is read through a null pointer, and shows that each of
        // these configurations yields an HTTP client.
        ASSERT_NE(http, nullptr);
        EXPECT_EQ(client->provider(), c.expected.provider);
        EXPECT_EQ(client->api_key(), c.expected.api_key);
        EXPECT_EQ(http->base_url(), c.expected.base_url);
        EXPECT_EQ(client->text_model(), c.expected.text_model);
        EXPECT_EQ(client->vision_model(), c.expected.vision_model);
        EXPECT_EQ(client->enabled(), c.expected.enabled);
        EXPECT_EQ(client->last_model(), "");
    }
}

TEST(CreateClient, ClassesTimeOutAndNoEnvironmentFallback) {
    ::setenv("DEEPSEEK_API_KEY", "sk-env", 1);
    // The environment key is set at this point, yet a client built from a configuration without a
    // key has none. The timeout keeps its fraction.
    const deepseek::ClientPtr ds = create_client(Json{{"ai_timeout", 12.5}});
    EXPECT_EQ(ds->api_key(), "");
    // A cast to a reference throws std::bad_cast on a wrong type, so no null check is needed.
    EXPECT_EQ(dynamic_cast<const DeepSeek&>(*ds).timeout(), 12.5);
    ::unsetenv("DEEPSEEK_API_KEY");
    // The client is a temporary that ends with this statement; the pointer is only compared, not
    // kept.
    EXPECT_NE(dynamic_cast<Anthropic*>(create_client(Json{{"ai_provider", "anthropic"}}).get()), nullptr);
    const deepseek::ClientPtr openai = create_client(Json{{"ai_provider", "openai_compatible"}});
    EXPECT_NE(dynamic_cast<OpenAICompatible*>(openai.get()), nullptr);
    // Guards against the more special class being built for the general provider, which the cast
    // above alone would not notice if one derived from the other.
    EXPECT_EQ(dynamic_cast<Anthropic*>(openai.get()), nullptr);
    // 90 is the timeout when the configuration has no ai_timeout.
    EXPECT_EQ(dynamic_cast<const DeepSeek&>(*openai).timeout(), 90);
}

TEST(CreateClient, CommandLineBackendsGoToTheProgramSelection) {
    // cli_provider decides which program is used: the backend value names claude, and the result
    // is still the Codex client.
    const deepseek::ClientPtr codex = create_client(Json{{"ai_backend", "claude_cli"}, {"cli_provider", "codex"}});
    EXPECT_NE(dynamic_cast<cli_adapters::CodexCLIClient*>(codex.get()), nullptr);
    EXPECT_EQ(codex->provider(), "cli:codex");
    EXPECT_EQ(codex->api_key(), "");
    // A command-line client is no DeepSeek, so code that needs base_url() or timeout() must test
    // the cast first.
    EXPECT_EQ(dynamic_cast<DeepSeek*>(codex.get()), nullptr);
}

TEST(CreateClient, RefusesUnknownChoicesAndInvalidProfiles) {
    struct Case {
        const char* name;
        const char* cfg;
        const char* message;
    };
    // An explicit null is refused, for the backend as for the profiles, although leaving the key
    // out is fine and gives the defaults. The last case has a valid profile for deepseek and a
    // list for anthropic: the profile of the chosen provider is the one that must be an object.
    const Case cases[] = {
        {"backend", R"({"ai_backend": "grpc"})", "Unbekannte KI-Verbindung. API oder CLI auswaehlen."},
        {"backend_null", R"({"ai_backend": null})", "Unbekannte KI-Verbindung. API oder CLI auswaehlen."},
        {"provider", R"({"ai_provider": "mistral"})", "Unbekannter KI-Anbieter."},
        {"provider_number", R"({"ai_provider": 3})", "Unbekannter KI-Anbieter."},
        {"profiles_list", R"({"ai_profiles": []})", "Ungueltige KI-Anbieterprofile."},
        {"profiles_null", R"({"ai_profiles": null})", "Ungueltige KI-Anbieterprofile."},
        {"profile_text", R"({"ai_profiles": {"deepseek": "sk-1"}})",
         "Ungueltiges Profil fuer den ausgewaehlten KI-Anbieter."},
        {"other_profile_ignored_but_own_invalid",
         R"({"ai_provider": "anthropic", "ai_profiles": {"deepseek": {}, "anthropic": [1]}})",
         "Ungueltiges Profil fuer den ausgewaehlten KI-Anbieter."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The configurations are well-formed JSON, so the error comes from create_client and not
        // from the parser.
        EXPECT_THROW_MESSAGE(create_client(Json::parse(c.cfg)), DeepSeekError, c.message);
    }
}

}  // namespace
}  // namespace lumivane::ai_clients
