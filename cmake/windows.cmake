# The Windows build as far as it goes today: the floor (mirl_platform), its tests, SQLite from
# its one-file source, and the two helpers the Claude Code CLI for Windows needs under Wine.

set(MIRL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
# Wide-character Windows calls throughout, and nothing of windows.h that the code does not ask for.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

find_package(Threads REQUIRED)

add_library(mirl_platform STATIC
  src/platform/clock_win32.cpp
  src/platform/detail_win32.cpp
  src/platform/error_win32.cpp
  src/platform/handle_win32.cpp
  src/platform/lock_win32.cpp
  src/platform/lock.cpp
  src/platform/files_win32.cpp
  src/platform/private_files_win32.cpp
  src/platform/random_win32.cpp
  src/platform/random.cpp
  src/platform/utf8.cpp
  src/platform/utf16_win32.cpp
  src/platform/wait_win32.cpp
  src/platform/wake_win32.cpp
  src/platform/watch_win32.cpp
)
target_include_directories(mirl_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(mirl_platform PUBLIC Threads::Threads advapi32 bcrypt ws2_32)
target_compile_options(mirl_platform PRIVATE ${MIRL_WARNINGS})

# SQLite for Windows, from the one-file source make windows made of Debian's source package.
if(MIRL_WINDOWS_DEPS AND EXISTS ${MIRL_WINDOWS_DEPS}/sqlite/sqlite3.c)
  enable_language(C)
  add_library(mirl_sqlite3 STATIC ${MIRL_WINDOWS_DEPS}/sqlite/sqlite3.c)
  target_include_directories(mirl_sqlite3 SYSTEM PUBLIC ${MIRL_WINDOWS_DEPS}/sqlite)
  target_compile_definitions(mirl_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
  target_compile_options(mirl_sqlite3 PRIVATE -w)
  # The floor's layer over SQLite's own file system needs SQLite itself.
  target_sources(mirl_platform PRIVATE src/platform/sqlite_vfs_win32.cpp)
  target_link_libraries(mirl_platform PUBLIC mirl_sqlite3)
endif()

enable_testing()
add_subdirectory(tests/support/win32)

# GoogleTest from Debian's source, built with the same compilers.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The floor's tables, one Wine process for the whole executable: a start costs seconds there.
add_executable(platform_tests
  tests/platform_durable_test.cpp
  tests/platform_files_test.cpp
  tests/platform_wait_test.cpp
  tests/platform_watch_test.cpp
  tests/support/win32/floor_support.cpp
  tests/support/win32/platform_smoke_test.cpp
)
target_include_directories(platform_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(platform_tests PRIVATE mirl_platform GTest::gtest GTest::gtest_main)
target_compile_options(platform_tests PRIVATE ${MIRL_WARNINGS})
add_test(NAME platform_tests COMMAND platform_tests)

# What is built runs on a Windows machine with nothing of MinGW's installed.
add_test(NAME windows_own_dlls
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/win32/windows_dlls.sh $<TARGET_FILE:platform_tests>
          $<TARGET_FILE:bash> $<TARGET_FILE:echo_words> $<TARGET_FILE:bcryptprimitives>)

# The Git Bash stand-in's reading of a command, and the Claude Code CLI for Windows (unpacked
# by make windows-clients at the version tests/clients pins) running under Wine: its version,
# then a turn against the stand-in model with a hook run through the stand-in.
set(MIRL_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(MIRL_WIN32_SUPPORT ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/win32)
add_test(NAME bash_standin_words
  COMMAND sh ${MIRL_WIN32_SUPPORT}/bash_words.sh ${MIRL_WINE_PREFIX} $<TARGET_FILE:bash>)

file(READ ${CMAKE_CURRENT_SOURCE_DIR}/tests/clients/package.json MIRL_CLIENTS_PACKAGE)
string(JSON MIRL_CLAUDE_WIN32_VERSION GET ${MIRL_CLIENTS_PACKAGE} optionalDependencies
       @anthropic-ai/claude-code-win32-x64)
set(MIRL_CLAUDE_WIN32 ${CMAKE_BINARY_DIR}/clients/claude-code-win32-x64)
# Wine 8.0 has no bcryptprimitives.dll: ours goes beside claude.exe.
add_test(NAME claude_win32_dll
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:bcryptprimitives> ${MIRL_CLAUDE_WIN32}/)
set_tests_properties(claude_win32_dll PROPERTIES FIXTURES_SETUP claude_win32)
add_test(NAME claude_win32_version
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${MIRL_CLAUDE_WIN32}/claude.exe --version)
string(REPLACE "." "\\." MIRL_CLAUDE_WIN32_VERSION_RE ${MIRL_CLAUDE_WIN32_VERSION})
set_tests_properties(claude_win32_version PROPERTIES FIXTURES_REQUIRED claude_win32
  PASS_REGULAR_EXPRESSION "^${MIRL_CLAUDE_WIN32_VERSION_RE} \\(Claude Code\\)")
add_test(NAME claude_win32_turn
  COMMAND sh ${MIRL_WIN32_SUPPORT}/claude_turn.sh ${MIRL_WINE_PREFIX} ${MIRL_CLAUDE_WIN32}/claude.exe
          $<TARGET_FILE:bash> ${CMAKE_CURRENT_SOURCE_DIR}/tests)
set_tests_properties(claude_win32_turn PROPERTIES FIXTURES_REQUIRED claude_win32)
