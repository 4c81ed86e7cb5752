// The HTTPS JSON transport against a real local HTTP(S) server, and the answer parser.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fake_provider.hpp"
#include "lumivane/deepseek.hpp"
#include "lumivane/deepseek_detail.hpp"
#include "support/errors.hpp"
#include "test_support.hpp"

namespace lumivane::deepseek {
namespace {

using testing::FakeProvider;

// Contains the letters "geheim", the text MessagesNeverCarryKeyOrBody searches for in error
// messages. A new value needs that part too, or the search there no longer notices a leaked key.
const char* const KEY = "sk-geheim-4711";
// Spelled out a second time inside the JSON script of MessagesNeverCarryKeyOrBody. If the two
// copies differ, the search for this constant in the messages can no longer find anything.
const char* const ERROR_BODY = "fake provider error body";
// This text and the ones below are compared as a whole with what the exception says, so a changed
// word or full stop in the library has to be repeated here.
const char* const BAD_URL = "Ungueltiger API-Endpunkt: HTTPS verwenden; Zugangsdaten gehoeren ins Schluesselfeld.";
const char* const BAD_KEY = "Ungueltiger API-Key. Bitte den Schluessel ohne Steuerzeichen eintragen.";
const char* const NO_KEY = "Kein API-Key fuer den ausgewaehlten Anbieter gesetzt.";
const char* const BAD_TIMEOUT = "Das API-Zeitlimit muss zwischen 0 und 3600 Sekunden liegen.";
const char* const BAD_REQUEST = "Ungueltige API-Anfrage oder Antwort. Verbindungseinstellungen pruefen.";
const char* const BAD_JSON = "Der Anbieter hat kein gueltiges JSON geliefert.";
const char* const NOT_OBJECT = "Unerwartete API-Antwortstruktur.";
const char* const TOO_LARGE = "Die API-Antwort ist zu gross.";

// One text covers three causes in these tests: an answer that comes too late, a port without a
// listener and a certificate that is not accepted. `provider` is the name handed to post_json.
std::string connection_failed(const std::string& provider) {
    return "Verbindung zu " + provider + " fehlgeschlagen oder Zeitlimit erreicht.";
}

// The message of the DeepSeekError `f` raises; fails the test when it raises nothing.
template <class F>
std::string error_of(F&& f) {
    // Only DeepSeekError is caught. Another exception type leaves the helper and fails the running
    // test, so a wrong type cannot pass as a right message.
    try {
        f();
    } catch (const DeepSeekError& e) {
        // The text is copied into the returned string, because what() points into the exception
        // object, which ends with the handler.
        return e.what();
    }
    // A non-fatal failure, since the fatal ASSERT macros need a function returning void. The empty
    // string returned afterwards also differs from the texts the callers expect.
    ADD_FAILURE() << "no DeepSeekError";
    return {};
}

// ---------------------------------------------------------------------------------------
// Address and key rules

TEST(DeepseekTransport, CheckUrlTable) {
    struct Case { const char* url; bool ok; };
    const Case cases[] = {
        {"https://api.deepseek.com", true},
        {"https://api.openai.com/v1", true},
        {"HTTPS://API.Example.COM/v1/", true},
        {"http://localhost:8080/v1/chat/completions", true},
        {"http://LOCALHOST/x", true},
        {"http://127.0.0.1:11434", true},
        {"http://[::1]:9000/v1", true},
        {"https://example.com:65535/", true},
        {"https://example.com:0/", true},
        {"https://example.com/?", true},
        {"https://example.com/#", true},
        {"http://example.com/v1", false},
        {"http://127.0.0.2/", false},
        {"http://localhost.example.com/", false},
        {"http://[::2]/", false},
        {"http://[::1%25lo]/", false},
        {"http://127.1:8080/", false},
        {"http://0x7f.1:8080/", false},
        {"http://2130706433:8080/", false},
        {"http://0177.0.0.1/", false},
        {"http://127.000.000.001/", false},
        {"http://[0:0:0:0:0:0:0:1]/", false},
        {"http://[::ffff:127.0.0.1]/", false},
        {"http://%6cocalhost/", false},
        {"http://localhost./", false},
        {"https://user@example.com/", false},
        {"https://user:pw@example.com/", false},
        {"https://:pw@example.com/", false},
        {"https://example.com/v1?key=x", false},
        {"https://example.com/v1#frag", false},
        {"https://example.com:70000/", false},
        {"https://example.com:12ab/", false},
        {"ftp://example.com/", false},
        {"file:///etc/passwd", false},
        {"example.com/v1", false},
        {"https://", false},
        {"https:///v1", false},
        {"https:/example.com", false},
        {"https://?q", false},
        {"", false},
        {" https://example.com", false},
        {"https://example.com/\n", false},
        {"https://exa mple.com/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.ok) {
            EXPECT_NO_THROW(_check_url(c.url));
        } else {
            // The refusals share one fixed text, which names neither the address nor the rule it
            // broke.
            EXPECT_THROW_MESSAGE(_check_url(c.url), DeepSeekError, BAD_URL);
        }
    }
}

TEST(DeepseekTransport, RefusesBeforeConnectingInCheckOrder) {
    // The server would answer any path with success, so a request that slips past the checks shows
    // up in requests() and as a missing exception, not as a connection error.
    FakeProvider provider(R"({"*": [{"json": {"ok": true}}]})");
    const std::string url = provider.url() + "/v1/chat/completions";
    const Json payload = {{"a", 1}};
    // Key and time-out are Json because the rows pass null, numbers, text and a list where a
    // string or a number belongs.
    struct Case { const char* name; std::string url; Json key; Json timeout; std::string message; };
    // Rows with several faults fix the order of the checks. An empty key with a bad address and
    // time-out 0 reports the key; a valid key with the same two faults reports the address;
    // time-out 0 is named once key and address are fine. Null counts as a key that is not set,
    // while the number 42 counts as a malformed one.
    const Case cases[] = {
        {"empty key", url, "", 90, NO_KEY},
        {"null key", url, nullptr, 90, NO_KEY},
        {"empty key before bad url", "http://example.com", "", 0, NO_KEY},
        {"number key", url, 42, 90, BAD_KEY},
        {"line feed", url, "sk-a\nb", 90, BAD_KEY},
        {"tab", url, "sk-a\tb", 90, BAD_KEY},
        {"delete", url, "sk-a\x7f", 90, BAD_KEY},
        {"bad key before url", "http://example.com", "a\rb", 0, BAD_KEY},
        {"url before time-out", "http://example.com", KEY, 0, BAD_URL},
        {"time-out 0", url, KEY, 0, BAD_TIMEOUT},
        {"time-out 3601", url, KEY, 3601, BAD_TIMEOUT},
        {"time-out text", url, KEY, "abc", BAD_TIMEOUT},
        {"time-out negative", url, KEY, -1.5, BAD_TIMEOUT},
        {"time-out NaN", url, KEY, std::numeric_limits<double>::quiet_NaN(), BAD_TIMEOUT},
        {"time-out inf", url, KEY, "inf", BAD_TIMEOUT},
        {"time-out null", url, KEY, nullptr, BAD_TIMEOUT},
        {"time-out list", url, KEY, Json::array({5}), BAD_TIMEOUT},
        {"NaN in payload", url, KEY, 90, BAD_REQUEST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json body = payload;
        // The NaN sits in a list inside the payload, so a check of the top-level values alone
        // would miss it. `body` is a fresh copy for each row, which keeps the NaN out of the other
        // rows.
        if (std::string(c.name) == "NaN in payload") body["x"] = {1.0, std::nan("")};
        EXPECT_THROW_MESSAGE(post_json(c.url, body, c.key, c.timeout, "deepseek"), DeepSeekError, c.message);
    }
    // Asked once after the loop: a single request from any row would make the list non-empty.
    EXPECT_TRUE(provider.requests().empty()) << "nothing may reach the server";
}

TEST(DeepseekTransport, UnsafeRequestPartsAreRefusedUnsent) {
    FakeProvider provider(R"({"*": [{"json": {"ok": true}}]})");
    const std::string url = provider.url() + "/v1/messages";
    // The literal is split because a hex escape takes in all hex digits that follow: "\xffcd"
    // would be read as one oversized character. Byte 0xff cannot occur in valid UTF-8.
    const Json bad_text = std::string("ab\xff" "cd");
    EXPECT_THROW_MESSAGE(post_json(url, {{"text", bad_text}}, KEY), DeepSeekError, BAD_REQUEST);
    // Infinity has no form in standard JSON. It is refused in a request, although
    // ResponseBodyCases accepts it in an answer.
    EXPECT_THROW_MESSAGE(post_json(url, {{"a", std::numeric_limits<double>::infinity()}}, KEY), DeepSeekError,
                         BAD_REQUEST);
    // With the line break in the value, the text behind it would reach the server as a header line
    // of its own.
    const Headers injected{{"x-api-key", std::string(KEY) + "\r\nX-Evil: 1"}};
    EXPECT_THROW_MESSAGE(post_json(url, {{"a", 1}}, KEY, 90, "anthropic", injected), DeepSeekError, BAD_REQUEST);
    // HTTP does not allow blanks in a header name, so here the name is at fault and the value is
    // fine.
    const Headers bad_name{{"x api key", KEY}};
    EXPECT_THROW_MESSAGE(post_json(url, {{"a", 1}}, KEY, 90, "anthropic", bad_name), DeepSeekError, BAD_REQUEST);
    // The key ends in a two-byte UTF-8 letter. It holds no control character and so does not get
    // BAD_KEY; it is refused as part of the request with BAD_REQUEST.
    EXPECT_THROW_MESSAGE(post_json(url, {{"a", 1}}, "sk-\xc3\xa4"), DeepSeekError, BAD_REQUEST);
    EXPECT_TRUE(provider.requests().empty());
}

// ---------------------------------------------------------------------------------------
// What is sent

TEST(DeepseekTransport, BodyKeepsKeyOrderAndEscapesNonAscii) {
    // The raw string keeps the backslashes, so the escapes are decoded by Json::parse and have to
    // be produced again on writing. The keys are out of alphabetical order on purpose of the
    // check: sorted they would read a, k, m, z.
    const Json payload = Json::parse(R"({"z": 1, "a": "Gr\u00fc\u00dfe \u20ac \ud83d\ude00", "m": [1.5, true, null, 1e-05],
                                        "k": {"y": "\"\\\n\u0001\u007f"}})");
    const std::string expected =
        R"({"z": 1, "a": "Gr\u00fc\u00dfe \u20ac \ud83d\ude00", "m": [1.5, true, null, 1e-05], )"
        R"("k": {"y": "\"\\\n\u0001\u007f"}})";
    // A comparison of the text itself, so it also fixes the blank after each colon and comma,
    // lower-case hex digits, the two-digit exponent of 1e-05 and the escape for the delete
    // character 0x7f.
    EXPECT_EQ(detail::write_request_json(payload), expected);

    FakeProvider provider(R"({"/v1/chat/completions": [{"chat": "ok"}]})");
    const Json answer = post_json(provider.url() + "/v1/chat/completions", payload, KEY, 30, "deepseek");
    EXPECT_EQ(answer["choices"][0]["message"]["content"], "ok");

    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json& r = requests[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/v1/chat/completions");
    EXPECT_EQ(r["body"], payload);
    std::vector<std::string> keys;
    // Reads the key order from the body as the server recorded it, so it covers the whole way
    // through writing, sending and parsing.
    for (auto it = r["body"].begin(); it != r["body"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "k"}));
    // Links the two halves of the test: the length sent equals that of the expected text.
    // Everything in it is ASCII after escaping, so characters and bytes are the same count.
    EXPECT_EQ(r["headers"]["content-length"], std::to_string(expected.size()));
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + KEY);
    // An Expect header announces that the client may wait for an interim reply before it sends the
    // body, which would delay requests to servers that do not give one.
    EXPECT_FALSE(r["headers"].contains("expect"));
}

TEST(DeepseekTransport, GivenHeadersReplaceTheBearerHeader) {
    FakeProvider provider(R"({"/v1/messages": [{"anthropic": "hallo"}]})");
    const Headers headers{{"x-api-key", KEY}, {"anthropic-version", "2023-06-01"}};
    // The key is still passed as an argument, yet it travels just in the header given here. Own
    // headers take the place of the Authorization line but not of the content type, which is
    // checked below.
    const Json answer = post_json(provider.url() + "/v1/messages", {{"model", "m"}}, KEY, 30, "anthropic", headers);
    EXPECT_EQ(answer["content"][0]["text"], "hallo");
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json& h = requests[0]["headers"];
    EXPECT_FALSE(h.contains("authorization"));
    EXPECT_EQ(h["x-api-key"], KEY);
    EXPECT_EQ(h["anthropic-version"], "2023-06-01");
    EXPECT_EQ(h["content-type"], "application/json");
}

TEST(DeepseekTransport, NumericTimeoutTextIsAccepted) {
    FakeProvider provider(R"({"*": [{"json": {"ok": 1}}]})");
    // Text is accepted as a time-out when it reads as a number, with blanks around it and a
    // fraction. The row "abc" in the test of the check order is the counterpart.
    EXPECT_EQ(post_json(provider.url(), {{"a", 1}}, KEY, " 2.5 ")["ok"], 1);
    // 3600 is the highest value allowed, the partner of the refused 3601. The server answers at
    // once, so nothing waits that long.
    EXPECT_EQ(post_json(provider.url(), {{"a", 1}}, KEY, 3600)["ok"], 1);
}

// ---------------------------------------------------------------------------------------
// What comes back

TEST(DeepseekTransport, ErrorStatusesAndRedirectsNameTheProviderAndFollowNothing) {
    // A second server as the redirect target: had a redirect been followed, its request list would
    // show it, whatever post_json returned.
    FakeProvider target(R"({"*": [{"json": {"stolen": true}}]})");
    // The nested braces build the same shape as the raw JSON scripts elsewhere: a path, then a
    // list of answers, here with one answer object in it.
    FakeProvider provider(Json{{"/moved", {{{"redirect", target.url() + "/x"}}}},
                               {"/temp", {{{"redirect", target.url() + "/x"}, {"status", 307}}}},
                               {"/auth", {{{"status", 401}}}},
                               {"/busy", {{{"status", 503}, {"body", ERROR_BODY}}}}});
    EXPECT_EQ(error_of([&] { post_json(provider.url() + "/moved", {{"a", 1}}, KEY, 30, "deepseek"); }),
              "HTTP 301 von deepseek. Anbieter, Modell und Zugang pruefen.");
    // Status 307 asks a client to repeat the same method and body at the new address, so following
    // it would hand the payload to another server. "/moved" sets no status and gets 301.
    EXPECT_EQ(error_of([&] { post_json(provider.url() + "/temp", {{"a", 1}}, KEY, 30, "openai_compatible"); }),
              "HTTP 307 von openai_compatible. Anbieter, Modell und Zugang pruefen.");
    EXPECT_EQ(error_of([&] { post_json(provider.url() + "/auth", {{"a", 1}}, KEY, 30, "deepseek"); }),
              "HTTP 401 von deepseek. Anbieter, Modell und Zugang pruefen.");
    // Without a provider argument the message says "API".
    EXPECT_EQ(error_of([&] { post_json(provider.url() + "/busy", {{"a", 1}}, KEY); }),
              "HTTP 503 von API. Anbieter, Modell und Zugang pruefen.");
    EXPECT_TRUE(target.requests().empty()) << "the redirect target must receive nothing";
    // Four calls, four requests: neither the redirects nor 401 or 503 lead to a second attempt.
    EXPECT_EQ(provider.requests().size(), 4u);
}

TEST(DeepseekTransport, BodyOfEightMebibytesPassesOneByteMoreFails) {
    // With and without a Content-Length announcing the size in advance.
    FakeProvider provider(R"({"/exact": [{"body_bytes": 8388608}], "/over": [{"body_bytes": 8388609}],
        "/exact-stream": [{"body_bytes": 8388608, "headers": {"Content-Length": null}}],
        "/over-stream": [{"body_bytes": 8388609, "headers": {"Content-Length": null}}]})");
    // The limit is 8 * 1024 * 1024 = 8388608 bytes and is itself still allowed.
    for (const char* path : {"/exact", "/exact-stream"}) {
        SCOPED_TRACE(path);
        const Json ok = post_json(provider.url() + path, {{"a", 1}}, KEY);
        // The answer is one object with the text under "p". Its wrapping {"p":""} takes 8 bytes,
        // which leaves 8388600 for the text; a shorter value would mean a body cut off on the way.
        EXPECT_EQ(ok["p"].get_ref<const std::string&>().size(), 8388608u - 8u);
    }
    for (const char* path : {"/over", "/over-stream"}) {
        SCOPED_TRACE(path);
        // Without a Content-Length the excess cannot be known from the headers and shows just in
        // the bytes that arrive. Both ways have to end in the same message.
        EXPECT_EQ(error_of([&] { post_json(provider.url() + path, {{"a", 1}}, KEY); }), TOO_LARGE);
    }
}

TEST(DeepseekTransport, StalledServerHitsTheTimeOut) {
    FakeProvider provider(R"({"*": [{"stall": 20, "json": {"late": true}}]})");
    // A time-out below one second must keep its fraction. Cut to a whole number, 0.3 would become
    // 0, a value that post_json refuses with another message.
    EXPECT_EQ(error_of([&] { post_json(provider.url(), {{"a", 1}}, KEY, 0.3, "deepseek"); }),
              connection_failed("deepseek"));
}

TEST(DeepseekTransport, NoServerIsAConnectionFailure) {
    int port;
    {
        FakeProvider gone(R"({"*": [{"json": {}}]})");
        // The port is read while the server is alive. The block then ends its life, which leaves
        // an address that was valid a moment ago and has no listener now.
        port = gone.port();
    }
    EXPECT_EQ(error_of([&] {
                  post_json("http://127.0.0.1:" + std::to_string(port) + "/v1", {{"a", 1}}, KEY, 5, "anthropic");
              }),
              connection_failed("anthropic"));
}

TEST(DeepseekTransport, ResponseBodyCases) {
    FakeProvider provider(R"({
        "/array": [{"json": [1, 2]}],
        "/string": [{"json": "text"}],
        "/prose": [{"body": "Service kaputt"}],
        "/empty": [{"body": ""}],
        "/latin1": [{"raw_bytes_hex": "7b2261223a2022e4227d"}],
        "/surrogate": [{"raw_bytes_hex": "7b2261223a2022eda080227d"}],
        "/bom": [{"raw_bytes_hex": "efbbbf7b7d"}],
        "/nan": [{"body": "{\"a\": NaN, \"b\": -Infinity}"}],
        "/created": [{"status": 201, "json": {"made": true}}]
    })");
    struct Case { const char* path; const char* message; };
    // Two stages are told apart. A list or a bare string is valid JSON but not an object and gives
    // NOT_OBJECT; prose, an empty body and the replies given as hex bytes fail while being read
    // and give BAD_JSON.
    const Case cases[] = {
        {"/array", NOT_OBJECT}, {"/string", NOT_OBJECT}, {"/prose", BAD_JSON},    {"/empty", BAD_JSON},
        {"/latin1", BAD_JSON},  {"/surrogate", BAD_JSON}, {"/bom", BAD_JSON},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(error_of([&] { post_json(provider.url() + c.path, {{"a", 1}}, KEY); }), c.message);
    }
    const Json nan = post_json(provider.url() + "/nan", {{"a", 1}}, KEY);
    // NaN is unequal to itself, so EXPECT_EQ would fail even for the right result.
    EXPECT_TRUE(std::isnan(nan["a"].get<double>()));
    EXPECT_EQ(nan["b"].get<double>(), -std::numeric_limits<double>::infinity());
    // Success is not limited to status 200: the body of a 201 is read and returned like any other.
    EXPECT_EQ(post_json(provider.url() + "/created", {{"a", 1}}, KEY)["made"], true);
}

TEST(DeepseekTransport, MessagesNeverCarryKeyOrBody) {
    FakeProvider provider(R"({"/auth": [{"status": 401, "body": "fake provider error body sk-geheim-4711"}],
                              "/bad": [{"body": "fake provider error body"}],
                              "/array": [{"json": ["fake provider error body"]}]})");
    // Holds "geheim" like the key does, so the one search below covers the key and the payload
    // together.
    const Json payload = {{"messages", "geheime Nachricht"}};
    std::vector<std::string> messages;
    for (const char* path : {"/auth", "/bad", "/array"})
        messages.push_back(error_of([&] { post_json(provider.url() + path, payload, KEY, 30, "deepseek"); }));
    // Here the key is part of an address that gets refused, which would show a message quoting the
    // address.
    messages.push_back(error_of([&] { post_json("http://example.com/" + std::string(KEY), payload, KEY); }));
    // The line feed makes the key itself invalid, which would show a message quoting the refused
    // key.
    messages.push_back(error_of([&] { post_json(provider.url(), payload, std::string(KEY) + "\n"); }));
    for (const auto& m : messages) {
        SCOPED_TRACE(m);
        // error_of returns an empty string when nothing was thrown, and an empty string would pass
        // both searches below.
        EXPECT_FALSE(m.empty());
        EXPECT_EQ(m.find("geheim"), std::string::npos);
        EXPECT_EQ(m.find(ERROR_BODY), std::string::npos);
    }
}

TEST(DeepseekTransport, ParallelRequestsShareNothing) {
    // The server picks the answer by a piece of the request body. The pattern has the blank after
    // the colon that write_request_json puts there. The numbers stay at one digit, because "n": 1
    // would also be found in a body with "n": 10.
    FakeProvider provider(R"({"*": [{"when": "\"n\": 0", "json": {"n": 0}}, {"when": "\"n\": 1", "json": {"n": 1}},
                                     {"when": "\"n\": 2", "json": {"n": 2}}, {"when": "\"n\": 3", "json": {"n": 3}},
                                     {"when": "\"n\": 4", "json": {"n": 4}}]})");
    // Both vectors get their full size before the threads start. Each thread writes its own slot
    // and nothing is moved, so no lock is needed.
    std::vector<Json> answers(5);
    std::vector<std::string> errors(5);
    std::vector<std::thread> threads;
    for (int n = 0; n < 5; ++n) {
        // `n` is captured by value, since the loop changes it while the threads already run; the
        // rest is shared by reference and outlives them.
        threads.emplace_back([&, n] {
            try {
                answers[static_cast<std::size_t>(n)] = post_json(provider.url() + "/v1", {{"n", n}}, KEY, 30);
            } catch (const std::exception& e) {
                // An exception that leaves a thread function ends the whole process through
                // std::terminate. It is kept as text and checked after the join.
                errors[static_cast<std::size_t>(n)] = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(errors[static_cast<std::size_t>(n)], "");
        // Thread 3 has to get {"n": 3} back: an answer mixed up between connections would carry
        // another number.
        EXPECT_EQ(answers[static_cast<std::size_t>(n)]["n"], n);
    }
    EXPECT_EQ(provider.requests().size(), 5u);
}

TEST(DeepseekTransport, HttpsVerifiesTheCertificate) {
    FakeProvider provider(R"({"*": [{"json": {"secure": true}}]})", /*tls=*/true);
    const std::string url = provider.url() + "/v1/chat/completions";
    // Not trusted by the system store: refused before the request is sent.
    EXPECT_EQ(error_of([&] { post_json(url, {{"a", 1}}, KEY, 20, "deepseek"); }), connection_failed("deepseek"));
    EXPECT_TRUE(provider.requests().empty());

    // The setting lies outside the single call and stays in force until it is set again, so it is
    // put back right after the request.
    detail::set_ca_file_for_tests(provider.ca_file());
    Json answer;
    // The macro catches an exception and lets the test go on, so the reset in the next line is
    // reached even when the request fails.
    EXPECT_NO_THROW(answer = post_json(url, {{"a", 1}}, KEY, 20, "deepseek"));
    detail::set_ca_file_for_tests("");
    EXPECT_EQ(answer["secure"], true);
    const auto requests = provider.requests();
    // One request from two calls: the refused first attempt left nothing behind at the server,
    // neither body nor key.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["authorization"], std::string("Bearer ") + KEY);
}

// ---------------------------------------------------------------------------------------
// parse_json

TEST(DeepseekJson, ExtractsTheValueFromModelAnswers) {
    struct Case { const char* name; const char* text; const char* expected; };
    const Case cases[] = {
        {"plain", R"({"a": 1})", R"({"a": 1})"},
        {"blank around", "\n\t {\"a\": 1}  \n", R"({"a": 1})"},
        {"fence JSON label", "```JSON\n{\"a\": [1, 2]}\n```", R"({"a": [1, 2]})"},
        {"fence json label", "```json {\"a\": 2}```", R"({"a": 2})"},
        {"fence no label", "```\n{\"a\": 3}\n```\nSonst nichts.", R"({"a": 3})"},
        {"fence never closed", "```json\n{\"a\": 4}", R"({"a": 4})"},
        {"prose around", "Hier ist der Look: {\"a\": {\"b\": 5}} Viel Spass!", R"({"a": {"b": 5}})"},
        {"prose after fence", "```\nDer Look {\"a\": 6} passt.\n```", R"({"a": 6})"},
        {"two element list", "[0.1, 2]", "[0.1, 2]"},
        {"string", "\"nur Text\"", "\"nur Text\""},
        {"duplicate keys keep the last", R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
        {"escapes", R"(["\u00e4\ud83d\ude00\/\t", "\ud800x"])", "[\"\xc3\xa4\xf0\x9f\x98\x80/\\t\", \"\xef\xbf\xbdx\"]"},
        {"numbers", "[-0, 12345678901234567890, 1E2, 2.5e-3, 1e400, -1e400, 1e-400]",
         "[0, 12345678901234567890, 100.0, 0.0025, 1e400, -1e400, 0.0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json expected;
        // In this row the expected text is just a marker. JSON text has no form for infinity, so
        // the values are built by hand: 1e400 becomes infinity, 1e-400 becomes 0.0, and the
        // 20-digit integer still fits an unsigned 64-bit number.
        if (std::string(c.expected).find("1e400") != std::string::npos) {
            expected = Json::array({0, 12345678901234567890ull, 100.0, 0.0025, std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(), 0.0});
        } else {
            expected = Json::parse(c.expected);
        }
        EXPECT_EQ(parse_json(c.text), expected);
    }
}

// An integer that no double holds stays an integer (Python's int), so the look contract can
// name it; it is written back as the same digits.
TEST(DeepseekJson, IntegersBeyondTheDoubleRangeStayIntegers) {
    // 10^400, a 1 with 400 zeros, far above the largest double of about 1.8 * 10^308.
    const std::string huge = "1" + std::string(400, '0');
    // The spelling decides. "a" and "b" are written as integers and keep their digits, while "c"
    // has an exponent and becomes infinity. "d" is 10^20, too large for 64 bits but within the
    // range of a double, so it becomes one.
    const Json v = parse_json("{\"a\": " + huge + ", \"b\": -" + huge + ", \"c\": 1e400, \"d\": 100000000000000000000}");
    EXPECT_EQ(big_integer_literal(v["a"]), huge);
    EXPECT_EQ(big_integer_literal(v["b"]), "-" + huge);
    EXPECT_EQ(v["c"].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(v["d"].get<double>(), 1e20);
    EXPECT_TRUE(truthy(v["a"]));
    // The digits of "a" and "b" come back unchanged, whereas "d" was turned into a double and is
    // written as 1e+20.
    EXPECT_EQ(dump_json(v), "{\"a\": " + huge + ", \"b\": -" + huge + ", \"c\": Infinity, \"d\": 1e+20}");
    // The largest double written as digits is still one; 2^1024 is not.
    const char* const largest_double =
        "1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327668781"
        "7154045895351438246423432132688946418276846754670353751698604991057655128207624549009038932894407586"
        "8508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184"
        "124858368";
    const char* const two_to_the_1024 =
        "1797693134862315907729305190789024733617976978942306572734300811577326758055009631327084773224075360"
        "2112011387987139335765878976881441662249284743063947412437776789342486548527630221960124609411945308"
        "2952085005768838150682342462881473913110540827237163350510684586298239947245938479716304835356329624"
        "224137216";
    EXPECT_EQ(detail::read_json(largest_double).get<double>(), std::numeric_limits<double>::max());
    EXPECT_EQ(big_integer_literal(detail::read_json(two_to_the_1024)), two_to_the_1024);
}

TEST(DeepseekJson, AcceptsNanAndInfinityOutsideStrings) {
    // The prose in front makes the value pass through the cutting step first. "s" holds the same
    // word in quotes and has to stay text.
    const Json v = parse_json("Antwort: {\"t\": NaN, \"g\": Infinity, \"l\": -Infinity, \"s\": \"NaN\", \"x\": [NaN]}");
    EXPECT_TRUE(std::isnan(v["t"].get<double>()));
    EXPECT_EQ(v["g"].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(v["l"].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(v["s"], "NaN");
    EXPECT_TRUE(std::isnan(v["x"][0].get<double>()));
}

TEST(DeepseekJson, SyntaxErrorsAsPythonReportsThem) {
    // Messages and positions as Python's json module gives them for the same texts.
    struct Case { const char* text; const char* message; };
    // Positions count characters, not bytes: in the row with the two-byte letter the stray 2 is
    // character 8 but byte 9. They also count from the start of the piece that was cut out: in
    // "Text { kaputt } mehr" the fault is at char 2 of "{ kaputt }", not at 7 of the whole text.
    const Case cases[] = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"   ", "Expecting value: line 1 column 1 (char 0)"},
        {"kein json", "Expecting value: line 1 column 1 (char 0)"},
        {"{ kaputt }", "Expecting property name enclosed in double quotes: line 1 column 3 (char 2)"},
        {"Text { kaputt } mehr", "Expecting property name enclosed in double quotes: line 1 column 3 (char 2)"},
        {"} zuerst, dann {", "Expecting value: line 1 column 1 (char 0)"},
        {"[1, 2,]", "Expecting value: line 1 column 7 (char 6)"},
        {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        {"{\"a\": 1,}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
        {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)"},
        {"\"\\q\"", "Invalid \\escape: line 1 column 2 (char 1)"},
        {"\"\\u12g4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {"{\"a\": 1} {\"b\": 2}", "Extra data: line 1 column 10 (char 9)"},
        {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        {"{\"\xc3\xa4\": 1 2}", "Expecting ',' delimiter: line 1 column 9 (char 8)"},
        {"01", "Extra data: line 1 column 2 (char 1)"},
        {"-", "Expecting value: line 1 column 1 (char 0)"},
        {"nan", "Expecting value: line 1 column 1 (char 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_THROW_MESSAGE(parse_json(c.text), ValueError, c.message);
    }
    EXPECT_THROW_MESSAGE(detail::read_json("\n\n  @"), ValueError, "Expecting value: line 3 column 3 (char 4)");
    EXPECT_THROW_MESSAGE(detail::read_json("\xef\xbb\xbf{}"), ValueError,
                         "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
}

TEST(DeepseekJson, DeepNestingIsRefusedNotACrash) {
    // A parser that calls itself for each level without a limit would use up the stack here and
    // end the process, where no exception could be caught.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(parse_json(deep), ValueError);
    // Objects nest through keys and values rather than list elements, so they are tried on their
    // own, with a complete and otherwise valid text.
    const std::string objects = [] {
        std::string s;
        for (int k = 0; k < 50000; ++k) s += "{\"a\":";
        return s + "1" + std::string(50000, '}');
    }();
    EXPECT_THROW(parse_json(objects), ValueError);
    // The lower bound: 200 levels still have to be read, so a limit may not be set below that.
    const std::string fine = std::string(200, '[') + std::string(200, ']');
    EXPECT_NO_THROW(parse_json(fine));
}

}  // namespace
}  // namespace lumivane::deepseek
