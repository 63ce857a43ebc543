# Start-up and idle memory of the whole program against a bare WebKitGTK window; run by startup_bench.sh.
pkg_check_modules(BENCH_WEBKITGTK IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
if(TARGET quorvel AND TARGET quorvel::testing AND BENCH_WEBKITGTK_FOUND)
  add_executable(startup_bare_window startup_bare_window.cpp)
  target_link_libraries(startup_bare_window PRIVATE qv_warnings PkgConfig::BENCH_WEBKITGTK)
  add_executable(startup_bench startup_bench.cpp)
  target_link_libraries(startup_bench PRIVATE qv_warnings quorvel::testing)
  target_compile_definitions(startup_bench PRIVATE QV_BENCH_APP="$<TARGET_FILE:quorvel>"
    QV_BENCH_BARE="$<TARGET_FILE:startup_bare_window>" QV_BENCH_HUB="${PROJECT_SOURCE_DIR}/tests/e2e/hub")
  add_dependencies(startup_bench quorvel startup_bare_window)
endif()

# Five minutes of streamed traffic through the whole program; run by soak_bench.sh.
if(TARGET quorvel AND TARGET quorvel::testing)
  add_executable(soak_bench soak_bench.cpp)
  target_link_libraries(soak_bench PRIVATE qv_warnings quorvel::testing)
  target_compile_definitions(soak_bench PRIVATE QV_BENCH_APP="$<TARGET_FILE:quorvel>")
  add_dependencies(soak_bench quorvel)
endif()
