# The store's find-or-create paths as a fetch drives them: AddUser for every
# fetched text's author, AddConf for every group of a full news list. SQLite
# doing the same find-or-insert with an index is printed beside it.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(ORBALUX_STORE_SQLITE IMPORTED_TARGET sqlite3)
endif()
add_executable(bench_store ${CMAKE_CURRENT_LIST_DIR}/store_grow.cpp)
target_include_directories(bench_store PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_store PRIVATE orbalux_store orbalux_db orbalux_app orbalux_platform)
if(ORBALUX_STORE_SQLITE_FOUND)
  target_compile_definitions(bench_store PRIVATE ORBALUX_HAVE_SQLITE=1)
  target_link_libraries(bench_store PRIVATE PkgConfig::ORBALUX_STORE_SQLITE)
endif()
add_dependencies(bench bench_store)
