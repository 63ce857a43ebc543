# The queue's test helpers, which the download benches are built with.
set(QV_BENCH_QUEUE_SUPPORT ${PROJECT_SOURCE_DIR}/apps/desktop/downloads/download_test_support.cpp
    ${PROJECT_SOURCE_DIR}/apps/desktop/games/package_test_support.cpp)

# The download pipeline against curl, sha256sum and unzip.
if(TARGET quorvel::downloads AND TARGET quorvel::testing)
  pkg_check_modules(QV_BENCH_LIBZIP REQUIRED IMPORTED_TARGET libzip)
  add_executable(download_bench download_bench.cpp ${QV_BENCH_QUEUE_SUPPORT})
  target_link_libraries(download_bench PRIVATE qv_warnings quorvel::downloads quorvel::testing
    PkgConfig::QV_BENCH_LIBZIP)
endif()

# Restore at start-up of a long saved queue against one write of the same list.
if(TARGET quorvel::downloads AND TARGET quorvel::testing)
  add_executable(restore_bench restore_bench.cpp ${QV_BENCH_QUEUE_SUPPORT})
  target_link_libraries(restore_bench PRIVATE qv_warnings quorvel::downloads quorvel::testing
    PkgConfig::QV_BENCH_LIBZIP)
endif()
