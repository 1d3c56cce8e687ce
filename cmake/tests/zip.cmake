# The unpacking benchmark's driver (bench/unzip/run.sh builds it in an optimised build of its own).
add_executable(zip_unzip_bench EXCLUDE_FROM_ALL bench/unzip/unzip_bench.cpp)
target_link_libraries(zip_unzip_bench PRIVATE kestrum_core)
