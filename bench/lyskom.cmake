# The LysKOM client's fetch against a raw pipelined Protocol A client, on a
# private lyskomd started by the tests' server fixture.
add_executable(bench_lyskom ${CMAKE_CURRENT_LIST_DIR}/lyskom.cpp)
target_include_directories(bench_lyskom PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_lyskom PRIVATE orbalux_global orbalux_test_servers)
add_dependencies(bench bench_lyskom)
