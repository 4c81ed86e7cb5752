# Colour transfer, pixel statistics and the LUT builders.
target_sources(lv_support PRIVATE src/support/numeric.cpp)
lumivane_module(transfer DEPS lv_colorspace LIBS Eigen3::Eigen)
