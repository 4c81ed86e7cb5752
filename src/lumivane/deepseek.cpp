// DeepSeek, the OpenAI-style chat client every HTTP client builds on, and what is built on
// a client: the image preview sent to vision models, the parallel vision questions and
// the look decision.
#include "lumivane/deepseek.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "lumivane/ai_schema.hpp"
#include "lumivane/deepseek_detail.hpp"
#include "lumivane/imageio.hpp"
#include "support/base64.hpp"
#include "support/errors.hpp"
#include "support/stop.hpp"
#include "support/text.hpp"

namespace lumivane::deepseek {

namespace detail {

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace detail

using detail::without_trailing_slashes;

namespace {

// The content may be a plain text, as in probe and decide_look, or an array of blocks when a
// picture goes along, as in describe_scene and analyze_image.
Json user_message(Json content) {
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::move(content);
    return message;
}

Json text_block(const std::string& text) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = text;
    return block;
}

Json image_block(const std::string& data_url) {
    Json block = Json::object();
    block["type"] = "image_url";
    block["image_url"] = Json::object();
    block["image_url"]["url"] = data_url;
    return block;
}

const char* const SCENE_QUESTION =
    "Beschreibe dieses Bild in ein bis zwei Saetzen: Motiv, drinnen oder draussen, Tageszeit, "
    "Lichtstimmung, und ob Menschen zu sehen sind.";

}  // namespace

// ---------------------------------------------------------------------------------------
// DeepSeek

DeepSeek::DeepSeek(const Json& api_key, const std::string& base_url, const std::string& text_model,
                   const std::string& vision_model, const Json& timeout, bool allow_env_fallback)
    : base_url_(without_trailing_slashes(base_url.empty() ? DEFAULT_BASE_URL : base_url)),
      text_model_(text_model.empty() ? DEFAULT_TEXT_MODEL : text_model),
      vision_model_(vision_model.empty() ? DEFAULT_VISION_MODEL : vision_model),
      timeout_(timeout) {
    if (!truthy(api_key)) {
        const char* env = allow_env_fallback ? std::getenv("DEEPSEEK_API_KEY") : nullptr;
        // getenv returns null for an unset variable, which must not reach a string. Without a key
        // and without the fallback the key ends up as empty text.
        api_key_ = text::strip(env ? env : "");
    } else if (api_key.is_string()) {
        api_key_ = text::strip(api_key.get<std::string>());
    } else {
        // A key of the wrong kind is kept as it is, so the transport refuses it with its message.
        api_key_ = api_key;
    }
}

// Skips the slash trimming of the public constructor, so a derived client has to pass a base
// address that fits directly in front of the paths given to _post.
DeepSeek::DeepSeek(Unchecked, std::string provider, const Json& api_key, std::string base_url,
                   std::string text_model, std::string vision_model, const Json& timeout)
    : provider_(std::move(provider)),
      api_key_(api_key),
      base_url_(std::move(base_url)),
      text_model_(std::move(text_model)),
      vision_model_(std::move(vision_model)),
      timeout_(timeout) {}

// Looks at the key alone. A key of the wrong kind still counts as enabled and is refused only when
// a request is made.
bool DeepSeek::enabled() const { return truthy(api_key_); }

std::string DeepSeek::api_key() const {
    if (api_key_.is_string()) return api_key_.get<std::string>();
    return truthy(api_key_) ? dump_json(api_key_) : std::string();
}

// Returns a copy made under the lock; a reference would be read after the lock is gone, while
// another vision question may be replacing the text.
std::string DeepSeek::last_model() const {
    std::lock_guard<std::mutex> lock(last_model_mutex_);
    return last_model_;
}

void DeepSeek::set_last_model(std::string model) {
    std::lock_guard<std::mutex> lock(last_model_mutex_);
    last_model_ = std::move(model);
}

// Virtual, so a derived client can change how the request is sent and still use the answer checks
// in chat.
Json DeepSeek::_post(const std::string& path, const Json& body) {
    return post_json(base_url_ + path, body, api_key_, timeout_, provider_);
}

// Builds the request, sends it through _post and lets an answer through only after checking
// structure, finish reason, refusal and content in turn. Callers therefore never have to test for
// an empty or truncated result.
std::string DeepSeek::chat(const Json& messages, const std::string& model, double temperature,
                           int max_tokens, bool force_json) {
    const std::string chosen = model.empty() ? text_model_ : model;
    // The public constructor fills in a default model, so this catches clients built from
    // unchecked values with no text model.
    if (chosen.empty()) throw DeepSeekError("Bitte ein Modell fuer den ausgewaehlten Anbieter eintragen.");
    Json body = Json::object();
    body["model"] = chosen;
    body["messages"] = messages;
    body["temperature"] = temperature;
    body["max_tokens"] = max_tokens;
    // The field is left out entirely unless JSON is wanted. OpenAI-style JSON mode also expects
    // the messages themselves to ask for JSON, which GRADE_SYSTEM does for decide_look.
    if (force_json) {
        body["response_format"] = Json::object();
        body["response_format"]["type"] = "json_object";
    }
    const Json data = _post("/chat/completions", body);

    // Recorded before the answer is judged: a refused or cut-off answer still names its model.
    const Json* reported = find_member(data, "model");
    // A response without a usable model name clears the stored one, so the name of an earlier
    // request is not mistaken for this one's.
    set_last_model(reported && reported->is_string() ? reported->get<std::string>() : std::string());

    const Json* choices = find_member(data, "choices");
    // The order of the tests matters: the pointer is checked before it is followed, and the array
    // must be non-empty before element 0 is read.
    if (!choices || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
        throw DeepSeekError("Unerwartete Antwortstruktur vom KI-Anbieter.");
    const Json& choice = (*choices)[0];
    const Json* message = find_member(choice, "message");
    if (!message || !message->is_object()) throw DeepSeekError("Unerwartete Antwortstruktur vom KI-Anbieter.");

    const Json* finish = find_member(choice, "finish_reason");
    // Only "stop" passes. An answer cut at max_tokens reports "length" and is refused even though
    // it contains text, so half a JSON object never reaches parse_json.
    if (!finish || !finish->is_string() || finish->get<std::string>() != "stop")
        throw DeepSeekError("Keine vollstaendige KI-Antwort: Abbruch, Ablehnung oder Tokenlimit.");

    const Json* content = find_member(*message, "content");
    const Json* refusal = find_member(*message, "refusal");
    // Missing or non-text content is treated as empty, and trimming comes first so that an answer
    // of blanks is refused too.
    const std::string answer = content && content->is_string() ? text::strip(content->get<std::string>()) : "";
    // A refusal wins over content: when both are present the answer is still rejected.
    if (answer.empty() || (refusal && truthy(*refusal)))
        throw DeepSeekError("Leere oder abgelehnte Antwort vom KI-Modell.");
    return answer;
}

std::string DeepSeek::describe_scene(const std::string& image_path, int max_tokens) {
    Json content = Json::array({text_block(SCENE_QUESTION), image_block(encode_image(image_path))});
    const Json messages = Json::array({user_message(std::move(content))});
    return text::strip(chat(messages, vision_model_, 0.2, max_tokens, false));
}

// Tries the 8-bit loader with the size limit first, then the same loader at full size, then the
// general loader converted to 8 bits. Only the last two routes are resized here; the first relies
// on the loader having kept to max_side.
std::string DeepSeek::encode_image(const std::string& path, int max_side, int quality) {
    Rgb8 raster;
    // The 8-bit loader reduces large JPEGs while decoding; high-bit-depth grey pictures
    // take the double-precision path at full size and are resampled here.
    std::optional<Rgb8> small = max_side > 0 ? load_rgb8(path, max_side) : std::nullopt;
    if (small) {
        raster = std::move(*small);
    } else {
        std::optional<Rgb8> full = load_rgb8(path, 0);
        raster = full ? std::move(*full) : to_rgb8(load_image(path, 0));
        const int longer = std::max(raster.width, raster.height);
        if (longer > max_side) {
            // One factor for both sides keeps the proportions. 4096x2731 with max_side 512 gives
            // 0.125 and so 512x341, rounded down from 341.375. A 4096x4 strip would get height 0,
            // which the lower bound raises to 1.
            const double factor = static_cast<double>(max_side) / longer;
            const int width = std::max(1, static_cast<int>(std::floor(raster.width * factor)));
            const int height = std::max(1, static_cast<int>(std::floor(raster.height * factor)));
            raster = resize_lanczos(raster, width, height);
        }
    }
    return "data:image/jpeg;base64," + base64_encode(encode_jpeg(raster, quality));
}

// Sends two real requests, one for each model, through the same chat path as normal use, so the
// key, address and answer format are tested together.
Json DeepSeek::probe() {
    Json result = Json::object();
    const std::pair<const char*, std::string> targets[] = {{"text", text_model_}, {"vision", vision_model_}};
    for (const auto& [name, model] : targets) {
        const Json messages = Json::array({user_message("ok")});
        // The try sits inside the loop so a failing text model does not prevent the vision test.
        // Errors other than DeepSeekError leave the method.
        try {
            chat(messages, model, 0.3, 800, false);
            // The answer itself is not needed: chat returns only when it is complete and
            // non-empty.
            result[name] = "OK";
        } catch (const DeepSeekError& e) {
            result[name] = std::string("FEHLER: ") + e.what();
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Vision roles and analysis

const std::vector<std::pair<std::string, std::string>>& VISION_ROLES() {
    // Built on first use, which C++ makes thread-safe. The order matters, since it sets the
    // default question order and the line order in brief_from_analysis; the keys also serve as
    // result keys and, in capitals, as labels.
    static const std::vector<std::pair<std::string, std::string>> roles{
        {"szene",
         "Was ist auf dem Bild zu sehen? Motiv, drinnen oder draussen, Tageszeit, Jahreszeit falls "
         "erkennbar. Zwei Saetze."},
        {"licht",
         "Beschreibe nur die Lichtsituation: Woher kommt das Hauptlicht, ist es hart oder weich, gibt es "
         "sichtbare Lampen oder Leuchtreklame im Bild, wirkt das Licht aus einer Quelle oder aus mehreren "
         "verschiedenen? Zwei Saetze."},
        {"farbcharakter",
         "Welcher Bildlook ist das? Nenne die Look-Familie (zum Beispiel Teal-Orange, entsaettigt, Bleach "
         "Bypass, warm-nostalgisch, neon-kuehl), welche Farben das Bild beherrschen und ob der Kontrast "
         "flau, normal oder hart wirkt. Keine Zahlenwerte. Zwei Saetze."},
        {"menschen",
         "Sind Menschen im Bild? Wenn ja: wie gross im Bild, ist Gesicht oder Haut deutlich sichtbar, und "
         "wirken die Hauttoene natuerlich oder eingefaerbt? Wenn keine Menschen zu sehen sind, antworte "
         "nur: keine."},
        {"stimmung",
         "Welche Stimmung transportiert das Bild, und an welche Art von Film oder Video erinnert der Look? "
         "Ein bis zwei Saetze."},
    };
    return roles;
}

// The reply to this text goes through parse_json into ai_schema::validate_look, so a change to the
// keys or ranges here has to be checked against that contract.
const std::string GRADE_SYSTEM =
    "Du bist Colorist und entscheidest ueber den Look einer Aufnahme.\n"
    "Du bekommst gemessene Farbstatistiken (nicht das Bild) und optional eine\n"
    "Szenenbeschreibung. Antworte AUSSCHLIESSLICH mit einem JSON-Objekt, keine Erklaerung\n"
    "davor oder danach, mit genau diesen Schluesseln:\n"
    "\n"
    "{\"temperature\": -1..1, \"tint\": -1..1, \"contrast\": -1..1, \"saturation\": -1..1,\n"
    " \"lift\": -1..1, \"gain\": -1..1, \"gamma\": -1..1,\n"
    " \"shadow_tint\": [a,b], \"highlight_tint\": [a,b],\n"
    " \"protect_skin\": 0..1, \"strength\": 0..1, \"rationale\": \"ein Satz\"}\n"
    "\n"
    "temperature positiv = waermer, tint positiv = magenta, lift hebt die Schatten.\n"
    "shadow_tint/highlight_tint sind Oklab-a/b-Verschiebungen im Bereich -1..1.\n"
    "protect_skin hoch setzen, wenn skin_fraction spuerbar ueber 0 liegt.\n"
    "Sei zurueckhaltend: Werte ueber 0.6 nur bei klar erkennbarem Problem.";

// Encodes the picture once and lets worker threads take questions from a shared counter, while the
// calling thread waits for all outcomes or the deadline. A question that fails becomes an entry in
// errors and does not fail the call, so even a result with no answers at all returns normally.
Analysis analyze_image(DeepSeek& client, const std::string& image_path, const std::vector<std::string>& roles,
                       int max_workers, double timeout) {
    const auto& table = VISION_ROLES();
    std::vector<std::pair<std::string, std::string>> asked;
    if (roles.empty()) {
        asked = table;
    } else {
        for (const std::string& role : roles) {
            const auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == role; });
            // Unknown names are skipped, and known ones beyond the fifth are dropped. A name given
            // twice is asked twice, and the outcome that finishes later replaces the earlier one
            // of the same kind.
            if (it != table.end() && asked.size() < 5) asked.push_back(*it);
        }
    }
    // Both argument checks come before the picture is loaded and before any thread starts.
    if (asked.empty()) throw ValueError("Keine gueltige Bildfrage angegeben.");
    if (max_workers < 1) throw ValueError("Die Zahl der parallelen Bildfragen muss mindestens 1 sein.");

    const std::string data_url = DeepSeek::encode_image(image_path, 512, 82);

    struct Outcome {
        std::string role;
        bool ok;
        std::string text;
    };
    // The mutex guards all the other members. The workers hold references to this and other
    // locals, so the function must not return before they are joined.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t next = 0;
        bool cancelled = false;
        std::vector<Outcome> finished;
    } shared;

    auto work = [&] {
        for (;;) {
            std::size_t index;
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                // Testing and advancing the counter under one lock ensures that no question is
                // handed out twice.
                if (shared.cancelled || shared.next >= asked.size()) return;
                index = shared.next++;
            }
            // Read without the lock, which is fine because the list no longer changes once the
            // workers start.
            const auto& [role, question] = asked[index];
            Outcome outcome{role, false, {}};
            // The request runs outside the lock, otherwise the questions would go one after
            // another. An exception leaving a thread function would end the process, so everything
            // is caught and kept as text.
            try {
                Json content = Json::array(
                    {text_block(question + " Antworte ausschliesslich auf Deutsch."), image_block(data_url)});
                outcome.text = text::strip(client.chat(Json::array({user_message(std::move(content))}),
                                                   client.vision_model(), 0.2, 1500, false));
                outcome.ok = true;
            } catch (const std::exception& e) {
                // Cuts by code points, not bytes, so an umlaut at the limit is not split.
                outcome.text = text::first_code_points(e.what(), 180);
            } catch (...) {
                outcome.text = "Unbekannter Fehler bei der Bildfrage.";
            }
            std::lock_guard<std::mutex> lock(shared.mutex);
            // Each question taken adds exactly one outcome, whether it succeeded or failed; the
            // wait below counts on that.
            shared.finished.push_back(std::move(outcome));
            shared.changed.notify_all();
        }
    };

    // More threads than questions would be idle: 5 allowed workers and 2 questions start 2
    // threads. Values below 1 were refused above, because a negative number would turn into a huge
    // one in this cast.
    const std::size_t worker_count = std::min(static_cast<std::size_t>(max_workers), asked.size());
    std::vector<std::thread> workers;
    // Every way out (time-out, a thread that cannot start) stops handing out questions and
    // waits for the ones already running.
    auto drain = [&] {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.cancelled = true;
        }
        // Joined after the lock is released, since a running worker needs the mutex to store its
        // outcome and would otherwise block forever.
        for (std::thread& t : workers)
            if (t.joinable()) t.join();
    };
    try {
        // If a later thread cannot start, the earlier ones are still running, and destroying a
        // joinable std::thread ends the process; hence the drain before rethrowing.
        for (std::size_t i = 0; i < worker_count; ++i) workers.push_back(stop::start_thread(work));
    } catch (...) {
        drain();
        throw;
    }

    // A time-out beyond any sensible run is treated as no limit, so the clock cannot overflow.
    const double seconds = std::isnan(timeout) ? 0.0 : std::min(timeout, 1e9);
    // The cap of 1e9 seconds is 1e18 nanoseconds, below the 64-bit limit of about 9.2e18. NaN and
    // negative values become 0, a deadline that has already passed.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(seconds, 0.0)));
    bool complete;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        // The predicate covers spurious wake-ups and notifications sent before the wait began. Its
        // value at the deadline is what counts, so outcomes that are all in by then still make the
        // run complete.
        complete = shared.changed.wait_until(lock, deadline, [&] { return shared.finished.size() == asked.size(); });
    }
    // After the joins the outcomes can be read without the lock. On a time-out this still waits
    // for running requests, so the call can last longer than the time-out, and answers arriving
    // meanwhile do not change the decision.
    drain();
    if (!complete) throw TimeoutError("Zeitueberschreitung bei der Bildanalyse.");

    Analysis analysis;
    for (const Outcome& outcome : shared.finished)
        (outcome.ok ? analysis.answers : analysis.errors)[outcome.role] = outcome.text;
    return analysis;
}

// Walks the role table, not the answers, so the order is fixed and unknown keys are ignored.
// Answers for licht "Weich" and szene "Strand" give "SZENE: Strand", then "LICHT: Weich" on the
// next line.
std::string brief_from_analysis(const Json& answers) {
    std::string brief;
    for (const auto& [role, question] : VISION_ROLES()) {
        const Json* answer = find_member(answers, role.c_str());
        if (!answer || !truthy(*answer)) continue;
        std::string label = role;
        // toupper is undefined for negative values, hence the cast to unsigned char.
        for (char& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!brief.empty()) brief += "\n";
        brief += label + ": " + plain_text(*answer);
    }
    return brief;
}

// ---------------------------------------------------------------------------------------
// Look decision

Json decide_look(ModelClient& client, const Json& stats, const std::string& style, const std::string& scene,
                 const std::string& reference_brief) {
    // The inputs travel as one JSON object written out as the text of the user message. Empty
    // inputs are replaced by words, so the model sees that something is absent and not a blank
    // field.
    Json payload = Json::object();
    payload["gemessene_statistik"] = stats;
    payload["gewuenschter_stil"] = style.empty() ? "natuerlich, filmisch, saubere Hauttoene" : style;
    payload["analyse_eigenes_material"] = scene.empty() ? "(keine)" : scene;
    payload["analyse_referenzbild"] = reference_brief.empty() ? "(keine)" : reference_brief;

    Json system = Json::object();
    system["role"] = "system";
    system["content"] = GRADE_SYSTEM;
    const Json messages = Json::array({system, user_message(dump_json(payload))});
    const std::string answer = client.chat(messages, client.text_model(), 0.25, 1200, true);
    // Nothing is caught here: errors from the request, the parsing and the validation all reach
    // the caller, and no default look is substituted.
    return ai_schema::validate_look(parse_json(answer));
}

}  // namespace lumivane::deepseek
