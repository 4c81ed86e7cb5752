// Writing a whole file so that readers see either the old content or the complete new one.
#pragma once

#include <string>
#include <string_view>

namespace lumivane {

// Writes `data` to a hidden file beside `path` and renames it over `path`. The folder must
// exist. Failures are OSError kinds (FileNotFoundError, PermissionError) with the message
// "[Errno N] <reason>: '<path>'"; nothing is left behind.
void write_file_replacing(const std::string& path, std::string_view data);

}  // namespace lumivane
