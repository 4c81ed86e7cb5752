# The grading run and the `grade` command.
set(LUMIVANE_ENGINE_DEPS
    lv_config lv_cli lv_cube lv_imageio lv_frames lv_dji lv_stats lv_exposure lv_grade lv_autocrop lv_cdl lv_dctl)
set(lumivane_engine_missing "")
foreach(dep ${LUMIVANE_ENGINE_DEPS})
    if(NOT TARGET ${dep})
        list(APPEND lumivane_engine_missing ${dep})
    endif()
endforeach()

if(lumivane_engine_missing)
    message(STATUS "engine module skipped until these modules exist: ${lumivane_engine_missing}")
else()
    lumivane_module(engine DEPS ${LUMIVANE_ENGINE_DEPS})

    if(BUILD_TESTING)
        # The command line with `grade` wired to the engine, for the end-to-end tests while the
        # engine program's own handler table does not carry it yet.
        add_executable(lumivane-grade-harness tests/e2e/grade_harness.cpp)
        target_link_libraries(lumivane-grade-harness PRIVATE lv_engine lumivane_options)

        function(lumivane_engine_wire_e2e)
            if(TARGET e2e_grade_test)
                target_compile_definitions(e2e_grade_test PRIVATE
                    LUMIVANE_GRADE_PROGRAM="$<TARGET_FILE:lumivane-grade-harness>")
                add_dependencies(e2e_grade_test lumivane-grade-harness)
            endif()
        endfunction()
        cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL lumivane_engine_wire_e2e)
    endif()

    # Benchmarks, built on demand: cmake --build <dir> --target bench_grade
    if(EXISTS ${CMAKE_SOURCE_DIR}/bench/grade/grade_bench.cpp)
        add_executable(bench_grade EXCLUDE_FROM_ALL bench/grade/grade_bench.cpp)
        target_link_libraries(bench_grade PRIVATE lv_engine lumivane_options)
        target_compile_definitions(bench_grade PRIVATE LUMIVANE_CORPUS_DIR="${CMAKE_SOURCE_DIR}/../shared/corpus")
    endif()
endif()
