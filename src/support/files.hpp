// The one home for files: Python's wording and error kinds for failed operations, folder
// creation with every missing parent, and the engine's one way to write and to read a whole
// file, so the LUT gets the same guarantees as every file beside it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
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

// How a module reports a failed read or write of `path` (as the caller named it) in its own
// words: `error` is the errno, EISDIR for a folder where a file is read. It must throw; when
// it returns, throw_os_error reports instead.
using FileFault = void (*)(int error, const std::string& path);

struct WriteOptions {
    // The permission bits of the written file, whatever the umask and the old file had; it is
    // never readable more widely while it fills. Absent: the old file's bits, or for a new
    // file those a plain create gives.
    std::optional<mode_t> mode;
    FileFault fault = throw_os_error;
};

// Writes `bytes` into a hidden staging file in the target's folder, flushes it and the folder
// to the disk, and renames it over the target: readers see the old file or the whole new one.
// A link at the target is written through to the file it names, which keeps the link. The
// staging file is recorded with the engine's stop (stop.hpp), so a stop signal removes it,
// and any failure removes it as well. The folder must exist.
void write_file_atomically(const std::string& path, std::string_view bytes, const WriteOptions& options = {});

// The whole content of a file. Large files are read into memory that huge pages can back
// (heap.hpp), since decoding a big picture mostly walks its bytes once.
class FileBytes {
public:
    std::string_view view() const noexcept { return {data_.get(), size_}; }
    std::string text() const { return std::string(view()); }

private:
    friend FileBytes read_file(const std::string&, FileFault, std::size_t);
    std::unique_ptr<char, void (*)(void*)> data_{nullptr, nullptr};
    std::size_t size_ = 0;
};

// Reads the whole file at `path` (a file that grows while it is read is read to its end).
// A folder at the path fails as EISDIR. With a `limit`, reading stops after limit + 1 bytes,
// so a caller that refuses longer files needs no more of them than that.
FileBytes read_file(const std::string& path, FileFault fault = throw_os_error,
                    std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace lumivane
