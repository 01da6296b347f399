# The public header states the library version in MCPT_VERSION_MAJOR/MINOR/PATCH; they must
# be the project version, which also gives the SONAME, the pkg-config and CMake package
# versions and the Debian package versions.
function(mcpt_check_header_version header)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
    file(STRINGS ${header} lines REGEX "^#define MCPT_VERSION_(MAJOR|MINOR|PATCH) ")
    foreach(part MAJOR MINOR PATCH)
        set(value "")
        foreach(line ${lines})
            if(line MATCHES "^#define MCPT_VERSION_${part} +([0-9]+)")
                set(value ${CMAKE_MATCH_1})
            endif()
        endforeach()
        if(NOT value STREQUAL PROJECT_VERSION_${part})
            message(FATAL_ERROR "${header}: MCPT_VERSION_${part} is '${value}', "
                "the project version ${PROJECT_VERSION} needs ${PROJECT_VERSION_${part}}")
        endif()
    endforeach()
endfunction()
