# The news client fetching one big group of the private INN, against suck
# and a raw pipelined reader in the same run (needs the servers and suck:
# scripts/deps.sh --with-bench).
if(TARGET orbalux_test_servers)
  add_executable(bench_news ${CMAKE_CURRENT_LIST_DIR}/news.cpp)
  target_include_directories(bench_news PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_news PRIVATE orbalux_global orbalux_test_servers)
  add_dependencies(bench bench_news)
endif()
