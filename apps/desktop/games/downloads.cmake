# Downloads and installs: the queue, the worker, package installation and the game commands.
pkg_check_modules(QV_LIBZIP REQUIRED IMPORTED_TARGET libzip)

target_sources(qv_games PRIVATE
  download_queue.cpp download_saved.cpp download_worker.cpp package_install.cpp game_commands.cpp)
target_link_libraries(qv_games PRIVATE PkgConfig::QV_LIBZIP quorvel::config PUBLIC quorvel::runtime quorvel::net)

# The application's form of the commands, once the shell library is part of the build.
if(TARGET qv_shell)
  target_sources(qv_games PRIVATE game_commands_app.cpp)
  target_link_libraries(qv_games PUBLIC quorvel::shell)
  if(TARGET games_test)
    target_sources(games_test PRIVATE game_commands_app_test.cpp)
  endif()
endif()

if(TARGET games_test)
  target_sources(games_test PRIVATE
    download_queue_test.cpp download_saved_test.cpp download_worker_test.cpp package_install_test.cpp
    game_commands_test.cpp download_test_support.cpp ${PROJECT_SOURCE_DIR}/base/files_write_log.cpp)
  target_link_libraries(games_test PRIVATE quorvel::testing PkgConfig::QV_LIBZIP)

  # A small program that runs one download and stops itself dead at a named step, for the crash test.
  add_executable(download_crash_probe download_crash_probe.cpp download_test_support.cpp)
  target_link_libraries(download_crash_probe PRIVATE qv_warnings quorvel::games quorvel::testing
    PkgConfig::QV_LIBZIP)
  add_dependencies(games_test download_crash_probe)
  target_compile_definitions(games_test PRIVATE
    QV_DOWNLOAD_CRASH_PROBE="$<TARGET_FILE:download_crash_probe>")
endif()
