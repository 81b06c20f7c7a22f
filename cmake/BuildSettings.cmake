# Validates the portal origin and derives everything that depends on it,
# so the connecting page, the update endpoint and the capability pattern agree.
if(NOT CORVANE_PORTAL_ORIGIN MATCHES "^https://([a-z0-9.-]+)(:([0-9]+))?$")
  message(FATAL_ERROR "CORVANE_PORTAL_ORIGIN must be https:// followed by a lower-case host "
                      "(and, in development builds, a port), with no path: '${CORVANE_PORTAL_ORIGIN}'")
endif()
set(CORVANE_PORTAL_HOST "${CMAKE_MATCH_1}")
set(CORVANE_PORTAL_PORT "${CMAKE_MATCH_3}")
if(CORVANE_PORTAL_PORT STREQUAL "443")
  message(FATAL_ERROR "Write the portal origin without the default port 443")
endif()
if(CORVANE_PORTAL_PORT AND NOT CORVANE_DEV_BUILD)
  message(FATAL_ERROR "A port in CORVANE_PORTAL_ORIGIN is allowed only with CORVANE_DEV_BUILD=ON")
endif()
if(CORVANE_DEV_TRUSTED_CERT AND NOT CORVANE_DEV_BUILD)
  message(FATAL_ERROR "CORVANE_DEV_TRUSTED_CERT is allowed only with CORVANE_DEV_BUILD=ON")
endif()
if(NOT CORVANE_PORTAL_PORT)
  set(CORVANE_PORTAL_PORT_NUMBER 0)
else()
  set(CORVANE_PORTAL_PORT_NUMBER ${CORVANE_PORTAL_PORT})
endif()

set(CORVANE_DEV_CERT_PEM "")
if(CORVANE_DEV_TRUSTED_CERT)
  if(NOT EXISTS "${CORVANE_DEV_TRUSTED_CERT}")
    message(FATAL_ERROR "CORVANE_DEV_TRUSTED_CERT not found: ${CORVANE_DEV_TRUSTED_CERT}")
  endif()
  file(READ "${CORVANE_DEV_TRUSTED_CERT}" CORVANE_DEV_CERT_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CORVANE_DEV_TRUSTED_CERT}")
endif()
if(CORVANE_DEV_BUILD)
  set(CORVANE_DEV_BUILD_VALUE true)
else()
  set(CORVANE_DEV_BUILD_VALUE false)
endif()

if(NOT CORVANE_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
  message(FATAL_ERROR "CORVANE_VERSION must be MAJOR.MINOR.PATCH: '${CORVANE_VERSION}'")
endif()
set(CORVANE_VERSION_MAJOR ${CMAKE_MATCH_1})
set(CORVANE_VERSION_MINOR ${CMAKE_MATCH_2})
set(CORVANE_VERSION_PATCH ${CMAKE_MATCH_3})

if(NOT CORVANE_UPDATE_ARCHIVE_CAP MATCHES "^[1-9][0-9]*$" OR CORVANE_UPDATE_ARCHIVE_CAP GREATER 17179869184)
  message(FATAL_ERROR "CORVANE_UPDATE_ARCHIVE_CAP must be a number of bytes from 1 to 16 GiB: "
                      "'${CORVANE_UPDATE_ARCHIVE_CAP}'")
endif()

set(CORVANE_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/src/config/build_settings.h.in"
               "${CORVANE_GENERATED_DIR}/config/build_settings.h" @ONLY)

# The window backend is a module loaded at run time. The loader and the module must agree on
# the seam between them: both carry the same interface id, a digest of the seam's headers and
# the version, and a module built from anything else refuses to start.
file(GLOB corvane_seam_headers "${CMAKE_SOURCE_DIR}/src/shell/*.h")
list(SORT corvane_seam_headers)
set(corvane_seam_text "${CORVANE_VERSION}")
foreach(header ${corvane_seam_headers})
  file(READ "${header}" header_text)
  string(APPEND corvane_seam_text "\n${header_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
endforeach()
string(SHA256 corvane_seam_digest "${corvane_seam_text}")
string(SUBSTRING "${corvane_seam_digest}" 0 16 corvane_seam_digest)
set(CORVANE_BACKEND_INTERFACE_ID "${CORVANE_VERSION}-${corvane_seam_digest}")
configure_file("${CMAKE_SOURCE_DIR}/src/shell/backend_module_build.h.in"
               "${CORVANE_GENERATED_DIR}/shell/backend_module_build.h" @ONLY)

# Libraries that only the updater needs are opened when it first needs them, by the soname
# the build linked against, so that neither start-up nor a second launch maps them.
function(corvane_soname out library)
  get_filename_component(real "${library}" REALPATH)
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${real}" OUTPUT_VARIABLE headers RESULT_VARIABLE status
                  ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT headers MATCHES "\n[ \t]*SONAME[ \t]+([^ \t\n]+)")
    message(FATAL_ERROR "Cannot read the soname of ${library} with ${CMAKE_OBJDUMP}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
