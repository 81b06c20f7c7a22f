#include "system/launch_agent.h"

#include "config/configuration.h"
#include "config/utf8.h"
#include "system/desktop_entry.h"

namespace corvane::system {
namespace {

constexpr std::string_view kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "  <dict>\n"
    "  <key>Label</key>\n";
constexpr std::string_view kPlistMiddle =
    "  <key>AssociatedBundleIdentifiers</key>\n"
    "  <array></array>\n"
    "  <key>ProgramArguments</key>\n";
constexpr std::string_view kPlistTail =
    "  <key>RunAtLoad</key>\n"
    "  <true/>\n"
    "  </dict>\n"
    "</plist>";

// The icon is installed under the package name.
constexpr std::string_view kIconName = config::kPackageName;

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // A raw carriage return would be read back as a line feed.
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One argument of an Exec line: double quotes, with ", `, $ and \ escaped inside them, and
// % doubled so it is not read as a field code.
std::string exec_quote(std::string_view argument) {
  std::string out = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string launch_agent_plist(std::string_view label, std::string_view executable) {
  std::string out(kPlistHead);
  out += "  <string>" + xml_escape(label) + "</string>\n";
  out += kPlistMiddle;
  out += "  <array><string>" + xml_escape(executable) + "</string><string>" +
         xml_escape(config::kHiddenSwitch) + "</string></array>\n";
  out += kPlistTail;
  return out;
}

std::string xdg_autostart_entry(std::string_view name, std::string_view executable) {
  std::string out = "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=" + desktop_string_escape(name) + "\n";
  out += "Exec=" + xdg_autostart_exec(executable) + "\n";
  out += "Icon=" + std::string(kIconName) + "\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  out += "NoDisplay=false\n";
  return out;
}

std::string xdg_autostart_exec(std::string_view executable) {
  return desktop_string_escape(exec_quote(executable) + " " + std::string(config::kHiddenSwitch));
}

bool has_unwritable_characters(std::string_view executable) {
  for (const char c : executable) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
  }
  // Both files are UTF-8 text; readers reject other byte sequences.
  return config::sanitize_utf8(executable) != executable;
}

}  // namespace corvane::system
