// File-system helpers shared by the modules that write files: Python's wording and error
// kinds for failed operations, and folder creation with every missing parent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumivane {

// The operating system's words for a failed operation on `path`, as Python phrases them:
// "[Errno 2] No such file or directory: 'path'".
std::string os_error_text(int error, const std::string& path);

// Throws the kind Python raises for `error`: FileNotFoundError, PermissionError, else OSError.
[[noreturn]] void throw_os_error(int error, const std::string& path);

// Creates `dir` with every missing parent; an existing folder is fine. The message names
// the folder that failed.
void make_dirs(const std::filesystem::path& dir);

// The last component of a path ("a/b.cube" -> "b.cube").
std::string base_name(const std::string& path);

// Writes `text` into a hidden file in the target's folder and renames it over the target,
// so readers see the old file or the new one, never a partial one. The new file keeps the
// old one's mode (else the mode a plain create gives); a link is written through to its
// target. The folder must exist; failures raise as throw_os_error does, nothing is left.
void write_file_atomically(const std::string& path, std::string_view text);

}  // namespace lumivane
