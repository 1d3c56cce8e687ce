# The tag-reading benchmark's own driver (bench/tags); built with the tests, run by bench/tags/run.
add_executable(bench_tags ${CMAKE_SOURCE_DIR}/bench/tags/tags_bench.cpp)
target_link_libraries(bench_tags PRIVATE kestrum_core)
