// The DeepSeek client against a scripted provider over real HTTP: request bodies, answer
// checks, the image preview, the parallel vision questions and the look decision.
#include "lumivane/deepseek.hpp"

#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "fake_provider.hpp"
#include "lumivane/imageio.hpp"
#include "support/errors.hpp"
#include "test_support.hpp"

namespace lumivane::deepseek {
namespace {

namespace fs = std::filesystem;
using testing::FakeProvider;

// A client of the scripted provider; the key is never taken from the environment here.
DeepSeek client_for(const FakeProvider& provider, const std::string& key = "sk-test") {
    // The two model names differ on purpose, so a recorded request shows whether a call chose the
    // text or the vision model.
    return DeepSeek(key, provider.url(), "text-m", "vision-m", 10, false);
}

// Wraps one user message as a whole conversation. The content may be a plain string or an array of
// parts, and Json::array keeps the single message inside an array, as the request body needs.
Json user(const Json& content) { return Json::array({Json{{"role", "user"}, {"content", content}}}); }

// Returns the keys in iteration order, and the tests compare that order with the order of the
// request body. This works only while Json keeps insertion order: a sorting type would put
// "max_tokens" before "model" and fail the comparisons.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Expects padded base64 without line breaks, so the length is a multiple of four. EVP_DecodeBlock
// writes three bytes for every four characters and counts padding as zero bytes, so those are cut
// off afterwards: "QUI=" decodes to three bytes, has one "=", and becomes "AB".
std::string base64_decode(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    EXPECT_GE(n, 0);
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// The picture inside a JPEG data URL, decoded again.
Image decode_data_url(const std::string& url) {
    const std::string prefix = "data:image/jpeg;base64,";
    // rfind with position 0 can match only at the very start, which makes it a prefix test that
    // doesn't search the long URL.
    EXPECT_EQ(url.rfind(prefix, 0), 0u);
    const std::string jpeg = base64_decode(url.substr(prefix.size()));
    // A JPEG stream opens with the start-of-image marker FF D8, followed by the FF of the next
    // marker. This proves the payload is what the URL's media type claims, independently of the
    // decoder.
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    return decode_image(jpeg, "preview", 0);
}

// Owns a fresh folder for one test and deletes it with its contents at the end of the scope, also
// when an ASSERT leaves the test early.
class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "lumivane-deepseek-test-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and path_
        // may be taken from it only after the call.
        if (!mkdtemp(templ.data())) throw std::runtime_error("no temporary folder");
        path_ = templ;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Left half red, right half blue, so a preview shows whether it kept the picture's layout.
Rgb8 halves(int width, int height) {
    // The buffer holds three interleaved bytes per pixel and starts at zero, so green stays 0
    // without being set below. The cast makes the size computation run in size_t instead of int.
    Rgb8 raster{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &raster.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            // The integer division decides the border: at width 300, columns 0 to 149 are red and
            // 150 to 299 blue. With an odd width the middle column is blue.
            p[0] = x < width / 2 ? 220 : 20;
            p[2] = x < width / 2 ? 20 : 220;
        }
    return raster;
}

void write_file(const fs::path& path, const std::string& bytes) {
    // Binary mode keeps image bytes unchanged on every platform. The stream closes when the
    // function returns, so a test can read the complete file right after the call.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// ---------------------------------------------------------------------------------------

TEST(DeepSeekClient, ConstructionDefaultsTrimmingAndEnvironment) {
    ::setenv("DEEPSEEK_API_KEY", " sk-env ", 1);
    // The variable holds " sk-env " with blanks around it, so the key expected below shows that
    // the environment value is trimmed like a given one.
    const DeepSeek defaults;
    EXPECT_EQ(defaults.provider(), "deepseek");
    EXPECT_EQ(defaults.base_url(), DEFAULT_BASE_URL);
    EXPECT_EQ(defaults.text_model(), "deepseek-chat");
    EXPECT_EQ(defaults.vision_model(), "deepseek-flash");
    EXPECT_EQ(defaults.api_key(), "sk-env");
    EXPECT_TRUE(defaults.enabled());
    // No answer has arrived yet, and until one does the name of the last model is empty.
    EXPECT_EQ(defaults.last_model(), "");

    // The environment key is still set and the fallback is on, yet the given key wins. All three
    // trailing slashes must go, because request paths begin with a slash of their own.
    const DeepSeek given("  sk-given\n", "http://127.0.0.1:9/v1///", "t", "v", 90, true);
    EXPECT_EQ(given.api_key(), "sk-given");
    EXPECT_EQ(given.base_url(), "http://127.0.0.1:9/v1");
    EXPECT_EQ(given.text_model(), "t");
    EXPECT_EQ(given.vision_model(), "v");

    // With the fallback off, the key stays empty although DEEPSEEK_API_KEY is still set, and a
    // client without a key reports itself as not enabled.
    const DeepSeek no_fallback("", "", "", "", 90, false);
    EXPECT_EQ(no_fallback.api_key(), "");
    EXPECT_FALSE(no_fallback.enabled());
    const DeepSeek blank_key("   ", "", "", "", 90, true);  // a blank key is not missing
    EXPECT_EQ(blank_key.api_key(), "");
    EXPECT_FALSE(blank_key.enabled());
    ::unsetenv("DEEPSEEK_API_KEY");
}

TEST(DeepSeekChat, SendsFourKeysWithBearerKeyAndResponseFormatOnlyWithForceJson) {
    FakeProvider provider(R"({"/chat/completions": [{"chat": "  Hallo Welt \n", "model": "m-reported"}]})");
    DeepSeek client = client_for(provider);
    // One content is a plain string and the other an array of parts with an umlaut. The body check
    // below demands that both arrive unchanged.
    const Json messages = Json::array({Json{{"role", "system"}, {"content", "Sei knapp."}},
                                       Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "Grüße"}}})}}});
    EXPECT_EQ(client.chat(messages), "Hallo Welt");
    // This is the name the provider reported in its answer, not the "text-m" that was requested.
    EXPECT_EQ(client.last_model(), "m-reported");
    EXPECT_EQ(client.chat(messages, "other-m", 0.7, 99, true), "Hallo Welt");

    const std::vector<Json> requests = provider.requests();
    // ASSERT stops the test here if a request is missing, since the lines below index into the
    // vector.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/chat/completions");
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sk-test");
    EXPECT_EQ(keys_of(requests[0]["body"]), (std::vector<std::string>{"model", "messages", "temperature", "max_tokens"}));
    EXPECT_EQ(requests[0]["body"]["model"], "text-m");
    EXPECT_EQ(requests[0]["body"]["messages"], messages);
    // The first call passed only the messages, so this value and the next are the defaults of
    // chat.
    EXPECT_EQ(requests[0]["body"]["temperature"], 0.3);
    EXPECT_EQ(requests[0]["body"]["max_tokens"], 700);

    const Json& forced = requests[1]["body"];
    EXPECT_EQ(keys_of(forced),
              (std::vector<std::string>{"model", "messages", "temperature", "max_tokens", "response_format"}));
    EXPECT_EQ(forced["model"], "other-m");
    EXPECT_EQ(forced["temperature"], 0.7);
    EXPECT_EQ(forced["max_tokens"], 99);
    EXPECT_EQ(forced["response_format"], (Json{{"type", "json_object"}}));
}

TEST(DeepSeekChat, RefusesIncompleteEmptyRefusedAndMalformedAnswersButRecordsTheModel) {
    struct Case {
        const char* name;
        const char* response;
        const char* message;
        const char* last_model;
    };
    // Expected whenever finish_reason is "length" or "content_filter", even though both answers
    // carry text: half an answer must not pass for a whole one.
    const char* const incomplete = "Keine vollstaendige KI-Antwort: Abbruch, Ablehnung oder Tokenlimit.";
    // Covers text that is blank after trimming, including Unicode spaces such as U+00A0 and
    // U+3000, null content, and a refusal. The refusal case also has the content "Text", so a
    // refusal outweighs any text beside it.
    const char* const empty = "Leere oder abgelehnte Antwort vom KI-Modell.";
    // Covers choices that are absent, empty or not an array, and a message that is absent or not
    // an object.
    const char* const structure = "Unerwartete Antwortstruktur vom KI-Anbieter.";
    const Case cases[] = {
        {"length", R"({"chat": "halb", "model": "m-len", "finish_reason": "length"})", incomplete, "m-len"},
        {"content_filter", R"({"chat": "x", "model": "m-cf", "finish_reason": "content_filter"})", incomplete, "m-cf"},
        {"blank", R"({"chat": "  \n\t ", "model": "m-blank"})", empty, "m-blank"},
        {"unicode_blank", R"({"chat": "\u00a0\u3000\u2028\u202f", "model": "m-ublank"})", empty, "m-ublank"},
        {"refusal",
         R"({"json": {"model": "m-ref", "choices": [{"finish_reason": "stop",
             "message": {"role": "assistant", "content": "Text", "refusal": "Das mache ich nicht."}}]}})",
         empty, "m-ref"},
        {"content_null",
         R"({"json": {"model": "m-null", "choices": [{"finish_reason": "stop", "message": {"content": null}}]}})",
         empty, "m-null"},
        {"no_choices", R"({"json": {"model": "m-none"}})", structure, "m-none"},
        {"empty_choices", R"({"json": {"model": "m-empty", "choices": []}})", structure, "m-empty"},
        {"choices_text", R"({"json": {"model": "m-text", "choices": "abc"}})", structure, "m-text"},
        {"no_message", R"({"json": {"model": 7, "choices": [{"finish_reason": "stop"}]}})", structure, ""},
        {"message_text", R"({"json": {"choices": [{"finish_reason": "stop", "message": "OK"}]}})", structure, ""},
    };
    // One provider answers every case; the case name in the question picks the response.
    Json responses = Json::array();
    for (const Case& c : cases) {
        Json response = Json::parse(c.response);
        // The provider looks for this text in the request. The closing "!" keeps a case name that
        // is the beginning of another from matching that one too.
        response["when"] = std::string("case-") + c.name + "!";
        responses.push_back(response);
    }
    FakeProvider provider(Json{{"/chat/completions", responses}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case starts with an empty last_model, so a name left over from the
        // case before can't satisfy the check.
        DeepSeek client = client_for(provider);
        EXPECT_THROW_MESSAGE(client.chat(user(std::string("case-") + c.name + "!")), DeepSeekError, c.message);
        // The name has to be stored before the answer is checked, because chat has already thrown
        // here. A model that is missing or not a string, like the 7 in "no_message", counts as
        // empty.
        EXPECT_EQ(client.last_model(), c.last_model);
    }
    // One request per case also shows that chat doesn't repeat a question whose answer it refused.
    EXPECT_EQ(provider.requests().size(), std::size(cases));
}

TEST(DeepSeekChat, AnswerWithoutModelNameClearsLastModel) {
    // Entries without "when" are used up in turn: the first call gets "eins", the second "zwei".
    FakeProvider provider(R"({"/chat/completions": [{"chat": "eins", "model": "m1"}, {"chat": "zwei", "model": null}]})");
    DeepSeek client = client_for(provider);
    client.chat(user("a"));
    EXPECT_EQ(client.last_model(), "m1");
    EXPECT_EQ(client.chat(user("b")), "zwei");
    EXPECT_EQ(client.last_model(), "");
}

// ---------------------------------------------------------------------------------------

TEST(EncodeImage, LimitsTheLongerSideTo512WithTheFloorRuleAndKeepsSmallPictures) {
    TempDir dir;
    // The longer side sets the scale: 512 / 4000 = 0.128, and 3000 * 0.128 = 384.
    write_file(dir / "big.jpg", encode_jpeg(halves(4000, 3000), 90));
    // Both sides are below 512, so this picture must keep its size and not be enlarged.
    write_file(dir / "small.png", encode_png(halves(300, 200)));
    write_file(dir / "odd.png", encode_png(halves(1000, 7)));
    struct Case {
        std::string path;
        int width, height;
    };
    const Case cases[] = {
        {(dir / "big.jpg").string(), 512, 384},
        {(dir / "small.png").string(), 300, 200},
        {(dir / "odd.png").string(), 512, 3},  // 7 * 0.512 = 3.58, floored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Image preview = decode_data_url(DeepSeek::encode_image(c.path));
        EXPECT_EQ(preview.width, c.width);
        EXPECT_EQ(preview.height, c.height);
        // The halves survive: red on the left, blue on the right (JPEG 82 keeps them distinct).
        const Vec3 left = preview.at(preview.height / 2, preview.width / 8);
        // Both samples lie an eighth of the width in from their edge, columns 64 and 447 at width
        // 512. That is far from the border in the middle, where scaling and JPEG mix the two
        // colours. The wide bounds below leave room for compression loss.
        const Vec3 right = preview.at(preview.height / 2, preview.width - 1 - preview.width / 8);
        EXPECT_GT(left[0], 0.7);
        EXPECT_LT(left[2], 0.3);
        EXPECT_GT(right[2], 0.7);
        EXPECT_LT(right[0], 0.3);
    }
}

TEST(EncodeImage, HonoursOrientationAndHighBitDepthGreyFromTheCorpus) {
    REQUIRE_CORPUS();
    // Stored 1024x682 with EXIF orientation 6: upright it is a 682x1024 portrait.
    const Image portrait =
        decode_data_url(DeepSeek::encode_image(testing::corpus("photos/orient6_dogs_window_portrait.jpg").string()));
    // The rotation has to be applied to the pixels: 1024 becomes 512, and 682 / 2 = 341. A preview
    // that ignored the orientation would come out as 512x341.
    EXPECT_EQ(portrait.width, 341);
    EXPECT_EQ(portrait.height, 512);
    const Image grey =
        decode_data_url(DeepSeek::encode_image(testing::corpus("photos/grey16_aerial_beach_1024x576.png").string()));
    EXPECT_EQ(grey.width, 512);
    EXPECT_EQ(grey.height, 288);
}

TEST(EncodeImage, MissingOrUndecodableFileIsAnOSError) {
    TempDir dir;
    // The name ends in .jpg but the content is plain text, so the failure has to come from
    // decoding and not from the file name.
    write_file(dir / "text.jpg", "kein Bild");
    EXPECT_THROW(DeepSeek::encode_image((dir / "missing.jpg").string()), OSError);
    EXPECT_THROW(DeepSeek::encode_image((dir / "text.jpg").string()), OSError);
}

// ---------------------------------------------------------------------------------------

TEST(DescribeScene, AsksTheVisionModelWithOnePreview) {
    TempDir dir;
    write_file(dir / "p.png", encode_png(halves(64, 32)));
    FakeProvider provider(R"({"/chat/completions": [{"chat": " Ein Zimmer am Abend. ", "model": "vision-reported"}]})");
    DeepSeek client = client_for(provider);
    EXPECT_EQ(client.describe_scene((dir / "p.png").string()), "Ein Zimmer am Abend.");
    EXPECT_EQ(client.last_model(), "vision-reported");

    const Json body = provider.requests().at(0)["body"];
    EXPECT_EQ(body["model"], "vision-m");
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_tokens"], 1500);
    const Json& content = body["messages"][0]["content"];
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0]["text"],
              "Beschreibe dieses Bild in ein bis zwei Saetzen: Motiv, drinnen oder draussen, Tageszeit, "
              "Lichtstimmung, und ob Menschen zu sehen sind.");
    EXPECT_EQ(content[1]["type"], "image_url");
    // Encoding the file a second time must give the same string, so this comparison relies on
    // encode_image being deterministic.
    EXPECT_EQ(content[1]["image_url"]["url"], DeepSeek::encode_image((dir / "p.png").string()));
}

TEST(Probe, ReportsEachModelAndSendsNoImage) {
    // The first entry answers only requests that mention "vision-m" and fails them with 401; the
    // text model's request falls through to the second. One failing model must not hide the result
    // of the other.
    FakeProvider provider(R"({"/chat/completions": [{"when": "vision-m", "status": 401}, {"chat": "ok"}]})");
    DeepSeek client = client_for(provider);
    const Json result = client.probe();
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"text", "vision"}));
    EXPECT_EQ(result["text"], "OK");
    const std::string vision = result["vision"].get<std::string>();
    // An error becomes the text of its entry instead of leaving probe as an exception.
    EXPECT_EQ(vision.rfind("FEHLER: ", 0), 0u) << vision;
    // The error text may be shown to a user, so it must not contain the API key.
    EXPECT_EQ(vision.find("sk-test"), std::string::npos);

    const std::vector<Json> requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["body"]["model"], "text-m");
    EXPECT_EQ(requests[1]["body"]["model"], "vision-m");
    for (const Json& r : requests) {
        // The content is the bare string "ok" for both models, which rules out an image part even
        // in the vision request.
        EXPECT_EQ(r["body"]["messages"], user("ok"));
        EXPECT_EQ(r["body"]["max_tokens"], 800);
        EXPECT_EQ(r["body"]["temperature"], 0.3);
    }
}

// ---------------------------------------------------------------------------------------

// Fails the question about people with a long message, passes every other one on.
class PeopleQuestionFails : public DeepSeek {
public:
    using DeepSeek::DeepSeek;
    // Works because analyze_image asks its questions through the virtual chat. The parameter list
    // must match the base exactly, and override turns any drift into a compile error.
    std::string chat(const Json& messages, const std::string& model, double temperature, int max_tokens,
                     bool force_json) override {
        if (messages.dump().find("Sind Menschen im Bild?") != std::string::npos) {
            std::string message;
            // 200 letters make 400 bytes, longer than the expected cut whether one counts letters
            // or bytes.
            for (int i = 0; i < 200; ++i) message += "\xC3\xA4";  // "ä", two bytes each
            throw DeepSeekError(message);
        }
        // The qualified name calls the base version; a plain chat would call this override again
        // without end.
        return DeepSeek::chat(messages, model, temperature, max_tokens, force_json);
    }
};

// Scripts one answer per vision role, recognised by the first 30 bytes of its question. The
// questions must therefore differ within those bytes, and the cut must not split a multi-byte
// letter, because dump throws on invalid UTF-8. The blanks around the answer show that it gets
// trimmed.
std::string script_answering_each_role() {
    Json responses = Json::array();
    for (const auto& [role, question] : VISION_ROLES())
        responses.push_back(Json{{"when", question.substr(0, 30)}, {"chat", " Antwort " + role + " "}, {"model", "vm"}});
    return Json{{"/chat/completions", responses}}.dump();
}

TEST(AnalyzeImage, OneFailingQuestionLeavesFourAnswersAndACutMessage) {
    TempDir dir;
    write_file(dir / "p.png", encode_png(halves(600, 400)));
    FakeProvider provider(script_answering_each_role());
    PeopleQuestionFails client("sk-test", provider.url(), "text-m", "vision-m", 10, false);
    const Analysis analysis = analyze_image(client, (dir / "p.png").string());

    EXPECT_EQ(analysis.answers.size(), 4u);
    for (const char* role : {"szene", "licht", "farbcharakter", "stimmung"})
        EXPECT_EQ(analysis.answers.value(role, ""), std::string("Antwort ") + role);
    ASSERT_EQ(analysis.errors.size(), 1u);
    std::string cut;
    // The limit counts letters, not bytes: 180 letters are 360 bytes here. A cut at 180 bytes
    // would leave only 90 letters and could split one in half.
    for (int i = 0; i < 180; ++i) cut += "\xC3\xA4";
    EXPECT_EQ(analysis.errors["menschen"], cut);

    // Four requests reached the provider, each with its question, the vision model and the
    // one preview made for all of them.
    const std::vector<Json> requests = provider.requests();
    // The question about people is missing because the override throws before anything is sent.
    ASSERT_EQ(requests.size(), 4u);
    const std::string preview = DeepSeek::encode_image((dir / "p.png").string());
    std::set<std::string> asked;
    for (const Json& r : requests) {
        const Json& body = r["body"];
        EXPECT_EQ(body["model"], "vision-m");
        EXPECT_EQ(body["temperature"], 0.2);
        EXPECT_EQ(body["max_tokens"], 1500);
        const Json& content = body["messages"][0]["content"];
        EXPECT_EQ(content[1]["image_url"]["url"], preview);
        // The questions run in parallel and may arrive in any order, so they are compared as a
        // set.
        asked.insert(content[0]["text"].get<std::string>());
    }
    std::set<std::string> expected;
    for (const auto& [role, question] : VISION_ROLES())
        if (role != "menschen") expected.insert(question + " Antworte ausschliesslich auf Deutsch.");
    EXPECT_EQ(asked, expected);
}

TEST(AnalyzeImage, UnknownRolesAreDroppedAndNoneLeftIsAValueError) {
    TempDir dir;
    write_file(dir / "p.png", encode_png(halves(40, 30)));
    FakeProvider provider(script_answering_each_role());
    DeepSeek client = client_for(provider);
    // "x" names no role and is skipped silently, as long as one known role remains.
    const Analysis analysis = analyze_image(client, (dir / "p.png").string(), {"menschen", "x"});
    EXPECT_EQ(analysis.answers, (Json{{"menschen", "Antwort menschen"}}));
    EXPECT_TRUE(analysis.errors.empty());
    ASSERT_EQ(provider.requests().size(), 1u);

    // Role names are case-sensitive, so "SZENE" is as unknown as "x" and nothing is left to ask.
    EXPECT_THROW(analyze_image(client, (dir / "p.png").string(), {"x", "SZENE"}), ValueError);
    // The count is still the one from the first call, so the error is raised before any request
    // goes out.
    EXPECT_EQ(provider.requests().size(), 1u);
}

TEST(AnalyzeImage, OverallTimeOutRaisesAfterTheRunningQuestionAndStartsNoOther) {
    TempDir dir;
    write_file(dir / "p.png", encode_png(halves(40, 30)));
    // The stall of 1.5 outlasts the overall limit of 0.2 passed below, so time runs out while the
    // first answer is still pending.
    FakeProvider provider(R"({"/chat/completions": [{"stall": 1.5, "chat": "spaet"}]})");
    DeepSeek client = client_for(provider);
    EXPECT_THROW(analyze_image(client, (dir / "p.png").string(), {"szene", "licht"}, 1, 0.2), TimeoutError);
    // One worker: the first question was running when time ran out, the second never started.
    EXPECT_EQ(provider.requests().size(), 1u);
}

TEST(BriefFromAnalysis, FixedRoleOrderWithoutEmptyAnswers) {
    // The keys are deliberately out of order. The result follows the fixed role order instead,
    // drops the empty "menschen" and the absent "farbcharakter" alike, and ends without a line
    // feed.
    const Json answers{{"stimmung", "ruhig"}, {"menschen", ""}, {"szene", "Ein Hafen."}, {"licht", "weich"}};
    EXPECT_EQ(brief_from_analysis(answers), "SZENE: Ein Hafen.\nLICHT: weich\nSTIMMUNG: ruhig");
    EXPECT_EQ(brief_from_analysis(Json::object()), "");
}

// ---------------------------------------------------------------------------------------

const char* const VALID_LOOK =
    R"({"temperature": 0.1, "tint": 0, "contrast": 0.2, "saturation": -0.1, "lift": 0, "gain": 0,)"
    R"( "gamma": 0, "shadow_tint": [0, 0.05], "highlight_tint": [0.02, 0], "protect_skin": 0.5,)"
    R"( "strength": 0.7, "rationale": "Etwas waermer."})";

TEST(DecideLook, SendsStatisticsWithDefaultsAndReturnsTheValidatedLook) {
    // The look sits in a code fence after a line of prose, so decide_look has to find the JSON
    // object inside the text.
    const std::string fenced = std::string("Hier:\n```json\n") + VALID_LOOK + "\n```";
    FakeProvider provider(Json{{"/chat/completions", Json::array({Json{{"chat", fenced}}})}});
    DeepSeek client = client_for(provider);
    const Json stats{{"mean_l", 0.5}, {"skin_fraction", 0.0}, {"ort", "Küste"}};
    // The empty style is replaced by the default one, and the reference analysis left out here
    // appears as "(keine)" in the message.
    const Json look = decide_look(client, stats, "", "Szene mit Möwe");
    EXPECT_EQ(look["strength"], 0.7);
    EXPECT_EQ(look["rationale"], "Etwas waermer.");

    const Json body = provider.requests().at(0)["body"];
    EXPECT_EQ(body["model"], "text-m");
    EXPECT_EQ(body["temperature"], 0.25);
    EXPECT_EQ(body["max_tokens"], 1200);
    EXPECT_EQ(body["response_format"], (Json{{"type", "json_object"}}));
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", GRADE_SYSTEM}}));
    EXPECT_EQ(body["messages"][1]["role"], "user");
    // The statistics travel as text, so the exact spelling counts: a space after each comma and
    // colon, keys in insertion order, 0.0 with its fraction and umlauts unescaped.
    EXPECT_EQ(body["messages"][1]["content"],
              "{\"gemessene_statistik\": {\"mean_l\": 0.5, \"skin_fraction\": 0.0, \"ort\": \"Küste\"}, "
              "\"gewuenschter_stil\": \"natuerlich, filmisch, saubere Hauttoene\", "
              "\"analyse_eigenes_material\": \"Szene mit Möwe\", \"analyse_referenzbild\": \"(keine)\"}");
}

TEST(DecideLook, PromptHasFourteenLinesWithoutFinalLineFeed) {
    const std::string& text = GRADE_SYSTEM;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
    EXPECT_NE(text.back(), '\n');
    // Pins the blank line before the format example and the leading space on its second line,
    // which a count of line feeds alone would not notice.
    EXPECT_NE(text.find("\n\n{\"temperature\": -1..1, \"tint\": -1..1, \"contrast\": -1..1, \"saturation\": -1..1,\n"
                        " \"lift\": -1..1, \"gain\": -1..1, \"gamma\": -1..1,\n"),
              std::string::npos);
}

TEST(DecideLook, AnswersThatBreakTheContractReachTheCaller) {
    struct Case {
        const char* name;
        std::string answer;
        // Null means that only the exception type is checked and the wording is left open.
        const char* message;
    };
    // Inserts the number as raw text, because a double could not carry these values to the parser:
    // a 1 with 400 zeros and 1e400 both exceed the largest double, about 1.8e308. The other fields
    // are valid, so only strength can cause the error.
    const auto look_with_strength = [](const std::string& strength) {
        return R"({"temperature": 0, "tint": 0, "contrast": 0, "saturation": 0, "lift": 0, "gain": 0, "gamma": 0,
                   "shadow_tint": [0, 0], "highlight_tint": [0, 0], "protect_skin": 0, "rationale": "x",
                   "strength": )" + strength + "}";
    };
    const Case cases[] = {
        {"list", "[0.1, 0.2]", "Die KI-Antwort muss ein vollstaendiges Look-Objekt sein."},
        {"missing", R"({"rationale": "x"})", nullptr},
        // Python reads the first as an int that float() refuses, the second as infinity.
        {"integer beyond the double range", look_with_strength("1" + std::string(400, '0')),
         "KI-Parameter strength ist keine endliche Zahl."},
        {"float literal beyond the double range", look_with_strength("1e400"),
         "KI-Parameter strength muss endlich und zwischen 0 und 1 sein."},
    };
    Json responses = Json::array();
    for (const Case& c : cases) responses.push_back(Json{{"when", std::string("case-") + c.name + "!"}, {"chat", c.answer}});
    FakeProvider provider(Json{{"/chat/completions", responses}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeepSeek client = client_for(provider);
        // The style is copied into the user message, which makes it the way to bring the case name
        // to the provider's "when" match.
        const std::string style = std::string("case-") + c.name + "!";
        if (c.message)
            EXPECT_THROW_MESSAGE(decide_look(client, Json::object(), style), ValueError, c.message);
        else
            EXPECT_THROW(decide_look(client, Json::object(), style), ValueError);
    }
    // A look that fails validation is not asked for again: each case costs exactly one request.
    EXPECT_EQ(provider.requests().size(), std::size(cases));
}

}  // namespace
}  // namespace lumivane::deepseek
