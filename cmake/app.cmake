# The App library: every screen and all the logic. The engine loads it at run time; the host
# never links it. Sources are gathered from main/ and src/; QML views sit beside their C++
# state objects and form the QML module "Merlon".
file(GLOB_RECURSE MERLON_APP_CPP CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/main/*.cpp ${CMAKE_SOURCE_DIR}/main/*.h
    ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h)
file(GLOB_RECURSE MERLON_APP_QML CONFIGURE_DEPENDS
    RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/main/*.qml ${CMAKE_SOURCE_DIR}/src/*.qml)
# The icons' SVG sources are not among them: the theme renders them to PNG masks at build time.
file(GLOB MERLON_APP_ASSETS CONFIGURE_DEPENDS
    RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/assets/*.png ${CMAKE_SOURCE_DIR}/assets/*.svg)

qt_add_library(App SHARED)
qt_add_qml_module(App
    URI Merlon
    VERSION 1.0
    NO_PLUGIN
    OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/Merlon
    RESOURCE_PREFIX /
    QML_FILES ${MERLON_APP_QML}
    SOURCES ${MERLON_APP_CPP}
    RESOURCES ${MERLON_APP_ASSETS}
)
target_include_directories(App PUBLIC
    ${CMAKE_SOURCE_DIR}/main ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/core
    ${CMAKE_SOURCE_DIR}/src/services ${CMAKE_SOURCE_DIR}/src/models ${CMAKE_SOURCE_DIR}/src/screens
    ${CMAKE_SOURCE_DIR}/src/theme)
target_compile_definitions(App PRIVATE MERLON_APP_LIBRARY)
target_link_libraries(App PUBLIC
    merlon_engine merlon_settings
    Qt6::Core Qt6::Gui Qt6::Network Qt6::Qml Qt6::Quick Qt6::QuickControls2
    QCoro6::Core QCoro6::Network QCoro6::Qml PkgConfig::SODIUM)
set_target_properties(App PROPERTIES OUTPUT_NAME App)

# Theme data and the product logo rendered from its vector source.
include(${CMAKE_SOURCE_DIR}/src/theme/theme.cmake)
