# bench_db_journal: what the rollback journal costs a commit (README: Benchmarks).
add_executable(bench_db_journal ${CMAKE_CURRENT_LIST_DIR}/db_journal.cpp)
target_include_directories(bench_db_journal PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_db_journal PRIVATE orbalux_db)
add_dependencies(bench bench_db_journal)
