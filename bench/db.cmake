# bench_db: the database engine against SQLite on one workload (README: Benchmarks).
find_package(SQLite3)
if(SQLite3_FOUND)
  add_executable(bench_db ${CMAKE_CURRENT_LIST_DIR}/db_bench.cpp)
  target_include_directories(bench_db PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(bench_db PRIVATE orbalux_db SQLite::SQLite3)
  add_dependencies(bench bench_db)
endif()
