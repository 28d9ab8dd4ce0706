# What keeps a fresh build short on a small machine (CI may have two cores). Measured on the
# sanitizer build: two thirds of a unit's time is code generation, much of it for the same
# templates (the JSON library, GoogleTest, the standard containers) in every unit, and a third
# is parsing the same headers again; linking the many instrumented binaries with the system's
# default linker adds minutes more.

# GCC maps its whole precompiled header (about 100 MB with the JSON library) into every unit, which
# costs a light unit more than it saves and a heavy one about as much: only clang precompiles.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_pch_default ON)
else()
  set(_pch_default OFF)
endif()
option(CORVESSA_PCH "Precompile the heavy third-party and standard headers" ${_pch_default})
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
# The C++ runtime comes first on the line, so that the standard templates an archive's member
# happens to carry (GoogleTest's library leaves some to libstdc++) resolve there: otherwise the
# linker pulled a test helper in for one string function, and that helper's codec and window
# calls with it.
add_link_options(LINKER:-lstdc++)

# The standard headers nearly every unit of ours includes, and the JSON library that the event
# lines, settings and tests use; they are parsed once for all libraries and once for all tests.
set(CORVESSA_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <thread> <vector> <nlohmann/json.hpp>)

# Every library of ours compiles with the same flags, and so does every test binary, so each group
# shares one precompiled header, built once by a small target of its own, instead of each target
# building its own (a precompiled header costs as much as a heavy unit). Windowing-system and
# codec headers stay out: their macros (None, Status, Bool...) must reach only the units that ask.
# A precompiled header is only used under the flags it was built with: the libraries' holder is a
# library (position-independent code), the test binaries' holder a program (position-independent
# executable), and each takes the definitions and flags its users get from what they link.
if(CORVESSA_PCH)
  set(_pch_source "${CMAKE_CURRENT_BINARY_DIR}/corvessa_pch_holder.cpp")
  file(CONFIGURE OUTPUT "${_pch_source}" CONTENT "int main() { return 0; }\n")
  add_library(corvessa_pch_libraries OBJECT "${_pch_source}")
  target_link_libraries(corvessa_pch_libraries PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(corvessa_pch_libraries PRIVATE
    $<TARGET_PROPERTY:corvessa_platform,INTERFACE_COMPILE_DEFINITIONS>)
  target_compile_options(corvessa_pch_libraries PRIVATE
    $<TARGET_PROPERTY:corvessa_platform,INTERFACE_COMPILE_OPTIONS>)
  target_precompile_headers(corvessa_pch_libraries PRIVATE ${CORVESSA_PCH_HEADERS})
  corvessa_fuzz_instrument(corvessa_pch_libraries)
endif()

# A library of ours uses the libraries' shared header.
function(corvessa_precompile_library target)
  if(CORVESSA_PCH)
    target_precompile_headers(${target} REUSE_FROM corvessa_pch_libraries)
  endif()
endfunction()

# Every unit pays for parsing the standard headers and generating the same inline code again
# (about 90,000 preprocessed lines before a line of ours), so each library's sources are compiled
# a few at a time in combined units as well. A source compiled alone is one whose file-local names
# (helpers in an anonymous namespace, static functions, macros) the other files of its folder also
# use, where a combined unit could pick the wrong one without a word, or one that includes the
# windowing-system or sound-server headers, whose macros (None, Status, Bool...) must not reach
# the next file. The platform library is not combined at all: a binary takes a combined unit
# whole, and through the calls between the platform's files a test that needs only its clock or
# its cipher loaded the window, font and codec libraries (over a hundred shared libraries, with
# their cost at every test process's start and leak check; see the link options above).
option(CORVESSA_UNITY_LIBRARIES "Compile each library's sources in a few combined units" ON)
set(CORVESSA_LIBRARY_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per combined unit of a library")
set(CORVESSA_LIBRARIES_COMPILED_ALONE
  peerlink/ZVMediaPressureController.cpp peerlink/ZVReliableDataChannel.cpp
  peerlink/ZVReliableDataReassembly.cpp peerlink/ZVSocketAddress.cpp
  files/storage/RootedFileTransaction.cpp files/storage/ZVMacFileSystem.cpp
  files/transfer/ZVFileChannelHooks.cpp files/transfer/ZVMacFileBridgeChunkIntake.cpp
  files/transfer/ZVMacFileBridgeCommit.cpp files/transfer/ZVMacFileBridgeCompletion.cpp
  files/transfer/ZVMacFileBridgeControl.cpp files/transfer/ZVMacFileBridgeDestination.cpp
  files/transfer/ZVMacFileBridgeHandler.cpp files/transfer/ZVMacFileBridgeIncomingDrags.cpp
  files/transfer/ZVMacFileBridgeOffers.cpp files/transfer/ZVMacFileBridgeService.cpp
  files/transfer/ZVMacFileBridgeTransitions.cpp files/transfer/ZVMacTransferFileIO.cpp
  files/clipboard/ZVMacRemoteFilePromiseDelegate.cpp
  client/media/ZVAudioPlayer.cpp client/media/ZVAudioQueueMicrophoneBackend.cpp
  client/media/ZVHostPointerStatus.cpp
  client/panel/ZVMacFileBrowserModel.cpp client/panel/ZVMacFilePanel.cpp
  client/panel/ZVMacFilePanelActions.cpp client/panel/ZVMacFilePanelForeignDrops.cpp
  client/panel/ZVMacFilePanelRemote.cpp client/panel/ZVMacFilePanelWindow.cpp
  client/app/ZVClientApplication.cpp client/app/ZVClientApplicationMicrophone.cpp
  client/app/ZVClientApplicationReceive.cpp client/app/ZVClientApplicationStream.cpp
  client/app/ZVClientApplicationWindow.cpp client/app/ZVOverlayStyle.cpp client/app/ZVParentCommands.cpp
  host/media/ZVBGRAColorConverter.cpp host/media/ZVDefaultMicrophoneSessionController.cpp
  host/media/ZVGuestMicrophone.cpp
  host/app/ZVHostInput.cpp
)
list(TRANSFORM CORVESSA_LIBRARIES_COMPILED_ALONE PREPEND "${PROJECT_SOURCE_DIR}/")
set_source_files_properties(${CORVESSA_LIBRARIES_COMPILED_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

function(corvessa_speed_up_library target)
  corvessa_precompile_library(${target})
  if(CORVESSA_UNITY_LIBRARIES AND NOT target STREQUAL "corvessa_platform")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${CORVESSA_LIBRARY_UNITY_BATCH_SIZE})
  endif()
endfunction()

# A target of its own kind (the test helpers, the benchmarks) precompiles the shared headers and
# the extra ones it names for itself.
function(corvessa_precompile target)
  if(CORVESSA_PCH)
    target_precompile_headers(${target} PRIVATE ${CORVESSA_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

# A test binary: GoogleTest with the shared headers precompiled once for all test binaries, and its
# sources compiled in combined units (each file keeps its helpers in an anonymous namespace of a
# name of its own).
function(corvessa_speed_up_test target)
  if(CORVESSA_PCH)
    if(NOT TARGET corvessa_pch_tests)
      set(_pch_source "${CMAKE_CURRENT_BINARY_DIR}/corvessa_pch_holder.cpp")
      file(CONFIGURE OUTPUT "${_pch_source}" CONTENT "int main() { return 0; }\n")
      add_executable(corvessa_pch_tests "${_pch_source}")
      target_link_libraries(corvessa_pch_tests PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
      target_compile_definitions(corvessa_pch_tests PRIVATE
        $<TARGET_PROPERTY:corvessa_testsupport,INTERFACE_COMPILE_DEFINITIONS>)
      target_compile_options(corvessa_pch_tests PRIVATE
        $<TARGET_PROPERTY:corvessa_testsupport,INTERFACE_COMPILE_OPTIONS>)
      target_precompile_headers(corvessa_pch_tests PRIVATE ${CORVESSA_PCH_HEADERS} <gtest/gtest.h>)
    endif()
    target_precompile_headers(${target} REUSE_FROM corvessa_pch_tests)
  endif()
  if(CORVESSA_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVESSA_UNITY_BATCH_SIZE})
  endif()
endfunction()
