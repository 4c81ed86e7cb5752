// File-system helpers shared by every module that writes or reads files; POSIX only.
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "support/errors.hpp"
#include "support/heap.hpp"
#include "support/stop.hpp"

namespace lumivane {

namespace fs = std::filesystem;

std::string os_error_text(int error, const std::string& path) {
    return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path + "'";
}

void throw_os_error(int error, const std::string& path) {
    if (error == ENOENT) throw FileNotFoundError(os_error_text(error, path));
    if (error == EACCES || error == EPERM) throw PermissionError(os_error_text(error, path));
    throw OSError(os_error_text(error, path));
}

void make_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return;
    struct stat st {};
    const std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir && ::lstat(parent.c_str(), &st) != 0) make_dirs(parent);
    if (::mkdir(dir.c_str(), 0777) != 0) {
        const int error = errno;
        // The folder being there already is the goal reached; a file of that name is not.
        if (error == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw_os_error(error, dir.string());
    }
}

std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

namespace {

[[noreturn]] void report(FileFault fault, int error, const std::string& path) {
    if (fault) fault(error, path);
    throw_os_error(error, path);
}

// A name no other writer picks: the target's name, hidden, with 64 random bits.
std::string staging_name(const fs::path& folder, const std::string& name) {
    thread_local std::mt19937_64 random{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                        std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap for
    // "literal" + temporary string here.
    std::string hidden(1, '.');
    hidden.append(name).append(1, '.').append(suffix);
    return (folder / hidden).string();
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return 0;
}

// Flushes the folder's entries, so the rename survives a power cut as well; file systems that
// cannot sync a folder say so with EINVAL, which leaves nothing to do.
int sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (error == EINVAL || error == ENOTSUP) error = 0;
    return error;
}

}  // namespace

void write_file_atomically(const std::string& path, std::string_view bytes, const WriteOptions& options) {
    // A link is written through, as a plain open would, instead of being replaced by a file.
    fs::path target(path);
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = std::move(resolved);
    }
    const std::string real = target.string();
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");

    // The staging file stays private while it fills; the permissions it ends with are set on
    // the open file. Only a new file without a requested mode is created with the bits a
    // plain create gives, which is what the umask makes of 0666.
    struct stat old {};
    std::optional<mode_t> mode = options.mode;
    if (!mode && ::stat(real.c_str(), &old) == 0) mode = old.st_mode & 07777;
    const mode_t create_mode = mode ? 0600 : 0666;

    int fd = -1;
    int error = 0;
    const std::string staging = stop::create_file([&] {
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = staging_name(folder, target.filename().string());
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
            if (fd >= 0) return name;
            if (errno != EEXIST) break;
        }
        error = errno;
        return std::string();
    });
    if (fd < 0) report(options.fault, error, path);

    if (mode && ::fchmod(fd, *mode) != 0) error = errno;
    if (error == 0) error = write_all(fd, bytes);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(staging.c_str(), real.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(staging.c_str());
        stop::forget_file(staging);
        report(options.fault, error, path);
    }
    stop::forget_file(staging);
    if (const int sync_error = sync_folder(folder)) report(options.fault, sync_error, path);
}

namespace {

using Buffer = std::unique_ptr<char, void (*)(void*)>;

// Blocks from 2 MB on start on a huge-page boundary, so the whole buffer can be backed by them.
Buffer allocate(std::size_t bytes) {
    constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
    if (bytes < HUGE_PAGE) return Buffer(static_cast<char*>(std::malloc(bytes > 0 ? bytes : 1)), std::free);
    const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    Buffer buffer(static_cast<char*>(std::aligned_alloc(HUGE_PAGE, rounded)), std::free);
    if (buffer) advise_huge_pages(buffer.get(), rounded);
    return buffer;
}

}  // namespace

FileBytes read_file(const std::string& path, FileFault fault, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) report(fault, errno, path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) report(fault, errno, path);
    if (S_ISDIR(st.st_mode)) report(fault, EISDIR, path);

    // The size is a hint: a regular file is read in one go, anything else (or a file that
    // grows meanwhile) in growing steps until its end.
    const std::size_t most = limit == static_cast<std::size_t>(-1) ? limit : limit + 1;
    std::size_t capacity = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 65536;
    capacity = std::min(capacity, most);
    Buffer buffer = allocate(capacity);
    if (!buffer) report(fault, ENOMEM, path);
    std::size_t size = 0;
    while (size < most) {
        if (size == capacity) {
            char probe[65536];
            ssize_t got;
            do {
                got = ::read(fd, probe, std::min(sizeof probe, most - size));
            } while (got < 0 && errno == EINTR);
            if (got < 0) report(fault, errno, path);
            if (got == 0) break;
            Buffer bigger = allocate(capacity * 2 + static_cast<std::size_t>(got));
            if (!bigger) report(fault, ENOMEM, path);
            std::memcpy(bigger.get(), buffer.get(), size);
            std::memcpy(bigger.get() + size, probe, static_cast<std::size_t>(got));
            buffer = std::move(bigger);
            capacity = capacity * 2 + static_cast<std::size_t>(got);
            size += static_cast<std::size_t>(got);
            continue;
        }
        const ssize_t got = ::read(fd, buffer.get() + size, std::min(capacity, most) - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) report(fault, errno, path);
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    FileBytes bytes;
    bytes.data_ = std::move(buffer);
    bytes.size_ = size;
    return bytes;
}

}  // namespace lumivane
