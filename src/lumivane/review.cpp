/*
 * Turns the pictures of a finished grading into a written judgement. review_configured builds a
 * client from the configuration, turns away command-line backends and connections that are not set
 * up, and hands over to review. There the result picture is analysed first and the reference
 * second; the answers then go with the measurements and the wanted style to the text model as one
 * JSON message, and its reply is merged into the same record. Without the result nothing is
 * judged, without the reference the review goes on, and a failed judgement keeps the analyses.
 * als_text reads that record by the key names the system message asks for.
 */
#include "lumivane/review.hpp"

#include <iostream>
#include <vector>

#include "lumivane/ai_clients.hpp"
#include "support/errors.hpp"

namespace lumivane::review {
namespace {

const char* const CLI_REFUSED_MESSAGE =
    "Die Mehrfach-Bildpruefung 'review' unterstuetzt derzeit nur API-Anbieter. Fuer CLI-Modelle den "
    "Kontextdialog verwenden.";
const char* const NOT_ENABLED_MESSAGE = "Fuer die Rueckmeldung die ausgewaehlte API-Verbindung einrichten.";
const char* const NOT_AN_OBJECT_MESSAGE = "Die Antwort des Modells ist kein JSON-Objekt.";

// The result is asked for one role more than the reference, "stimmung".
const std::vector<std::string> RESULT_ROLES{"szene", "licht", "farbcharakter", "stimmung"};
const std::vector<std::string> REFERENCE_ROLES{"szene", "licht", "farbcharakter"};

// A member that counts as given: present and not empty (null, "", 0, false and empty
// containers do not).
std::string filled(const Json& result, const char* key) {
    // Values that are not strings go through plain_text, so a model that answers with a number or
    // a list where a sentence was asked for still yields printable text.
    const auto it = result.find(key);
    if (it == result.end() || !truthy(*it)) return "";
    return it->is_string() ? it->get<std::string>() : plain_text(*it);
}

void emit(const Log& log, const std::string& line) {
    if (log) log(line);
    else std::cout << line << "\n" << std::flush;
}

}  // namespace

// als_text looks up each key named here, so renaming one means changing both places. The header's
// extern declaration gives this constant external linkage; a const at namespace scope would
// otherwise stay private to its source file.
const std::string REVIEW_SYSTEM =
    "Du bist erfahrener Colorist und beurteilst ein fertiges Grading.\n"
    "Du bekommst eine Beschreibung des Ergebnisses, eine Beschreibung der Referenz und\n"
    "gemessene Zahlen. Antworte AUSSCHLIESSLICH mit einem JSON-Objekt auf Deutsch:\n"
    "\n"
    "{\"urteil\": \"zwei bis drei Saetze, was gut sitzt und was nicht\",\n"
    " \"passt_referenz_zum_material\": true/false,\n"
    " \"problem\": \"das groesste Problem in einem Satz, oder leer\",\n"
    " \"andere_lichtsituation\": \"wie das Material unter anderer Lichtsituation aussehen\n"
    "                           muesste und warum die aktuelle Referenz dafuer taugt\n"
    "                           oder nicht\",\n"
    " \"empfohlene_referenz\": \"welche Art Referenzbild besser passen wuerde\",\n"
    " \"bildprompt\": \"ein fertiger, praeziser Prompt auf Englisch fuer ein\n"
    "                Bildgenerierungsmodell, der aus der vorhandenen Referenz eine\n"
    "                passende macht - etwa dieselbe Szene bei Tag statt bei Nacht.\n"
    "                Konkret und bildbeschreibend, kein Meta-Text.\"}\n"
    "\n"
    "Sei knapp und ehrlich. Wenn das Grading nicht ueberzeugt, sage das.";

Json review(deepseek::DeepSeek& client, const std::string& ergebnis_bild,
            const std::optional<std::string>& referenz_bild, const Json& messwerte, const std::string& stil,
            const Log& log) {
    Json result = Json::object();
    try {
        // A failure here returns a new record with "error" alone, before any reference or text
        // request is made.
        result["analyse_ergebnis"] = deepseek::analyze_image(client, ergebnis_bild, RESULT_ROLES).answers;
    } catch (const RuntimeError& e) {
        return Json::object({{"error", std::string("Ergebnis nicht analysierbar: ") + e.what()}});
    } catch (const OSError& e) {
        return Json::object({{"error", std::string("Ergebnis nicht analysierbar: ") + e.what()}});
    }

    Json reference_answers = Json::object();
    if (referenz_bild) {
        // Both handlers only keep the message, so one line below logs it for either kind. The
        // answers then stay empty and "analyse_referenz" is not set, but the judgement still takes
        // place.
        std::optional<std::string> failure;
        try {
            reference_answers = deepseek::analyze_image(client, *referenz_bild, REFERENCE_ROLES).answers;
            result["analyse_referenz"] = reference_answers;
        } catch (const RuntimeError& e) {
            failure = e.what();
        } catch (const OSError& e) {
            failure = e.what();
        }
        if (failure) emit(log, "Referenz nicht analysierbar: " + *failure);
    }

    Json payload = Json::object();
    payload["ergebnis"] = result["analyse_ergebnis"];
    // No reference given, a failed analysis and an analysis without answers all reach the model as
    // "(keine)".
    payload["referenz"] = reference_answers.empty() ? Json("(keine)") : reference_answers;
    payload["messwerte"] = messwerte.is_null() ? Json::object() : messwerte;
    payload["gewuenschter_stil"] = stil.empty() ? std::string("natuerlich, filmisch") : stil;

    Json messages = Json::array();
    messages.push_back(Json::object({{"role", "system"}, {"content", REVIEW_SYSTEM}}));
    messages.push_back(Json::object({{"role", "user"}, {"content", dump_json(payload)}}));
    try {
        const std::string answer = client.chat(messages, client.text_model(), 0.35, 1600, true);
        const Json judgement = deepseek::parse_json(answer);
        // Thrown inside the try on purpose: the ValueError handler below turns a reply such as a
        // bare list into the "error" member, and the analyses already in the record survive.
        if (!judgement.is_object()) throw ValueError(NOT_AN_OBJECT_MESSAGE);
        for (const auto& [key, value] : judgement.items()) result[key] = value;
    } catch (const DeepSeekError& e) {
        result["error"] = std::string("Urteil nicht erstellbar: ") + e.what();
    } catch (const ValueError& e) {
        result["error"] = std::string("Urteil nicht erstellbar: ") + e.what();
    }
    return result;
}

std::string als_text(const Json& result) {
    if (!result.is_object()) return "";
    // An error outranks everything else, so analyses kept beside it are not printed.
    if (const std::string error = filled(result, "error"); !error.empty())
        return "Rueckmeldung nicht moeglich: " + error;

    std::vector<std::string> lines;
    if (const std::string urteil = filled(result, "urteil"); !urteil.empty()) lines.push_back(urteil);
    // Only a boolean false opens this block; an absent member, null or the string "false" prints
    // nothing. "problem" is shown only here, so it stays hidden when the reference fits.
    if (const auto fits = result.find("passt_referenz_zum_material");
        fits != result.end() && fits->is_boolean() && !fits->get<bool>()) {
        lines.push_back("");
        lines.push_back("Die Referenz passt nicht zum Material.");
        if (const std::string problem = filled(result, "problem"); !problem.empty()) lines.push_back("  " + problem);
    }
    if (const std::string other = filled(result, "andere_lichtsituation"); !other.empty()) {
        lines.push_back("");
        lines.push_back("Andere Lichtsituation: " + other);
    }
    if (const std::string better = filled(result, "empfohlene_referenz"); !better.empty()) {
        lines.push_back("");
        lines.push_back("Bessere Referenz waere: " + better);
    }
    if (const std::string prompt = filled(result, "bildprompt"); !prompt.empty()) {
        lines.push_back("");
        lines.push_back("Prompt fuer ein Bildmodell (kopierfertig):");
        lines.push_back("  " + prompt);
    }
    // Line feeds go between entries only, so the text has no final one, and an empty entry becomes
    // a blank line: "A", "", "B" gives A, a blank line, B.
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

Json review_configured(const Json& cfg, const std::string& ergebnis_bild,
                       const std::optional<std::string>& referenz_bild, const Log& log) {
    const auto backend_it = cfg.find("ai_backend");
    const std::string backend =
        backend_it == cfg.end() || backend_it->is_null()
            ? std::string("api")
            : (backend_it->is_string() ? backend_it->get<std::string>() : plain_text(*backend_it));
    const deepseek::ClientPtr client = ai_clients::create_client(cfg);
    if (backend == "claude_cli" || backend == "cli") throw RuntimeError(CLI_REFUSED_MESSAGE);
    // A missing client and one that is present but not enabled get the same message.
    if (!client || !client->enabled()) throw DeepSeekError(NOT_ENABLED_MESSAGE);
    // The picture questions need the HTTP client's image encoding.
    auto* http = dynamic_cast<deepseek::DeepSeek*>(client.get());
    // The cast gives null for every other client class, whatever the backend is called. The
    // pointer is borrowed from `client`, which lives until this function returns.
    if (!http) throw RuntimeError(CLI_REFUSED_MESSAGE);

    const auto style_it = cfg.find("style");
    const std::string style = style_it == cfg.end() || style_it->is_null()
                                  ? std::string()
                                  : (style_it->is_string() ? style_it->get<std::string>() : plain_text(*style_it));
    // No measurements exist on this path: null becomes an empty object in the payload, and an
    // empty style becomes review's default wording.
    return review(*http, ergebnis_bild, referenz_bild, nullptr, style, log);
}

}  // namespace lumivane::review
