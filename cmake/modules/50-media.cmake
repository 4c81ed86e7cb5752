# Child processes, temporary folders, video frames and reference sets, D-Log, previews.
target_sources(lv_support PRIVATE src/support/process.cpp src/support/stop.cpp src/support/tempdir.cpp
    src/support/program_path.cpp src/support/heap.cpp)
lumivane_module(frames DEPS lv_imageio lv_autocrop)
lumivane_module(dji DEPS lv_frames lv_cube lv_colorspace)
lumivane_module(preview DEPS lv_frames lv_imageio)
if(BUILD_TESTING)
    lumivane_test(process_test tests/process_test.cpp LIBS lv_support)
endif()
