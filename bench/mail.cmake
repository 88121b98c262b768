# The mail client against fetchmail and a raw pipelined client, on the real
# dovecot and exim of the tests (needs root, like the server tests).
add_executable(bench_mail ${CMAKE_CURRENT_LIST_DIR}/mail.cpp)
target_include_directories(bench_mail PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_mail PRIVATE orbalux_global orbalux_test_servers)
add_dependencies(bench bench_mail)
