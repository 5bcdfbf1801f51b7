# The Windows build: the floor (mirl_platform), the library and mirl.exe above it, SQLite from
# its one-file source, the tests that run under Wine, and the two helpers the Claude Code CLI
# for Windows needs there. MIRL_WINDOWS_FLOOR_ONLY stops at the floor and its tests.
option(MIRL_WINDOWS_FLOOR_ONLY "On Windows, build only the floor, its tests and the test helpers" OFF)

set(MIRL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
# Wide-character Windows calls throughout, and nothing of windows.h that the code does not ask for.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

find_package(Threads REQUIRED)

add_library(mirl_platform STATIC
  src/platform/child_win32.cpp
  src/platform/clock_win32.cpp
  src/platform/detail_win32.cpp
  src/platform/digest_win32.cpp
  src/platform/dirlock_win32.cpp
  src/platform/environment_win32.cpp
  src/platform/error.cpp
  src/platform/error_win32.cpp
  src/platform/files_win32.cpp
  src/platform/handle_win32.cpp
  src/platform/lock.cpp
  src/platform/lock_win32.cpp
  src/platform/peer_owner_win32.cpp
  src/platform/private_files_win32.cpp
  src/platform/proc_net_tcp.cpp
  src/platform/process_win32.cpp
  src/platform/program_win32.cpp
  src/platform/random.cpp
  src/platform/random_win32.cpp
  src/platform/screen_win32.cpp
  src/platform/signals_win32.cpp
  src/platform/socket_win32.cpp
  src/platform/streams_win32.cpp
  src/platform/terminal_win32.cpp
  src/platform/user_win32.cpp
  src/platform/utf16_win32.cpp
  src/platform/utf8.cpp
  src/platform/wait_win32.cpp
  src/platform/wake_win32.cpp
  src/platform/watch_win32.cpp
)
target_include_directories(mirl_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(mirl_platform PUBLIC Threads::Threads advapi32 bcrypt iphlpapi ntdll shell32 ws2_32)
target_compile_options(mirl_platform PRIVATE ${MIRL_WARNINGS})

# SQLite for Windows, from the one-file source make windows made of Debian's source package.
if(MIRL_WINDOWS_DEPS AND EXISTS ${MIRL_WINDOWS_DEPS}/sqlite/sqlite3.c)
  enable_language(C)
  add_library(mirl_sqlite3 STATIC ${MIRL_WINDOWS_DEPS}/sqlite/sqlite3.c)
  target_include_directories(mirl_sqlite3 SYSTEM PUBLIC ${MIRL_WINDOWS_DEPS}/sqlite)
  target_compile_definitions(mirl_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
  target_compile_options(mirl_sqlite3 PRIVATE -w)
  # The floor's layer over SQLite's own file system needs SQLite itself.
  target_sources(mirl_platform PRIVATE src/platform/sqlite_vfs.cpp src/platform/sqlite_vfs_win32.cpp)
  target_link_libraries(mirl_platform PUBLIC mirl_sqlite3)
endif()

# Everything above the floor, as on Linux.
if(NOT MIRL_WINDOWS_FLOOR_ONLY)
  include(cmake/sources.cmake)
  add_library(mirl_core STATIC ${MIRL_CORE_SOURCES})
  target_include_directories(mirl_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_include_directories(mirl_core SYSTEM PUBLIC ${MIRL_WINDOWS_DEPS}/include)
  target_link_libraries(mirl_core PUBLIC mirl_platform mirl_sqlite3)
  target_compile_options(mirl_core PRIVATE ${MIRL_WARNINGS})

  add_executable(mirl ${MIRL_CLI_SOURCES})
  target_link_libraries(mirl PRIVATE mirl_core)
  target_compile_options(mirl PRIVATE ${MIRL_WARNINGS})
  target_compile_definitions(mirl PRIVATE MIRL_VERSION="${PROJECT_VERSION}" MIRL_COMMIT="${MIRL_COMMIT}")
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
  tests/platform_peer_owner_test.cpp
  tests/platform_process_test.cpp
  tests/platform_program_test.cpp
  tests/platform_socket_test.cpp
  tests/platform_streams_test.cpp
  tests/platform_wait_test.cpp
  tests/platform_watch_test.cpp
  tests/support/win32/floor_support.cpp
  tests/support/win32/platform_smoke_test.cpp
)
target_include_directories(platform_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(platform_tests PRIVATE mirl_platform GTest::gtest GTest::gtest_main shell32)
# The process tests start the helper found beside them; the program tests run echo_words.exe
# and replace_with.exe, found beside them in the build.
add_dependencies(platform_tests process_helper echo_words replace_with)
target_compile_options(platform_tests PRIVATE ${MIRL_WARNINGS})
add_test(NAME platform_tests COMMAND platform_tests)

# What is built runs on a Windows machine with nothing of MinGW's installed.
add_test(NAME windows_own_dlls
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/win32/windows_dlls.sh $<TARGET_FILE:platform_tests>
          $<TARGET_FILE:bash> $<TARGET_FILE:echo_words> $<TARGET_FILE:process_helper>
          $<TARGET_FILE:replace_with> $<TARGET_FILE:sleeper> $<TARGET_FILE:bcryptprimitives>)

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

if(NOT MIRL_WINDOWS_FLOOR_ONLY)
  # The thirteen result tests: in a home, in a home not made yet, and with no variable that
  # names one. Wine always sets LOCALAPPDATA and USERPROFILE, so they are unset inside Windows.
  add_executable(result_variants tests/result_variants.cpp)
  target_link_libraries(result_variants PRIVATE mirl_core GTest::gtest GTest::gtest_main)
  target_compile_options(result_variants PRIVATE ${MIRL_WARNINGS})
  set(RV_HOME ${CMAKE_BINARY_DIR}/result-variants-home)
  add_test(NAME result_variants_fresh_home COMMAND ${CMAKE_COMMAND} -E rm -rf ${RV_HOME} ${RV_HOME}-new)
  set_tests_properties(result_variants_fresh_home PROPERTIES FIXTURES_SETUP rv_home)
  add_test(NAME result_variants_home COMMAND result_variants)
  add_test(NAME result_variants_new_home COMMAND result_variants)
  set_tests_properties(result_variants_home PROPERTIES FIXTURES_REQUIRED rv_home ENVIRONMENT "VESK_HOME=${RV_HOME}"
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 13 tests\\." FAIL_REGULAR_EXPRESSION "FAILED")
  set_tests_properties(result_variants_new_home PROPERTIES FIXTURES_REQUIRED rv_home
    ENVIRONMENT "VESK_HOME=${RV_HOME}-new/a/b/home"
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 13 tests\\." FAIL_REGULAR_EXPRESSION "FAILED")
  foreach(name test_send_result_no_perch test_send_result_empty_body
               test_list_result_returns_outcome test_list_result_online_only)
    add_test(NAME result_variants_no_home.${name}
      COMMAND sh ${MIRL_WIN32_SUPPORT}/no_home.sh ${MIRL_WINE_PREFIX} $<TARGET_FILE:result_variants>
              --gtest_filter=ResultVariants.${name})
    set_tests_properties(result_variants_no_home.${name} PROPERTIES PASS_REGULAR_EXPRESSION
      "LOCALAPPDATA or USERPROFILE must be set on Windows\r?\n\\[  FAILED  \\] ResultVariants\\.${name} ")
  endforeach()
  add_test(NAME result_variants_no_home.still_passing
    COMMAND sh ${MIRL_WIN32_SUPPORT}/no_home.sh ${MIRL_WINE_PREFIX} $<TARGET_FILE:result_variants>
            --gtest_filter=ResultVariants.test_stop_result_no_args:ResultVariants.test_doctor_result_*)
  set_tests_properties(result_variants_no_home.still_passing PROPERTIES
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 3 tests\\." FAIL_REGULAR_EXPRESSION "FAILED")

  # The whole tool: an agent run, sent to, read, rung, listed and stopped.
  # With the Linux mirl of the checkout's own build (make test makes it first), a home both
  # systems read and write.
  set(MIRL_LINUX_MIRL ${CMAKE_CURRENT_SOURCE_DIR}/build/mirl CACHE FILEPATH "The Linux mirl that reads a home mirl.exe made")
  add_test(NAME mirl_exe_end_to_end
    COMMAND sh ${MIRL_WIN32_SUPPORT}/tool_e2e.sh ${MIRL_WINE_PREFIX} $<TARGET_FILE:mirl> $<TARGET_FILE:sleeper>
            ${MIRL_LINUX_MIRL})

  # mirl.exe and the result tests need no DLL beyond Windows' own either.
  add_test(NAME mirl_exe_own_dlls
    COMMAND sh ${MIRL_WIN32_SUPPORT}/windows_dlls.sh $<TARGET_FILE:mirl> $<TARGET_FILE:result_variants>)
endif()

if(NOT MIRL_WINDOWS_FLOOR_ONLY)
  # The Claude Code CLI for Windows run by mirl.exe with the hooks mirl.exe installed.
  add_test(NAME claude_win32_under_mirl
    COMMAND sh ${MIRL_WIN32_SUPPORT}/claude_mirl.sh ${MIRL_WINE_PREFIX} $<TARGET_FILE:mirl>
            ${MIRL_CLAUDE_WIN32}/claude.exe $<TARGET_FILE:bash> $<TARGET_FILE:sleeper> ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  set_tests_properties(claude_win32_under_mirl PROPERTIES FIXTURES_REQUIRED claude_win32)
endif()
