# `docs`: the API reference of the public header as HTML in <build>/docs/html. Doxygen runs
# with warnings as errors, so an undocumented or wrongly documented declaration fails it.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
    set(MCPT_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
    add_custom_target(docs
        COMMAND ${CMAKE_COMMAND} -E make_directory ${MCPT_DOCS_OUTPUT}
        COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
        DEPENDS ${PROJECT_SOURCE_DIR}/include/mcpt.h ${PROJECT_BINARY_DIR}/Doxyfile
        COMMENT "API reference in ${MCPT_DOCS_OUTPUT}/html"
        VERBATIM)
endif()
