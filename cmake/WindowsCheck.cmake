# The Windows build and its tests.
#
# Built here, natively: the road host (windows/road/road_host.c, which loads libCorvane.so)
# and the layer probes against platform/ (windows/probes/layer_probes.cpp). Their Windows
# twins are built with Corvane.dll by tools/ci/check-windows-build.
#
# With CORVANE_WINDOWS_TESTS=ON (.ci/run sets it) three CTest tests are registered:
#   windows_dll           tools/ci/check-windows-build: the dependencies from the pinned sources,
#                         Corvane.dll with the CMake tool chain, its exports, imports, resource
#   windows_road          windows/road/run-road: the same update road on both builds, compared
#   windows_layer_probes  windows/probes/run-probes: the layer's Win32 calls against Wine's
# A missing tool is then a configuration error, never a skipped test. Off, nothing Windows
# runs, and the configuration says so.
add_executable(corvane-road "${PROJECT_SOURCE_DIR}/windows/road/road_host.c")
target_include_directories(corvane-road PRIVATE "${PROJECT_SOURCE_DIR}/include")
target_link_libraries(corvane-road PRIVATE ${CMAKE_DL_LIBS})

add_executable(corvane-layer-probes "${PROJECT_SOURCE_DIR}/windows/probes/layer_probes.cpp")
target_include_directories(corvane-layer-probes PRIVATE "${PROJECT_SOURCE_DIR}/source")
target_link_libraries(corvane-layer-probes PRIVATE corvane_platform)

option(CORVANE_WINDOWS_TESTS "Build Corvane.dll and run the road and the layer probes under Wine" OFF)
if(NOT CORVANE_WINDOWS_TESTS)
  message(STATUS "Windows tests off (-DCORVANE_WINDOWS_TESTS=ON builds Corvane.dll and runs it under Wine)")
  return()
endif()

set(_corvane_windows_missing)
foreach(_tool i686-w64-mingw32-g++-posix i686-w64-mingw32-gcc-posix i686-w64-mingw32-windres
              i686-w64-mingw32-objdump wine wineserver python3 patch)
  string(MAKE_C_IDENTIFIER "CORVANE_TOOL_${_tool}" _var)
  find_program(${_var} ${_tool})
  if(NOT ${_var})
    list(APPEND _corvane_windows_missing ${_tool})
  endif()
endforeach()
set(CORVANE_WIN_DEPS "$ENV{CORVANE_WIN_DEPS}" CACHE PATH
    "The pinned source tarballs of the Windows dependencies")
if(NOT CORVANE_WIN_DEPS)
  set(CORVANE_WIN_DEPS "${PROJECT_SOURCE_DIR}/windows/sources")
endif()
if(NOT EXISTS "${CORVANE_WIN_DEPS}")
  list(APPEND _corvane_windows_missing "the source tarballs in ${CORVANE_WIN_DEPS}")
endif()
if(_corvane_windows_missing)
  message(FATAL_ERROR "CORVANE_WINDOWS_TESTS is ON but these are missing: "
                      "${_corvane_windows_missing} (Debian: g++-mingw-w64-i686-posix "
                      "binutils-mingw-w64-i686 wine wine32:i386 python3 patch)")
endif()

set(_win "${CMAKE_BINARY_DIR}/windows")
add_test(NAME windows_dll
  COMMAND bash "${PROJECT_SOURCE_DIR}/tools/ci/check-windows-build" --build-dir "${_win}"
          --jobs 4 --sources "${CORVANE_WIN_DEPS}")
set_tests_properties(windows_dll PROPERTIES FIXTURES_SETUP corvane_dll PROCESSORS 4 TIMEOUT 900)

add_test(NAME windows_road
  COMMAND bash "${PROJECT_SOURCE_DIR}/windows/road/run-road"
          --linux-library "$<TARGET_FILE:Corvane>" --linux-host "$<TARGET_FILE:corvane-road>"
          --dll "${_win}/dll/Corvane.dll" --windows-host "${_win}/dll/corvane-road.exe"
          --work "${_win}/road" --wine-prefix "${_win}/wine-prefix")
set_tests_properties(windows_road PROPERTIES FIXTURES_REQUIRED corvane_dll
                     RESOURCE_LOCK corvane_wine TIMEOUT 600)

add_test(NAME windows_layer_probes
  COMMAND bash "${PROJECT_SOURCE_DIR}/windows/probes/run-probes"
          --native "$<TARGET_FILE:corvane-layer-probes>"
          --windows "${_win}/dll/corvane-layer-probes.exe"
          --differences "${PROJECT_SOURCE_DIR}/platform/WINDOWS.md"
          --work "${_win}/probes" --wine-prefix "${_win}/wine-prefix")
set_tests_properties(windows_layer_probes PROPERTIES FIXTURES_REQUIRED corvane_dll
                     RESOURCE_LOCK corvane_wine TIMEOUT 600)
message(STATUS "Windows tests on: Corvane.dll from ${CORVANE_WIN_DEPS}, run under Wine")
