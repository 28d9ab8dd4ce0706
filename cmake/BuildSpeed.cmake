# What keeps a fresh build short on a small machine (CI may have two cores). Measured on the
# sanitizer build: two thirds of a unit's time is code generation, much of it for the same
# templates (the JSON library, GoogleTest, the standard containers) in every unit, and a third
# is parsing the same headers again; linking the many instrumented binaries with the system's
# default linker adds minutes more.

option(CORVESSA_PCH "Precompile the heavy third-party and standard headers" ON)
option(CORVESSA_UNITY_TESTS "Compile each test binary's sources in a few combined units" ON)
set(CORVESSA_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per combined unit of a test binary")

# lld links the many binaries several times faster than the default linker, under either compiler.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" CORVESSA_HAVE_LLD)
if(CORVESSA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# A binary names only the shared libraries it calls. Without this every test binary loaded the
# whole codec stack (over a hundred libraries, through the platform library's link line), and
# under the sanitizers each of the thousand test processes paid for loading them and for the
# leak check scanning their globals: about half a second of CPU a process.
add_link_options(LINKER:--as-needed)

# The standard headers nearly every unit of ours includes, and the JSON library that the event
# lines, settings and tests use; each library and program parses them once.
set(CORVESSA_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <thread> <vector> <nlohmann/json.hpp>)

# Precompiles the shared headers for a library or program of ours. Windowing-system and codec
# headers stay out: their macros (None, Status, Bool...) must reach only the units that ask.
function(corvessa_precompile target)
  if(CORVESSA_PCH)
    target_precompile_headers(${target} PRIVATE ${CORVESSA_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

# A test binary: GoogleTest with the shared headers precompiled, and its sources compiled in
# combined units (each file keeps its helpers in an anonymous namespace of a name of its own).
function(corvessa_speed_up_test target)
  corvessa_precompile(${target} <gtest/gtest.h> ${ARGN})
  if(CORVESSA_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVESSA_UNITY_BATCH_SIZE})
  endif()
endfunction()
