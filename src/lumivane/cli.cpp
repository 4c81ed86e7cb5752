/*
 * Turns a list of words into one call of a command handler and an exit status, with argparse's
 * wording and number syntax laid over CLI11. main declares the options, lets CLI11 fill its local
 * variables, then reads the numeric texts and checks combinations the parser was not told about. A
 * usage error found on the way travels as UsageError and ends in status 2 before a handler runs.
 * After that the optional fields are filled, and the handler of the parsed subcommand runs inside
 * error_boundary, which turns a standard exception into one error message and status 1.
 */
#include "lumivane/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include "lumivane/commands.hpp"
#include "lumivane/config.hpp"
#include "support/errors.hpp"
#include "support/json_out.hpp"
#include "support/stop.hpp"
#include "support/text.hpp"

namespace lumivane::cli {
namespace {

const char* const PROG = "lumivane";

// Gives the kind that error_boundary puts before the message, using Python's exception names. An
// Error carries its own kind and is asked first; the other types are mapped one by one, and
// whatever matches none of them becomes RuntimeError. The last two casts cover what std::stoi and
// its relatives throw, for text that is no number and for a number out of range.
std::string kind_of(const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e)) return err->kind();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const Json::type_error*>(&e)) return "TypeError";
    if (dynamic_cast<const Json::out_of_range*>(&e)) return "KeyError";
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "ValueError";
    return "RuntimeError";
}

// A short usage line in the form argparse prints it above an argument error.
std::string usage_line(const CLI::App& app, const std::string& path) {
    // The help option is written here by hand, so the loop skips CLI11's own. For `check` the
    // result is "usage: lumivane check [-h] [--json] [--offline]".
    std::string line = "usage: " + path + " [-h]";
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->get_name() == "--help" || opt->get_name() == "-h") continue;
        if (opt->get_positional()) continue;
        // The long spelling wins where there is one: "-s,--strength" appears as "--strength".
        std::string name = opt->get_lnames().empty() ? "-" + opt->get_snames().front() : "--" + opt->get_lnames().front();
        std::string text = name;
        const std::string type = opt->get_type_name();
        // Flags have no type name and so get no value label.
        if (!type.empty()) {
            // argparse's metavar: the choices where there are some, else the option's name in capitals
            const std::size_t colon = type.find(':');
            // CLI11 puts the choices after a colon in the type name. "INT:{17,33,65}" therefore
            // gives "{17,33,65}", while --lut-dir, whose type has no colon, loses its dashes and
            // becomes "LUT_DIR".
            std::string metavar = colon == std::string::npos ? name.substr(name.find_first_not_of('-')) : type.substr(colon + 1);
            if (colon == std::string::npos)
                for (char& ch : metavar) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            text += " " + metavar;
        }
        line += opt->get_required() ? " " + text : " [" + text + "]";
    }
    // Positional arguments need a second pass so that they stand after all options, whatever the
    // order of declaration.
    for (const CLI::Option* opt : app.get_options())
        if (opt->get_positional()) line += " " + opt->get_name();
    // The empty filter asks CLI11 for every declared subcommand. Without an argument the same call
    // returns only the parsed ones, which is what chosen_app in main relies on.
    if (!app.get_subcommands({}).empty()) {
        line += " {";
        bool first = true;
        for (const CLI::App* sub : app.get_subcommands({})) {
            line += (first ? "" : ",") + sub->get_name();
            first = false;
        }
        line += "} ...";
    }
    return line;
}

// CLI11 keeps a reference to `flag` and writes it while parsing, so the variable must live until
// then.
void add_json(CLI::App* sub, bool& flag) { sub->add_flag("--json", flag, ""); }

// The texts that name the values of a choice, for the parser to check against.
template <class Choice, std::size_t N>
std::vector<std::string> names_of(const engine::ChoiceName<Choice> (&table)[N]) {
    std::vector<std::string> names;
    for (const auto& entry : table) names.emplace_back(entry.name);
    return names;
}

// A usage error that CLI11 does not see, worded as argparse words it; status 2.
struct UsageError {
    // Points into the App tree that main owns, so the error must be caught while that tree exists.
    // The type does not derive from std::exception, which is why main needs a catch clause of its
    // own for it.
    const CLI::App* where;
    std::string message;
};

// Must list the same names as the add_subcommand calls in main. unknown_subcommand runs before the
// parser, so a subcommand left out here would be refused although CLI11 knows it.
const char* const SUBCOMMANDS[] = {"grade", "batch", "check", "review", "dji", "apply", "preview", "connections", "agent"};
// Holds the options without a value, from all subcommands together. A flag left out here would
// slip past flag_with_value, and "--flag=false" would be taken as CLI11 reads it.
const char* const FLAGS[] = {"--json",  "--offline", "--no-exposure", "--no-crop",     "--no-ai",
                             "--no-vision", "--report", "--recursive", "--force", "--remove-frames", "--further-shots"};

// Compares with ASCII digits only, so the result depends neither on the locale nor on the sign of
// char, as std::isdigit's would.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Underscores are allowed only singly between two digits, as in Python's number syntax;
// the digits without them, or nothing.
std::optional<std::string> without_digit_underscores(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The neighbours are looked up in the original text, not in `out`. "1_000" becomes "1000",
        // but "1__0" is refused at its first underscore because the character to its right is not
        // a digit.
        if (text[i] != '_') {
            out += text[i];
        } else if (i == 0 || i + 1 == text.size() || !is_digit(text[i - 1]) || !is_digit(text[i + 1])) {
            return std::nullopt;
        }
    }
    return out;
}

// int() of Python: white space around, an optional sign, decimal digits. "0x21", "1e3"
// and "5.0" are refused. Values beyond the int range are held at its ends, where every
// option that takes an integer means the same as for any larger value.
std::optional<int> python_int(std::string_view value) {
    // White space goes first, so an underscore next to a space at either end counts as one at the
    // edge and is refused.
    const auto text = without_digit_underscores(text::strip(value));
    if (!text || text->empty()) return std::nullopt;
    const bool negative = (*text)[0] == '-';
    const std::string_view digits = std::string_view(*text).substr((*text)[0] == '-' || (*text)[0] == '+' ? 1 : 0);
    // A sign alone leaves no digits and is refused, and so is a second sign, as in "+-5", since it
    // is not a digit.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
    long long magnitude = 0;
    // The cap at 2^32 keeps the next multiplication far from overflow, however many digits follow,
    // and still lies outside the int range. "99999999999" reaches 4294967296 at its tenth digit,
    // stays there, and is clamped to 2147483647 below.
    for (char c : digits) magnitude = std::min<long long>(magnitude * 10 + (c - '0'), 1LL << 32);
    const long long v = negative ? -magnitude : magnitude;
    return static_cast<int>(std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// What float() gives for a decimal number that no double holds: infinity when its leading
// digit stands left of the point after the exponent is applied, else zero.
double beyond_double_range(std::string_view number) {
    // Expects a number that python_float has already checked: no sign in front, and only digits
    // after the exponent's sign. from_chars reports both overflow and underflow as
    // result_out_of_range, so the two are told apart here by the size of the number.
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    // Without a point the mantissa ends where the point would stand, so both cases share one
    // calculation.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // This is the power of ten of the first non-zero digit: "123" gives 2, and "0.004" gives -3
    // with the point at 1 and the digit at 4.
    long long lead = first < point ? static_cast<long long>(point - first) - 1
                                   : -static_cast<long long>(first - point);
    if (e != std::string_view::npos) {
        std::string_view exponent = number.substr(e + 1);
        const bool negative = !exponent.empty() && exponent[0] == '-';
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
        long long value = 0;
        // The cap keeps a very long exponent from overflowing `value`; a billion is already far
        // beyond what a double can hold.
        for (char c : exponent) value = std::min<long long>(value * 10 + (c - '0'), 1'000'000'000);
        lead += negative ? -value : value;
    }
    // The sign is enough, because numbers that a double can hold do not get here. "1e400" gives a
    // lead of 400 and so infinity; "1e-400" gives -400 and so zero.
    return lead > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// float() of Python: white space around, an optional sign, then a decimal number with
// optional point and exponent, or "inf", "infinity" or "nan" in any letter case.
// Hexadecimal forms, which the C conversions know, are refused.
std::optional<double> python_float(std::string_view value) {
    // `text` owns the characters that `body` views below, so it has to stay alive to the end of
    // the function.
    const auto text = without_digit_underscores(text::strip(value));
    if (!text || text->empty()) return std::nullopt;
    std::string_view body = *text;
    const bool negative = body[0] == '-';
    // The sign is taken off here and put back at the end, since from_chars does not accept a
    // leading "+". Only one is removed: in "+-1" the scan then meets "-" where a digit must stand
    // and refuses the text.
    if (body[0] == '-' || body[0] == '+') body.remove_prefix(1);
    std::string word(body);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    double v = 0;
    if (word == "inf" || word == "infinity") {
        v = std::numeric_limits<double>::infinity();
    } else if (word == "nan") {
        v = std::numeric_limits<double>::quiet_NaN();
    } else {
        // digits [. digits] or . digits, then an optional exponent
        std::size_t i = 0, mantissa_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
        if (i < body.size() && body[i] == '.') {
            ++i;
            while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
        }
        // Digits on one side of the point are enough, so "5." and ".5" pass, while "." and "e5"
        // have none and are refused.
        if (mantissa_digits == 0) return std::nullopt;
        if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            ++i;
            if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
            const std::size_t exponent_start = i;
            while (i < body.size() && is_digit(body[i])) ++i;
            // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
            if (i == exponent_start) return std::nullopt;
        }
        // Whatever the scan did not consume makes the text invalid. For "0x21" it stops at the
        // "x", after one digit.
        if (i != body.size()) return std::nullopt;
        const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
        // On a range error from_chars leaves `v` untouched, so without this step "1e400" would
        // silently read as the initial 0.
        if (r.ec == std::errc::result_out_of_range) v = beyond_double_range(body);
        else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
    }
    // Negating last also covers the special values: "-inf" gives minus infinity, and "-0" keeps
    // its negative zero.
    return negative ? -v : v;
}

// Argparse names an option by all its spellings: "-s/--strength".
std::string spelled(const CLI::Option* opt) {
    std::string names;
    for (const auto& s : opt->get_snames()) names += (names.empty() ? "-" : "/-") + s;
    for (const auto& l : opt->get_lnames()) names += (names.empty() ? "--" : "/--") + l;
    return names;
}

// The value of a numeric option given as text, read as argparse's type=int or type=float.
template <class Reader>
auto numeric_value(const CLI::App* where, const CLI::Option* opt, const std::string& text, Reader read,
                   const char* type) {
    // `read` returns an empty optional for text it refuses. That becomes a usage error such as
    // "argument -s/--strength: invalid float value: 'abc'", which main catches, so the caller
    // always receives a plain number.
    const auto value = read(text);
    if (!value) throw UsageError{where, "argument " + spelled(opt) + ": invalid " + type + " value: '" + text + "'"};
    return *value;
}

// The same for an option that may be absent.
template <class Reader>
auto optional_number(const CLI::App* where, const CLI::Option* opt, const std::string& text, Reader read,
                     const char* type) -> decltype(read(text)) {
    // Asks whether the option was given, not whether the text is empty: an explicit empty value
    // must go on to the reader and be refused there.
    if (!opt->count()) return std::nullopt;
    return numeric_value(where, opt, text, read, type);
}

// A flag written with a value ("--json=false") would otherwise be read as that value;
// argparse refuses it. Scanning stops at "--", after which words are positional.
std::optional<std::string> flag_with_value(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == "--") break;
        const std::size_t eq = arg.find('=');
        // Only long spellings with "=" matter here. Options that do take a value, such as
        // "--size=33", get past this test but match no entry of FLAGS.
        if (arg.rfind("--", 0) != 0 || eq == std::string::npos) continue;
        for (const char* flag : FLAGS)
            if (arg.compare(0, eq, flag) == 0)
                return "argument " + std::string(flag) + ": ignored explicit argument '" + arg.substr(eq + 1) + "'";
    }
    return std::nullopt;
}

// The first word that stands where the subcommand belongs, when it is none: argparse names
// it. Options before it are the global ones (--config with its value, the help).
std::optional<std::string> unknown_subcommand(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The word after --config is its value and must not be taken for the subcommand: in
        // "--config my.json grade" the loop steps over "my.json" and checks "grade".
        if (arg == "--config") {
            ++i;
            continue;
        }
        if (!arg.empty() && arg[0] == '-') {
            if (arg.rfind("--config=", 0) == 0) continue;
            return std::nullopt;  // help, or an unknown option that CLI11 reports
        }
        if (std::find(std::begin(SUBCOMMANDS), std::end(SUBCOMMANDS), arg) != std::end(SUBCOMMANDS))
            return std::nullopt;
        std::string choices;
        for (const char* sub : SUBCOMMANDS) choices += (choices.empty() ? "'" : ", '") + std::string(sub) + "'";
        return "argument command: invalid choice: '" + arg + "' (choose from " + choices + ")";
    }
    // No word stood in the subcommand's place. The parser reports that itself, as main requires a
    // subcommand.
    return std::nullopt;
}


// The options that shape a grading run, shared by `grade` and `batch` with the same meaning
// and checks. Numbers and choices are taken as text and read once parsing is done.
struct RunOptionTexts {
    // Each text has its CLI::Option beside it, because only the option's count tells an option
    // that was left out from one given with an empty value.
    std::string reference_lut, method, mode, style, lut_dir, conversion_lut, input_transfer;
    std::string strength, size, protect_skin;
    CLI::Option *o_reference_lut, *o_strength, *o_size, *o_protect, *o_method, *o_mode, *o_style, *o_lut_dir,
        *o_conversion, *o_transfer;
};

// Flags and reference paths go straight into `args`, while the other values wait as text for
// read_run_options. CLI11 writes to `args` during parsing, so it must outlive the parser's run.
RunOptionTexts add_run_options(CLI::App* sub, GradeArgs& args) {
    RunOptionTexts t;
    // Every -r adds its paths: dropping earlier references would lose the user's input.
    sub->add_option("-r,--reference", args.reference,
                    "Referenzbild(er), Video(s) oder ein Ordner voller Screenshots. Mehrere Angaben werden "
                    "gleichgewichtet zu einem Look verrechnet.")
        ->expected(1, -1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    t.o_reference_lut = sub->add_option("-L,--reference-lut", t.reference_lut, "vorhandene .cube-Datei als Look-Vorlage");
    t.o_strength = sub->add_option("-s,--strength", t.strength, "0..1")->type_name("FLOAT");
    // The type name only labels the option in the help and the usage line. The choice itself is
    // checked in read_run_options on the number, so "+33" is accepted as 33.
    t.o_size = sub->add_option("--size", t.size, "Gittergroesse")->type_name("INT:{17,33,65}");
    t.o_protect = sub->add_option("--protect-skin", t.protect_skin, "0..1")->type_name("FLOAT");
    // IsMember checks while parsing and also adds the choices to the type name, where usage_line
    // finds them. The names come from the engine's table, so a new entry there is accepted here
    // without a change.
    t.o_method = sub->add_option("--method", t.method, "banded (Vorgabe) bildet Split-Tonung ab; mk/reinhard global")
                     ->check(CLI::IsMember(names_of(engine::MATCH_METHODS)));
    t.o_mode = sub->add_option("--mode", t.mode, "")->check(CLI::IsMember(names_of(engine::MATCH_MODES)));
    t.o_style = sub->add_option("--style", t.style, "Stilvorgabe fuer das Sprachmodell");
    t.o_lut_dir = sub->add_option("--lut-dir", t.lut_dir, "");
    t.o_conversion = sub->add_option("-c,--conversion-lut", t.conversion_lut,
                                     "Konvertierungs-LUT Log -> Rec.709 (sonst automatisch erkannt)");
    t.o_transfer = sub->add_option("--input-transfer", t.input_transfer, "Uebertragungskurve der Quelle (Vorgabe: auto)")
                       ->check(CLI::IsMember(names_of(engine::INPUT_TRANSFERS)));
    sub->add_flag("--no-exposure", args.no_exposure, "Belichtung nicht automatisch korrigieren");
    sub->add_flag("--no-crop", args.no_crop, "gleichfoermige Raender NICHT abschneiden (Vorgabe: abschneiden)");
    sub->add_flag("--no-ai", args.no_ai, "komplett ohne API arbeiten");
    sub->add_flag("--no-vision", args.no_vision, "nur Textmodell, kein Bild senden");
    sub->add_flag("--report", args.report, "Bericht als HTML-Seite neben die Vorschauen schreiben");
    return t;
}

// The numbers and choices of the shared options into `args`; usage errors as argparse words them.
void read_run_options(const CLI::App* where, const RunOptionTexts& t, GradeArgs& args) {
    // Needs a finished parse, since it goes by the options' counts. Absent numbers stay empty
    // instead of getting a default here.
    args.strength = optional_number(where, t.o_strength, t.strength, python_float, "float");
    args.protect_skin = optional_number(where, t.o_protect, t.protect_skin, python_float, "float");
    args.size = optional_number(where, t.o_size, t.size, python_int, "int");
    if (args.size && *args.size != 17 && *args.size != 33 && *args.size != 65)
        throw UsageError{where, "argument --size: invalid choice: " + std::to_string(*args.size) +
                                    " (choose from 17, 33, 65)"};
    // Keeps an option given as an empty string apart from one that was not given at all.
    const auto optional = [](const CLI::Option* opt, const std::string& value) {
        return opt->count() ? std::optional<std::string>(value) : std::nullopt;
    };
    args.reference_lut = optional(t.o_reference_lut, t.reference_lut);
    // The parser has checked the choices, so each names a value.
    if (t.o_method->count()) args.method = engine::match_method_named(t.method);
    // When the option is absent the field is not touched and keeps the value GradeArgs started
    // with.
    if (t.o_mode->count()) args.mode = engine::match_mode_named(t.mode);
    args.style = optional(t.o_style, t.style);
    args.lut_dir = optional(t.o_lut_dir, t.lut_dir);
    args.conversion_lut = optional(t.o_conversion, t.conversion_lut);
    if (t.o_transfer->count()) args.input_transfer = engine::input_transfer_named(t.input_transfer);
}

}  // namespace

// Runs a command and passes its status through. A standard exception becomes status 1 and one
// message: with `json` an object with the key "error" on standard output, so a caller still reads
// JSON there, otherwise a line on standard error.
int error_boundary(bool json, const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        // A failure that a stop of the engine caused (a stopped program, a removed folder) is
        // not reported: the engine ends by the signal.
        stop::hold_if_requested();
        const std::string text = kind_of(e) + ": " + e.what();
        if (json) {
            Json out = Json::object();
            out["error"] = text;
            std::cout << dump_json(out) << "\n" << std::flush;
        } else {
            // Flushing standard output first keeps what the command has already printed ahead of
            // the error when both streams go to the same place.
            std::cout << std::flush;
            std::cerr << "FEHLER: " << text << "\n" << std::flush;
        }
        return 1;
    }
}

// Connects each subcommand to its real command; main takes the table as a parameter, so a caller
// can pass other handlers. The three lambdas drop the configuration path, which those commands do
// not take.
Handlers default_handlers() {
    Handlers h;
    h.grade = commands::grade_command;
    h.batch = commands::batch_command;
    h.check = commands::check_command;
    h.review = commands::review_command;
    h.dji = [](const std::string&, const DjiArgs& a) { return commands::dji_command(a); };
    h.apply = [](const std::string&, const ApplyArgs& a) { return commands::apply_command(a); };
    h.preview = [](const std::string&, const PreviewArgs& a) { return commands::preview_command(a); };
    h.connections = commands::connections_command;
    h.agent = commands::agent_command;
    return h;
}

int main(const std::vector<std::string>& args, const Handlers& handlers) {
    CLI::App app{"Automatische LUT-Erstellung fuer DaVinci Resolve", PROG};
    // Exactly one subcommand must be given. The dispatch at the end of main depends on this: its
    // last line assumes `agent` without asking.
    app.require_subcommand(1);
    // As with argparse, a repeated option keeps its last value. Subcommands copy these
    // defaults when they are made, so this comes first.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // The default path is in place before parsing, and --config overwrites it only when given.
    std::string config_path = config::config_path();
    app.add_option("--config", config_path, "Pfad der Konfiguration ('-' liest sie von der Standardeingabe)");

    // Numbers are taken as text and read the way Python's int() and float() read them.
    GradeArgs grade;
    auto* g = app.add_subcommand("grade", "LUT aus Material bauen");
    g->add_option("source", grade.source, "Bild oder Videodatei")->required();
    RunOptionTexts grade_texts = add_run_options(g, grade);
    std::string out, name, reference_cache, record;
    auto* o_reference_cache = g->add_option("--reference-cache", reference_cache,
                                            "Gemessene Referenzen aus einer Referenzdatei lesen (statt -r)");
    auto* o_out = g->add_option("-o,--out", out, "Zielpfad der .cube-Datei");
    auto* o_name = g->add_option("-n,--name", name, "Name der LUT");
    auto* o_record = g->add_option("--record", record, "Ergebnis-Datensatz als JSON in diese Datei schreiben");
    g->add_flag("--remove-frames", grade.remove_frames, "Extrahierte Frames nach dem Laden entfernen");
    // A batch's worker process; not for people, so not in the help.
    g->add_flag("--further-shots", grade.further_shots, "")->group("");
    add_json(g, grade.json);

    BatchArgs batch;
    auto* b = app.add_subcommand("batch", "Mehrere Quellen auf dieselben Referenzen graden (Szene angleichen)");
    // The parser lets the list be empty because --collect works without sources. The check after
    // parsing demands them in the other cases.
    b->add_option("source", batch.sources, "Bilder, Clips oder Ordner")->expected(0, -1);
    RunOptionTexts batch_texts = add_run_options(b, batch.grade);
    std::string batch_name, jobs, plan, collect, batch_out;
    auto* o_batch_name = b->add_option("-n,--name", batch_name, "Name der Szene (Ordner im LUT-Ordner)");
    auto* o_jobs = b->add_option("--jobs", jobs, "so viele Shots gleichzeitig (Vorgabe: Prozessorkerne)")->type_name("INT");
    auto* o_plan = b->add_option("--plan", plan, "nur vorbereiten: je Shot eine Befehlszeile in diese Datei schreiben");
    auto* o_collect = b->add_option("--collect", collect, "Ergebnisse eines geplanten Batch-Ordners einsammeln");
    // Declared only so that its use gets the explanation given below instead of a complaint about
    // an unknown argument; the empty group hides it from the help.
    auto* o_batch_out = b->add_option("-o,--out", batch_out, "")->group("");
    b->add_flag("--recursive", batch.recursive, "Ordner mit allen Unterordnern durchsuchen");
    b->add_flag("--force", batch.force, "alle Shots neu graden, auch fertige");
    add_json(b, batch.grade.json);

    CheckArgs check;
    auto* c = app.add_subcommand("check", "Abhaengigkeiten und API pruefen");
    add_json(c, check.json);
    c->add_flag("--offline", check.offline, "API nicht kontaktieren");

    ReviewArgs review;
    std::string review_reference;
    auto* r = app.add_subcommand("review", "Ergebnis beurteilen und bessere Referenz vorschlagen");
    r->add_option("ergebnis", review.ergebnis, "Bild des fertigen Gradings")->required();
    auto* o_review_ref = r->add_option("-r,--reference", review_reference, "verwendetes Referenzbild");
    add_json(r, review.json);

    DjiArgs dji;
    auto* d = app.add_subcommand("dji", "DJI-Material auf Log-Kodierung pruefen");
    d->add_option("source", dji.source, "")->required();
    add_json(d, dji.json);

    ApplyArgs apply;
    // The text starts from the default in ApplyArgs, so capture_default_str shows that number in
    // the help and it is written in one place only.
    std::string max_side = std::to_string(apply.max_side);
    auto* a = app.add_subcommand("apply", "LUT auf ein Bild anwenden (Vorschau)");
    a->add_option("lut", apply.lut, "")->required();
    a->add_option("image", apply.image, "")->required();
    a->add_option("out", apply.out, "")->required();
    auto* o_max_side = a->add_option("--max-side", max_side, "")->type_name("INT")->capture_default_str();

    PreviewArgs preview;
    std::string after;
    auto* p = app.add_subcommand("preview", "Lokale Bild- oder Vergleichsvorschau ohne KI");
    p->add_option("source", preview.source, "Referenzbild, Clip oder Ordner")->required();
    auto* o_after = p->add_option("--after", after, "Ergebnisbild fuer den Vorher/Nachher-Vergleich");
    p->add_option("--out-dir", preview.out_dir, "Expliziter Vorschau-Cacheordner")->required();
    add_json(p, preview.json);

    ConnectionsArgs connections;
    auto* k = app.add_subcommand("connections", "KI-CLI-Programme lokal erkennen, ohne Modellaufruf");
    add_json(k, connections.json);

    AgentArgs agent;
    auto* ag = app.add_subcommand("agent", "Gewählte KI-CLI mit dem aktuellen Resolve-Kontext öffnen");
    ag->add_option("--promptfile", agent.promptfile, "")->required();
    add_json(ag, agent.json);

    // CLI11 takes the first entry as the program's name and skips it, so PROG has to come before
    // the words of `args`.
    std::vector<std::string> argv_strings{PROG};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    // The pointers refer to the strings' own storage, so argv_strings must be complete before this
    // loop and must not change until parsing is over.
    for (const auto& s : argv_strings) argv.push_back(s.c_str());
    const auto usage_error = [&](const CLI::App& where, const std::string& message) {
        const std::string path = &where == &app ? PROG : std::string(PROG) + " " + where.get_name();
        std::cerr << usage_line(where, path) << "\n" << path << ": error: " << message << "\n";
        return 2;
    };
    // Picks the subcommand the parser had reached, or the main program when there was none, so
    // that help and errors speak for the right level.
    const auto chosen_app = [&]() -> const CLI::App& {
        const auto chosen = app.get_subcommands();
        return chosen.empty() ? app : *chosen.front();
    };
    try {
        // Comes before parsing so that a mistyped subcommand gets argparse's message with the list
        // of choices, not CLI11's own.
        if (const auto message = unknown_subcommand(args)) throw UsageError{&app, *message};
        app.parse(static_cast<int>(argv.size()), argv.data());
        // Comes after parsing because chosen_app needs the parsed subcommand for the usage line.
        if (const auto message = flag_with_value(args)) throw UsageError{&chosen_app(), *message};

        if (g->parsed()) {
            read_run_options(g, grade_texts, grade);
            // The stored set stands for the references: naming them as well would leave two answers.
            if (o_reference_cache->count() && !grade.reference.empty())
                throw UsageError{g, "argument --reference-cache: not allowed with argument -r/--reference"};
            if (o_reference_cache->count() && grade.reference_lut)
                throw UsageError{g, "argument --reference-cache: not allowed with argument -L/--reference-lut"};
            // A run with --further-shots must name both its LUT file and its record file; one of
            // them alone is refused.
            if (grade.further_shots && (!o_out->count() || !o_record->count()))
                throw UsageError{g, "argument --further-shots: needs --out and --record"};
        }
        if (b->parsed()) {
            read_run_options(b, batch_texts, batch.grade);
            if (o_batch_out->count())
                throw UsageError{b, "argument -o/--out: not allowed with batch (each shot's files go to the batch folder)"};
            if (o_jobs->count()) {
                batch.jobs = numeric_value(b, o_jobs, jobs, python_int, "int");
                if (*batch.jobs < 1) throw UsageError{b, "argument --jobs: must be at least 1"};
            }
            if (o_collect->count() && o_plan->count())
                throw UsageError{b, "argument --collect: not allowed with argument --plan"};
            if (!o_collect->count() && batch.sources.empty())
                throw UsageError{b, "the following arguments are required: source"};
        }
        // Without the option apply.max_side keeps its default, and the text is not read.
        if (o_max_side->count()) apply.max_side = numeric_value(a, o_max_side, max_side, python_int, "int");
    } catch (const CLI::CallForHelp&) {
        // CLI11 reports a request for help as an exception derived from ParseError, so this clause
        // must stand before the one for ParseError. Otherwise asking for help would end as a usage
        // error with status 2.
        std::cout << chosen_app().help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::ParseError& e) {
        return usage_error(chosen_app(), e.what());
    } catch (const UsageError& e) {
        return usage_error(*e.where, e.message);
    }

    // Turns the plain variables CLI11 filled into optional fields, empty when the option was not
    // given. All of them are set here whichever subcommand ran; those of the others simply stay
    // empty.
    auto optional = [](CLI::Option* opt, const auto& value) {
        using T = std::decay_t<decltype(value)>;
        return opt->count() ? std::optional<T>(value) : std::nullopt;
    };
    grade.out = optional(o_out, out);
    grade.name = optional(o_name, name);
    batch.grade.name = optional(o_batch_name, batch_name);
    batch.plan = optional(o_plan, plan);
    batch.collect = optional(o_collect, collect);
    grade.reference_cache = optional(o_reference_cache, reference_cache);
    grade.record = optional(o_record, record);
    review.reference = optional(o_review_ref, review_reference);
    preview.after = optional(o_after, after);

    if (g->parsed()) return error_boundary(grade.json, [&] { return handlers.grade(config_path, grade); });
    if (b->parsed()) return error_boundary(batch.grade.json, [&] { return handlers.batch(config_path, batch); });
    if (c->parsed()) return error_boundary(check.json, [&] { return handlers.check(config_path, check); });
    if (r->parsed()) return error_boundary(review.json, [&] { return handlers.review(config_path, review); });
    if (d->parsed()) return error_boundary(dji.json, [&] { return handlers.dji(config_path, dji); });
    // `apply` has no --json option, so its errors are always reported as text.
    if (a->parsed()) return error_boundary(false, [&] { return handlers.apply(config_path, apply); });
    if (p->parsed()) return error_boundary(preview.json, [&] { return handlers.preview(config_path, preview); });
    if (k->parsed())
        return error_boundary(connections.json, [&] { return handlers.connections(config_path, connections); });
    return error_boundary(agent.json, [&] { return handlers.agent(config_path, agent); });
}

}  // namespace lumivane::cli
