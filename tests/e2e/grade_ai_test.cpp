// `grade` with a model, through the built program against a scripted provider on
// 127.0.0.1: the model-use record, the vision descriptions and their reported models, the
// look and its strength, method names, and every stage failure ending the run with
// nothing written and no vision folder left behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "fake_provider.hpp"
#include "lumivane/cube.hpp"
#include "run_program.hpp"
#include "support/json_out.hpp"
#include "test_support.hpp"

using namespace lumivane;
using namespace lumivane::testing;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Runs `grade` as a child process against servers on the loopback address and checks the JSON
// record, the written LUT, the requests sent and what is left on disk. look, look_response and
// description build the scripted answers; write_config then stores the server's URL in the HOME
// folder, where the engine finds it without a --config option. Pictures are described first and
// the look is requested afterwards, so the number of requests tells how far a run got.
// SilentServer replaces the scripted provider where a run has to be stopped in the middle of a
// request.
Json look(double strength, const std::string& rationale = "Waermer, sanfte Lichter.") {
    // to_string writes six decimals, so 0.8 goes in as 0.800000 and parses back to 0.8.
    // `rationale` is inserted without escaping, so it must not contain quotes, backslashes or line
    // breaks.
    return Json::parse(R"({"temperature": 0.3, "tint": 0.0, "contrast": 0.1, "saturation": -0.1, "lift": 0.05,
        "gain": 0.0, "gamma": 0.0, "shadow_tint": [0.0, -0.02], "highlight_tint": [0.03, 0.04],
        "protect_skin": 0.7, "strength": )" + std::to_string(strength) + R"(, "rationale": ")" + rationale + "\"}");
}

// The look request carries the grading system message; the picture requests do not.
Json look_response(const Json& answer, const char* model = "t-2025") {
    // "when" ties the answer to the request containing that text. This lets the tests list the
    // look first although the picture request arrives first.
    return Json{{"when", "Du bist Colorist"}, {"chat", answer.dump()}, {"model", model}};
}

Json description(const std::string& text, const char* model) {
    Json r = Json{{"chat", text}};
    // A null pointer becomes an explicit JSON null, which stands for a provider that names no
    // model.
    r["model"] = model ? Json(model) : Json(nullptr);
    return r;
}

// The two scenes have different texts, so a mix-up of source and reference shows in the record.
const char* const SOURCE_SCENE = "Ein Kaffeebecher auf einem Holztisch, drinnen, warmes Lampenlicht.";
const char* const REFERENCE_SCENE = "Ein See in der blauen Stunde, draussen, keine Menschen.";

// Configuration, LUT folder and the engine's temporary folder all lie below one directory, so
// files and vision_folders can find whatever a run leaves behind.
class GradeAI : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumivane-grade-ai-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // grade_raw passes this folder as TMPDIR, so it has to exist before the engine starts.
        fs::create_directories(path("tmp"));
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // A DeepSeek connection to `url`; `extra` is merged over it.
    void write_config(const std::string& url, const Json& extra = Json::object()) const {
        Json cfg = Json::object();
        cfg["lut_dir"] = path("luts");
        // The first test reads this size back from the written LUT.
        cfg["lut_size"] = 17;
        cfg["ai_backend"] = "api";
        cfg["ai_provider"] = "deepseek";
        cfg["api_key"] = "sk-test-geheim";
        cfg["base_url"] = url;
        cfg["model"] = "t-model";
        cfg["vision_model"] = "v-model";
        cfg["style"] = "";
        // The merge replaces whole top-level keys: a nested object in `extra` takes the place of
        // the old one and is not combined with it.
        for (const auto& [k, v] : extra.items()) cfg[k] = v;
        std::ofstream(path(".lumivane_deepseek.json")) << cfg.dump();
    }

    // Gives the plain result, for runs that are meant to fail or to print text. No --config is
    // passed, so write_config has to be called before.
    ProgramResult grade_raw(std::vector<std::string> args) const {
        args.insert(args.begin(), {engine_path(), "-m", "lumivane.cli", "grade"});
        return run_program(args, "", {{"HOME", dir_}, {"TMPDIR", path("tmp")}}, {"DEEPSEEK_API_KEY"});
    }

    Json grade(std::vector<std::string> args) const {
        args.push_back("--json");
        const ProgramResult r = grade_raw(args);
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(r.err, "");
        // EXPECT does not stop the helper, so output that is not one JSON line is caught here and
        // an empty object is returned instead of parsing it.
        if (r.status != 0 || std::count(r.out.begin(), r.out.end(), '\n') != 1) {
            ADD_FAILURE() << "expected one JSON line, got: " << r.out;
            return Json::object();
        }
        return Json::parse(r.out);
    }

    // Directory iteration has no fixed order, so the paths are sorted to make two snapshots
    // comparable. Folders are left out; an empty frame folder would be seen only by
    // vision_folders.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir_).string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Searches the whole test folder, because the frames may be put below the LUT folder as well
    // as below TMPDIR.
    std::vector<std::string> vision_folders() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (e.path().filename().string().rfind(".lumivane-vision-", 0) == 0) out.push_back(e.path().string());
        return out;
    }

    std::string dir_;
};

// A server on 127.0.0.1 that takes one request whole and never answers.
class SilentServer {
public:
    SilentServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the system picks a free one and parallel runs do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        // The order matters: getsockname can report the chosen port only after bind, and it writes
        // it back into `address`.
        if (listener_ < 0 || ::bind(listener_, raw, sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, raw, &length) != 0)
            throw std::runtime_error("silent server: no socket");
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        // The connection stays open until here. Closing it earlier would end the engine's wait
        // with a connection error.
        if (client_ >= 0) ::close(client_);
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Waits for a connection and reads its request: the headers and the body they announce.
    bool await_request() {
        // False after the time limit, so a test whose engine never connects fails instead of
        // hanging.
        if (!readable(listener_)) return false;
        client_ = ::accept(listener_, nullptr, nullptr);
        std::string request;
        char buffer[65536];
        while (readable(client_)) {
            const ssize_t got = ::read(client_, buffer, sizeof buffer);
            // 0 means that the peer closed the connection and a negative value is an error; either
            // way the request is incomplete.
            if (got <= 0) return false;
            request.append(buffer, static_cast<std::size_t>(got));
            const std::size_t end = request.find("\r\n\r\n");
            const std::size_t field = request.find("Content-Length: ");
            // A request may arrive in pieces, so reading goes on until the headers are complete
            // and the length is known. The field name is matched in exactly this spelling.
            if (end == std::string::npos || field == std::string::npos) continue;
            // 4 is the length of the blank-line separator and 16 that of "Content-Length: ". With
            // the headers ending at 200 and a length of 1000, the request is whole at 1204 bytes.
            if (request.size() >= end + 4 + std::stoul(request.substr(field + 16))) return true;
        }
        return false;
    }

private:
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        // Waits up to 120000 ms, two minutes, on each call. Only 1 counts as ready; 0 is the time
        // limit and -1 an error.
        return ::poll(&p, 1, 120000) == 1;
    }
    // -1 marks a descriptor that is not open, which is how the destructor knows whether a client
    // was accepted.
    int listener_ = -1, client_ = -1, port_ = 0;
};

// The user payload of the look request among the recorded requests.
Json look_payload(const std::vector<Json>& requests) {
    for (const Json& r : requests) {
        const Json& messages = r["body"]["messages"];
        if (messages.size() == 2 && messages[0]["role"] == "system")
            return Json::parse(messages[1]["content"].get<std::string>());
    }
    return Json();
}

}  // namespace

TEST_F(GradeAI, LookWithoutReferenceKeepsItsStrengthAndRecordsTheVisionModel) {
    REQUIRE_CORPUS();
    // One answer for the look and one for the only picture; "v-model-0401" differs from the
    // configured "v-model" to tell the reported name from the requested one.
    FakeProvider provider(Json{{"/chat/completions", {look_response(look(0.8)), description(SOURCE_SCENE, "v-model-0401")}}});
    write_config(provider.url());
    const std::string src = corpus("photos/interior_warm_coffee.png");
    const Json r = grade({src});

    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(dump_json(r["ai"]),
              R"({"requested": true, "used": true, "backend": "api", "provider": "deepseek", "model": "t-2025", )"
              R"("vision_used": true, "image_roles": [{"role": "source", "file": "interior_warm_coffee.png", )"
              R"("model_requested": "v-model", "model": "v-model-0401"}], "model_requested": "t-model", )"
              R"("vision_model_requested": "v-model", "vision_model": "v-model-0401", "vision_models": )"
              R"(["v-model-0401"]})");
    EXPECT_EQ(r["method"], "normalize_plus_ai_look");
    EXPECT_EQ(r["scene_description"], SOURCE_SCENE);
    // Without a reference the model's strength is used in full; the next test shows the same 0.8
    // after a reference match.
    EXPECT_EQ(r["ai_look_strength"], 0.8);
    EXPECT_EQ(r["rationale"], "Waermer, sanfte Lichter.");
    EXPECT_EQ(dump_json(r["look_params"]), dump_json(look(0.8)));
    EXPECT_THAT(r["steps"], ElementsAre("1 Frame(s) analysiert", "Szene per Vision-Modell beschrieben",
                                        "Validierte Look-Parameter vom Sprachmodell"));
    const Cube lut = Cube::load(r["lut_path"]);
    EXPECT_EQ(lut.title, "Lumivane KI-Look");
    EXPECT_EQ(lut.size, 17);
    EXPECT_THAT(vision_folders(), IsEmpty());

    // Picture first, with the vision model; then the look with the text model.
    const std::vector<Json> requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Json& picture = requests[0]["body"];
    EXPECT_EQ(picture["model"], "v-model");
    const std::string url = picture["messages"][0]["content"][1]["image_url"]["url"];
    EXPECT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
    EXPECT_EQ(requests[1]["body"]["model"], "t-model");
    const Json payload = look_payload(requests);
    // The model must be given the same measurements that the record shows to the user.
    EXPECT_EQ(payload["gemessene_statistik"], r["source_stats"]);
    EXPECT_EQ(payload["analyse_eigenes_material"], SOURCE_SCENE);
    EXPECT_EQ(payload["analyse_referenzbild"], "(keine)");

    // The text form shows the vision and look lines and the rationale.
    const ProgramResult text = grade_raw({src, "--out", path("text.cube")});
    EXPECT_EQ(text.status, 0) << text.err;
    // The description is shorter than 120 characters, so all of it has to appear, directly
    // followed by the line break.
    EXPECT_NE(text.out.find(std::string("\n  Szene (Vision): ") + std::string(SOURCE_SCENE).substr(0, 120) + "\n"),
              std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\n  KI-Look: Waermer, sanfte Lichter.\n"), std::string::npos);
    EXPECT_NE(text.out.find("\nBegruendung: Waermer, sanfte Lichter.\n"), std::string::npos);
    EXPECT_NE(text.out.find("\nVerfahren: normalize_plus_ai_look\n"), std::string::npos);
}

TEST_F(GradeAI, AfterAReferenceMatchTheLookIsCappedAndBothModelsAreRecorded) {
    REQUIRE_CORPUS();
    struct Case {
        const char* name;
        const char* source_model;
        const char* reference_model;
        std::string vision_model, vision_models;
    };
    // vision_model is filled only if both pictures report the same name, while vision_models lists
    // each name once. So m1 and m2 give null and both names, m1 twice gives "m1" and one entry,
    // and no names give null and an empty list.
    const Case cases[] = {
        {"different models", "m1", "m2", "null", R"(["m1", "m2"])"},
        {"same model", "m1", "m1", R"("m1")", R"(["m1"])"},
        {"no model reported", nullptr, nullptr, "null", "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider for each case starts with an empty request list, and its new address has
        // to be written to the configuration again.
        FakeProvider provider(Json{{"/chat/completions",
                                    {look_response(look(0.8)), description(SOURCE_SCENE, c.source_model),
                                     description(REFERENCE_SCENE, c.reference_model)}}});
        write_config(provider.url());
        const Json r = grade({corpus("photos/interior_warm_coffee.png"), "-r",
                              corpus("refsets/cool_blue/blue_dusk_lake.jpg"), "--out", path("match.cube")});
        EXPECT_EQ(r["method"], "reference_match_plus_ai_look");
        // The reference match already shapes the picture, so the 0.8 is applied as 0.35 only.
        // look_params still holds what the model answered.
        EXPECT_EQ(r["ai_look_strength"], 0.35);
        EXPECT_EQ(r["look_params"]["strength"], 0.8);
        EXPECT_EQ(dump_json(r["ai"]["vision_model"]), c.vision_model);
        EXPECT_EQ(dump_json(r["ai"]["vision_models"]), c.vision_models);
        ASSERT_EQ(r["ai"]["image_roles"].size(), 2u);
        // The source comes first in image_roles, so the reference is entry 1.
        EXPECT_EQ(dump_json(r["ai"]["image_roles"][1]),
                  R"({"role": "reference", "file": "blue_dusk_lake.jpg", "model_requested": "v-model", "model": )" +
                      (c.reference_model ? "\"" + std::string(c.reference_model) + "\"" : std::string("null")) + "}");
        EXPECT_EQ(r["reference_scene_description"], REFERENCE_SCENE);
        EXPECT_THAT(r["steps"], ElementsAre("1 Frame(s) analysiert", "Szene per Vision-Modell beschrieben",
                                            "Referenz-Match (banded)", "Validierte Look-Parameter vom Sprachmodell"));
        EXPECT_EQ(Cube::load(path("match.cube")).title, "Lumivane KI-Look");
        EXPECT_THAT(vision_folders(), IsEmpty());

        const std::vector<Json> requests = provider.requests();
        // Two picture requests and one for the look.
        ASSERT_EQ(requests.size(), 3u);
        // The brief is packed twice: a JSON text inside the payload, which is itself a JSON text
        // inside the message.
        const Json brief = Json::parse(look_payload(requests)["analyse_referenzbild"].get<std::string>());
        EXPECT_THAT(keys_of(brief), ElementsAre("reference_stats", "reference_files", "scene",
                                                "source_stats_before_match", "already_applied", "instruction"));
        EXPECT_EQ(brief["scene"], REFERENCE_SCENE);
        EXPECT_EQ(brief["already_applied"], "reference_match");
        EXPECT_EQ(brief["source_stats_before_match"], r["source_stats"]);
    }
}

TEST_F(GradeAI, NoVisionWithAConnectionThatTakesNoPictures) {
    REQUIRE_CORPUS();
    FakeProvider provider(Json{{"/chat/completions", {look_response(look(0.5), "gpt-x")}}});
    Json profiles = Json::object();
    // The provider's profile supplies its own key, address and model. It has no vision model,
    // which is harmless only because the run uses --no-vision.
    profiles["openai_compatible"] = Json{{"api_key", "sk-o"}, {"base_url", provider.url()}, {"model", "gpt-x"}};
    write_config(provider.url(), Json{{"ai_provider", "openai_compatible"}, {"ai_profiles", profiles}});
    const Json r = grade({corpus("photos/interior_warm_coffee.png"), "--no-vision", "-L",
                          corpus("luts/teal_cinema_16.cube"), "--name", "Teal"});
    // With vision off, the record must drop the keys for the vision models entirely instead of
    // showing them as null.
    EXPECT_EQ(dump_json(r["ai"]), R"({"requested": true, "used": true, "backend": "api", "provider": )"
                                  R"("openai_compatible", "model": "gpt-x", "vision_used": false, "image_roles": [], )"
                                  R"("model_requested": "gpt-x"})");
    EXPECT_EQ(r["method"], "reference_lut_plus_ai_look");
    // A reference LUT limits the look just as a reference picture does: 0.5 becomes 0.35.
    EXPECT_EQ(r["ai_look_strength"], 0.35);
    EXPECT_FALSE(r.contains("scene_description"));
    EXPECT_EQ(Cube::load(r["lut_path"]).title, "Teal");
    ASSERT_EQ(provider.requests().size(), 1u);
    const Json brief = Json::parse(look_payload(provider.requests())["analyse_referenzbild"].get<std::string>());
    EXPECT_EQ(brief["reference_lut"], "teal_cinema_16.cube");
    EXPECT_EQ(brief["reference_lut_size"], 16);
}

TEST_F(GradeAI, EveryStageFailureEndsTheRunWithNothingWritten) {
    REQUIRE_CORPUS();
    const std::string src = corpus("photos/interior_warm_coffee.png");
    // Only this value is changed, so the ValueError expected for the look comes from the
    // saturation of 2.5.
    Json breach = look(0.5);
    breach["saturation"] = 2.5;
    // The answer ends normally with "stop" but has empty content and a refusal text. The expected
    // message is the general one, so the provider's wording is not passed on.
    Json refused_body = Json::parse(R"({"model": "t-2025", "choices": [{"finish_reason": "stop",
        "message": {"role": "assistant", "content": "", "refusal": "Dabei kann ich nicht helfen."}}]})");
    Json no_vision_profile = Json::object();
    struct Case {
        const char* name;
        Json responses;
        Json config;
        std::string error_prefix;
        std::size_t requests;
    };
    // The request counts show where each run stops: 0 means that the settings were rejected before
    // connecting, 1 that a failed description prevents the look request, and 2 that the look
    // itself failed. A description made only of spaces and line breaks counts as empty.
    const Case cases[] = {
        {"not enabled", Json::array(), Json{{"api_key", ""}},
         "DeepSeekError: KI ist ausgewaehlt, aber die Verbindung ist nicht eingerichtet. Zugang/Anbieter pruefen "
         "oder bewusst Offline waehlen.",
         0},
        {"no vision model", Json::array(), Json{{"ai_provider", "openai_compatible"}},
         "DeepSeekError: Vision ist ausgewaehlt. Bitte ein Vision-Modell eintragen oder Vision ausschalten.", 0},
        {"blank description", Json::array({look_response(look(0.5)), description("   \n  ", "m1")}), Json::object(),
         "DeepSeekError: Leere oder abgelehnte Antwort vom KI-Modell.", 1},
        {"description refused", Json::array({look_response(look(0.5)), Json{{"status", 401}}}), Json::object(),
         "DeepSeekError: ", 1},
        {"look cut off",
         Json::array({Json{{"when", "Du bist Colorist"}, {"chat", look(0.5).dump()}, {"finish_reason", "length"}},
                      description(SOURCE_SCENE, "m1")}),
         Json::object(), "DeepSeekError: Keine vollstaendige KI-Antwort: Abbruch, Ablehnung oder Tokenlimit.", 2},
        {"look refused",
         Json::array({Json{{"when", "Du bist Colorist"}, {"json", refused_body}}, description(SOURCE_SCENE, "m1")}),
         Json::object(), "DeepSeekError: Leere oder abgelehnte Antwort vom KI-Modell.", 2},
        {"look breaks the contract", Json::array({look_response(breach), description(SOURCE_SCENE, "m1")}),
         Json::object(), "ValueError: ", 2},
        {"look is prose", Json::array({Json{{"when", "Du bist Colorist"}, {"chat", "Etwas waermer bitte."}},
                                       description(SOURCE_SCENE, "m1")}),
         Json::object(), "ValueError: ", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProvider provider(Json{{"/chat/completions", c.responses}});
        Json cfg = c.config;
        // The profile is added here because the provider's address is known only once it runs. The
        // top-level "v-model" is still configured, yet the case expects the complaint about a
        // missing vision model, so it does not stand in for the profile's own.
        if (cfg.value("ai_provider", "") == "openai_compatible")
            cfg["ai_profiles"] = Json{{"openai_compatible", {{"api_key", "sk-o"}, {"base_url", provider.url()},
                                                             {"model", "gpt-x"}}}};
        write_config(provider.url(), cfg);
        // Taken after write_config, so the configuration file is in both snapshots and only files
        // from the run can make a difference.
        const std::vector<std::string> before = files();
        const ProgramResult j = grade_raw({src, "--json"});
        EXPECT_EQ(j.status, 1);
        EXPECT_EQ(j.err, "");
        ASSERT_EQ(j.out.rfind("{\"error\": \"" + c.error_prefix, 0), 0u) << j.out;
        // The record must not come out half filled: the error is its only key.
        EXPECT_EQ(keys_of(Json::parse(j.out)), std::vector<std::string>{"error"});
        EXPECT_EQ(j.out.find("sk-test-geheim"), std::string::npos);
        EXPECT_EQ(provider.requests().size(), c.requests);
        EXPECT_EQ(files(), before);
        EXPECT_THAT(vision_folders(), IsEmpty());
    }
}

// A stop while the vision request waits for its answer: the frame folder in the LUT folder
// goes, nothing is written, and the engine ends by the signal it was sent.
TEST_F(GradeAI, AStopDuringARequestRemovesTheFrameFolderAndEndsByTheSignal) {
    REQUIRE_CORPUS();
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // Each signal gets its own server, since a SilentServer keeps track of one client only.
        SilentServer server;
        // The long timeout keeps the engine from giving up by itself before the signal arrives.
        write_config(server.url(), {{"ai_timeout", 600}});
        const std::string source = corpus("photos/interior_warm_coffee.png").string();
        // The test needs the process id while the engine is still running, so it starts the
        // program without waiting for its end.
        const pid_t engine = start_program({engine_path(), "-m", "lumivane.cli", "grade", source},
                                           {{"HOME", dir_}, {"TMPDIR", path("tmp")}, {"DEEPSEEK_API_KEY", ""}});
        // Once the whole request has arrived, the engine can only be waiting for the answer, so
        // the signal does not hit it during start-up.
        ASSERT_TRUE(server.await_request()) << "the vision request never came";
        // Proves that the folder exists at this moment; otherwise finding none afterwards would
        // say nothing about the clean-up.
        EXPECT_THAT(vision_folders(), ::testing::SizeIs(1));
        ASSERT_EQ(::kill(engine, signal), 0);
        int status = 0;
        // Waits for the engine's end, so the folder checks below cannot run ahead of its clean-up.
        ASSERT_EQ(::waitpid(engine, &status, 0), engine);
        // An ordinary exit with a code such as 143 (128 + 15 for SIGTERM) is not enough: the
        // process must actually have died from the signal, which is what a calling shell looks at.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
        EXPECT_THAT(vision_folders(), IsEmpty());
        EXPECT_THAT(files(), ElementsAre(".lumivane_deepseek.json"));
    }
}

