# Child processes, temporary folders, video frames and reference sets, D-Log, previews.
target_sources(lv_support PRIVATE src/support/process.cpp src/support/tempdir.cpp)
if(BUILD_TESTING)
    lumivane_test(process_test tests/process_test.cpp LIBS lv_support)
endif()
