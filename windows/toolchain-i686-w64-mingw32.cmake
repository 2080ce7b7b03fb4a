# Cross compilation for 32-bit Windows with Debian's MinGW-w64 tool chain (posix threads,
# which std::thread and log4cxx need). Used for the dependencies and for Corvane.dll.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_corvane_triplet i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_corvane_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_corvane_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_corvane_triplet}-windres)
set(CMAKE_AR ${_corvane_triplet}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_corvane_triplet}-ranlib CACHE FILEPATH "")

# Headers and libraries come from the tool chain and from the prefixes named in
# CMAKE_PREFIX_PATH/CMAKE_FIND_ROOT_PATH only, never from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_corvane_triplet} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
