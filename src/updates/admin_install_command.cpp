/*
 * Builds the privileged bundle swap with two layers of quoting: paths are quoted for the shell
 * first, and the finished command is then escaped for AppleScript, which undoes its own layer
 * before the shell sees the text.
 */
#include "updates/admin_install_command.h"

namespace corvane::updates {

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // A shell cannot escape a quote inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string admin_replace_command(const std::filesystem::path& bundle,
                                  const std::filesystem::path& new_bundle) {
  return "rm -rf " + shell_single_quote(bundle.string()) + " && mv -f " +
         shell_single_quote(new_bundle.string()) + " " + shell_single_quote(bundle.string());
}

std::string admin_applescript(std::string_view shell_command) {
  std::string escaped;
  for (const char c : shell_command) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

}  // namespace corvane::updates
