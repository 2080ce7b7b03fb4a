# Installs one configuration file without ever overwriting an edited copy. Run by
# cmake --install with:
#   CORVANE_SOURCE  the sample file
#   CORVANE_SYSCONFDIR  CMAKE_INSTALL_SYSCONFDIR as configured (relative: "etc")
#   CORVANE_NAME    the file's path below it (corvane/Corvane.ini)
#   CORVANE_LINK    a path relative to the prefix where a link to it is made (beside the
#                   library, which reads its configuration from its own directory), or empty
#   CORVANE_JOURNAL TRUE: @CORVANE_JOURNAL_DIR@ in the sample becomes the journal directory,
#                   var/lib/corvane of the prefix (/var/lib/corvane for the prefix /usr),
#                   which is created
# Beside the file lies FILE.sample, the sample last installed: a file equal to it was not
# edited and takes the new sample; an edited file is kept and the new sample goes to
# FILE.sample only.
# SYSCONFDIR for the prefix of this install, with the rules of GNUInstallDirs.
if(IS_ABSOLUTE "${CORVANE_SYSCONFDIR}")
  set(_sysconf "${CORVANE_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$" OR CMAKE_INSTALL_PREFIX STREQUAL "/")
  set(_sysconf "/${CORVANE_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/(.*)$")
  set(_sysconf "/${CORVANE_SYSCONFDIR}/opt/${CMAKE_MATCH_1}")
else()
  set(_sysconf "${CMAKE_INSTALL_PREFIX}/${CORVANE_SYSCONFDIR}")
endif()
string(REGEX REPLACE "/+$" "" _sysconf "${_sysconf}")
set(_dest "${_sysconf}/${CORVANE_NAME}")
set(_staged "$ENV{DESTDIR}${_dest}")
get_filename_component(_dir "${_staged}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
if(NOT CORVANE_LINK STREQUAL "")
  set(_link "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${CORVANE_LINK}")
endif()

# An earlier install kept the file itself beside the library: it is the user's, and moves.
if(DEFINED _link AND EXISTS "${_link}" AND NOT IS_SYMLINK "${_link}")
  if(EXISTS "${_staged}")
    message(STATUS "Moved aside: ${_link} to ${_link}.old (${_staged} is the configuration)")
    file(RENAME "${_link}" "${_link}.old")
  else()
    message(STATUS "Moved: ${_link} to ${_staged}")
    file(RENAME "${_link}" "${_staged}")
  endif()
endif()

file(READ "${CORVANE_SOURCE}" _sample)
if(CORVANE_JOURNAL)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(_journal_dir "/var/lib/corvane")
  else()
    set(_journal_dir "${CMAKE_INSTALL_PREFIX}/var/lib/corvane")
  endif()
  string(REPLACE "@CORVANE_JOURNAL_DIR@" "${_journal_dir}" _sample "${_sample}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${_journal_dir}")
endif()
string(SHA256 _new "${_sample}")

set(_edited FALSE)
if(EXISTS "${_staged}" AND NOT IS_SYMLINK "${_staged}")
  set(_edited TRUE)
  if(EXISTS "${_staged}.sample")
    file(SHA256 "${_staged}" _current)
    file(SHA256 "${_staged}.sample" _last)
    if(_current STREQUAL _last OR _current STREQUAL _new)
      set(_edited FALSE)
    endif()
  endif()
endif()
if(_edited)
  message(STATUS "Kept (edited): ${_staged}; the new sample is ${_staged}.sample")
else()
  message(STATUS "Installing: ${_staged}")
  file(WRITE "${_staged}" "${_sample}")
endif()
file(WRITE "${_staged}.sample" "${_sample}")

if(DEFINED _link)
  get_filename_component(_link_dir "${_link}" DIRECTORY)
  file(MAKE_DIRECTORY "${_link_dir}")
  string(FIND "${_dest}" "${CMAKE_INSTALL_PREFIX}/" _in_prefix)
  if(NOT _in_prefix EQUAL 0)
    set(_target "${_dest}") # a system install: the link names /etc/corvane/...
  else()
    get_filename_component(_link_dir_in_prefix "${CMAKE_INSTALL_PREFIX}/${CORVANE_LINK}" DIRECTORY)
    file(RELATIVE_PATH _target "${_link_dir_in_prefix}" "${_dest}")
  endif()
  if(EXISTS "${_link}" OR IS_SYMLINK "${_link}")
    file(REMOVE "${_link}")
  endif()
  message(STATUS "Linking: ${_link} -> ${_target}")
  file(CREATE_LINK "${_target}" "${_link}" SYMBOLIC)
endif()
