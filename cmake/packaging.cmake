# Debian packages, one per install component: cpack -G DEB in the build directory.
#
# A package is one line of mcpt_package(COMPONENT PACKAGE SECTION "SUMMARY" [components it
# depends on]): the component's files, its package name, and the packages of the named
# components as dependencies at the same version. Dependencies on other libraries come from
# dpkg-shlibdeps. A component installed but not listed here goes into no package.

set(CPACK_PACKAGE_NAME motorcontrol-pan-tilt-halvern)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Motor control of a motorised pan/tilt camera head")
set(CPACK_PACKAGE_VENDOR "motorcontrol_pan_tilt_halvern developers")
set(MCPT_PACKAGE_CONTACT "motorcontrol_pan_tilt_halvern developers <pantilt@localhost>"
    CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT ${MCPT_PACKAGE_CONTACT})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
# Installed under /usr with DESTDIR, so that files written at install time name /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
if(CMAKE_CROSSCOMPILING)
    # dpkg-shlibdeps reads the host's package database: name the dependencies instead.
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
    endif()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libglib2.0-0")
    # The simulated head is C++ with its runtime.
    set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6, libglib2.0-0, libstdc++6")
else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # The tool's own library and the GPIO stand-in that the simulated head reads are in the
    # runtime package, named below as a component dependency; dpkg-shlibdeps only has to find them.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
        ${PROJECT_BINARY_DIR}/src ${PROJECT_BINARY_DIR}/gpio)
endif()

set(CPACK_COMPONENTS_ALL "")
macro(mcpt_package component package section summary)
    string(TOUPPER ${component} mcpt_c)
    list(APPEND CPACK_COMPONENTS_ALL ${component})
    set(CPACK_DEBIAN_${mcpt_c}_PACKAGE_NAME ${package})
    set(CPACK_DEBIAN_${mcpt_c}_PACKAGE_SECTION ${section})
    set(CPACK_COMPONENT_${mcpt_c}_DESCRIPTION "${summary}")
    set(CPACK_COMPONENT_${mcpt_c}_DEPENDS ${ARGN})
endmacro()

set(MCPT_DEB_RUNTIME libmotorcontrol-pan-tilt-halvern${PROJECT_VERSION_MAJOR})
mcpt_package(runtime ${MCPT_DEB_RUNTIME} libs
    "Motor control of a motorised pan/tilt camera head: shared library")
mcpt_package(development libmotorcontrol-pan-tilt-halvern-dev libdevel
    "Motor control of a motorised pan/tilt camera head: header, pkg-config and CMake files"
    runtime)
mcpt_package(tools motorcontrol-pan-tilt-halvern-tools electronics
    "Motor control of a motorised pan/tilt camera head: pantilt tool and simulated head"
    runtime)
if(TARGET pantiltd)
    mcpt_package(service pantiltd admin
        "Motor control of a motorised pan/tilt camera head: D-Bus service owning the head"
        runtime)
endif()
if(TARGET pantilt-onvifd)
    mcpt_package(onvif pantilt-onvifd net
        "Motor control of a motorised pan/tilt camera head: ONVIF PTZ gateway")
    set(CPACK_DEBIAN_ONVIF_PACKAGE_DEPENDS "pantiltd")
endif()

# The runtime package names its libraries for other packages' dpkg-shlibdeps: any 1.x at this
# version or later. (CPack notes that the preloaded simulated head has no SONAME version: it
# is not linked against, so it needs no entry.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libglib2.0-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "pkg-config")

include(CPack)
