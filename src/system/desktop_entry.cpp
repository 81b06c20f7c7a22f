/*
 * Reads and rewrites two kinds of desktop text, menu entries and the default-application list,
 * wholly in memory. The text is cut into lines, a flag tracks whether the current group is the
 * wanted one, matching lines are replaced or dropped, and join_lines puts the text back together.
 * Writing an Exec argument applies quoting, then percent doubling, then string escaping;
 * desktop_entry_program undoes these in reverse, so a change to one side needs the matching change
 * to the other.
 */
#include "system/desktop_entry.h"

#include <vector>

#include "config/utf8.h"

namespace corvane::system {
namespace {

constexpr std::string_view kDefaultsGroup = "[Default Applications]";
// Characters that force an Exec argument into double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// A trailing carriage return goes too, so a file with CRLF line ends still matches its keys and
// headers.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool is_group_header(std::string_view line) {
  const auto t = trim(line);
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

// The text's lines without their line feeds, and whether it ended with one.
std::vector<std::string_view> split_lines(std::string_view text, bool& final_newline) {
  // The views point into text, which must outlive them. "a\n\nb" gives "a", "" and "b" with
  // final_newline false, and join_lines turns these back into the same text. Empty text counts as
  // ending with a line feed and gives no lines.
  std::vector<std::string_view> lines;
  final_newline = text.empty() || text.back() == '\n';
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines, bool final_newline) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || final_newline) out += '\n';
  }
  return out;
}

// The key of a "key=value" line of a group, or empty for anything else.
std::string_view key_of(std::string_view line) {
  const auto t = trim(line);
  if (t.empty() || t.front() == '#' || t.front() == '[') return {};
  const auto eq = t.find('=');
  return eq == std::string_view::npos ? std::string_view() : trim(t.substr(0, eq));
}

// Blank items vanish: "a.desktop;;b.desktop;" gives two ids. The closing semicolon is lost here,
// so edit_defaults looks for it in the raw value.
std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> ids;
  while (!value.empty()) {
    const auto end = value.find(';');
    const auto id = trim(value.substr(0, end));
    if (!id.empty()) ids.emplace_back(id);
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return ids;
}

std::string list_line(std::string_view type, const std::vector<std::string>& ids, bool trailing_semicolon) {
  std::string line = std::string(type) + "=";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) line += ';';
    line += ids[i];
  }
  if (trailing_semicolon) line += ';';
  return line;
}

// Rewrites every `type` line of [Default Applications] with `edit`; a line whose list comes back
// empty is dropped. Returns whether such a line was seen.
template <typename Edit>
bool edit_defaults(const std::vector<std::string_view>& in, std::vector<std::string>& out,
                   std::string_view type, Edit edit) {
  bool in_defaults = false;
  bool seen = false;
  for (const auto line : in) {
    // Each header sets the flag afresh, so the group ends at the next header and a repeated group
    // is picked up again.
    if (is_group_header(line)) in_defaults = trim(line) == kDefaultsGroup;
    // The type must not be empty, since key_of returns an empty key for headers, comments and
    // blank lines, which have to be copied here unchanged.
    if (!in_defaults || key_of(line) != type) {
      out.emplace_back(line);
      continue;
    }
    const auto t = trim(line);
    const auto value = trim(t.substr(t.find('=') + 1));
    auto ids = split_list(value);
    // edit gets seen before it is set, so it is false for the first matching line and true for
    // later ones.
    edit(ids, seen);
    seen = true;
    if (!ids.empty()) out.push_back(list_line(type, ids, value.ends_with(';')));
  }
  return seen;
}

void remove_id(std::vector<std::string>& ids, std::string_view id) {
  std::erase_if(ids, [&](const std::string& listed) { return listed == id; });
}

}  // namespace

bool has_percent_sign(std::string_view program) { return program.find('%') != std::string_view::npos; }

std::string desktop_string_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string desktop_exec_argument(std::string_view argument) {
  std::string quoted;
  if (argument.empty()) {
    quoted = "\"\"";
  } else if (argument.find_first_of(kReserved) != std::string_view::npos) {
    quoted = "\"";
    for (const char c : argument) {
      // These four stay special inside double quotes. The backslash added here is doubled by the
      // string escape at the end: a$b becomes "a\$b" and is returned as "a\\$b".
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = argument;
  }
  std::string out;
  for (const char c : quoted) {
    if (c == '%') out += '%';
    out += c;
  }
  return desktop_string_escape(out);
}

Result<std::string> desktop_entry_for(std::string_view template_text, std::string_view executable) {
  for (const char c : executable) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast, non-ASCII paths
    // would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("the install path holds a control character a desktop entry cannot carry");
  }
  if (config::sanitize_utf8(executable) != executable)
    return fail("the install path is not valid UTF-8, which a desktop entry cannot carry");
  if (has_percent_sign(executable)) return fail(std::string(kPercentPathError));
  // The field code is added after the argument is escaped, because desktop_exec_argument would
  // double its percent sign. For /opt/a b/x the line becomes Exec="/opt/a b/x" %u.
  auto entry = desktop_entry_with_exec(template_text, desktop_exec_argument(executable) + " %u", executable);
  if (!entry) return fail("the bundle's desktop entry has no Exec line");
  if (!entry->ends_with('\n')) entry->push_back('\n');
  return *entry;
}

std::optional<std::string> desktop_entry_with_exec(std::string_view entry, std::string_view exec,
                                                   std::string_view program) {
  bool final_newline = true;
  const auto in = split_lines(entry, final_newline);
  std::vector<std::string> out;
  bool in_entry = false;
  bool exec_placed = false;
  bool try_exec_placed = false;
  for (const auto line : in) {
    // Other groups, such as desktop actions, can have Exec lines of their own; the flag is false
    // there, so they are copied.
    if (is_group_header(line)) in_entry = trim(line) == "[Desktop Entry]";
    const auto key = in_entry ? key_of(line) : std::string_view();
    // The first of each key counts, as readers take it; a repeated one is left as it is.
    if (key == "Exec" && !exec_placed) {
      out.push_back("Exec=" + std::string(exec));
      exec_placed = true;
    } else if (key == "TryExec" && !try_exec_placed) {
      // TryExec holds a path rather than a command line, so it gets the string escape but neither
      // quotes nor doubled percent signs.
      out.push_back("TryExec=" + desktop_string_escape(program));
      try_exec_placed = true;
    } else {
      out.emplace_back(line);
    }
  }
  if (!exec_placed) return std::nullopt;
  return join_lines(out, final_newline);
}

std::optional<std::string> desktop_entry_program(std::string_view entry) {
  bool final_newline = true;
  std::optional<std::string_view> exec;
  bool in_entry = false;
  for (const auto line : split_lines(entry, final_newline)) {
    if (is_group_header(line)) in_entry = trim(line) == "[Desktop Entry]";
    if (in_entry && key_of(line) == "Exec") {
      const auto t = trim(line);
      // The view points into entry, not into the temporary line list, so it stays valid after the
      // loop.
      exec = trim(t.substr(t.find('=') + 1));
      break;
    }
  }
  if (!exec) return std::nullopt;
  // The string level first: \s, \n, \t, \r and \\.
  std::string value;
  for (std::size_t i = 0; i < exec->size(); ++i) {
    const char c = (*exec)[i];
    if (c != '\\' || i + 1 == exec->size()) {
      value += c;
      continue;
    }
    const char next = (*exec)[++i];
    value += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  // Then the first argument: double-quoted with ", `, $ and \ escaped, or up to a space.
  std::string quoted;
  std::size_t i = 0;
  if (!value.empty() && value.front() == '"') {
    for (i = 1; i < value.size() && value[i] != '"'; ++i) {
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // argument.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      quoted += value[i];
    }
    // Reaching the end means the closing quote never came.
    if (i == value.size()) return std::nullopt;
  } else {
    quoted = value.substr(0, value.find_first_of(" \t"));
  }
  std::string program;
  for (i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '%' && i + 1 < quoted.size() && quoted[i + 1] == '%') ++i;
    program += quoted[i];
  }
  if (program.empty()) return std::nullopt;
  return program;
}

std::string mimeapps_with_default(std::string_view text, std::string_view type, std::string_view desktop_id) {
  bool final_newline = true;
  const auto in = split_lines(text, final_newline);
  std::vector<std::string> out;
  const bool seen = edit_defaults(in, out, type, [&](std::vector<std::string>& ids, bool already_placed) {
    // Removing the id first avoids a duplicate: with a.desktop, the list b.desktop;a.desktop;
    // becomes a.desktop;b.desktop;. A later line for the type only loses the id, and is dropped if
    // nothing else was listed.
    remove_id(ids, desktop_id);
    // A second line for the same type: ours is first in the first one only.
    if (!already_placed) ids.insert(ids.begin(), std::string(desktop_id));
  });
  if (!seen) {
    const std::string line = std::string(type) + "=" + std::string(desktop_id);
    auto header = out.end();
    for (auto it = out.begin(); it != out.end(); ++it) {
      // The search runs on after a match, so with a repeated group the new line goes under the
      // last header.
      if (is_group_header(*it) && trim(*it) == kDefaultsGroup) header = it;
    }
    if (header != out.end()) {
      out.insert(header + 1, line);
    } else {
      out.emplace_back(kDefaultsGroup);
      out.push_back(line);
    }
    final_newline = true;
  }
  return join_lines(out, final_newline);
}

std::string mimeapps_without_default(std::string_view text, std::string_view type,
                                     std::string_view desktop_id) {
  bool final_newline = true;
  const auto in = split_lines(text, final_newline);
  std::vector<std::string> out;
  // Position does not matter when removing, so the flag is ignored. When no line matches, the text
  // comes back unchanged.
  edit_defaults(in, out, type, [&](std::vector<std::string>& ids, bool) { remove_id(ids, desktop_id); });
  return join_lines(out, final_newline);
}

}  // namespace corvane::system
