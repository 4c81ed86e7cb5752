// The installer's small shared helpers.
#include "helpers.hpp"

#include "platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

// Declared by hand because POSIX leaves this to the program. `process` passes it on, so children
// inherit the installer's environment.
extern char** environ;

namespace installer {

namespace {

// 1 MiB (1024 x 1024). It bounds the memory for copying and hashing, whatever the file's size.
constexpr std::size_t CHUNK = 1048576;

// Owns one open descriptor, with -1 meaning none. Copying is deleted because two owners would
// close the same number twice, and the second close could hit an unrelated file.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Without an argument it closes early and leaves -1, so the destructor does not close again.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);  // a failing close is of no interest once the data was read
        fd_ = fd;
    }

private:
    int fd_;
};

// Decodes each sequence into its code point and then checks the range. C3 A4 gives extra = 1 and
// cp = 3, then (3 << 6) | 0x24 = 0xE4, which is accepted. Empty text is valid.
bool validUtf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, which must lie below n. E2 82 alone has n
        // = 2 and extra = 2, so 0 + 2 >= 2 refuses it before the loop reads past the end.
        if (i + extra >= n) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// write may take only part of the data, so the loop advances by what was accepted and repeats. An
// interrupted call is simply retried. `path` serves the error message only.
void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno("Schreiben", path, errno);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Reads an open file to its end in CHUNK-sized pieces, handing each to `consume`.
template <class Consume>
void readChunks(int fd, const fs::path& path, Consume consume) {
    // One buffer is reused for each read, so `consume` must use or copy the bytes before it
    // returns. An empty file never reaches `consume`.
    std::vector<char> buffer(CHUNK);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throwErrno("Lesen", path, errno);
        }
        if (got == 0) return;
        consume(buffer.data(), static_cast<std::size_t>(got));
    }
}

void copyFile(const fs::path& source, const fs::path& destination, const struct stat& info) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throwErrno("Lesen", source, errno);
    // O_EXCL makes an existing destination an error instead of overwriting it. Mode 0600 keeps the
    // content private until the source's mode is applied.
    Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) throwErrno("Schreiben", destination, errno);
    readChunks(in.get(), source,
               [&](const char* data, std::size_t size) { writeAll(out.get(), data, size, destination); });
    // Done after the data, because writing can clear the set-user-ID and set-group-ID bits. fchmod
    // ignores the umask, so the copy gets the source's exact bits.
    if (::fchmod(out.get(), info.st_mode & 07777) != 0) throwErrno("Rechte setzen", destination, errno);
#if defined(__APPLE__)
    const struct timespec times[2] = {info.st_atimespec, info.st_mtimespec};
#else
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
#endif
    ::futimens(out.get(), times);  // keeping the times is a courtesy, not a requirement
}


}  // namespace

// Collects all names before returning, so removeItem and copyItem work on a finished list and hold
// no folder open while they recurse. The order is whatever the file system gives.
std::vector<std::string> folderEntries(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) throwErrno("Lesen", folder, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must start at 0.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // Saved first because closedir may change errno.
    const int error = errno;
    ::closedir(dir);
    if (error != 0) throwErrno("Lesen", folder, error);
    return names;
}

// Returns the exception instead of throwing it; callers write `throw fail(...)`.
InstallError fail(std::string message) { return InstallError(std::move(message)); }

// Takes the code as a parameter, which also suits posix_spawn, whose error is its return value and
// not errno.
void throwErrno(const std::string& operation, const fs::path& path, int error) {
    throw PlatformError(operation + " " + path.string() + ": " + std::strerror(error));
}

// Runs `executable` by its path, without a PATH search, and collects standard output and standard
// error in one string. A non-zero status throws only when `required` is set; otherwise the caller
// has to look at it.
ProcessResult process(const std::string& executable, const std::vector<std::string>& arguments, bool required) {
    int fds[2];
    if (::pipe(fds) != 0) throwErrno("Starten", executable, errno);
    Descriptor readEnd(fds[0]);
    Descriptor writeEnd(fds[1]);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not inherit close-on-exec, so the child keeps 1 and 2 while both
    // original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

    std::vector<std::string> argvText;
    argvText.push_back(executable);
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once argvText is complete: a later push_back could move the strings
    // and leave them dangling.
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throwErrno("Starten", executable, spawned);
    // The parent's write end has to go, otherwise the read loop below would never see the end of
    // the pipe.
    writeEnd.reset();

    // Read to the end before waiting, so a child never blocks on a full pipe.
    std::string output;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (got == 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    readEnd.reset();

    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0) {
        if (errno != EINTR) throwErrno("Warten auf", executable, errno);
    }
    // A child killed by a signal reports the signal number, so SIGKILL gives 9 and counts as a
    // failure like any non-zero exit code.
    std::int32_t status = 0;
    if (WIFEXITED(waitStatus))
        status = WEXITSTATUS(waitStatus);
    else if (WIFSIGNALED(waitStatus))
        status = WTERMSIG(waitStatus);

    // Output that is not UTF-8 is dropped whole; the status is still reported.
    if (!validUtf8(output)) output.clear();
    if (required && status != 0) {
        throw fail("Ein Systemschritt ist fehlgeschlagen (" + fs::path(executable).filename().string() + ", Code " +
                   std::to_string(status) + "). Die Installation wird zurückgesetzt.");
    }
    return {status, output};
}

// lstat does not follow links, so a dangling link exists. Any lstat error, not just a missing
// entry, reads as absent.
bool exists(const fs::path& location) {
    struct stat info;
    return ::lstat(location.c_str(), &info) == 0;
}

// Creates each missing level in turn: for /a/b it tries /a, then /a/b. Levels already there are
// accepted, including links to folders, since stat follows them. Only the last level gets 0700 in
// private mode.
void makeDir(const fs::path& location, bool privateMode) {
    const fs::path target = standardized(location);
    fs::path prefix;
    for (const auto& part : target) {
        prefix /= part;
        if (part == "/" || part.empty()) continue;
        if (::mkdir(prefix.c_str(), 0777) == 0) continue;
        // Kept because the stat below may overwrite errno before the error is reported.
        const int error = errno;
        struct stat info;
        if (error == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        throwErrno("Ordner anlegen", prefix, error);
    }
    if (privateMode) setPermissions(target, 0700);
}

// Only a leading "~" alone or "~/" is replaced: with home /home/u, "~/x" becomes /home/u/x, while
// "~other/x" stays as it is.
std::string expand(const std::string& path, const fs::path& home) {
    if (path == "~") return home.string();
    if (path.rfind("~/", 0) == 0) return (home / path.substr(2)).string();
    return path;
}

// Climbs to the nearest existing level and asks whether it can be written: with only /a present,
// /a/b/c tests /a. A relative path that runs out of parents tests the current folder.
bool writableAncestor(const fs::path& location) {
    fs::path current = location;
    while (!installer::exists(current) && current != "/" && !current.empty()) {
        const fs::path parent = current.parent_path();
        if (parent == current) break;
        current = parent;
    }
    return ::access(current.empty() ? "." : current.c_str(), W_OK) == 0;
}

std::string jsonData(const nlohmann::json& value) { return value.dump(2); }

// Hashes in pieces, so large files are never held whole. The result is 64 lower-case digits;
// "%02x" keeps leading zeros, so byte 10 gives "0a".
std::string sha256(const fs::path& location) {
    Descriptor fd(::open(location.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwErrno("Lesen", location, errno);
    Sha256 digest;
    readChunks(fd.get(), location, [&](const char* data, std::size_t size) { digest.update(data, size); });
    const auto bytes = digest.finish();
    std::string hex;
    hex.reserve(64);
    char two[3];
    for (const auto b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// realpath needs the path to exist; otherwise the result is only cleaned up as text, with links
// left in place.
std::string canonicalPath(const fs::path& location) {
    char resolved[PATH_MAX];
    if (::realpath(location.c_str(), resolved) != nullptr) return resolved;
    return standardized(location).string();
}

namespace {

// Resolves links in the part that exists and appends the rest. If /a/link leads to /b, then
// /a/link/new/x stores x and new, resolves /a/link and yields /b/new/x. A dangling link stops the
// climb but fails realpath, which gives no result.
std::optional<fs::path> resolvedLocation(const fs::path& location) {
    fs::path existing = standardized(location);
    std::vector<fs::path> rest;
    while (!installer::exists(existing) && existing.has_relative_path()) {
        rest.push_back(existing.filename());
        existing = existing.parent_path();
    }
    char resolved[PATH_MAX];
    if (::realpath(existing.empty() ? "." : existing.c_str(), resolved) == nullptr) return std::nullopt;
    fs::path out = resolved;
    // `rest` was filled from the innermost name outwards, hence the reverse order.
    for (auto part = rest.rbegin(); part != rest.rend(); ++part) out /= *part;
    return out;
}

}  // namespace

// Compares whole components, so /a/bc is not inside /a/b, as a text prefix test would claim. The
// folder counts as inside itself, and a side that cannot be resolved gives false.
bool insideFolder(const fs::path& location, const fs::path& folder) {
    const auto inner = resolvedLocation(location);
    const auto outer = resolvedLocation(folder);
    if (!inner || !outer) return false;
    auto part = inner->begin();
    for (const auto& step : *outer) {
        if (part == inner->end() || *part != step) return false;
        ++part;
    }
    return true;
}

// Refuses any ".." component, even a harmless one as in "a/../b"; "a/..b" passes because the
// component is longer. This is a check of the text alone and does not look at links.
bool safeRelative(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

// Works on the text only, without looking at the disk: "/a/./b/../c/" becomes "/a/c". The length
// check keeps "/" itself.
fs::path standardized(const fs::path& location) {
    std::string text = location.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string newUUID() {
    std::random_device device;
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; i += 4) {
        const std::uint32_t word = device();
        std::memcpy(bytes + i, &word, 4);
    }
    // Fixes the version 4 and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
    // becomes 0xBF. The other 122 bits stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// Copies a link as a link, with its target text unchanged. Nothing may exist at the destination,
// and a failure partway leaves what was already copied for the caller to remove.
void copyItem(const fs::path& source, const fs::path& destination) {
    struct stat info;
    if (::lstat(source.c_str(), &info) != 0) throwErrno("Kopieren", source, errno);
    if (S_ISLNK(info.st_mode)) {
        // Some file systems report size 0 for a link, so PATH_MAX then stands in.
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1, '\0');
        const ssize_t length = ::readlink(source.c_str(), target.data(), target.size());
        if (length < 0) throwErrno("Kopieren", source, errno);
        target.resize(static_cast<std::size_t>(length));
        if (::symlink(target.c_str(), destination.c_str()) != 0) throwErrno("Kopieren", destination, errno);
    } else if (S_ISDIR(info.st_mode)) {
        // Starts as 0700 so that a read-only source folder can still be filled. Mode and times
        // follow the children, since adding entries changes the folder's modification time.
        if (::mkdir(destination.c_str(), 0700) != 0) throwErrno("Kopieren", destination, errno);
        for (const auto& name : folderEntries(source)) copyItem(source / name, destination / name);
        if (::chmod(destination.c_str(), info.st_mode & 07777) != 0) throwErrno("Rechte setzen", destination, errno);
#if defined(__APPLE__)
        const struct timespec times[2] = {info.st_atimespec, info.st_mtimespec};
#else
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
#endif
        ::utimensat(AT_FDCWD, destination.c_str(), times, 0);
    } else if (S_ISREG(info.st_mode)) {
        copyFile(source, destination, info);
    } else {
        throw PlatformError("Kopieren " + source.string() + ": Dateiart wird nicht unterstützt");
    }
}

// Links are unlinked and never followed, so what they point to stays. A missing path is an error,
// so callers that tolerate one must check `exists` first.
void removeItem(const fs::path& location) {
    struct stat info;
    if (::lstat(location.c_str(), &info) != 0) throwErrno("Entfernen", location, errno);
    if (S_ISDIR(info.st_mode)) {
        for (const auto& name : folderEntries(location)) removeItem(location / name);
        if (::rmdir(location.c_str()) != 0) throwErrno("Entfernen", location, errno);
    } else if (::unlink(location.c_str()) != 0) {
        throwErrno("Entfernen", location, errno);
    }
}

// A plain rename: it fails between file systems and replaces an existing file at the destination.
void moveItem(const fs::path& source, const fs::path& destination) {
    if (::rename(source.c_str(), destination.c_str()) != 0) throwErrno("Verschieben", source, errno);
}

std::string readFile(const fs::path& location) {
    Descriptor fd(::open(location.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwErrno("Lesen", location, errno);
    std::string data;
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throwErrno("Lesen", location, errno);
        }
        if (got == 0) break;
        data.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return data;
}

void setPermissions(const fs::path& location, unsigned mode) {
    // Nothing else changes these files while the installer runs, so what lstat saw is what
    // chmod acts on.
    struct stat info;
    if (::lstat(location.c_str(), &info) != 0) throwErrno("Rechte setzen", location, errno);
    // chmod follows links and would change the target instead, so links are skipped.
    if (S_ISLNK(info.st_mode)) return;
    if (::chmod(location.c_str(), static_cast<mode_t>(mode)) != 0) throwErrno("Rechte setzen", location, errno);
}

unsigned permissionsOf(const fs::path& location) {
    struct stat info;
    if (::lstat(location.c_str(), &info) != 0) throwErrno("Lesen", location, errno);
    return static_cast<unsigned>(info.st_mode & 07777);
}

// Writes a temporary file beside the target and renames it over, so readers see the old or the new
// content, never half. The same folder keeps the rename within one file system, and fsync comes
// first so the data reaches the disk before the name. The umask still applies to `createMode`.
void writeAtomically(const std::string& data, const fs::path& location, unsigned createMode) {
    const fs::path temporary = location.parent_path() / (".tmp-" + location.filename().string() + "-" + newUUID());
    {
        Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(createMode)));
        if (fd.get() < 0) throwErrno("Schreiben", location, errno);
        try {
            writeAll(fd.get(), data.data(), data.size(), location);
            if (::fsync(fd.get()) != 0) throwErrno("Schreiben", location, errno);
        } catch (...) {
            fd.reset();
            ::unlink(temporary.c_str());
            throw;
        }
        fd.reset();
    }
    if (::rename(temporary.c_str(), location.c_str()) != 0) {
        // unlink may change errno, so the rename's error is saved first.
        const int error = errno;
        ::unlink(temporary.c_str());
        throwErrno("Schreiben", location, error);
    }
}

}  // namespace installer
