# The Windows build as far as it goes today: the floor (mirl_platform), its tests, SQLite from
# its one-file source, and the two helpers the Claude Code CLI for Windows needs under Wine.

set(MIRL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
# Wide-character Windows calls throughout, and nothing of windows.h that the code does not ask for.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

find_package(Threads REQUIRED)

add_library(mirl_platform STATIC
  src/platform/error_win32.cpp
  src/platform/handle_win32.cpp
  src/platform/lock_win32.cpp
  src/platform/files_win32.cpp
  src/platform/random_win32.cpp
  src/platform/utf8.cpp
  src/platform/utf16_win32.cpp
)
target_include_directories(mirl_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(mirl_platform PUBLIC Threads::Threads bcrypt)
target_compile_options(mirl_platform PRIVATE ${MIRL_WARNINGS})

# SQLite for Windows, from the one-file source make windows made of Debian's source package.
if(MIRL_WINDOWS_DEPS AND EXISTS ${MIRL_WINDOWS_DEPS}/sqlite/sqlite3.c)
  enable_language(C)
  add_library(mirl_sqlite3 STATIC ${MIRL_WINDOWS_DEPS}/sqlite/sqlite3.c)
  target_include_directories(mirl_sqlite3 SYSTEM PUBLIC ${MIRL_WINDOWS_DEPS}/sqlite)
  target_compile_definitions(mirl_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
  target_compile_options(mirl_sqlite3 PRIVATE -w)
endif()

enable_testing()
add_subdirectory(tests/support/win32)

# GoogleTest from Debian's source, built with the same compilers.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The floor's tables, one Wine process for the whole executable: a start costs seconds there.
add_executable(platform_tests tests/platform_win32_smoke_test.cpp)
target_link_libraries(platform_tests PRIVATE mirl_platform GTest::gtest GTest::gtest_main)
target_compile_options(platform_tests PRIVATE ${MIRL_WARNINGS})
add_test(NAME platform_tests COMMAND platform_tests)
