# Theme resources of the App library (included by cmake/app.cmake once App exists):
# - the colour roles derived from the brand seed, at :/merlon/theme/scheme_tonal_spot_light.json;
# - the product logo, rendered at build time from assets/logo.svg to a 264-pixel PNG (twice
#   the largest size a screen shows it at, 132), at qrc:/Merlon/assets/logo.png, and to the
#   sizes the screens draw it at, once and twice their scale (logo.<pixels>.png beside it);
# - the monochrome icons, rendered at build time from assets/icons/<name>.svg to PNG masks at
#   the sizes the screens draw them at, once and twice their scale, and at 256 pixels for any
#   other size (:/Merlon/assets/icons/<name>.<pixels>.png).
# The app then needs no SVG renderer (QtSvg and its image plug-in cost the VPN screen about
# 0.4 MiB and their loading at start), and a picture is mostly decoded at exactly the size it is
# drawn at, with no scaling (src/theme/renditions.h picks the file).
find_program(MERLON_RSVG_CONVERT rsvg-convert REQUIRED)

# merlon_render_renditions(OUT_LIST SVG DIR NAME SIZES...): DIR/NAME.<size>.png for each size,
# and the line "NAME SIZES..." for DIR's index (merlon_write_rendition_index).
function(merlon_render_renditions out_list svg dir name)
    string(JOIN " " _line ${name} ${ARGN})
    set_property(GLOBAL APPEND PROPERTY "MERLON_RENDITIONS_${dir}" "${_line}")
    set(pngs)
    foreach(size IN LISTS ARGN)
        set(png ${dir}/${name}.${size}.png)
        add_custom_command(OUTPUT ${png}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
            COMMAND ${MERLON_RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${svg}
            DEPENDS ${svg}
            COMMENT "Rendering ${name} at ${size} pixels"
            VERBATIM)
        set_source_files_properties(${png} PROPERTIES GENERATED TRUE)
        list(APPEND pngs ${png})
    endforeach()
    set(${out_list} ${pngs} PARENT_SCOPE)
endfunction()

# merlon_write_rendition_index(OUT DIR): DIR/renditions.index, which the app reads instead of
# listing the folder. Written only when it changes, so resources are not rebuilt for nothing.
function(merlon_write_rendition_index out dir)
    get_property(_lines GLOBAL PROPERTY "MERLON_RENDITIONS_${dir}")
    string(JOIN "\n" _content ${_lines})
    file(CONFIGURE OUTPUT ${dir}/renditions.index CONTENT "${_content}\n" @ONLY)
    set(${out} ${dir}/renditions.index PARENT_SCOPE)
endfunction()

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
# Title bars 28, settings 72, login 132.
merlon_render_renditions(_merlon_logo_renditions ${CMAKE_SOURCE_DIR}/assets/logo.svg
    ${_merlon_rendered_assets} logo 28 56 72 144 132)
merlon_write_rendition_index(_merlon_logo_index ${_merlon_rendered_assets})
qt_add_resources(App "merlon_logo" PREFIX "/Merlon/assets" BASE ${_merlon_rendered_assets}
    FILES ${_merlon_logo_png} ${_merlon_logo_renditions} ${_merlon_logo_index})

qt_add_resources(App "merlon_theme_scheme" PREFIX "/merlon/theme" BASE ${CMAKE_SOURCE_DIR}/src/theme
    FILES ${CMAKE_SOURCE_DIR}/src/theme/scheme_tonal_spot_light.json)

# Buttons 18, icon buttons and the default 24, device and consent sections 28, the connection
# switch 64 (its disc of 168 times 0.38); 256 for anything else.
file(GLOB _merlon_icon_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/assets/icons/*.svg)
set(_merlon_rendered_icons ${CMAKE_BINARY_DIR}/rendered/icons)
set(_merlon_icon_pngs)
foreach(_svg IN LISTS _merlon_icon_sources)
    get_filename_component(_name ${_svg} NAME_WE)
    merlon_render_renditions(_pngs ${_svg} ${_merlon_rendered_icons} ${_name} 18 24 28 36 48 56 64 128 256)
    list(APPEND _merlon_icon_pngs ${_pngs})
endforeach()
merlon_write_rendition_index(_merlon_icon_index ${_merlon_rendered_icons})
qt_add_resources(App "merlon_icons" PREFIX "/Merlon/assets/icons" BASE ${_merlon_rendered_icons}
    FILES ${_merlon_icon_pngs} ${_merlon_icon_index})
