// Where DaVinci Resolve looks for LUTs on this system: the one platform-specific answer,
// so that the configuration's defaults name no system of their own.
#pragma once

#include <string>

namespace lumivane {

// Resolve's LUT folder for the engine's LUTs, the default `lut_dir`: under
// "/Library/Application Support/Blackmagic Design/DaVinci Resolve/LUT" on macOS, under
// Resolve's own installation "/opt/resolve/LUT" on Linux (and any other system).
std::string resolve_lut_folder();

}  // namespace lumivane
