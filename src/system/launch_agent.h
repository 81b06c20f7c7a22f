#pragma once
// The files that start the application at login: the macOS launch-agent property list and
// its Linux counterpart, the XDG autostart entry. Both launch the executable with "--hidden".
#include <string>
#include <string_view>

namespace corvane::system {

// The property list, line by line as launchd expects it, with no line feed after the last
// line. XML-special characters in the values are written as entities, so the file stays a
// valid property list whatever the label or path holds.
std::string launch_agent_plist(std::string_view label, std::string_view executable);

// A desktop entry whose Exec line quotes the executable path by the Desktop Entry rules.
std::string xdg_autostart_entry(std::string_view name, std::string_view executable);

// The value of that entry's Exec key: the quoted executable and "--hidden", escaped.
std::string xdg_autostart_exec(std::string_view executable);

// True when the path cannot be carried by either file format: a control character other
// than tab, line feed and carriage return, or bytes that are not UTF-8.
bool has_unwritable_characters(std::string_view executable);

}  // namespace corvane::system
