# The MIME reader against GMime on the same generated mail corpus. GMime is
# linked here only, never into the program.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(ORBALUX_MIME_GMIME IMPORTED_TARGET gmime-3.0)
endif()
add_executable(bench_mime ${CMAKE_CURRENT_LIST_DIR}/mime_parse.cpp)
target_include_directories(bench_mime PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_mime PRIVATE orbalux_mime)
if(ORBALUX_MIME_GMIME_FOUND)
  target_compile_definitions(bench_mime PRIVATE ORBALUX_HAVE_GMIME=1)
  target_link_libraries(bench_mime PRIVATE PkgConfig::ORBALUX_MIME_GMIME)
endif()
add_dependencies(bench bench_mime)
