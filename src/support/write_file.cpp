/*
 * Fills a uniquely named temporary file next to the destination, then renames it over the
 * destination as the last step, so the old content stays in place until the new bytes are written
 * and closed. One errno value carries the first failure past the remaining steps to the cleanup
 * and the exception.
 */
#include "support/write_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/errors.hpp"

namespace lumivane {
namespace {

[[noreturn]] void fail(int error, const std::string& path) {
    const std::string message = "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path + "'";
    if (error == ENOENT) throw FileNotFoundError(message);
    if (error == EACCES || error == EPERM) throw PermissionError(message);
    throw OSError(message);
}

}  // namespace

void write_file_replacing(const std::string& path, std::string_view data) {
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // rename cannot cross filesystems, hence the same folder: "out/a.html" gives
    // "out/.a.html.XXXXXX".
    std::string temp = folder + "." + name + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) fail(errno, path);

    // mkstemp creates 0600; the page gets the mode a plain create would give it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    int error = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    for (std::size_t done = 0; error == 0 && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written would repeat this loop forever, so it counts as EIO.
        if (n <= 0) error = n < 0 ? errno : EIO;
        else done += static_cast<std::size_t>(n);
    }
    // close may report a delayed write error; an earlier error keeps precedence.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        fail(error, path);
    }
}

}  // namespace lumivane
