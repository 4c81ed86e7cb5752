# Fuzz targets of the parsers (fuzz/<name>_fuzz.cpp, seeds in fuzz/corpus/<name>/).
#
# With LUMIVANE_FUZZ=ON (clang only; bench/fuzz/run.sh configures such a build) every target
# is a libFuzzer program and the whole build is instrumented for coverage. Otherwise, with
# tests on, each target is linked to fuzz/replay_main.cpp, a small driver that replays the
# seeds and a fixed set of mutations of them; ctest runs it as fuzz_smoke_<name>, so a crash
# regression on the seeds or near them fails the test command without needing clang.
option(LUMIVANE_FUZZ "Build the fuzz targets as libFuzzer programs (clang)" OFF)
if(LUMIVANE_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "LUMIVANE_FUZZ needs clang (libFuzzer); this compiler is ${CMAKE_CXX_COMPILER_ID}")
    endif()
    target_compile_options(lumivane_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

set(LUMIVANE_FUZZ_CORPUS "${CMAKE_SOURCE_DIR}/fuzz/corpus")
set(LUMIVANE_FUZZ_LSAN
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/fixtures/mcp/lsan.supp:print_suppressions=0")

# lumivane_fuzz(<name> LIBS ... [RUNS n] [ENV VAR=value ...]): RUNS is the number of
# mutation rounds over all seeds in the smoke test.
function(lumivane_fuzz name)
    cmake_parse_arguments(F "" "RUNS" "LIBS;ENV" ${ARGN})
    if(NOT F_RUNS)
        set(F_RUNS 200)
    endif()
    set(target ${name}_fuzz)
    if(LUMIVANE_FUZZ)
        add_executable(${target} fuzz/${name}_fuzz.cpp)
        target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    elseif(BUILD_TESTING)
        add_executable(${target} fuzz/${name}_fuzz.cpp fuzz/replay_main.cpp)
        add_test(NAME fuzz_smoke_${name}
            COMMAND ${target} -runs=${F_RUNS} ${LUMIVANE_FUZZ_CORPUS}/${name}
            WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        set_tests_properties(fuzz_smoke_${name} PROPERTIES
            ENVIRONMENT "LUMIVANE_TEST=1;${F_ENV}" TIMEOUT 120 LABELS fuzz)
    else()
        return()
    endif()
    target_include_directories(${target} PRIVATE src)
    target_link_libraries(${target} PRIVATE ${F_LIBS} lumivane_options)
endfunction()

lumivane_fuzz(cube LIBS lv_cube RUNS 300)
lumivane_fuzz(config LIBS lv_config RUNS 300)
lumivane_fuzz(image LIBS lv_imageio RUNS 150)
lumivane_fuzz(mcp LIBS lv_mcp_server RUNS 40 ENV "${LUMIVANE_FUZZ_LSAN}")
lumivane_fuzz(manifest LIBS installer_core RUNS 300)
lumivane_fuzz(paths LIBS installer_core RUNS 300)
if(TARGET mcp_fuzz)
    target_compile_definitions(mcp_fuzz PRIVATE
        LUMIVANE_MCP_BRIDGE_FIXTURE="${CMAKE_SOURCE_DIR}/tests/fixtures/mcp/Lumivane_DeepSeek.py")
endif()
lumivane_fuzz(look LIBS lv_ai_schema lv_deepseek lv_cli_adapters RUNS 300)
lumivane_fuzz(cli_profile LIBS lv_cli_registry RUNS 300)
lumivane_fuzz(cli_output LIBS lv_cli_adapters RUNS 300)
