// The one platform-specific lookup of the running executable.
#include "support/program_path.hpp"

#include <filesystem>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#endif

namespace lumivane {

std::string running_program_path() {
    std::error_code ec;
#if defined(__APPLE__)
    uint32_t size = 0;
    // With no buffer to fill, this call only stores the needed byte count in `size`.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
    // That count includes the terminator, so the string is cut at the first NUL; otherwise the NUL
    // would end up inside the path.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    const std::filesystem::path resolved = std::filesystem::canonical(buffer, ec);
    // A failed resolution still gives the unresolved path here, while the branch below returns an
    // empty string.
    return ec ? buffer : resolved.string();
#else
    const std::filesystem::path resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : resolved.string();
#endif
}

}  // namespace lumivane
