#pragma once
// The bridge scripts as written in src/bridge/scripts/*.js, embedded at build time. Each
// holds placeholders: string literals of the form '@NAME@', replaced by a JSON value before
// the script is injected (see bridge_scripts.cpp), so every file parses on its own.
#include <string_view>

namespace corvane::bridge::script_sources {

extern const std::string_view base;
extern const std::string_view call;
extern const std::string_view notification;
extern const std::string_view global;

}  // namespace corvane::bridge::script_sources
