# Warnings shared by every target of the project.
set(MCPT_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wcast-align -Wformat=2 -Wundef -Wnull-dereference -Wdouble-promotion)
if(MCPT_WERROR)
    list(APPEND MCPT_WARNINGS -Werror)
endif()

function(mcpt_warnings target)
    target_compile_options(${target} PRIVATE ${MCPT_WARNINGS})
endfunction()
