# The editable configuration is installed in SYSCONFDIR/corvane, as GNUInstallDirs places
# SYSCONFDIR for the prefix given to cmake --install: /etc/corvane for /usr, PREFIX/etc/corvane
# for most others. The library reads its configuration from its own directory: a link there
# points at each file.

# Installs the sample file there without overwriting an edited copy, and links it beside the
# library. With JOURNAL, @CORVANE_JOURNAL_DIR@ in the sample becomes the journal directory,
# which the install creates.
function(corvane_install_config_file source)
  get_filename_component(_name "${source}" NAME)
  set(_journal FALSE)
  if("${ARGN}" STREQUAL "JOURNAL")
    set(_journal TRUE)
  endif()
  install(CODE "
    set(CORVANE_SOURCE \"${source}\")
    set(CORVANE_JOURNAL ${_journal})
    set(CORVANE_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
    set(CORVANE_NAME \"corvane/${_name}\")
    set(CORVANE_LINK \"${CMAKE_INSTALL_LIBDIR}/${_name}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallConfigFile.cmake\")")
endfunction()

# Installs an empty directory there (its files are the administrator's, never touched), and
# links it beside the library.
function(corvane_install_config_directory name)
  install(CODE "
    set(CORVANE_SOURCE \"\")
    set(CORVANE_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
    set(CORVANE_NAME \"corvane/${name}\")
    set(CORVANE_LINK \"${CMAKE_INSTALL_LIBDIR}/${name}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallConfigFile.cmake\")")
endfunction()
