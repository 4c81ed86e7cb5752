# Exposure, border crop, CDL fit and the DCTL companion file.
lumivane_module(cdl)
lumivane_module(dctl)
lumivane_module(autocrop)
lumivane_module(exposure DEPS lv_colorspace lv_transfer lv_cube)
if(BUILD_TESTING)
    # The DCTL test compiles the written file as C++ with this compiler at run time.
    target_compile_definitions(dctl_test PRIVATE LUMIVANE_CXX_COMPILER="${CMAKE_CXX_COMPILER}")
    # The corpus photos are decoded straight with libjpeg.
    target_link_libraries(autocrop_test PRIVATE JPEG::JPEG)
endif()
