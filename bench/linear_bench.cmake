# Readers and installs whose cost must stay linear in their input, against a peer doing the same work.
if(TARGET quorvel::games AND TARGET quorvel::testing)
  pkg_check_modules(QV_LINEAR_BENCH_LIBZIP REQUIRED IMPORTED_TARGET libzip)
  # A package of 200,000 tiny entries installed, against unzip; peak memory of both.
  add_executable(unpack_bench unpack_bench.cpp)
  target_link_libraries(unpack_bench PRIVATE qv_warnings quorvel::games quorvel::games_testing quorvel::testing
    PkgConfig::QV_LINEAR_BENCH_LIBZIP)
  # A 1 MiB manifest of 96,000 members, against the JSON library's own reader.
  add_executable(manifest_bench manifest_bench.cpp)
  target_link_libraries(manifest_bench PRIVATE qv_warnings quorvel::games)
endif()
