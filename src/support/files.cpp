// File-system helpers shared by the modules that write files.
#include "support/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "support/errors.hpp"

namespace lumivane {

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

}  // namespace lumivane
