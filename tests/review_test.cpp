// The result review: picture analyses, the judgement request and its failures, the text
// rendering, and the review the configuration selects against a scripted provider.
#include "lumivane/review.hpp"

#include <gmock/gmock.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "fake_provider.hpp"
#include "lumivane/imageio.hpp"
#include "support/errors.hpp"
#include "test_support.hpp"

using namespace lumivane;
using lumivane::testing::keys_of;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

// Runs the review against a client that records each request before answering it, so a test can
// check both the returned JSON and what was asked for. The fixture writes two small pictures per
// test, and the default vision callback tells them apart by the reference's data URL. Tests
// replace the vision or judgement callback, call review::review and read the recorded requests
// back through judgement_requests and payload. The two tests at the end go through
// review_configured instead, one of them over HTTP with a FakeProvider. The prompt layout and
// als_text are checked with fixed data and need no client.
struct Request {
    Json messages;
    std::string model;
    double temperature;
    int max_tokens;
    bool force_json;
};

// A DeepSeek client whose requests are answered in-process. Picture questions are told
// apart by the role's question and by the picture they carry.
class ScriptedDeepSeek : public deepseek::DeepSeek {
public:
    // The two model names differ so that a recorded request shows which one was chosen. Since chat
    // is overridden below, answers come from the callbacks and not from this address.
    ScriptedDeepSeek() : DeepSeek("schluessel", "http://127.0.0.1:9", "text-m", "vision-m", 90, false) {}

    // Answer to a picture question: (data URL of the picture, role) → answer; throw to fail.
    std::function<std::string(const std::string& url, const std::string& role)> vision;
    std::function<std::string()> judgement;

    std::string chat(const Json& messages, const std::string& model, double temperature, int max_tokens,
                     bool force_json) override {
        {
            // The lock covers only the recording and is released before a callback runs. Calls
            // from several threads may therefore run the callbacks at the same time, so a callback
            // that changes shared state needs its own lock.
            std::lock_guard<std::mutex> lock(mutex_);
            requests.push_back({messages, model, temperature, max_tokens, force_json});
        }
        // The judgement is recognised by its leading system message. Anything else is taken as a
        // picture question with its text in block 0 and the picture in block 1; at() throws if a
        // block is missing.
        if (messages.at(0).at("role") == "system") return judgement();
        const Json& blocks = messages.at(0).at("content");
        const std::string question = blocks.at(0).at("text");
        const std::string url = blocks.at(1).at("image_url").at("url");
        // rfind with position 0 is a prefix test, so a question may continue after the role's text
        // and still match.
        for (const auto& [role, text] : deepseek::VISION_ROLES())
            if (question.rfind(text, 0) == 0) return vision(url, role);
        // An unmatched question fails like a refused request instead of being answered under the
        // wrong role.
        throw DeepSeekError("unbekannte Frage");
    }

    // Returns copies in order of arrival. It reads the list without the lock, so call it only once
    // the review has returned.
    std::vector<Request> judgement_requests() const {
        std::vector<Request> out;
        for (const Request& r : requests)
            if (r.messages.at(0).at("role") == "system") out.push_back(r);
        return out;
    }

    std::vector<Request> requests;

private:
    // Guards requests while chat appends to it.
    std::mutex mutex_;
};

class Review : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, which needs a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/lumivane-review-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        result_ = picture("ergebnis.png", {0.8, 0.5, 0.3});
        reference_ = picture("referenz.png", {0.1, 0.2, 0.6});
        // The answer names both picture and role, for example "Referenz licht", so a mixed-up
        // picture or role shows in the result.
        client_.vision = [this](const std::string& url, const std::string& role) {
            return (url == reference_url() ? "Referenz " : "Ergebnis ") + role;
        };
        client_.judgement = [] { return std::string(R"({"urteil": "Sitzt.", "passt_referenz_zum_material": true})"); };
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes a picture of one flat colour into the test's folder and returns the path from
    // save_preview. The two pictures need different colours, because their data URLs are what the
    // vision callback compares.
    std::string picture(const std::string& name, Vec3 colour) const {
        Image img(24, 32);
        for (Vec3& p : img.pixels) p = colour;
        return save_preview(img, dir_ + "/" + name);
    }
    std::string reference_url() const {
        // Encoded once per process, at the first call, and then reused by later tests although
        // each has its own folder. This works because SetUp writes the reference with the same
        // size and colour every time; a test that changes the reference picture cannot use this
        // value.
        static const std::string url = deepseek::DeepSeek::encode_image(reference_);
        return url;
    }
    Json payload() const {
        const auto j = client_.judgement_requests();
        // Decodes the user message of the latest judgement request, which is itself JSON text.
        // Without such a request the result is null.
        return j.empty() ? Json() : Json::parse(j.back().messages.at(1).at("content").get<std::string>());
    }
    review::Log collect() {
        // The callback holds the fixture's this pointer and must not outlive the test.
        return [this](const std::string& line) { log_.push_back(line); };
    }

    std::string dir_, result_, reference_;
    ScriptedDeepSeek client_;
    std::vector<std::string> log_;
};

}  // namespace

TEST(ReviewSystem, SeventeenLinesWithTheirIndentation) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each pass cuts at the next line break. The rest after the last break is added below, so a
    // prompt ending in a line break would yield an eighteenth, empty line.
    for (std::size_t nl; (nl = review::REVIEW_SYSTEM.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(review::REVIEW_SYSTEM.substr(start, nl - start));
    lines.push_back(review::REVIEW_SYSTEM.substr(start));
    // Must stop the test on a mismatch, because the loop below indexes a table of exactly 17
    // entries.
    ASSERT_EQ(lines.size(), 17u);
    // Number of leading blanks per line, with -1 for an empty line. Entry 9 is 27, for example,
    // which agrees with the full text of lines[9] checked further down.
    const int blanks[] = {0, 0, 0, -1, 0, 1, 1, 1, 27, 27, 1, 1, 16, 16, 16, -1, 0};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i + 1);
        if (blanks[i] < 0) {
            EXPECT_EQ(lines[i], "");
            continue;
        }
        // A line made of blanks alone gives npos here and fails, so it cannot pass as an indented
        // line.
        EXPECT_EQ(lines[i].find_first_not_of(' '), static_cast<std::size_t>(blanks[i]));
    }
    EXPECT_EQ(lines[0], "Du bist erfahrener Colorist und beurteilst ein fertiges Grading.");
    EXPECT_EQ(lines[4], R"({"urteil": "zwei bis drei Saetze, was gut sitzt und was nicht",)");
    EXPECT_EQ(lines[9], std::string(27, ' ') + R"(oder nicht",)");
    EXPECT_EQ(lines[14], std::string(16, ' ') + R"(Konkret und bildbeschreibend, kein Meta-Text."})");
    EXPECT_EQ(lines[16], "Sei knapp und ehrlich. Wenn das Grading nicht ueberzeugt, sage das.");
}

TEST_F(Review, BothPicturesAnalysedAndTheJudgementCopiedWithExtraMembers) {
    // The answer is wrapped in a Markdown code fence, which has to come off before the JSON can be
    // parsed.
    client_.judgement = [] {
        return std::string("```json\n{\"urteil\": \"Sitzt.\", \"passt_referenz_zum_material\": false, "
                           "\"analyse_referenz\": \"ersetzt\", \"zusatz\": [1, 2]}\n```");
    };
    const Json messwerte = Json::parse(R"({"delta_e": 2.5, "hinweis": "grün"})");
    const Json r = review::review(client_, result_, reference_, messwerte, "", collect());

    // ElementsAre also checks the order: analyse_referenz keeps its place before urteil even
    // though the answer replaced its value.
    EXPECT_THAT(keys_of(r), ElementsAre("analyse_ergebnis", "analyse_referenz", "urteil",
                                        "passt_referenz_zum_material", "zusatz"));
    EXPECT_EQ(r["analyse_ergebnis"].size(), 4u);
    for (const char* role : {"szene", "licht", "farbcharakter", "stimmung"})
        EXPECT_EQ(r["analyse_ergebnis"][role], std::string("Ergebnis ") + role);
    // A member of the answer replaces the earlier key of the same name.
    EXPECT_EQ(r["analyse_referenz"], "ersetzt");
    EXPECT_EQ(r["zusatz"], Json::array({1, 2}));
    EXPECT_THAT(log_, ::testing::IsEmpty());

    const auto judged = client_.judgement_requests();
    // Stops here if the count is wrong, since judged[0] is read from now on.
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0].messages.size(), 2u);
    EXPECT_EQ(judged[0].messages[0]["content"], review::REVIEW_SYSTEM);
    EXPECT_EQ(judged[0].messages[1]["role"], "user");
    EXPECT_EQ(judged[0].model, "text-m");
    EXPECT_EQ(judged[0].temperature, 0.35);
    EXPECT_EQ(judged[0].max_tokens, 1600);
    EXPECT_TRUE(judged[0].force_json);
    // 4 + 3 picture questions, all with the vision model.
    EXPECT_EQ(client_.requests.size(), 8u);

    const std::string text = judged[0].messages[1]["content"];
    // Searched in the raw text, because parsing would turn an escaped ü back into the same
    // character and hide the difference.
    EXPECT_NE(text.find("grün"), std::string::npos) << "non-ASCII written directly";
    const Json p = Json::parse(text);
    // Parsing and dumping again must give the same bytes, which pins the payload to the format of
    // dump_json.
    EXPECT_EQ(text, dump_json(p));
    EXPECT_THAT(keys_of(p), ElementsAre("ergebnis", "referenz", "messwerte", "gewuenschter_stil"));
    // The reference is asked one question fewer than the result, which has four.
    EXPECT_EQ(p["referenz"].size(), 3u);
    EXPECT_EQ(p["referenz"]["licht"], "Referenz licht");
    EXPECT_EQ(p["messwerte"], messwerte);
    // The empty style passed above is replaced by this default.
    EXPECT_EQ(p["gewuenschter_stil"], "natuerlich, filmisch");
}

TEST_F(Review, UnreadableResultPictureStopsBeforeAnyRequest) {
    const Json r = review::review(client_, dir_ + "/fehlt.png", reference_, nullptr, "", collect());
    EXPECT_THAT(keys_of(r), ElementsAre("error"));
    EXPECT_THAT(r["error"].get<std::string>(), ::testing::StartsWith("Ergebnis nicht analysierbar: "));
    // Something must follow the prefix, so that the message also carries a reason.
    EXPECT_GT(r["error"].get<std::string>().size(), std::string("Ergebnis nicht analysierbar: ").size());
    // The reference is readable here, yet no question about it may be sent either.
    EXPECT_TRUE(client_.requests.empty());
}

TEST_F(Review, FailingReferenceCostsOnlyItsContribution) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // review opens the file.
    std::ofstream(dir_ + "/kaputt.jpg") << "kein Bild";
    const Json r = review::review(client_, result_, dir_ + "/kaputt.jpg", nullptr, "kuehl", collect());
    EXPECT_THAT(keys_of(r), ElementsAre("analyse_ergebnis", "urteil", "passt_referenz_zum_material"));
    // An unreadable reference becomes a log line, whereas an unreadable result ends the review
    // with an error.
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_THAT(log_[0], ::testing::StartsWith("Referenz nicht analysierbar: "));
    // The judgement is told in words that there is no reference, and a null messwerte arrives as
    // an empty object.
    EXPECT_EQ(payload()["referenz"], "(keine)");
    EXPECT_EQ(payload()["messwerte"], Json::object());
    EXPECT_EQ(payload()["gewuenschter_stil"], "kuehl");
}

TEST_F(Review, EveryQuestionFailingStillAsksForTheJudgement) {
    client_.vision = [this](const std::string& url, const std::string&) -> std::string {
        if (url == reference_url()) return "Referenz";
        throw DeepSeekError("Leere oder abgelehnte Antwort vom KI-Modell.");
    };
    const Json r = review::review(client_, result_, std::nullopt, nullptr, "", collect());
    // A readable picture whose questions all fail leaves an empty object and no error, so the
    // review goes on to the judgement.
    EXPECT_EQ(r["analyse_ergebnis"], Json::object());
    EXPECT_EQ(r["urteil"], "Sitzt.");
    EXPECT_EQ(client_.judgement_requests().size(), 1u);
    EXPECT_EQ(payload()["ergebnis"], Json::object());
    EXPECT_EQ(payload()["referenz"], "(keine)");
}

TEST_F(Review, JudgementFailuresKeepTheAnalyses) {
    struct Case {
        const char* name;
        std::function<std::string()> judgement;
        std::string error;  // prefix
    };
    // The first answer is not JSON at all, so only the prefix is fixed. The list and the text are
    // valid JSON but not objects and get a fixed message, and a failed request passes its own
    // message on.
    const Case cases[] = {
        {"not JSON", [] { return std::string("Das Grading ist gelungen."); }, "Urteil nicht erstellbar: "},
        {"a list", [] { return std::string("[1, 2]"); },
         "Urteil nicht erstellbar: Die Antwort des Modells ist kein JSON-Objekt."},
        {"a text", [] { return std::string("\"gut\""); },
         "Urteil nicht erstellbar: Die Antwort des Modells ist kein JSON-Objekt."},
        {"request fails", []() -> std::string {
             throw DeepSeekError("Keine vollstaendige KI-Antwort: Abbruch, Ablehnung oder Tokenlimit.");
         },
         "Urteil nicht erstellbar: Keine vollstaendige KI-Antwort: Abbruch, Ablehnung oder Tokenlimit."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client_.requests.clear();
        client_.judgement = c.judgement;
        const Json r = review::review(client_, result_, reference_, nullptr, "", collect());
        // On failure error stands where the judgement's members would be, and both analyses
        // remain.
        EXPECT_THAT(keys_of(r), ElementsAre("analyse_ergebnis", "analyse_referenz", "error"));
        EXPECT_THAT(r["error"].get<std::string>(), ::testing::StartsWith(c.error));
        EXPECT_GT(r["error"].get<std::string>().size(), std::string("Urteil nicht erstellbar: ").size());
        EXPECT_EQ(r["analyse_referenz"].size(), 3u);
    }
}

TEST(AlsText, RendersOnlyWhatIsThere) {
    struct Case {
        const char* name;
        const char* record;
        std::string text;
    };
    // The expected texts behave like lines joined by line breaks, where a section brings an empty
    // line in front of it. After "Gut." this gives two breaks before the section; with no urteil
    // the text starts with a single break. Only a literal false counts as a mismatch, so 0 and
    // null do not, and problem appears only together with a mismatch.
    const Case cases[] = {
        {"error wins", R"({"error": "Urteil nicht erstellbar: x", "urteil": "Gut."})",
         "Rueckmeldung nicht moeglich: Urteil nicht erstellbar: x"},
        {"empty error ignored", R"({"error": "", "urteil": "Gut."})", "Gut."},
        {"nothing", R"({"analyse_ergebnis": {"szene": "x"}})", ""},
        {"mismatch without problem", R"({"urteil": "Gut.", "passt_referenz_zum_material": false, "problem": ""})",
         "Gut.\n\nDie Referenz passt nicht zum Material."},
        {"mismatch with problem", R"({"passt_referenz_zum_material": false, "problem": "Nacht gegen Tag."})",
         "\nDie Referenz passt nicht zum Material.\n  Nacht gegen Tag."},
        {"absent, null or other values are no mismatch",
         R"({"urteil": "Gut.", "passt_referenz_zum_material": null, "problem": "p"})", "Gut."},
        {"zero is no mismatch", R"({"urteil": "Gut.", "passt_referenz_zum_material": 0})", "Gut."},
        {"true", R"({"urteil": "Gut.", "passt_referenz_zum_material": true, "problem": "p"})", "Gut."},
        {"everything",
         R"({"urteil": "U.", "passt_referenz_zum_material": false, "problem": "P.", "andere_lichtsituation": "A.",
             "empfohlene_referenz": "E.", "bildprompt": "same street by day"})",
         "U.\n\nDie Referenz passt nicht zum Material.\n  P.\n\nAndere Lichtsituation: A.\n\nBessere Referenz waere: "
         "E.\n\nPrompt fuer ein Bildmodell (kopierfertig):\n  same street by day"},
        {"empty members left out", R"({"urteil": "", "andere_lichtsituation": "", "bildprompt": "p"})",
         "\nPrompt fuer ein Bildmodell (kopierfertig):\n  p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(review::als_text(Json::parse(c.record)), c.text);
    }
}

// ---------------------------------------------------------------------------------------
// The command, through real HTTP to a scripted provider.

// The review the configuration selects: only API providers judge pictures; the configured
// style and models are the ones asked, and the log carries the notes.
TEST_F(Review, ConfiguredRefusesCommandLineBackendsAndUnsetConnections) {
    Json cli = Json::object();
    cli["ai_backend"] = "cli";
    cli["cli_provider"] = "claude";
    EXPECT_THROW_MESSAGE(review::review_configured(cli, result_), RuntimeError,
                         "Die Mehrfach-Bildpruefung 'review' unterstuetzt derzeit nur API-Anbieter. Fuer CLI-Modelle "
                         "den Kontextdialog verwenden.");

    Json no_key = Json::object();
    no_key["ai_backend"] = "api";
    no_key["api_key"] = "";
    const char* saved = std::getenv("DEEPSEEK_API_KEY");
    // Copied before the variable is removed, because the pointer from getenv need not stay valid
    // after that.
    const std::string old = saved ? saved : "";
    ::unsetenv("DEEPSEEK_API_KEY");
    EXPECT_THROW_MESSAGE(review::review_configured(no_key, result_), DeepSeekError,
                         "Fuer die Rueckmeldung die ausgewaehlte API-Verbindung einrichten.");
    // Put back only if it was set before, so later tests in this process see the environment
    // unchanged.
    if (saved) ::setenv("DEEPSEEK_API_KEY", old.c_str(), 1);
}

TEST_F(Review, ConfiguredAsksTheConfiguredModelsWithTheConfiguredStyle) {
    // The first rule matches words from the opening line of REVIEW_SYSTEM and so answers the
    // judgement; the rule without a condition answers the picture questions.
    lumivane::testing::FakeProvider provider(R"({"/chat/completions": [
        {"when": "beurteilst ein fertiges Grading",
         "chat": "{\"urteil\": \"Zu kuehl.\", \"passt_referenz_zum_material\": false, \"problem\": \"Nacht.\"}"},
        {"chat": "Eine Strasse."}]})");
    Json cfg = Json::object();
    cfg["ai_backend"] = "api";
    cfg["ai_provider"] = "deepseek";
    cfg["api_key"] = "sk-test";
    cfg["base_url"] = provider.url();
    cfg["model"] = "t-model";
    cfg["vision_model"] = "v-model";
    cfg["style"] = "warm";
    std::ofstream(dir_ + "/kaputt.jpg") << "kein Bild";

    std::vector<std::string> notes;
    const Json r = review::review_configured(cfg, result_, dir_ + "/kaputt.jpg",
                                             [&notes](const std::string& line) { notes.push_back(line); });
    EXPECT_THAT(keys_of(r), ElementsAre("analyse_ergebnis", "urteil", "passt_referenz_zum_material", "problem"));
    EXPECT_EQ(r["analyse_ergebnis"]["szene"], "Eine Strasse.");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_THAT(notes[0], ::testing::StartsWith("Referenz nicht analysierbar: "));

    const auto requests = provider.requests();
    // Four questions about the result and one judgement; the unreadable reference adds none.
    ASSERT_EQ(requests.size(), 5u);
    // The judgement comes last because its payload contains the analyses.
    const Json& judgement = requests.back()["body"];
    EXPECT_EQ(judgement["model"], "t-model");
    EXPECT_EQ(judgement["response_format"]["type"], "json_object");
    const Json p = Json::parse(judgement["messages"][1]["content"].get<std::string>());
    EXPECT_EQ(p["gewuenschter_stil"], "warm");
    EXPECT_EQ(p["messwerte"], Json::object());
    // The bound i + 1 leaves out the last request, which is the judgement and uses the text model.
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) EXPECT_EQ(requests[i]["body"]["model"], "v-model");
}
