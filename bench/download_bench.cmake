# The download pipeline against curl, sha256sum and unzip.
if(TARGET quorvel::downloads AND TARGET quorvel::testing)
  pkg_check_modules(QV_BENCH_LIBZIP REQUIRED IMPORTED_TARGET libzip)
  add_executable(download_bench download_bench.cpp)
  target_link_libraries(download_bench PRIVATE qv_warnings quorvel::downloads quorvel::downloads_testing
    quorvel::testing PkgConfig::QV_BENCH_LIBZIP)
endif()

# Restore at start-up of a long saved queue against one write of the same list.
if(TARGET quorvel::downloads AND TARGET quorvel::testing)
  add_executable(restore_bench restore_bench.cpp)
  target_link_libraries(restore_bench PRIVATE qv_warnings quorvel::downloads quorvel::downloads_testing
    quorvel::testing)
endif()
