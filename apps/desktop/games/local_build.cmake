# Building a version from the files already on this computer, with the package's file list read through
# range requests.
find_package(ZLIB REQUIRED)

target_sources(qv_games PRIVATE local_build.cpp package_directory.cpp)
target_link_libraries(qv_games PRIVATE ZLIB::ZLIB)

# The one safe unpacker of archives from outside, for game packages and editor components.
target_sources(qv_games PRIVATE safe_unpack.cpp zip_records.cpp)
target_link_libraries(qv_games PRIVATE PkgConfig::QV_LIBZIP)

if(TARGET games_test)
  target_sources(games_test PRIVATE local_build_test.cpp package_directory_test.cpp hostile_input_test.cpp)
  target_link_libraries(games_test PRIVATE ZLIB::ZLIB)

  # Feeds one hostile input to one reader in a process of its own, so that its peak memory can be measured.
  add_executable(hostile_input_probe hostile_input_probe.cpp)
  target_link_libraries(hostile_input_probe PRIVATE qv_warnings quorvel::games quorvel::testing quorvel::net)
  add_dependencies(games_test hostile_input_probe)
  target_compile_definitions(games_test PRIVATE
    QV_HOSTILE_INPUT_PROBE="$<TARGET_FILE:hostile_input_probe>")
endif()
