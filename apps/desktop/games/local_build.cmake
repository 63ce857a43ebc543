# Building a version from the files already on this computer, with the package's file list read through
# range requests.
find_package(ZLIB REQUIRED)

target_sources(qv_games PRIVATE local_build.cpp package_directory.cpp)
target_link_libraries(qv_games PRIVATE ZLIB::ZLIB)

# The one safe unpacker of archives from outside, for game packages and editor components.
target_sources(qv_games PRIVATE safe_unpack.cpp)
target_link_libraries(qv_games PRIVATE PkgConfig::QV_LIBZIP)

if(TARGET games_test)
  target_sources(games_test PRIVATE local_build_test.cpp package_directory_test.cpp)
  target_link_libraries(games_test PRIVATE ZLIB::ZLIB)
endif()
