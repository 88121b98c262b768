# The connection's line and token readers against a plain recv + memchr loop.
add_executable(bench_connection ${CMAKE_CURRENT_LIST_DIR}/connection.cpp)
target_include_directories(bench_connection PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_connection PRIVATE orbalux_clients)
add_dependencies(bench bench_connection)
