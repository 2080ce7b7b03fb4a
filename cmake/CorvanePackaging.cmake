# Installing Corvane for other programs: the sample configuration (in etc/corvane, linked
# beside the library, which reads Corvane.ini and LogCorvane_<APP>.xml from its own
# directory), a pkg-config file and a CMake package giving the imported target
# Corvane::Corvane.
include(CMakePackageConfigHelpers)

# Corvane.ini names the journal directory, which depends on the prefix given to cmake --install:
# var/lib/corvane of the prefix, /var/lib/corvane for a system install. The install creates it.
include(cmake/CorvaneConfigFiles.cmake)
corvane_install_config_file("${PROJECT_SOURCE_DIR}/config/Corvane.ini" JOURNAL)
corvane_install_config_file("${PROJECT_SOURCE_DIR}/config/LogCorvane_CORVANE.xml")
# The keyrings that signatures of update packages are checked against, as apt's trusted.gpg.d.
corvane_install_config_directory(trusted.gpg.d)

# pkg-config: relative to the .pc file itself, so that the prefix given to cmake --install
# (not only the configured one) holds.
set(_corvane_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH _corvane_pc_to_prefix "${CMAKE_INSTALL_PREFIX}/${_corvane_pc_dir}"
     "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" _corvane_pc_to_prefix "${_corvane_pc_to_prefix}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(CORVANE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(CORVANE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(CORVANE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(CORVANE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(CORVANE_PC_PREFIX "\${pcfiledir}/${_corvane_pc_to_prefix}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/corvane.pc.in" "${PROJECT_BINARY_DIR}/corvane.pc"
               @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/corvane.pc" DESTINATION ${_corvane_pc_dir})

# CMake package.
set(_corvane_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/Corvane")
install(EXPORT CorvaneTargets NAMESPACE Corvane:: DESTINATION ${_corvane_cmake_dir})
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/CorvaneConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/CorvaneConfig.cmake"
                              INSTALL_DESTINATION ${_corvane_cmake_dir}
                              PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/CorvaneConfigVersion.cmake"
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/CorvaneConfig.cmake"
              "${PROJECT_BINARY_DIR}/CorvaneConfigVersion.cmake"
        DESTINATION ${_corvane_cmake_dir})
