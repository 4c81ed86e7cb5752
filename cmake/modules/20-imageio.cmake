# Still images (lv_imageio is declared with the foundation modules).
# Benchmark, built on demand: cmake --build <dir> --target bench_imageio && <dir>/bench_imageio
add_executable(bench_imageio EXCLUDE_FROM_ALL bench/imageio/load_bench.cpp)
target_link_libraries(bench_imageio PRIVATE lv_imageio lumivane_options)
target_compile_definitions(bench_imageio PRIVATE LUMIVANE_CORPUS_DIR="${CMAKE_SOURCE_DIR}/../shared/corpus")
