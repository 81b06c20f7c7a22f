#pragma once
// The texts of the desktop's own files that installing the app writes: the menu entry with the
// installed executable in its Exec line, and the default-application list (mimeapps.list)
// that sends corvane: links to it.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::system {

// Exec must write a "%" as "%%", and GIO looks for the program before it undoes that, so it
// never starts a program whose path holds one: such a path is refused for every entry.
inline constexpr std::string_view kPercentPathError =
    "the install path holds a \"%\", which the desktop cannot start a program from; choose a folder "
    "without one";
bool has_percent_sign(std::string_view program);

// The "string" value level of a desktop entry: backslash and control characters escaped.
std::string desktop_string_escape(std::string_view text);

// One argument of an Exec line by the Desktop Entry rules: in double quotes only when it holds a
// reserved character (with ", `, $ and \ escaped inside), "%" doubled so it is no field code,
// then escaped as a string value.
std::string desktop_exec_argument(std::string_view argument);

// The entry `template_text` with the Exec line of its [Desktop Entry] group set to the
// executable followed by "%u". An error when the template has no such line, or the path
// holds bytes a desktop entry cannot carry (control characters, invalid UTF-8) or a "%".
Result<std::string> desktop_entry_for(std::string_view template_text, std::string_view executable);

// `entry` with the Exec value of its [Desktop Entry] group set to `exec` (already written as an
// Exec value) and its TryExec, where it has one, set to `program`; every other line stays as it
// was. nullopt when that group has no Exec line.
std::optional<std::string> desktop_entry_with_exec(std::string_view entry, std::string_view exec,
                                                   std::string_view program);

// The program the Exec line of the entry's [Desktop Entry] group starts, unquoted and
// unescaped as a launcher reads it; nullopt when there is no such line or it is malformed.
std::optional<std::string> desktop_entry_program(std::string_view entry);

// mimeapps.list text with `desktop_id` first among the defaults for `type` in
// [Default Applications]; every other line, comment and listed application stays.
std::string mimeapps_with_default(std::string_view text, std::string_view type, std::string_view desktop_id);

// mimeapps.list text without `desktop_id` among the defaults for `type`; the other applications
// of that list stay, and a line is dropped only when nothing is left in it.
std::string mimeapps_without_default(std::string_view text, std::string_view type,
                                     std::string_view desktop_id);

}  // namespace corvane::system
