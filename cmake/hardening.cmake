# Debian's hardening flags on every program and library we build, whatever the build type:
# stack protector, format checks, RELRO with immediate binding (BIND_NOW), position-independent
# executables and, where the compiler optimises (fortified functions need it), _FORTIFY_SOURCE.
# The flags come from dpkg-buildflags, so they follow what the distribution considers current;
# only the hardening ones are kept (optimisation and debug flags stay the build type's own).
# Without dpkg-buildflags (not a Debian system) nothing is added.
option(MERLON_HARDENING "Build with the distribution's hardening flags" ON)
if(NOT MERLON_HARDENING OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
endif()
find_program(MERLON_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT MERLON_DPKG_BUILDFLAGS)
    message(STATUS "dpkg-buildflags not found: building without the distribution's hardening flags")
    return()
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()

function(merlon_hardening_flags kind out)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${MERLON_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        set(flags "")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(kept "")
    foreach(flag IN LISTS flags)
        if(flag MATCHES "^-D_FORTIFY_SOURCE=")
            list(APPEND kept "$<$<NOT:$<CONFIG:Debug>>:${flag}>")
        elseif(flag MATCHES "^(-fstack-protector|-fstack-clash-protection|-fcf-protection|-Wformat|-Werror=format-security|-Wl,-z,)")
            list(APPEND kept "${flag}")
        endif()
    endforeach()
    set(${out} "${kept}" PARENT_SCOPE)
endfunction()

merlon_hardening_flags(CPPFLAGS merlon_cppflags)
merlon_hardening_flags(CXXFLAGS merlon_cxxflags)
merlon_hardening_flags(LDFLAGS merlon_ldflags)
add_compile_options(${merlon_cppflags} ${merlon_cxxflags})
add_link_options(${merlon_ldflags})
