# Helpers for the project's libraries and tests.
include_guard(GLOBAL)

add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wimplicit-fallthrough -Wsuggest-override
  # g++ 12 reports Asio's coroutine frames (allocated and freed through its own handler memory) as mismatched
  # new/delete in optimised builds: a false positive that would otherwise stop -Werror release builds.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
  $<$<BOOL:${QV_WERROR}>:-Werror>)

# Debian's hardening (dpkg-buildflags with hardening=+all) in optimised builds: stack protector and clash
# protection, control-flow protection, fortified libc calls, format checks, and a read-only relocation table
# bound at start (bindnow). The compiler already makes position-independent executables. Debug builds and the
# sanitizer and fuzz builds keep their own flags: fortified calls need optimisation and hide faults from
# AddressSanitizer.
option(QV_HARDENING "Build optimised builds with Debian's hardening flags" ON)
if(QV_HARDENING AND NOT QV_FUZZ)
  set(qv_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat
                        -Werror=format-security -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
    add_compile_options("$<${qv_optimised}:${flag}>")
  endforeach()
  add_link_options("$<${qv_optimised}:LINKER:-z,relro>" "$<${qv_optimised}:LINKER:-z,now>")
endif()

find_package(PkgConfig REQUIRED)

# qv_library(NAME name SRCS ... DEPS ... [PKG ...]) builds quorvel::name from a folder's sources.
function(qv_library)
  cmake_parse_arguments(QV "" "NAME" "SRCS;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(qv_${QV_NAME} STATIC ${QV_SRCS})
  add_library(quorvel::${QV_NAME} ALIAS qv_${QV_NAME})
  target_include_directories(qv_${QV_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qv_${QV_NAME} PRIVATE qv_warnings ${QV_DEPS} PUBLIC ${QV_PUBLIC_DEPS})
endfunction()

# qv_test(NAME name SRCS ... DEPS ... [LABELS ...] [PRIVATE_BUS]) builds one GoogleTest binary and registers
# it with ctest. PRIVATE_BUS runs it on a D-Bus session bus of its own where no service starts by itself.
function(qv_test)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(QV "PRIVATE_BUS" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${QV_NAME} ${QV_SRCS})
  target_link_libraries(${QV_NAME} PRIVATE qv_warnings ${QV_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT QV_TIMEOUT)
    set(QV_TIMEOUT 300)
  endif()
  if(QV_PRIVATE_BUS)
    add_test(NAME ${QV_NAME} COMMAND dbus-run-session --config-file=${PROJECT_SOURCE_DIR}/testing/private_session.conf
             -- $<TARGET_FILE:${QV_NAME}>)
  else()
    add_test(NAME ${QV_NAME} COMMAND ${QV_NAME})
  endif()
  set_tests_properties(${QV_NAME} PROPERTIES TIMEOUT ${QV_TIMEOUT} LABELS "unit;${QV_LABELS}")
endfunction()
