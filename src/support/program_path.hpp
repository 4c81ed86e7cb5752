// Where the running program lives on disk.
#pragma once

#include <string>

namespace lumivane {

// Absolute path of the running executable with links resolved; empty when the system
// cannot tell.
std::string running_program_path();

}  // namespace lumivane
