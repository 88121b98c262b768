# The database engine's fuzz target: arbitrary bytes as a database file.
# Crashers found go to tests/db/corpus/, where test_db replays them.
add_executable(fuzz_db_file ${CMAKE_CURRENT_SOURCE_DIR}/db_file.cpp)
target_include_directories(fuzz_db_file PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(fuzz_db_file PRIVATE orbalux_db)
target_link_options(fuzz_db_file PRIVATE -fsanitize=fuzzer)
add_dependencies(fuzz fuzz_db_file)
