// File-system helpers shared by the modules that write files.
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/errors.hpp"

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

void write_file_atomically(const std::string& path, std::string_view text) {
    // A link is written through, as a plain open would, instead of being replaced by a file.
    fs::path target(path);
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = std::move(resolved);
    }
    const std::string real = target.string();
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap for
    // "literal" + temporary string here.
    std::string hidden_name(1, '.');
    hidden_name.append(target.filename().string()).append(".XXXXXX");
    std::string pattern = (folder / hidden_name).string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw_os_error(errno, path);

    // mkstemp creates 0600; give the file the mode a plain create (or the old file) has.
    struct stat old {};
    mode_t mode;
    if (::stat(real.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    int err = 0;
    if (::fchmod(fd, mode) != 0) err = errno;
    std::size_t done = 0;
    while (err == 0 && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(pattern.c_str(), real.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(pattern.c_str());
        throw_os_error(err, path);
    }
}

}  // namespace lumivane
