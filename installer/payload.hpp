// The product description, the payload manifest and the check of an unpacked payload
// against both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace installer {

namespace fs = std::filesystem;
class Platform;

struct Product {
    std::string id;
    std::string name;
    std::string version;
    std::string payloadRoot;
    std::string payloadSHA256;
    std::string message;
};

struct FileEntry {
    std::string sha256;
    std::uint64_t size = 0;
};

struct PayloadManifest {
    std::map<std::string, FileEntry> files;
    std::map<std::string, std::string> symlinks;
};

// Decoders for "product.json" and "payload-manifest.json"; `source` names the document in the
// PlatformError that a malformed one fails with.
Product decodeProduct(const std::string& json, const std::string& source);
PayloadManifest decodeManifest(const std::string& json, const std::string& source);

// Checks "payload.zip" of the platform's resource folder, unpacks it into `working` and checks
// every item of the payload root against "payload-manifest.json". The Finder items the check
// skips ("._*", ".DS_Store"; folders of such names are checked inside) are removed from the
// unpacked copy, so the returned payload root holds only what was checked.
fs::path verifyPayload(const Product& product, const fs::path& working, Platform& platform);

}  // namespace installer
