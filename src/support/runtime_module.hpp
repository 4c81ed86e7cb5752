// Parts of the engine built as modules of their own, kept beside the running program and
// opened at their first use: commands that never need them start without their libraries.
#pragma once

#include <string>

namespace lumivane {

// The entry point `symbol` of the module `file_name` in the folder of the running program
// (also where the installer puts it: runtime/ beside lumivane-engine). The module stays loaded
// until the process ends, and its symbols serve the libraries opened after it. RuntimeError
// "Programmteil nicht ladbar: <path> (<reason>)" when it is missing or cannot be opened.
void* runtime_module_entry(const std::string& file_name, const char* symbol);

// The path of the module `file_name` beside the running program, for messages.
std::string runtime_module_path(const std::string& file_name);

}  // namespace lumivane
