// The engine's build version, as `check` and the self-test report it. Files the engine keeps
// for itself name it, since a set measured by another build may measure differently.
#pragma once

namespace lumivane {

inline constexpr const char* ENGINE_VERSION = "1.2.0b2";

}  // namespace lumivane
