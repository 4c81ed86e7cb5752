# Colour transfer, pixel statistics and the LUT builders.
target_sources(lv_support PRIVATE src/support/numeric.cpp)
lumivane_module(transfer DEPS lv_colorspace LIBS Eigen3::Eigen SOURCES src/lumivane/transfer_banded.cpp)
lumivane_module(stats DEPS lv_transfer lv_colorspace)
lumivane_module(quality DEPS lv_colorspace LIBS Eigen3::Eigen)
lumivane_module(grade DEPS lv_stats lv_transfer lv_cube lv_colorspace)
if(BUILD_TESTING)
    # The builder tests read real pictures of the corpus.
    target_link_libraries(grade_test PRIVATE lv_imageio)
endif()
