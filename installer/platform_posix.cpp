// The installer's platform services on a POSIX machine without macOS frameworks: a terminal
// dialog, /proc for the running programs, libarchive in place of ditto, OpenSSL, libplist.
#include "platform.hpp"

#include "helpers.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <istream>
#include <memory>
#include <ostream>

namespace installer {

// Supplies the operating-system side of an installation: locating resources, asking the user,
// listing programs, unpacking the payload, hashing, and reading and writing launch agent property
// lists. The program path and the two dialog streams are the state that PosixPlatform holds; the
// streams are references and must outlive it. currentProgramPath yields a path from which
// resourceFolder can derive the bundle's folder. Handles of libarchive and libplist sit in small
// owning structs, so an exception in the middle of the work still releases them. Failures of these
// libraries surface as PlatformError, while an unusable property list is reported as nullopt.
PosixPlatform::PosixPlatform(fs::path programPath, std::istream& dialogIn, std::ostream& dialogOut)
    : programPath_(std::move(programPath)), in_(dialogIn), out_(dialogOut) {}

std::optional<fs::path> PosixPlatform::resourceFolder() const {
    // currentProgramPath returns an empty path when it cannot find the program, and that becomes
    // nullopt here. Otherwise the path is purely computed; whether the folder exists is not
    // checked.
    if (programPath_.empty()) return std::nullopt;
    // Installer.app/Contents/MacOS/Installer reads Installer.app/Contents/Resources.
    return programPath_.parent_path().parent_path() / "Resources";
}

fs::path PosixPlatform::homeFolder() const {
    // An empty HOME counts as unset, since an empty path would make later paths relative to the
    // current folder. The password database is the fallback, and only when both give nothing does
    // the call throw.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    throw PlatformError("Der Benutzerordner ist unbekannt.");
}

std::uint32_t PosixPlatform::userId() const { return static_cast<std::uint32_t>(::getuid()); }

fs::path PosixPlatform::temporaryFolder() const {
    // As with HOME, an empty TMPDIR is treated like a missing one.
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
    return "/tmp";
}

bool PosixPlatform::alert(const std::string& title, const std::string& message, bool installButton) {
    out_ << "\n" << title << "\n\n" << message << "\n\n";
    if (!installButton) {
        out_ << "[Eingabetaste] OK" << std::endl;
        std::string line;
        // The line's content does not matter, and neither does end of input: an alert with only an
        // OK button always reports true.
        std::getline(in_, line);
        return true;
    }
    for (;;) {
        // The flush puts the prompt on the screen before getline blocks. Any answer not recognised
        // below brings the question back.
        out_ << "[1] Installieren   [2] Abbrechen\nAuswahl: " << std::flush;
        std::string line;
        if (!std::getline(in_, line)) return false;  // no answer can only mean "Abbrechen"
        // All whitespace is dropped, not just at the ends, and letters are lowered: " 1 " and
        // "INSTALLIEREN" both install, while "1 2" becomes "12" and is asked again.
        std::string choice;
        for (const char c : line)
            if (!std::isspace(static_cast<unsigned char>(c))) choice += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (choice == "1" || choice == "installieren") return true;
        if (choice == "2" || choice == "abbrechen") return false;
    }
}

std::vector<RunningApplication> PosixPlatform::runningApplications() const {
    std::vector<RunningApplication> applications;
    DIR* proc = ::opendir("/proc");
    // Without a readable /proc the result is an empty list, not an error.
    if (!proc) return applications;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        // In /proc only the folders named by a process number describe processes; "self" or
        // "meminfo" are passed over.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::string comm;
        try {
            comm = readFile(fs::path("/proc") / name / "comm");
        } catch (const std::exception&) {
            continue;  // the process ended while the list was read
        }
        while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
        // There are no bundle identifiers here, so that field stays empty and callers can match by
        // name only. The kernel cuts "comm" to 15 characters, so a longer program name appears
        // shortened.
        applications.push_back({"", comm});
    }
    ::closedir(proc);
    return applications;
}

namespace {

// Owns the reading handle; unpack can throw at many points and relies on this destructor to free
// it.
struct ReadArchive {
    archive* a = archive_read_new();
    ~ReadArchive() { archive_read_free(a); }
};
struct DiskWriter {
    archive* a = archive_write_disk_new();
    ~DiskWriter() { archive_write_free(a); }
};

// Must run while the handle is still alive, because the error text belongs to it. libarchive may
// have no text to give, hence the fallback.
[[noreturn]] void archiveFailure(archive* a, const fs::path& archivePath) {
    const char* text = archive_error_string(a);
    throw PlatformError("Entpacken " + archivePath.string() + ": " + (text ? text : "unbekannter Fehler"));
}

// A missing or empty name is refused before safeRelative is asked, which also keeps a null pointer
// out of the string conversion.
bool unsafeEntryPath(const char* path) {
    if (path == nullptr || *path == '\0') return true;
    return !safeRelative(path);
}

}  // namespace

// Streams the archive entry by entry: check the name, move it under the target folder, write the
// header, copy the data, finish the entry. A failure throws at once and leaves the entries already
// written in place, so the caller has to discard the folder.
void PosixPlatform::unpack(const fs::path& archivePath, const fs::path& folder) {
    ReadArchive reader;
    DiskWriter writer;
    archive_read_support_format_zip(reader.a);
    // Besides the name check below, libarchive refuses to write through a link that an earlier
    // entry placed.
    archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(reader.a, archivePath.c_str(), 65536) != ARCHIVE_OK)
        archiveFailure(reader.a, archivePath);

    // Entries are written by absolute path, and libarchive's link check looks at the whole path. A
    // link in the folder's own prefix would therefore be refused too, so the root is resolved
    // first.
    const fs::path root = canonicalPath(folder);
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.a, &entry);
        if (status == ARCHIVE_EOF) break;
        // libarchive's failure codes are negative and grow more severe downwards; comparing with
        // ARCHIVE_WARN lets mere warnings pass and stops on failed or fatal results.
        if (status < ARCHIVE_WARN) archiveFailure(reader.a, archivePath);

        const char* name = archive_entry_pathname(entry);
        if (unsafeEntryPath(name)) throw fail("Ungültiger Paketpfad.");
        // The disk writer would resolve a relative name against the process's current folder. The
        // check has to come first, as it judges the name relative to the root.
        archive_entry_set_pathname(entry, (root / name).c_str());
        // A hard link names a second path inside the archive, so its target needs the same check
        // and the same move under the root.
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            if (unsafeEntryPath(hardlink)) throw fail("Ungültiger Paketpfad.");
            archive_entry_set_hardlink(entry, (root / hardlink).c_str());
        }

        if (archive_write_header(writer.a, entry) < ARCHIVE_WARN) archiveFailure(writer.a, archivePath);
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int r = archive_read_data_block(reader.a, &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) archiveFailure(reader.a, archivePath);
            // The offset is passed on because blocks of a sparse file need not be adjacent.
            if (archive_write_data_block(writer.a, block, size, offset) < ARCHIVE_WARN)
                archiveFailure(writer.a, archivePath);
        }
        if (archive_write_finish_entry(writer.a) < ARCHIVE_WARN) archiveFailure(writer.a, archivePath);
    }
    // Closing applies folder permissions and times that libarchive holds back until their contents
    // are written. The destructor would close as well, but could not report an error.
    if (archive_write_close(writer.a) != ARCHIVE_OK) archiveFailure(writer.a, archivePath);
}

std::string PosixPlatform::launchctlPath() const { return "/bin/launchctl"; }

fs::path currentProgramPath(const char* argv0) {
    char buffer[PATH_MAX];
    // readlink does not terminate the text, so the string is built from the returned length. A
    // result of -1 leads to the argv0 fallback.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length > 0) return std::string(buffer, static_cast<std::size_t>(length));
    if (argv0 != nullptr) {
        // With a null second argument realpath allocates the result, which must be released with
        // free after the copy.
        if (char* resolved = ::realpath(argv0, nullptr)) {
            fs::path path = resolved;
            std::free(resolved);
            return path;
        }
    }
    return {};
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1)
        throw PlatformError("SHA-256 ist nicht verfügbar.");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size) != 1)
        throw PlatformError("SHA-256 ist fehlgeschlagen.");
}

// Ends the computation. OpenSSL needs a new initialisation after the final step and none happens
// here, so one object serves one digest.
std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length) != 1 || length != 32)
        throw PlatformError("SHA-256 ist fehlgeschlagen.");
    return digest;
}

namespace {

// Owns the root of a property list. plist_free releases the children too, so nodes fetched from
// the root must not be freed separately.
struct PlistNode {
    plist_t node;
    ~PlistNode() {
        if (node) plist_free(node);
    }
};

}  // namespace

std::string launchAgentPropertyList(const std::string& label, const std::vector<std::string>& programArguments,
                                    bool runAtLoad) {
    PlistNode dict{plist_new_dict()};
    // Setting or appending an item hands its ownership to the container, so only the dictionary
    // needs an owner.
    plist_dict_set_item(dict.node, "Label", plist_new_string(label.c_str()));
    plist_t arguments = plist_new_array();
    for (const auto& argument : programArguments) plist_array_append_item(arguments, plist_new_string(argument.c_str()));
    plist_dict_set_item(dict.node, "ProgramArguments", arguments);
    plist_dict_set_item(dict.node, "RunAtLoad", plist_new_bool(runAtLoad ? 1 : 0));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict.node, &xml, &length);
    if (!xml) throw PlatformError("Die Eigenschaftsliste konnte nicht erzeugt werden.");
    // The buffer belongs to libplist; it is copied by its length and then given back through the
    // library's own function.
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

std::optional<std::vector<std::string>> propertyListProgramArguments(const std::string& data) {
    // libplist takes a 32-bit length, so larger data is refused rather than cut by the cast.
    if (data.empty() || data.size() > UINT32_MAX) return std::nullopt;
    PlistNode root{nullptr};
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root.node);
    if (!root.node || plist_get_node_type(root.node) != PLIST_DICT) return std::nullopt;
    plist_t list = plist_dict_get_item(root.node, "ProgramArguments");
    if (!list || plist_get_node_type(list) != PLIST_ARRAY) return std::nullopt;
    std::vector<std::string> arguments;
    const uint32_t count = plist_array_get_size(list);
    for (uint32_t i = 0; i < count; ++i) {
        plist_t item = plist_array_get_item(list, i);
        // One item that is not a text rejects the whole list, so a caller never sees a partial
        // command line. An empty array, by contrast, yields an empty vector and not nullopt.
        if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
        char* value = nullptr;
        // libplist returns an allocated copy, which is freed once the vector holds its own.
        plist_get_string_val(item, &value);
        if (!value) return std::nullopt;
        arguments.emplace_back(value);
        std::free(value);
    }
    return arguments;
}

}  // namespace installer
