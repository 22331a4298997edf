# Theme resources of the App library (included by cmake/app.cmake once App exists):
# - the colour roles derived from the brand seed, at :/merlon/theme/scheme_tonal_spot_light.json;
# - the product logo, rendered at build time from assets/logo.svg to a 264-pixel PNG (twice
#   the largest size a screen shows it at, 132), at qrc:/Merlon/assets/logo.png. Screens decode
#   it while they start, so it is no larger than they need.
# - the monochrome icons, rendered at build time from assets/icons/<name>.svg to 256-pixel PNG
#   masks at :/Merlon/assets/icons/<name>.png (four times the largest icon, 64, so any screen
#   scale up to 4 only ever scales them down). The app then needs no SVG renderer: QtSvg and its
#   image plug-in cost the VPN screen about 0.4 MiB and their loading at start.
find_program(MERLON_RSVG_CONVERT rsvg-convert REQUIRED)

set(_merlon_rendered_assets ${CMAKE_BINARY_DIR}/rendered/assets)
set(_merlon_logo_png ${_merlon_rendered_assets}/logo.png)
add_custom_command(OUTPUT ${_merlon_logo_png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_merlon_rendered_assets}
    COMMAND ${MERLON_RSVG_CONVERT} --width 264 --height 264 --output ${_merlon_logo_png}
            ${CMAKE_SOURCE_DIR}/assets/logo.svg
    DEPENDS ${CMAKE_SOURCE_DIR}/assets/logo.svg
    COMMENT "Rendering the product logo"
    VERBATIM)
set_source_files_properties(${_merlon_logo_png} PROPERTIES GENERATED TRUE)
qt_add_resources(App "merlon_logo" PREFIX "/Merlon/assets" BASE ${_merlon_rendered_assets}
    FILES ${_merlon_logo_png})

qt_add_resources(App "merlon_theme_scheme" PREFIX "/merlon/theme" BASE ${CMAKE_SOURCE_DIR}/src/theme
    FILES ${CMAKE_SOURCE_DIR}/src/theme/scheme_tonal_spot_light.json)

file(GLOB _merlon_icon_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/assets/icons/*.svg)
set(_merlon_rendered_icons ${CMAKE_BINARY_DIR}/rendered/icons)
set(_merlon_icon_pngs)
foreach(_svg IN LISTS _merlon_icon_sources)
    get_filename_component(_name ${_svg} NAME_WE)
    set(_png ${_merlon_rendered_icons}/${_name}.png)
    add_custom_command(OUTPUT ${_png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_merlon_rendered_icons}
        COMMAND ${MERLON_RSVG_CONVERT} --width 256 --height 256 --output ${_png} ${_svg}
        DEPENDS ${_svg}
        COMMENT "Rendering the ${_name} icon"
        VERBATIM)
    set_source_files_properties(${_png} PROPERTIES GENERATED TRUE)
    list(APPEND _merlon_icon_pngs ${_png})
endforeach()
qt_add_resources(App "merlon_icons" PREFIX "/Merlon/assets/icons" BASE ${_merlon_rendered_icons}
    FILES ${_merlon_icon_pngs})
