# The services library: the models, the services and the core they stand on (errors, the
# process-wide components, the coroutine helpers), on QtCore and QtNetwork only. The App
# library and the command-line client both run it; it never loads Qt Quick, so a program
# without a window starts in a few mebibytes.
file(GLOB MERLON_SERVICES_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/core/*.cpp ${CMAKE_SOURCE_DIR}/src/core/*.h
    ${CMAKE_SOURCE_DIR}/src/models/*.cpp ${CMAKE_SOURCE_DIR}/src/models/*.h
    ${CMAKE_SOURCE_DIR}/src/services/*.cpp ${CMAKE_SOURCE_DIR}/src/services/*.h)
# The navigator drives the QML page stack: it belongs to the App library.
list(FILTER MERLON_SERVICES_SOURCES EXCLUDE REGEX "/navigator\\.(cpp|h)$")
add_library(merlon_services SHARED ${MERLON_SERVICES_SOURCES})
target_include_directories(merlon_services PUBLIC
    ${CMAKE_SOURCE_DIR}/src/core ${CMAKE_SOURCE_DIR}/src/services ${CMAKE_SOURCE_DIR}/src/models)
target_link_libraries(merlon_services PUBLIC
    merlon_channels merlon_settings
    Qt6::Core Qt6::Network QCoro6::Core QCoro6::Network PkgConfig::SODIUM)
set_target_properties(merlon_services PROPERTIES OUTPUT_NAME merlon_services)

# The App library: every screen and the application shell. The engine loads it at run time;
# the host never links it. Sources are gathered from main/, src/screens, src/theme and the
# navigator; QML views sit beside their C++ state objects and form the QML module "Merlon".
file(GLOB_RECURSE MERLON_APP_CPP CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/main/*.cpp ${CMAKE_SOURCE_DIR}/main/*.h
    ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h)
list(REMOVE_ITEM MERLON_APP_CPP ${MERLON_SERVICES_SOURCES})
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
    merlon_services merlon_engine merlon_settings
    Qt6::Core Qt6::Gui Qt6::Network Qt6::Qml Qt6::Quick Qt6::QuickControls2
    QCoro6::Core QCoro6::Network QCoro6::Qml PkgConfig::SODIUM)
set_target_properties(App PROPERTIES OUTPUT_NAME App)

# Theme data and the product logo rendered from its vector source.
include(${CMAKE_SOURCE_DIR}/src/theme/theme.cmake)
