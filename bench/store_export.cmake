# The service export and import of 100,000 texts with the longest time
# another thread waited for the store's lock meanwhile.
# `bench_store_export [texts]` (default 100000).
add_executable(bench_store_export ${CMAKE_CURRENT_LIST_DIR}/store_export.cpp)
target_include_directories(bench_store_export PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_store_export PRIVATE orbalux_outgoing orbalux_store orbalux_db orbalux_mime orbalux_app
                      orbalux_platform)
add_dependencies(bench bench_store_export)
