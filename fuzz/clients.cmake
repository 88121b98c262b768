# The Protocol A token reader's fuzz target. Crashers found go to
# tests/clients/corpus/, where test_clients replays them.
add_executable(fuzz_protocol_a ${CMAKE_CURRENT_SOURCE_DIR}/protocol_a.cpp)
target_include_directories(fuzz_protocol_a PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(fuzz_protocol_a PRIVATE orbalux_clients)
target_link_options(fuzz_protocol_a PRIVATE -fsanitize=fuzzer)
add_dependencies(fuzz fuzz_protocol_a)
