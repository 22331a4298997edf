# -Wall -Wextra on everything we compile. With MERLON_WERROR (scripts/test turns it on) a
# warning is an error, so a change that brings a new one fails the tests instead of joining a
# pile nobody reads. Qt's, QCoro's and QtKeychain's headers come in through imported targets,
# as system headers: their warnings are not ours and do not count.
option(MERLON_WERROR "Treat compiler warnings as errors" OFF)
# Aggregates here are filled by designated initializers that leave out the members with a
# default of their own, on purpose; GCC 12 warns about every one of them.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# The tree is kept free of warnings with Debian 12's compiler, GCC 12: there they are errors. A
# newer compiler or Qt (another release, scripts/test-in-root) brings warnings of its own, and
# deprecations; they show without stopping that build.
if(MERLON_WERROR)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        add_compile_options(-Werror -Wno-error=deprecated-declarations)
    else()
        message(STATUS "Warnings are not errors with ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}: the tree is kept clean with GCC 12")
    endif()
endif()
