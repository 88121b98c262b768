# The MIME reader's fuzz targets. Crashers found go to tests/mime/corpus/,
# where test_mime replays them.
foreach(target mime_message mime_header mime_codecs)
  add_executable(fuzz_${target} ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp)
  target_include_directories(fuzz_${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fuzz_${target} PRIVATE orbalux_mime)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz fuzz_${target})
endforeach()
