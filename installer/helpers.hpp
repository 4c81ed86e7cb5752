// The installer's small shared helpers: its error types, child processes, file-system
// primitives, path checks, digests and the JSON form of every document it prints or writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace installer {

namespace fs = std::filesystem;

// The installer's own failure; its description, shown to the user, is exactly `message`.
class InstallError : public std::exception {
public:
    explicit InstallError(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

// A failure reported by the operating system or a decoder; what() is its description.
class PlatformError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

InstallError fail(std::string message);

// Throws a PlatformError describing errno for an operation on `path`.
[[noreturn]] void throwErrno(const std::string& operation, const fs::path& path, int error);

struct ProcessResult {
    std::int32_t status;
    std::string output;  // standard output and error together; empty when not valid UTF-8
};

// Runs `executable` (absolute path) with `arguments`, no shell, and waits for it. With
// `required`, a non-zero status fails with the message naming the program's last path component.
ProcessResult process(const std::string& executable, const std::vector<std::string>& arguments,
                      bool required = true);

// True when the attributes of `location` can be read without following a final link.
bool exists(const fs::path& location);
void makeDir(const fs::path& location, bool privateMode = false);
std::string expand(const std::string& path, const fs::path& home);
bool writableAncestor(const fs::path& location);
// Indented, keys sorted, "/" not escaped.
std::string jsonData(const nlohmann::json& value);

std::string sha256(const fs::path& location);
std::string canonicalPath(const fs::path& location);
// Whether `location` lies in `folder` (or is it) once every link on the way to either is
// resolved; the part of `location` that does not exist yet counts as written. A location
// whose existing part cannot be resolved (a link that leads nowhere) does not lie in it.
bool insideFolder(const fs::path& location, const fs::path& folder);
bool safeRelative(const std::string& path);

// "." and ".." removed lexically, no trailing "/" (except for "/" itself).
fs::path standardized(const fs::path& location);
// A new random UUID in its standard upper-case text form.
std::string newUUID();

// File primitives with the copy semantics the installer relies on: links copied as links,
// folders with their whole content, permissions and modification times kept.
void copyItem(const fs::path& source, const fs::path& destination);
// The names in a folder, without "." and "..", in the order the file system gives them.
std::vector<std::string> folderEntries(const fs::path& folder);
void removeItem(const fs::path& location);
void moveItem(const fs::path& source, const fs::path& destination);
std::string readFile(const fs::path& location);
// Sets the permissions of `location` itself, never of what a link there points to: a mode set
// through a link would change a file that no backup holds and no rollback restores.
void setPermissions(const fs::path& location, unsigned mode);
// The permission bits of `location` itself, without following a final link.
unsigned permissionsOf(const fs::path& location);
// Writes `data` to a temporary file beside `location` and renames it into place. The temporary
// file is created with `createMode`, so the content is never readable more widely than that.
void writeAtomically(const std::string& data, const fs::path& location, unsigned createMode = 0666);

}  // namespace installer
