# The reference set: loaded, sampled and measured once, shared read-only by the runs.
lumivane_module(references DEPS lv_frames lv_stats lv_colorspace)
# The grading run: engine.cpp holds the run as its outline of stages over one run state
# (engine_state.hpp); the model-assisted stages are a module of their own.
lumivane_module(engine_model DEPS lv_references lv_report lv_config lv_cube lv_imageio lv_stats lv_grade lv_ai_clients lv_deepseek)
lumivane_module(engine DEPS
    lv_engine_model lv_config lv_cube lv_imageio lv_frames lv_dji lv_stats lv_exposure lv_grade lv_cdl
    lv_dctl lv_ai_clients lv_deepseek lv_ai_schema lv_report lv_references)

# Benchmark, built on demand: cmake --build --preset release --target bench_grade
add_executable(bench_grade EXCLUDE_FROM_ALL bench/grade/grade_bench.cpp)
target_link_libraries(bench_grade PRIVATE lv_cli lumivane_options)
target_compile_definitions(bench_grade PRIVATE LUMIVANE_CORPUS_DIR="${CMAKE_SOURCE_DIR}/../shared/corpus")
# The measured reference set kept in a file for many runs.
lumivane_module(reference_file DEPS lv_references)
if(BUILD_TESTING)
    # The test rebuilds files with OpenSSL's SHA-256 as an independent digest.
    target_link_libraries(reference_file_test PRIVATE OpenSSL::Crypto)
endif()
