// Configuration loader on arbitrary file content, both as a file and as standard input.
// Every refusal must be a RuntimeError; every accepted map holds the whole defaults table.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "lumivane/config.hpp"
#include "support/errors.hpp"

namespace {

std::string folder;
std::string file;

// The defaults are read once and kept for the whole run. Only top-level keys are compared, not
// their values, and a missing key aborts so the driver records the input as a failure.
void check(const lumivane::Json& loaded) {
    static const lumivane::Json defaults = lumivane::config::defaults();
    if (!loaded.is_object()) std::abort();
    for (const auto& [key, value] : defaults.items())
        if (!loaded.contains(key)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/lumivane-fuzz-config-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    folder = pattern;
    file = folder + "/config.json";
    ::setenv("HOME", folder.c_str(), 1);
    // Registered after `folder` and `file` were constructed, so at exit it runs before their
    // destruction and can still read both paths.
    std::atexit([] {
        ::unlink(file.c_str());
        ::rmdir(folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // O_TRUNC matters because the same file serves each input: a shorter one must not keep the
    // tail of a longer one.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
    try {
        check(lumivane::config::load(file));
    } catch (const lumivane::RuntimeError&) {
    }

    const int saved = ::dup(0);
    const int in = ::open(file.c_str(), O_RDONLY);
    ::dup2(in, 0);
    ::close(in);
    // A refusal is caught here, so the saved descriptor still returns to 0.
    try {
        check(lumivane::config::load("-"));
    } catch (const lumivane::RuntimeError&) {
    }
    ::dup2(saved, 0);
    ::close(saved);
    return 0;
}
