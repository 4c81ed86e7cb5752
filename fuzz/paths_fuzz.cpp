// The installer's path checks on arbitrary text. A path that safeRelative accepts must stay
// inside the folder it is joined to, however it is normalised; standardized is idempotent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helpers.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const bool safe = installer::safeRelative(path);
    if (path.find('\0') != std::string::npos) return 0;  // no C path can hold it

    const fs::path base = "/payload/root";
    const std::string joined = installer::standardized(base / path).string();
    if (safe && joined != base.string() && joined.rfind(base.string() + "/", 0) != 0) std::abort();
    if (installer::standardized(joined).string() != joined) std::abort();

    const std::string canonical = installer::canonicalPath(path);
    if (!canonical.empty() && canonical.size() > 1 && canonical.back() == '/') std::abort();
    (void)installer::expand(path, "/home/fuzz");
    return 0;
}
