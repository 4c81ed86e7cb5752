# Entry, command line, configuration, colour spaces, LUTs and still images.
lumivane_module(colorspace LIBS Eigen3::Eigen)
lumivane_module(cube)
find_package(ZLIB REQUIRED)
# libdeflate packs the fast PNGs (previews, apply); zlib joins its streams and reads PNGs.
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
lumivane_module(imageio LIBS JPEG::JPEG PNG::PNG ZLIB::ZLIB PkgConfig::DEFLATE TIFF::TIFF GIF::GIF PkgConfig::WEBP
    Threads::Threads
    SOURCES src/lumivane/imageio_codecs.cpp src/lumivane/imageio_formats.cpp src/lumivane/imageio_png.cpp)
lumivane_module(config)
lumivane_module(cli DEPS lv_commands lv_config LIBS CLI11::CLI11)

add_executable(lumivane-engine src/main.cpp)
target_link_libraries(lumivane-engine PRIVATE lv_cli Eigen3::Eigen lumivane_options)
