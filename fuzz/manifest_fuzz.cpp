// The installer's resource decoders ("product.json", "payload-manifest.json") on arbitrary
// text: a malformed document must fail with PlatformError and nothing else.
#include <cstdint>
#include <string>

#include "payload.hpp"
#include "helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const installer::PayloadManifest manifest = installer::decodeManifest(text, "payload-manifest.json");
        for (const auto& [path, entry] : manifest.files) (void)installer::safeRelative(path);
        for (const auto& [path, target] : manifest.symlinks) (void)installer::safeRelative(target);
    } catch (const installer::PlatformError&) {
    }
    try {
        (void)installer::decodeProduct(text, "product.json");
    } catch (const installer::PlatformError&) {
    }
    return 0;
}
