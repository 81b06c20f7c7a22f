# The updater's target: OS name, processor and package kind of this build, as the update
# server sees them in the endpoint variables and the platform keys of a release manifest.
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(corvane_update_os "darwin")
  set(corvane_update_bundle_type "app")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(corvane_update_os "windows")
  set(corvane_update_bundle_type "nsis")
else()
  # Linux: the self-contained application folder holding the executable.
  set(corvane_update_os "linux")
  set(corvane_update_bundle_type "folder")
endif()

string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" corvane_processor)
if(corvane_processor MATCHES "^(x86_64|amd64|x64)$")
  set(corvane_update_arch "x86_64")
elseif(corvane_processor MATCHES "^(i[3-6]86|x86)$")
  set(corvane_update_arch "x86")
elseif(corvane_processor MATCHES "^(aarch64|arm64)$")
  set(corvane_update_arch "aarch64")
elseif(corvane_processor MATCHES "^arm")
  set(corvane_update_arch "arm")
else()
  message(FATAL_ERROR "The updater does not know the processor '${CMAKE_SYSTEM_PROCESSOR}'")
endif()

target_compile_definitions(corvane_updates PRIVATE
  CORVANE_UPDATE_OS="${corvane_update_os}"
  CORVANE_UPDATE_ARCH="${corvane_update_arch}"
  CORVANE_UPDATE_BUNDLE_TYPE="${corvane_update_bundle_type}")
