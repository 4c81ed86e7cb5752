# Exposure, border crop, CDL fit and the DCTL companion file.
lumivane_module(cdl)
lumivane_module(dctl)
lumivane_module(autocrop)
if(BUILD_TESTING AND TARGET dctl_test)
    # The DCTL test compiles the written file as C++ with this compiler at run time.
    target_compile_definitions(dctl_test PRIVATE LUMIVANE_CXX_COMPILER="${CMAKE_CXX_COMPILER}")
endif()

# Benchmark, built on demand: cmake --build <dir> --target bench_corrections
add_executable(bench_corrections EXCLUDE_FROM_ALL bench/corrections/cdl_bench.cpp)
target_link_libraries(bench_corrections PRIVATE lv_cdl lumivane_options)
