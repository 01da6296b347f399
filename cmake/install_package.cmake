# What a host build finds in the install tree: a pkg-config file and a CMake package with an
# imported target and a version file. Both work from whatever prefix the tree is installed to.
include(CMakePackageConfigHelpers)

# The library needs libugpio.so.1. The platform's is on the linker's own path; the stand-in
# of a simulation install is in the private directory, which the linker is told of so that it
# can check the library's references (no run path is recorded: at run time the simulated head
# brings it).
if(MCPT_GPIO STREQUAL standin)
    set(MCPT_PC_GPIO_LINK " -Wl,-rpath-link,\${libdir}/${PROJECT_NAME}")
    set(MCPT_CMAKE_GPIO_STANDIN ON)
else()
    set(MCPT_PC_GPIO_LINK "")
    set(MCPT_CMAKE_GPIO_STANDIN OFF)
endif()

set(MCPT_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NAME})
install(EXPORT motorcontrol_pan_tilt_halvern-targets
    FILE ${PROJECT_NAME}Targets.cmake
    NAMESPACE ${PROJECT_NAME}::
    DESTINATION ${MCPT_CMAKE_PACKAGE_DIR}
    COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/${PROJECT_NAME}Config.cmake.in
    ${PROJECT_BINARY_DIR}/${PROJECT_NAME}Config.cmake
    INSTALL_DESTINATION ${MCPT_CMAKE_PACKAGE_DIR})
# The SONAME changes with the major version only.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${PROJECT_NAME}ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/${PROJECT_NAME}Config.cmake
              ${PROJECT_BINARY_DIR}/${PROJECT_NAME}ConfigVersion.cmake
    DESTINATION ${MCPT_CMAKE_PACKAGE_DIR} COMPONENT development)

# The pkg-config file names the prefix it is installed under, known only at install time
# (cmake --install --prefix, or the packaging prefix), so it is written then; the template
# keeps its placeholder until that moment. Each destination gets its own staging copy, so
# that installs into different places can run at the same time.
set(MCPT_PC_PREFIX "@MCPT_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/${PROJECT_NAME}.pc.in
    ${PROJECT_BINARY_DIR}/${PROJECT_NAME}.pc.in @ONLY)
install(CODE "
    set(MCPT_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    string(MD5 mcpt_pc_stage \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
    set(mcpt_pc_stage \"${PROJECT_BINARY_DIR}/pkgconfig/\${mcpt_pc_stage}\")
    configure_file(\"${PROJECT_BINARY_DIR}/${PROJECT_NAME}.pc.in\"
        \"\${mcpt_pc_stage}/${PROJECT_NAME}.pc\" @ONLY)
    file(INSTALL \"\${mcpt_pc_stage}/${PROJECT_NAME}.pc\"
        DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")"
    COMPONENT development)

# The licence notice goes wherever the library goes.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
