// The DCTL file written beside every LUT: it loads the .cube through DEFINE_LUT and
// offers strength, a geometric mask, a hue/saturation qualifier, skin protection and a
// mask view as controls in Resolve's DCTL panel.
#pragma once

#include <optional>
#include <string>

namespace lumivane {

// Writes the DCTL for the LUT at `lut_pfad` (a leading ~ is expanded, the path made
// absolute) to `ziel`, by default the LUT's absolute path with the extension ".dctl",
// replacing an existing file without ever leaving a partial one. Returns `ziel` as given,
// or the computed path. OS errors propagate (FileNotFoundError, PermissionError, OSError);
// a LUT path that DEFINE_LUT cannot hold bare (comma, parenthesis, line break) is a ValueError.
std::string schreibe(const std::string& lut_pfad, const std::optional<std::string>& ziel = std::nullopt,
                     const std::string& titel = "Lumivane", double hautschutz = 0.6);

// The file's text. `datum` is the local time as "01.03.2025 09:05", `dateiname` the DCTL's
// base name, `lut_relativ` the LUT's path relative to the DCTL's folder.
std::string dctl_text(const std::string& titel, const std::string& datum, const std::string& dateiname,
                      const std::string& lut_relativ, double hautschutz);

}  // namespace lumivane
