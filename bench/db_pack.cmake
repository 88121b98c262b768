# bench_db_pack: packing a large database against cp of the same file (README: Benchmarks).
add_executable(bench_db_pack ${CMAKE_CURRENT_LIST_DIR}/db_pack.cpp)
target_include_directories(bench_db_pack PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_db_pack PRIVATE orbalux_db orbalux_platform)
add_dependencies(bench bench_db_pack)
