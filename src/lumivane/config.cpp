/*
 * Builds the engine's settings as one JSON map and reads single values back out of it by type.
 * Loading starts from the defaults table, lays the keys from a file or standard input over it, and
 * only then fills in a missing API key from the environment and expands the home folder in two
 * folder settings. Saving writes a temporary file and renames it over the target. The typed
 * readers work on any such map without changing it, and differ in how they treat null and values
 * of another type.
 */
#include "lumivane/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <sstream>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/json_read.hpp"
#include "support/resolve_folders.hpp"
#include "support/text.hpp"

namespace lumivane::config {
namespace {

// One fixed text for failures on standard input, so that no parser wording and no part of the
// settings, which may hold a key, gets into the message.
const char* const STDIN_MESSAGE = "Übergebene KI-Einstellungen sind unlesbar.";

// A set but empty HOME counts as missing, and the user database is asked next. The last resort "~"
// makes expand_user hand "~/x" back unchanged.
std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "~";
}


// Reads to the end of the file, however the system splits the data; a read interrupted by a signal
// is repeated.
std::string read_file(const std::string& path, const std::string& shown_path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw RuntimeError("Konfiguration " + shown_path + " ist unlesbar: " + os_error_text(errno, path));
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The error number is saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw RuntimeError("Konfiguration " + shown_path + " ist unlesbar: " + os_error_text(error, path));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// The settings as Python's json module reads a UTF-8 text. Faults are reported by position
// only: the library's own words would quote the text, and with it a key.
Json parse_settings(const std::string& text) {
    if (const auto fault = utf8_decode_error(text)) throw ValueError(*fault);
    return read_json(text);
}

// Replaces whole values, nested ones included, and keeps keys the defaults don't know. A stored
// null also replaces its default; callers make sure that `from` is an object.
void merge(Json& into, const Json& from) {
    for (const auto& [key, value] : from.items()) into[key] = value;
}

// Must run after the merge: a stored key wins, while an absent, null or empty one gives way to
// DEEPSEEK_API_KEY. Without that variable the setting ends as an empty text.
void finish(Json& cfg) {
    if (!cfg.contains("api_key") || !truthy(cfg["api_key"])) {
        const char* env = std::getenv("DEEPSEEK_API_KEY");
        cfg["api_key"] = env ? env : "";
    }
    // Values that are not texts stay as they are, for the typed readers to judge.
    for (const char* key : {"lut_dir", "engine_dir"})
        if (cfg.contains(key) && cfg[key].is_string()) cfg[key] = expand_user(cfg[key].get<std::string>());
}

}  // namespace

std::string expand_user(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const std::size_t slash = path.find('/');
    // For "~user/luts" the slash is at 5, so the four characters from 1 on give "user". For
    // "~/luts" the name is empty and stands for the current user.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = home_folder();
    } else {
        const passwd* pw = getpwnam(user.c_str());
        // An unknown user is no error: the path comes back unexpanded.
        if (!pw || !pw->pw_dir) return path;
        home = pw->pw_dir;
    }
    // The remainder brings its own slash, so trailing slashes of the home folder are dropped
    // before the two are joined.
    if (slash == std::string::npos) return home;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + path.substr(slash);
}

std::string config_path() { return expand_user("~/.lumivane_deepseek.json"); }

// Builds a new map on each call, because load() writes the given settings straight into it. Paths
// below the home folder are worked out at the time of the call.
Json defaults() {
    Json d = Json::object();
    d["ai_backend"] = "api";
    d["ai_provider"] = "deepseek";
    d["cli_provider"] = "claude";
    d["api_key"] = "";
    d["model"] = "deepseek-flash";
    d["vision_model"] = "deepseek-flash";
    d["base_url"] = "https://api.deepseek.com";
    d["style"] = "natuerlicher, filmischer Look mit sauberen Hauttoenen";
    d["strength"] = 1.0;
    d["node_index"] = 1;
    d["lut_size"] = 33;
    d["use_ai"] = true;
    d["use_vision"] = true;
    d["protect_skin"] = 0.6;
    d["method"] = "banded";
    d["mode"] = "full";
    d["normalize_before_reference_lut"] = true;
    d["input_transfer"] = "auto";
    d["auto_exposure"] = true;
    d["write_dctl"] = true;
    d["conversion_lut"] = "";
    d["lut_dir"] = resolve_lut_folder();
    d["engine_executable"] = expand_user("~/Lumivane/runtime/lumivane-engine");
    d["engine_dir"] = expand_user("~/Lumivane");
    d["sample_frames"] = 5;
    return d;
}

// Both sources pass through finish() at the end, so the key from the environment also applies when
// there is no file and the plain defaults are used.
Json load(const std::string& path) {
    Json cfg = defaults();
    if (path == "-") {
        Json given;
        try {
            std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
            if (std::cin.bad()) throw RuntimeError(STDIN_MESSAGE);
            given = parse_settings(text);
        } catch (const ValueError&) {
            throw RuntimeError(STDIN_MESSAGE);
        }
        // Stricter than the file branch: null or an empty list is refused here, whereas in a file
        // it leaves the defaults standing.
        if (!given.is_object()) throw RuntimeError(STDIN_MESSAGE);
        merge(cfg, given);
    } else {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            const std::string text = read_file(path, path);
            Json given;
            try {
                given = parse_settings(text);
            } catch (const ValueError& e) {
                throw RuntimeError("Konfiguration " + path + " ist unlesbar: " + e.what());
            }
            // A stored value that counts as false, such as null or {}, means no settings of its
            // own; any other value that is not an object is an error.
            if (truthy(given)) {
                if (!given.is_object())
                    throw RuntimeError("Konfiguration " + path +
                                       " ist unlesbar: Erwartet wird ein JSON-Objekt mit Einstellungen.");
                merge(cfg, given);
            }
        } else if (errno != ENOENT && errno != ENOTDIR) {
            // Only a path that does not exist counts as "no file". A folder without access rights,
            // for instance, is reported instead of being silently replaced by the defaults.
            throw RuntimeError("Konfiguration " + path + " ist unlesbar: " + os_error_text(errno, path));
        }
    }
    finish(cfg);
    return cfg;
}

Json load() { return load(config_path()); }

// The text is complete before the file system is touched. After that the order matters: set the
// mode, write, flush to disk, close, rename.
std::string save(const Json& configuration, const std::string& path) {
    namespace fs = std::filesystem;
    const std::string text = dump_json_indented(configuration, 2) + "\n";
    const fs::path target(path);
    // The temporary file has to lie in the target's folder because a rename cannot cross file
    // systems. A bare file name has no parent and uses the current folder.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // Write a private temporary file beside the target, then rename it over the target:
    // the map is never readable by others, and a failure leaves the old file intact.
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap for
    // "literal" + temporary string here.
    std::string hidden_name(1, '.');
    // "settings.json" becomes ".settings.json.XXXXXX"; mkstemp replaces the six X in place, so
    // `tmpl` then holds the real name for unlink and rename.
    hidden_name.append(target.filename().string()).append(".XXXXXX");
    std::string tmpl = (folder / hidden_name).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw OSError(os_error_text(errno, path));
    // Takes the error as a value, since close and unlink may change errno. It throws, so no step
    // after a failed one is carried out.
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw OSError(os_error_text(error, path));
    };
    // The mode is set before the first byte is written, so the content, which may include the key,
    // is not exposed under a wider one.
    if (::fchmod(fd, 0600) != 0) fail(errno);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        // write may take fewer bytes than offered; the loop carries on from the first byte not yet
        // written.
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that after a crash the target's name does not point to content
    // that never reached the disk.
    if (::fsync(fd) != 0) fail(errno);
    // close can still report a late write error. `fail` is not used here because it would close
    // the descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(tmpl.c_str());
        throw OSError(os_error_text(error, path));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(tmpl.c_str());
        throw OSError(os_error_text(error, path));
    }
    return path;
}

// ---- typed settings ----

namespace {

// Being noreturn, it can stand as the last statement of the numeric readers, where every unmatched
// case ends up.
[[noreturn]] void bad_setting(const char* key, const Json& value) {
    throw ValueError(std::string("Ungueltiger Wert fuer ") + key + " in der Konfiguration: " + dump_json(value));
}

}  // namespace

// " 0.8 " gives 0.8, while "0.8x" is refused because the conversion stops before the end. No range
// is checked here; that is left to the caller.
double setting_double(const Json& configuration, const char* key, double fallback) {
    const Json* v = find_member(configuration, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) {
        const std::string text = text::strip(v->get<std::string>());
        if (!text.empty()) {
            char* end = nullptr;
            const double d = std::strtod(text.c_str(), &end);
            if (end && *end == '\0') return d;
        }
    }
    bad_setting(key, *v);
}

// A fraction is cut toward zero, so 33.9 gives 33 and -2.7 gives -2. This holds for JSON numbers
// only: the text "33.0" is refused, because reading stops at the point.
long long setting_int(const Json& configuration, const char* key, long long fallback) {
    const Json* v = find_member(configuration, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_integer()) return v->get<long long>();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // Below 9e15 a double still holds whole numbers exactly; larger floating values, infinity
        // and NaN fall through to the error.
        if (std::isfinite(d) && std::fabs(d) < 9e15) return static_cast<long long>(std::trunc(d));
    }
    if (v->is_string()) {
        const std::string text = text::strip(v->get<std::string>());
        if (!text.empty()) {
            char* end = nullptr;
            // strtoll reports an overflow through errno alone and leaves it untouched on success,
            // so an old error has to be cleared first.
            errno = 0;
            const long long n = std::strtoll(text.c_str(), &end, 10);
            if (end && *end == '\0' && errno == 0) return n;
        }
    }
    bad_setting(key, *v);
}

// A present null gives false, not the fallback. Any non-empty text counts as true, even "false" or
// "0".
bool setting_bool(const Json& configuration, const char* key, bool fallback) {
    const Json* v = find_member(configuration, key);
    return v ? truthy(*v) : fallback;
}

std::string setting_text(const Json& configuration, const char* key, const std::string& fallback) {
    const Json* v = find_member(configuration, key);
    if (!v || v->is_null()) return fallback;
    if (v->is_string()) return v->get<std::string>();
    return dump_json(*v);
}

// The truth test comes first, so 0 or false gives the empty text here, where setting_text would
// give "0" or "false".
std::string optional_setting_text(const Json& configuration, const char* key) {
    const Json* v = find_member(configuration, key);
    return v && truthy(*v) ? setting_text(configuration, key, "") : "";
}

// Unlike setting_text it converts nothing: the number 5 gives the empty text, not "5".
std::string setting_if_text(const Json& configuration, const char* key) {
    const Json* v = find_member(configuration, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace lumivane::config
