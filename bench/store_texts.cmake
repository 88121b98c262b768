# The text store as a fetch and a reader drive it: AddText with a part for
# 100,000 texts, NextText and the comment tree of a deep conference,
# MarkAll, the maintenance clean and a body search with the longest hold of
# the store's lock. `bench_store_texts [scale]` (1 = the full figures).
add_executable(bench_store_texts ${CMAKE_CURRENT_LIST_DIR}/store_texts.cpp)
target_include_directories(bench_store_texts PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_store_texts PRIVATE orbalux_store orbalux_db orbalux_mime orbalux_app orbalux_platform)
add_dependencies(bench bench_store_texts)
# Beside it, the add phase in SQLite when it is installed.
find_package(SQLite3)
if(SQLite3_FOUND)
  target_link_libraries(bench_store_texts PRIVATE SQLite::SQLite3)
  target_compile_definitions(bench_store_texts PRIVATE ORBALUX_BENCH_SQLITE)
endif()
