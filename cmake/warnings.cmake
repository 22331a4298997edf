# -Wall -Wextra on everything we compile. With MERLON_WERROR (scripts/test turns it on) a
# warning is an error, so a change that brings a new one fails the tests instead of joining a
# pile nobody reads. Qt's, QCoro's and QtKeychain's headers come in through imported targets,
# as system headers: their warnings are not ours and do not count.
option(MERLON_WERROR "Treat compiler warnings as errors" OFF)
# Aggregates here are filled by designated initializers that leave out the members with a
# default of their own, on purpose; GCC 12 warns about every one of them.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(MERLON_WERROR)
    add_compile_options(-Werror)
endif()
