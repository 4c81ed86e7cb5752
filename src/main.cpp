// lumivane-engine's entry: a self-test, the command line (-m lumivane.cli) or the
// MCP service (-m lumivane.mcp_server); anything else is refused with status 2.
#include <Eigen/Core>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffvers.h>
#include <webp/decode.h>

#include <iostream>
#include <string>
#include <vector>

#include "lumivane/cli.hpp"
#include "lumivane/mcp_server.hpp"
#include "lumivane/version.hpp"
#include "support/heap.hpp"
#include "support/json_out.hpp"
#include "support/stop.hpp"

namespace {

#define LV_STR2(x) #x
#define LV_STR(x) LV_STR2(x)

std::string image_facility_version() {
    const int webp = WebPGetDecoderVersion();
    return "lumivane-imageio (libjpeg-turbo " LV_STR(LIBJPEG_TURBO_VERSION) ", libpng " PNG_LIBPNG_VER_STRING
           ", libtiff " + std::to_string(TIFFLIB_VERSION) + ", libwebp " + std::to_string((webp >> 16) & 0xff) +
           "." + std::to_string((webp >> 8) & 0xff) + "." + std::to_string(webp & 0xff) + ", giflib " +
           std::to_string(GIFLIB_MAJOR) + "." + std::to_string(GIFLIB_MINOR) + "." + std::to_string(GIFLIB_RELEASE) + ")";
}

int self_test() {
    lumivane::Json out = lumivane::Json::object();
    out["version"] = lumivane::ENGINE_VERSION;
    out["runtime"] = "C++" + std::to_string(__cplusplus / 100 % 100) + " (GCC " __VERSION__ ")";
    out["eigen"] = LV_STR(EIGEN_WORLD_VERSION) "." LV_STR(EIGEN_MAJOR_VERSION) "." LV_STR(EIGEN_MINOR_VERSION);
    out["imageio"] = image_facility_version();
    out["standalone"] = true;
    std::cout << lumivane::dump_json(out) << "\n";
    return 0;
}

}  // namespace

int run_entry(const std::vector<std::string>& args);

int main(int argc, char** argv) {
    // First, before any thread or child exists: SIGINT, SIGTERM and SIGHUP end the engine in
    // order at every point of a command.
    lumivane::stop::install();
    const int status = run_entry(std::vector<std::string>(argv + 1, argv + argc));
    // A stop that came in the last moments decides how the engine ends.
    lumivane::stop::hold_if_requested();
    return status;
}

int run_entry(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--self-test") return self_test();
    if (args.size() >= 2 && args[0] == "-m") {
        const std::vector<std::string> rest(args.begin() + 2, args.end());
        if (args[1] == "lumivane.cli") {
            lumivane::keep_pixel_buffers_in_heap();
            return lumivane::cli::main(rest);
        }
        if (args[1] == "lumivane.mcp_server")
            return lumivane::cli::error_boundary(false, [&] { return lumivane::run_mcp_server(rest); });
    }
    std::cerr << "Supported: -m lumivane.cli or -m lumivane.mcp_server\n";
    return 2;
}
