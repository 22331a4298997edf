# The programs' manual pages, rendered at build time from the Manual each program's --help prints
# (merlon_vpn(1), merlon-vpn-cli(1), merlon-tunneld(8)), compressed as Debian ships them and
# installed under share/man. Included by packaging/ once every program's target exists.
add_executable(merlon_manual_pages ${CMAKE_SOURCE_DIR}/manual/manual_pages_main.cpp)
target_link_libraries(merlon_manual_pages PRIVATE merlon_app_manual merlon_cli_options merlon_tunneld_manual)

set(MERLON_MANUAL_PAGES)
foreach(page merlon_vpn:1 merlon-vpn-cli:1 merlon-tunneld:8)
    string(REPLACE ":" ";" page "${page}")
    list(GET page 0 program)
    list(GET page 1 section)
    set(_page ${CMAKE_BINARY_DIR}/man/${program}.${section})
    add_custom_command(OUTPUT ${_page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND merlon_manual_pages ${program} ${PROJECT_VERSION} ${MERLON_RELEASE_DATE} ${_page}
        COMMAND gzip -9nf ${_page}
        DEPENDS merlon_manual_pages
        COMMENT "Writing the manual page ${program}(${section})"
        VERBATIM)
    list(APPEND MERLON_MANUAL_PAGES ${_page}.gz)
    install(FILES ${_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(merlon_manual_page_files ALL DEPENDS ${MERLON_MANUAL_PAGES})
