# kestrum_lazy_library(<name> <define> <imported-target>): an interface target with the
# headers of <imported-target> and <define> set to the soname of its library, for code that
# opens the library itself when first needed instead of linking it.
function(kestrum_lazy_library name define imported)
  get_target_property(includes ${imported} INTERFACE_INCLUDE_DIRECTORIES)
  # find_package targets name their file in IMPORTED_LOCATION, pkg-config ones link it.
  get_target_property(file ${imported} IMPORTED_LOCATION)
  if(NOT file)
    get_target_property(file ${imported} INTERFACE_LINK_LIBRARIES)
  endif()
  list(GET file 0 file)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  string(REGEX MATCH "SONAME +([^ \n]+)" matched "${dump}")
  if(failed OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "cannot read the soname of ${file}")
  endif()
  add_library(${name} INTERFACE)
  if(includes)
    target_include_directories(${name} INTERFACE ${includes})
  endif()
  target_compile_definitions(${name} INTERFACE ${define}="${CMAKE_MATCH_1}")
  message(STATUS "${imported} is opened on first use as ${CMAKE_MATCH_1}")
endfunction()
