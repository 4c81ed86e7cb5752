// The product description, the payload manifest and the check of an unpacked payload.
#include "payload.hpp"

#include "helpers.hpp"
#include "platform.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace installer {

namespace {

using nlohmann::json;

// A syntax fault is reported by its place only: the parser's own words quote the text it read.
json parseDocument(const std::string& text, const std::string& source) {
    try {
        // parse_error derives from json::exception, so its handler must stand first or the
        // position would be lost.
        return json::parse(text);
    } catch (const json::parse_error& e) {
        const std::size_t end = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < end; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                // UTF-8 continuation bytes, 10xxxxxx, aren't counted, so "ü" with its two bytes
                // advances the column by one.
                ++column;
            }
        }
        throw PlatformError("Die Daten von " + source + " sind kein gültiges JSON: Fehler in Zeile " +
                            std::to_string(line) + ", Spalte " + std::to_string(column) + ".");
    } catch (const json::exception&) {
        throw PlatformError("Die Daten von " + source + " sind kein gültiges JSON.");
    }
}

[[noreturn]] void malformed(const std::string& source, const std::string& detail) {
    throw PlatformError("Die Daten von " + source + " konnten nicht gelesen werden: " + detail);
}

// The result refers into `object`, which must stay alive while it is used; the decoders keep the
// parsed document in a local for that reason.
const json& member(const json& object, const char* key, const std::string& source) {
    const auto it = object.find(key);
    if (it == object.end()) malformed(source, std::string("\"") + key + "\" fehlt.");
    return *it;
}

std::string text(const json& object, const char* key, const std::string& source) {
    const json& value = member(object, key, source);
    if (!value.is_string()) malformed(source, std::string("\"") + key + "\" ist kein Text.");
    return value.get<std::string>();
}

// Sorting makes the order of the walk, and so which fault is reported first, independent of the
// file system.
std::vector<std::string> sortedEntries(const fs::path& folder) {
    std::vector<std::string> names = folderEntries(folder);
    std::sort(names.begin(), names.end());
    return names;
}

std::string linkText(const fs::path& link) {
    // readlink writes no terminating zero and returns the length, so the buffer is cut to exactly
    // that. Otherwise the padding would make the comparison with the manifest fail.
    std::string target(PATH_MAX + 1, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) throwErrno("Lesen", link, errno);
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// Callers add "/" to a folder prefix; without it "/t/pay" would also match "/t/payload".
bool beginsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Compares the unpacked tree with the manifest. The walk rejects links and regular files that
// aren't listed, except skipped items; the seen sets let verifyPayload find listed entries that
// are missing. The manifest is held by reference and must outlive the walk.
struct Walk {
    const PayloadManifest& manifest;
    std::string rootPath;
    std::set<std::string> seenFiles;
    std::set<std::string> seenLinks;
    std::vector<fs::path> skipped;  // Finder items other than folders: unchecked, so never installed

    void folder(const fs::path& folderPath, const std::vector<std::string>& names) {
        const std::string parent = canonicalPath(folderPath);
        for (const auto& name : names) {
            const fs::path item = folderPath / name;
            const std::string fullPath = parent + "/" + name;
            if (!beginsWith(fullPath, rootPath + "/")) throw fail("Ungültiger Paketpfad.");
            // Manifest keys are relative to the root: with rootPath "/t/p", "/t/p/Runtime/a.py"
            // becomes "Runtime/a.py".
            const std::string relative = fullPath.substr(rootPath.size() + 1);

            struct stat info;
            // Only the item itself is exempt. A folder with such a name is still entered, and its
            // content is checked like any other.
            const bool ignored = beginsWith(name, "._") || name == ".DS_Store";
            if (!ignored) {
                if (!safeRelative(relative)) throw fail("Ungültiger Paketpfad.");
                if (::lstat(item.c_str(), &info) != 0) throwErrno("Lesen", item, errno);
                if (S_ISLNK(info.st_mode)) {
                    link(item, relative);
                } else if (S_ISREG(info.st_mode)) {
                    file(item, relative, info);
                }
            } else if (::lstat(item.c_str(), &info) != 0) {
                throwErrno("Lesen", item, errno);
            } else if (!S_ISDIR(info.st_mode)) {
                skipped.push_back(item);
            }
            // `info` comes from lstat, so a link to a folder isn't entered; this keeps the walk
            // inside the tree and free of link cycles.
            if (S_ISDIR(info.st_mode)) folder(item, sortedEntries(item));
        }
    }

    // A link must be listed, hold exactly the listed text, and resolve to something below the
    // root. A link to the root itself fails the last test because of the added "/".
    void link(const fs::path& item, const std::string& relative) {
        const auto entry = manifest.symlinks.find(relative);
        if (entry == manifest.symlinks.end()) throw fail("Ungültige Dateiverknüpfung im Paket.");
        if (linkText(item) != entry->second) throw fail("Ungültige Dateiverknüpfung im Paket.");
        if (!beginsWith(canonicalPath(item), rootPath + "/")) throw fail("Ungültige Dateiverknüpfung im Paket.");
        seenLinks.insert(relative);
    }

    void file(const fs::path& item, const std::string& relative, const struct stat& info) {
        const auto entry = manifest.files.find(relative);
        const auto failed = [&] { return fail("Die Paketprüfung ist fehlgeschlagen: " + relative); };
        if (entry == manifest.files.end()) throw failed();
        // The size decides first, so a file of another size is never hashed.
        if (static_cast<std::uint64_t>(info.st_size) != entry->second.size) throw failed();
        if (sha256(item) != entry->second.sha256) throw failed();
        // Reached only after size and digest match, so the set holds proven files, not merely
        // found ones.
        seenFiles.insert(relative);
    }
};

template <typename Map>
std::set<std::string> keys(const Map& map) {
    std::set<std::string> result;
    for (const auto& [key, value] : map) result.insert(key);
    return result;
}

}  // namespace

Product decodeProduct(const std::string& document, const std::string& source) {
    const json value = parseDocument(document, source);
    if (!value.is_object()) malformed(source, "kein JSON-Objekt.");
    // The values fill Product by position, so their order must match its member declarations.
    return Product{text(value, "id", source),          text(value, "name", source),
                   text(value, "version", source),     text(value, "payloadRoot", source),
                   text(value, "payloadSHA256", source), text(value, "message", source)};
}

PayloadManifest decodeManifest(const std::string& document, const std::string& source) {
    const json value = parseDocument(document, source);
    if (!value.is_object()) malformed(source, "kein JSON-Objekt.");
    const json& files = member(value, "files", source);
    // Both sections are required; a payload without links still needs an empty "symlinks" object.
    const json& symlinks = member(value, "symlinks", source);
    if (!files.is_object()) malformed(source, "\"files\" ist kein Objekt.");
    if (!symlinks.is_object()) malformed(source, "\"symlinks\" ist kein Objekt.");
    PayloadManifest manifest;
    for (const auto& [path, entry] : files.items()) {
        if (!entry.is_object()) malformed(source, "Eintrag \"" + path + "\" ist kein Objekt.");
        FileEntry file;
        file.sha256 = text(entry, "sha256", source);
        const json& size = member(entry, "size", source);
        // Negative and fractional numbers are refused, even 12.0, so the conversion to uint64_t
        // can't change the value.
        if (!size.is_number_unsigned()) malformed(source, "\"size\" von \"" + path + "\" ist keine Byte-Anzahl.");
        file.size = size.get<std::uint64_t>();
        manifest.files.emplace(path, file);
    }
    for (const auto& [path, target] : symlinks.items()) {
        if (!target.is_string()) malformed(source, "Verknüpfung \"" + path + "\" ist kein Text.");
        manifest.symlinks.emplace(path, target.get<std::string>());
    }
    return manifest;
}

// Checks the archive's digest, unpacks it, then checks every listed file and link before returning
// the root to install from.
fs::path verifyPayload(const Product& product, const fs::path& working, Platform& platform) {
    const auto resource = platform.resourceFolder();
    if (!resource) throw PlatformError("Der Installer hat keinen Ressourcenordner.");
    const fs::path archive = *resource / "payload.zip";
    // The digest is compared before unpacking, so a damaged archive never reaches the unpacker.
    if (sha256(archive) != product.payloadSHA256)
        throw fail("Das Installationspaket ist beschädigt. Bitte erneut vollständig entpacken.");

    makeDir(working, true);
    platform.unpack(archive, working);

    const fs::path payloadRoot = working / product.payloadRoot;
    // Resolved like the parents in Walk::folder; on macOS, for example, /tmp leads to
    // /private/tmp, and mixed forms would fail the prefix test.
    const std::string rootPath = canonicalPath(payloadRoot);
    const PayloadManifest manifest =
        decodeManifest(readFile(*resource / "payload-manifest.json"), "payload-manifest.json");

    std::vector<std::string> top;
    try {
        top = sortedEntries(payloadRoot);
    } catch (const PlatformError&) {
        throw fail("Paketinhalt fehlt.");
    }
    Walk walk{manifest, rootPath, {}, {}, {}};
    walk.folder(payloadRoot, top);

    // The walk has already refused unlisted entries, so a difference means a listed one is
    // missing. A listed name such as "._x" also ends here, because skipped items are never marked
    // as seen.
    if (walk.seenFiles != keys(manifest.files) || walk.seenLinks != keys(manifest.symlinks))
        throw fail("Das Paket ist unvollständig.");
    // What the check skipped was never proven, so it must not reach the installation: a "._"
    // link could point anywhere, a ".DS_Store" could be a program. The payload root is the
    // private unpacked copy, so removing them there changes nothing of the user's.
    for (const auto& item : walk.skipped) removeItem(item);
    return payloadRoot;
}

}  // namespace installer
