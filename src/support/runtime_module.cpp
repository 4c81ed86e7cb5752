// Opening a module beside the program with the system's dynamic loader.
#include "support/runtime_module.hpp"

#include <dlfcn.h>

#include <filesystem>

#include "support/errors.hpp"
#include "support/program_path.hpp"

namespace lumivane {

std::string runtime_module_path(const std::string& file_name) {
    const std::string program = running_program_path();
    if (program.empty()) return file_name;
    return (std::filesystem::path(program).parent_path() / file_name).string();
}

void* runtime_module_entry(const std::string& file_name, const char* symbol) {
    const std::string program = running_program_path();
    if (program.empty()) throw RuntimeError("Programmteil nicht ladbar: " + file_name + " (Programmordner unbekannt)");
    // Always a path with a folder, so the loader never searches its library path for it.
    const std::string path = runtime_module_path(file_name);
    // Global symbols: a module that embeds an interpreter loads the interpreter's own extension
    // modules later, and those find the interpreter's functions only in the global scope.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!module) {
        const char* reason = ::dlerror();
        throw RuntimeError("Programmteil nicht ladbar: " + path + " (" + (reason ? reason : "unbekannt") + ")");
    }
    void* entry = ::dlsym(module, symbol);
    if (!entry) throw RuntimeError("Programmteil nicht ladbar: " + path + " (" + symbol + " fehlt)");
    return entry;
}

}  // namespace lumivane
