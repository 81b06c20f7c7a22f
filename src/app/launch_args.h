#pragma once
// What start-up reads from the command line.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

inline constexpr std::string_view kHiddenSwitch = "--hidden";
inline constexpr std::string_view kVersionSwitch = "--version";
inline constexpr std::string_view kHelpSwitch = "--help";

// True when the first argument after the program path is "--version": the app then prints
// its name and version and ends before any window, tray or socket.
bool asks_for_version(const std::vector<std::string>& args);

// True when the first argument after the program path is "--help" or "-h": the app then
// prints its usage and ends, as for --version.
bool asks_for_help(const std::vector<std::string>& args);

// The usage text: every switch the program takes.
std::string help_text();

// True when any argument, the program path included, is byte for byte "--hidden".
bool scan_hidden(const std::vector<std::string>& args);

std::vector<std::string> args_from_argv(int argc, char** argv);

}  // namespace corvane::app
