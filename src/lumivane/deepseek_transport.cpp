// The one place a model request leaves the machine: a JSON POST over libcurl with TLS
// verification, no redirects, a time-out and a bounded response. Failures become
// DeepSeekError messages that never carry the key, the request or a response body.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lumivane/deepseek.hpp"
#include "lumivane/deepseek_curl.hpp"
#include "lumivane/deepseek_detail.hpp"
#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "support/text.hpp"

namespace lumivane::deepseek {

namespace {

const char* const BAD_URL = "Ungueltiger API-Endpunkt: HTTPS verwenden; Zugangsdaten gehoeren ins Schluesselfeld.";
const char* const BAD_REQUEST = "Ungueltige API-Anfrage oder Antwort. Verbindungseinstellungen pruefen.";
const char* const BAD_JSON = "Der Anbieter hat kein gueltiges JSON geliefert.";

std::mutex& ca_mutex() {
    static std::mutex m;
    return m;
}
std::string& test_ca_file() {
    static std::string path;
    return path;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { detail::curl().url_cleanup(u); }
};
struct CharDeleter {
    void operator()(char* p) const { detail::curl().free(p); }
};
using CurlText = std::unique_ptr<char, CharDeleter>;

// A URL part, or nothing when absent.
bool url_part(CURLU* u, CURLUPart part, std::string& out) {
    char* raw = nullptr;
    if (detail::curl().url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return false;
    CurlText holder(raw);
    out = raw;
    return true;
}

// Whether the text consists of visible ASCII, blanks and tabs only: anything else in a
// header would change the request's framing or be sent in an unknown encoding.
bool header_safe(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
    }
    return true;
}

bool header_name_ok(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// float() of Python for a time-out given as a number or a numeric text.
bool timeout_seconds(const Json& timeout, double& out) {
    switch (timeout.type()) {
        case Json::value_t::number_integer: out = static_cast<double>(timeout.get<std::int64_t>()); return true;
        case Json::value_t::number_unsigned: out = static_cast<double>(timeout.get<std::uint64_t>()); return true;
        case Json::value_t::number_float: out = timeout.get<double>(); return true;
        case Json::value_t::string: {
            std::string text = text::strip(timeout.get_ref<const std::string&>());
            if (!text.empty() && text[0] == '+') text.erase(0, 1);
            if (text.empty()) return false;
            const char* first = text.data();
            const char* last = first + text.size();
            const auto r = std::from_chars(first, last, out);
            return r.ec == std::errc() && r.ptr == last;
        }
        default: return false;
    }
}

// The host as the address writes it, lower-cased and without brackets: the authority runs
// to the first "/", "?" or "#", the host follows the last "@" and ends at the port's ":"
// (or the closing bracket of an IPv6 address), as urlsplit reads it.
std::string written_host(std::string_view url, std::size_t authority_start) {
    std::string_view authority = url.substr(authority_start);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (const std::size_t open = authority.find('['); open != std::string_view::npos) {
        authority.remove_prefix(open + 1);
        return lower(std::string(authority.substr(0, authority.find(']'))));
    }
    return lower(std::string(authority.substr(0, authority.find(':'))));
}

bool local_host(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

struct Transfer {
    CURL* curl = nullptr;
    std::string body;
    long status = 0;
    bool error_status = false;
    bool too_large = false;
};

// The blank line after a header block: a final error status aborts the transfer here, so
// the error body is never read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    const bool blank = len == 0 || (len <= 2 && (data[0] == '\r' || data[0] == '\n'));
    if (blank) {
        long code = 0;
        detail::curl().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 300) {
            t->status = code;
            t->error_status = true;
            return 0;
        }
    }
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    if (t->error_status) return 0;
    if (t->body.size() + len > MAX_RESPONSE_BYTES) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, len);
    return len;
}

struct EasyDeleter {
    void operator()(CURL* c) const { detail::curl().easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { detail::curl().slist_free_all(l); }
};

}  // namespace

namespace detail {

std::string write_request_json(const Json& payload) {
    return dump_json(payload, JsonStyle{.ascii = true, .finite_only = true});
}

void set_ca_file_for_tests(const std::string& path) {
    std::lock_guard<std::mutex> lock(ca_mutex());
    test_ca_file() = path;
}

}  // namespace detail

void _check_url(const std::string& url) {
    // Whatever the URL parser would repair or read past (blanks, control bytes) is refused.
    for (char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) throw DeepSeekError(BAD_URL);
    }
    // "scheme://authority": curl would otherwise read "https:///x" or "https:/x" with "x"
    // as the host.
    const std::size_t sep = url.find("://");
    if (sep == std::string::npos || sep == 0 || sep + 3 >= url.size() ||
        std::string_view("/?#").find(url[sep + 3]) != std::string_view::npos)
        throw DeepSeekError(BAD_URL);
    const detail::CurlLibrary& http = detail::curl();
    std::unique_ptr<CURLU, UrlDeleter> u(http.url());
    if (!u) throw DeepSeekError(BAD_URL);
    // Only absolute addresses with a scheme; nothing guessed, no scheme defaulted.
    if (http.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw DeepSeekError(BAD_URL);

    std::string scheme, host, part;
    if (!url_part(u.get(), CURLUPART_SCHEME, scheme) || !url_part(u.get(), CURLUPART_HOST, host) || host.empty())
        throw DeepSeekError(BAD_URL);
    scheme = lower(scheme);
    host = lower(host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The parser rewrites other spellings of a loopback address ("127.1", "0x7f.1",
    // "2130706433") to "127.0.0.1"; plain HTTP is for the three names as written only.
    const bool local = local_host(host) && local_host(written_host(url, sep + 3));
    if (!(scheme == "https" || (scheme == "http" && local))) throw DeepSeekError(BAD_URL);
    if (url_part(u.get(), CURLUPART_USER, part) || url_part(u.get(), CURLUPART_PASSWORD, part) ||
        url_part(u.get(), CURLUPART_OPTIONS, part) || url_part(u.get(), CURLUPART_ZONEID, part))
        throw DeepSeekError(BAD_URL);
    // An empty "?" or "#" counts as empty, as urlsplit reads it.
    if ((url_part(u.get(), CURLUPART_QUERY, part) && !part.empty()) ||
        (url_part(u.get(), CURLUPART_FRAGMENT, part) && !part.empty()))
        throw DeepSeekError(BAD_URL);
    // curl_url refuses ports above 65535 and non-digits itself; an empty port is no port.
    if (url_part(u.get(), CURLUPART_PORT, part)) {
        if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stol(part) > 65535)
            throw DeepSeekError(BAD_URL);
    }
}

Json post_json(const std::string& url, const Json& payload, const Json& api_key, const Json& timeout,
               const std::string& provider, const std::optional<Headers>& headers) {
    if (!truthy(api_key)) throw DeepSeekError("Kein API-Key fuer den ausgewaehlten Anbieter gesetzt.");
    if (!api_key.is_string()) throw DeepSeekError("Ungueltiger API-Key. Bitte den Schluessel ohne Steuerzeichen eintragen.");
    const std::string& key = api_key.get_ref<const std::string&>();
    for (char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 32 || c == 127)
            throw DeepSeekError("Ungueltiger API-Key. Bitte den Schluessel ohne Steuerzeichen eintragen.");
    }
    _check_url(url);
    double seconds = 0;
    if (!timeout_seconds(timeout, seconds) || !std::isfinite(seconds) || seconds <= 0 || seconds > 3600)
        throw DeepSeekError("Das API-Zeitlimit muss zwischen 0 und 3600 Sekunden liegen.");

    const detail::CurlLibrary& http = detail::curl();
    std::string body;
    std::unique_ptr<curl_slist, ListDeleter> header_list;
    const auto append_line = [&](const std::string& line) {
        curl_slist* next = http.slist_append(header_list.get(), line.c_str());
        if (!next) throw DeepSeekError(BAD_REQUEST);
        header_list.release();
        header_list.reset(next);
    };
    const auto add_header = [&](const std::string& name, const std::string& value) {
        if (!header_name_ok(name) || !header_safe(value)) throw DeepSeekError(BAD_REQUEST);
        // "Name;" is curl's way to send a header with an empty value.
        append_line(value.empty() ? name + ";" : name + ": " + value);
    };
    add_header("Content-Type", "application/json");
    if (headers) {
        for (const auto& [name, value] : *headers) add_header(name, value);
    } else {
        add_header("Authorization", "Bearer " + key);
    }
    // No "100-continue" round trip for large bodies (images).
    append_line("Expect:");
    try {
        body = detail::write_request_json(payload);
    } catch (const ValueError&) {
        throw DeepSeekError(BAD_REQUEST);
    }

    std::unique_ptr<CURL, EasyDeleter> curl(http.easy_init());
    if (!curl) throw DeepSeekError(format("Verbindung zu %s fehlgeschlagen oder Zeitlimit erreicht.", provider.c_str()));
    Transfer transfer;
    transfer.curl = curl.get();
    const long timeout_ms = std::max(1L, static_cast<long>(std::ceil(seconds * 1000.0)));
    std::string ca_file;
    {
        std::lock_guard<std::mutex> lock(ca_mutex());
        ca_file = test_ca_file();
    }

    CURL* c = curl.get();
    bool ok = http.easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_RESPONSE_BYTES)) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_USERAGENT, "Lumivane") == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
    ok = ok && http.easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    if (ok && !ca_file.empty()) {
        ok = http.easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK &&
             http.easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    if (!ok) throw DeepSeekError(BAD_REQUEST);

    const CURLcode rc = http.easy_perform(c);
    long status = transfer.status;
    if (status == 0) http.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) throw DeepSeekError("Die API-Antwort ist zu gross.");
    if (transfer.error_status || status >= 300)
        throw DeepSeekError(format("HTTP %ld von %s. Anbieter, Modell und Zugang pruefen.", status, provider.c_str()));
    if (rc != CURLE_OK || status < 200)
        throw DeepSeekError(format("Verbindung zu %s fehlgeschlagen oder Zeitlimit erreicht.", provider.c_str()));

    if (!text::is_valid_utf8(transfer.body)) throw DeepSeekError(BAD_JSON);
    Json value;
    try {
        value = detail::read_json(transfer.body);
    } catch (const ValueError&) {
        throw DeepSeekError(BAD_JSON);
    }
    if (!value.is_object()) throw DeepSeekError("Unerwartete API-Antwortstruktur.");
    return value;
}

}  // namespace lumivane::deepseek
