# orbalux_core_library(NAME DEPS...): a static library of every .cpp in the
# current folder, with the project root on the include path.
function(orbalux_core_library name)
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN} Threads::Threads)
  else()
    # Not written yet: an empty interface so that dependants still configure.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN} Threads::Threads)
  endif()
endfunction()

# orbalux_test_dir(NAME LIBS...): one GoogleTest program of every .cpp in the
# current folder, registered with CTest under the label NAME.
function(orbalux_test_dir name)
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(test_${name} ${_sources})
  target_link_libraries(test_${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(test_${name} PRIVATE ORBALUX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  include(GoogleTest)
  gtest_discover_tests(test_${name} PROPERTIES LABELS ${name} DISCOVERY_TIMEOUT 60)
endfunction()

# orbalux_server_test(NAME SOURCES... [LIBS libs...] [LABELS labels...]): a
# GoogleTest program test_NAME whose tests talk to the real servers
# (tests/servers/ServerProcess.h, which it links). CTest runs it as one test,
# labelled "server" and LABELS, so that each server it uses starts once for
# the whole program and not once per test case (keep such sources out of a
# folder that orbalux_test_dir globs: a sub-folder of their own). A run where
# a server could not be started on this machine (and ORBALUX_REQUIRE_SERVERS
# is not 1) shows as skipped.
function(orbalux_server_test name)
  cmake_parse_arguments(_st "" "" "LIBS;LABELS" ${ARGN})
  add_executable(test_${name} ${_st_UNPARSED_ARGUMENTS})
  target_link_libraries(test_${name} PRIVATE orbalux_test_servers ${_st_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(test_${name} PRIVATE ORBALUX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND test_${name})
  set_tests_properties(${name} PROPERTIES LABELS "server;${_st_LABELS}"
                       SKIP_REGULAR_EXPRESSION "\\[server unavailable\\]")
endfunction()
