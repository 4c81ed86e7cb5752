// Installing a verified payload: the grading product with its configuration merge, or the
// OFX plug-in with its launch agent and search path; rolled back as a whole on failure.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "payload.hpp"

namespace installer {

namespace fs = std::filesystem;
class Platform;

// Locations and names that the installed product and its Resolve script rely on.
inline constexpr const char* APPLICATION_SUPPORT = "Library/Application Support";
inline constexpr const char* RUNTIME_FOLDER = "Lumivane/Runtime-1.2.0b2";
inline constexpr const char* RUNTIME_LABEL = "Runtime-1.2.0b2";
inline constexpr const char* DEFAULT_LUT_FOLDER = "Lumivane/LUT";
inline constexpr const char* RESOLVE_SCRIPTS_FOLDER = "Blackmagic Design/DaVinci Resolve/Fusion/Scripts/Color";
inline constexpr const char* BRIDGE_SCRIPT = "Lumivane_DeepSeek.py";
inline constexpr const char* LANGUAGE_FILE = "lumivane_ui_language.py";
inline constexpr const char* CATALOG_FILE = "lumivane_ui_catalog.json";
inline constexpr const char* CONFIGURATION_FILE = ".lumivane_deepseek.json";
inline constexpr const char* PLUGIN_BUNDLE = "Orvanta.ofx.bundle";
inline constexpr const char* LAUNCH_AGENT = "Library/LaunchAgents/orvanta.ofxpath.plist";
inline constexpr const char* SYSTEM_PLUGIN = "/Library/OFX/Plugins/Orvanta.ofx.bundle";
inline constexpr const char* LAUNCH_AGENT_LABEL = "orvanta.ofxpath";

// Installs `product` from the verified `payload` root into `home`; `temp` is the private
// working folder. Returns the installation record, also written as the backup folder's
// "INSTALLATION.json". Outside `testing`, the plug-in's launch services are changed too.
nlohmann::json install(const Product& product, const fs::path& payload, const fs::path& temp, const fs::path& home,
                       bool testing, Platform& platform);

}  // namespace installer
