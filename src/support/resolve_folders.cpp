// Resolve's LUT folder per system. Resolve for Linux (and render nodes running it) reads
// LUTs from its installation folder; there is no per-user or system-wide LUT folder of the
// macOS kind there.
#include "support/resolve_folders.hpp"

namespace lumivane {

std::string resolve_lut_folder() {
#if defined(__APPLE__)
    return "/Library/Application Support/Blackmagic Design/DaVinci Resolve/LUT/Lumivane";
#else
    return "/opt/resolve/LUT/Lumivane";
#endif
}

}  // namespace lumivane
