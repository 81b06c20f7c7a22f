# Writes a C++ source that holds each bridge script as a std::string_view named after its
# file, so the scripts stay plain .js files in the source tree.
# Usage: cmake -DOUTPUT=<file.cpp> -DSCRIPTS=<a.js|b.js|...> -P embed_scripts.cmake
string(REPLACE "|" ";" SCRIPTS "${SCRIPTS}")
set(text "// Generated at build time from src/bridge/scripts/*.js.\n")
string(APPEND text "#include \"bridge/script_sources.h\"\n\nnamespace corvane::bridge::script_sources {\n")
foreach(script IN LISTS SCRIPTS)
  get_filename_component(stem "${script}" NAME_WE)
  file(READ "${script}" body)
  string(FIND "${body}" ")js\"" end_marker)
  if(NOT end_marker EQUAL -1)
    message(FATAL_ERROR "${script} contains )js\" which would end the embedded string early")
  endif()
  string(APPEND text "\nextern const std::string_view ${stem};\nconst std::string_view ${stem} = R\"js(${body})js\";\n")
endforeach()
string(APPEND text "\n}  // namespace corvane::bridge::script_sources\n")
file(WRITE "${OUTPUT}" "${text}")
