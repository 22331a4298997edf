# Build-time settings of the product. They are compiled into a generated header and never
# printed: the anonymous key is a deployment value, so configure output only says whether it
# is set.
set(MERLON_BACKEND_URL "http://127.0.0.1:54321" CACHE STRING "Backend base URL (auth lives under /auth/v1)")
set(MERLON_BACKEND_ANON_KEY "merlon-dev-anon-key" CACHE STRING "Backend anonymous API key")
set(MERLON_API_BASE_URL "http://127.0.0.1:54321" CACHE STRING "Provisioning API base URL")
set(MERLON_TUNNELD_SOCKET "/run/merlon-vpn/tunneld.sock" CACHE STRING "Socket of the tunnel helper")
mark_as_advanced(MERLON_BACKEND_ANON_KEY)

function(merlon_check_url name value)
    if(value MATCHES "^https://[^/]+")
        return()
    endif()
    if(value MATCHES "^http://(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\])(:[0-9]+)?(/.*)?$")
        return()
    endif()
    message(FATAL_ERROR "${name} must be an https:// URL (plain http:// is only allowed on loopback)")
endfunction()

merlon_check_url(MERLON_BACKEND_URL "${MERLON_BACKEND_URL}")
merlon_check_url(MERLON_API_BASE_URL "${MERLON_API_BASE_URL}")
if(MERLON_BACKEND_ANON_KEY STREQUAL "")
    message(FATAL_ERROR "MERLON_BACKEND_ANON_KEY is empty")
endif()

# A build for the hosted services is a production build; one that talks to services on this
# machine (the dev backend) or still carries the dev backend's key is a local demo, and says so
# in its --version output and About line. Neither names the services' addresses: they are the
# deployment's, never shown to the user.
set(_merlon_loopback "^https?://(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\])(:[0-9]+)?(/.*)?$")
if(MERLON_BACKEND_URL MATCHES "${_merlon_loopback}" OR MERLON_API_BASE_URL MATCHES "${_merlon_loopback}"
   OR MERLON_BACKEND_ANON_KEY STREQUAL "merlon-dev-anon-key")
    set(MERLON_LOCAL_DEMO true)
    set(MERLON_BUILD_KIND "version de démonstration locale")
else()
    set(MERLON_LOCAL_DEMO false)
    set(MERLON_BUILD_KIND "version de production")
endif()
message(STATUS "Merlon VPN ${PROJECT_VERSION}: ${MERLON_BUILD_KIND}")

# What the package's metadata says about the product (the software centre's page, the control
# file): its home page and its developer, deployment values like the services' addresses. A
# local demo's home is the demo service it talks to; a production build names the real page.
set(MERLON_HOMEPAGE_URL "" CACHE STRING "Home page of the product, for the package metadata (default: the local demo's service)")
set(MERLON_DEVELOPER_NAME "Merlon VPN developers" CACHE STRING "The developer, as the package metadata names it")
set(MERLON_DEVELOPER_ID "com.varnel" CACHE STRING "The developer's reverse-DNS id, the prefix of the application id")
set(MERLON_PACKAGE_HOMEPAGE "${MERLON_HOMEPAGE_URL}")
if(MERLON_PACKAGE_HOMEPAGE STREQUAL "")
    if(NOT MERLON_LOCAL_DEMO)
        message(FATAL_ERROR "A production build needs MERLON_HOMEPAGE_URL, the product's home page (https://…)")
    endif()
    set(MERLON_PACKAGE_HOMEPAGE "${MERLON_BACKEND_URL}")
endif()
if(NOT MERLON_PACKAGE_HOMEPAGE MATCHES "^https?://[^/ ]+[^ ]*$")
    message(FATAL_ERROR "MERLON_HOMEPAGE_URL must be an http(s):// address")
endif()
if(NOT MERLON_DEVELOPER_ID MATCHES "^[a-z0-9-]+(\\.[a-z0-9-]+)+$")
    message(FATAL_ERROR "MERLON_DEVELOPER_ID must be a reverse-DNS name such as org.example")
endif()

# Escape for a C++ string literal.
function(merlon_cxx_escape out value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    set(${out} "${value}" PARENT_SCOPE)
endfunction()
merlon_cxx_escape(MERLON_BACKEND_URL_ESC "${MERLON_BACKEND_URL}")
merlon_cxx_escape(MERLON_BACKEND_ANON_KEY_ESC "${MERLON_BACKEND_ANON_KEY}")
merlon_cxx_escape(MERLON_API_BASE_URL_ESC "${MERLON_API_BASE_URL}")
merlon_cxx_escape(MERLON_TUNNELD_SOCKET_ESC "${MERLON_TUNNELD_SOCKET}")
merlon_cxx_escape(MERLON_BUILD_KIND_ESC "${MERLON_BUILD_KIND}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/merlon_build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/merlon_build_settings.h @ONLY)
add_library(merlon_settings INTERFACE)
target_include_directories(merlon_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "MinSizeRel")
    target_compile_definitions(merlon_settings INTERFACE MERLON_RELEASE_BUILD=1)
endif()
