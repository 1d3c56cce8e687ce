# Tests of the shell's parts that need no window: the embedded page table, the origin
# rules and the drop payload. They link the same table the program serves.
if(TARGET kestrum_shell_support)
  file(GLOB shell_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/shell/*_test.cpp)
  add_executable(shell_tests ${shell_test_sources})
  target_link_libraries(shell_tests PRIVATE kestrum_shell_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(shell_tests PRIVATE KESTRUM_PAGE_DIR="${KESTRUM_PAGE_DIR}")
  add_test(NAME shell COMMAND shell_tests)
endif()
