# The Windows compile check: tools/ci/check-windows-build as the CTest test windows_cross_compile.
# It compiles source/ for 32-bit Windows with Debian's MinGW-w64 cross compiler, so it is
# registered only where that tool chain is installed (.ci/run installs it).
find_program(CORVANE_MINGW_CXX i686-w64-mingw32-g++-posix)
find_program(CORVANE_MINGW_WINDRES i686-w64-mingw32-windres)
find_program(CORVANE_MINGW_NM i686-w64-mingw32-nm)

if(CORVANE_MINGW_CXX AND CORVANE_MINGW_WINDRES AND CORVANE_MINGW_NM)
  # The same log4cxx headers as the POSIX build.
  set(_corvane_log4cxx_headers "/usr/include/log4cxx")
  foreach(_dir IN LISTS LOG4CXX_INCLUDEDIR LOG4CXX_INCLUDE_DIRS)
    if(EXISTS "${_dir}/log4cxx/logger.h")
      set(_corvane_log4cxx_headers "${_dir}/log4cxx")
      break()
    endif()
  endforeach()

  add_test(NAME windows_cross_compile
    COMMAND bash "${PROJECT_SOURCE_DIR}/tools/ci/check-windows-build"
            --build-dir "${CMAKE_BINARY_DIR}/windows-check" --jobs 4
            --cxx "${CORVANE_MINGW_CXX}" --windres "${CORVANE_MINGW_WINDRES}"
            --nm "${CORVANE_MINGW_NM}" --log4cxx-headers "${_corvane_log4cxx_headers}")
  set_tests_properties(windows_cross_compile PROPERTIES PROCESSORS 4 TIMEOUT 600)
  message(STATUS "Windows compile check: ${CORVANE_MINGW_CXX}")
else()
  message(STATUS "Windows compile check not registered: i686-w64-mingw32-g++-posix, "
                 "-windres or -nm not found")
endif()
