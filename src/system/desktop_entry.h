#pragma once
// The texts of the desktop's own files that installing the app writes: the menu entry with the
// installed executable in its Exec line, and the default-application list (mimeapps.list)
// that sends corvane: links to it.
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::system {

// The "string" value level of a desktop entry: backslash and control characters escaped.
std::string desktop_string_escape(std::string_view text);

// One argument of an Exec line by the Desktop Entry rules: in double quotes only when it holds a
// reserved character (with ", `, $ and \ escaped inside), "%" doubled so it is no field code,
// then escaped as a string value.
std::string desktop_exec_argument(std::string_view argument);

// The entry `template_text` with the Exec line of its [Desktop Entry] group set to the
// executable followed by "%u". An error when the template has no such line, or the path
// holds bytes a desktop entry cannot carry (control characters, invalid UTF-8).
Result<std::string> desktop_entry_for(std::string_view template_text, std::string_view executable);

// mimeapps.list text with `desktop_id` first among the defaults for `type` in
// [Default Applications]; every other line, comment and listed application stays.
std::string mimeapps_with_default(std::string_view text, std::string_view type, std::string_view desktop_id);

// mimeapps.list text without `desktop_id` among the defaults for `type`; the other applications
// of that list stay, and a line is dropped only when nothing is left in it.
std::string mimeapps_without_default(std::string_view text, std::string_view type,
                                     std::string_view desktop_id);

}  // namespace corvane::system
