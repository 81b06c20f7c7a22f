#include "app/launch_args.h"

#include <algorithm>

namespace corvane::app {

bool scan_hidden(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == kHiddenSwitch; });
}

bool asks_for_version(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == kVersionSwitch;
}

bool asks_for_help(const std::vector<std::string>& args) {
  return args.size() >= 2 && (args[1] == kHelpSwitch || args[1] == "-h");
}

std::string help_text() {
  return "Usage: corvane-portal [--hidden] [corvane://LINK]\n"
         "       corvane-portal --install [--prefix DIR] [--no-start]\n"
         "       corvane-portal --uninstall [--prefix DIR] [--remove-data]\n"
         "       corvane-portal --version | --help\n"
         "\n"
         "Shows the portal in its own window, with an icon in the tray. A second start hands\n"
         "its link to the window already running and ends.\n"
         "\n"
         "  --hidden          start in the tray, the window not shown\n"
         "  corvane://LINK    open a portal link (a sign-in, a page of the portal)\n"
         "  --install         install this copy for your account, with its menu entry\n"
         "    --prefix DIR    into DIR instead of ~/.local/opt/corvane-portal\n"
         "    --no-start      and do not start it afterwards\n"
         "  --uninstall       remove the installed copy and its menu entry\n"
         "    --prefix DIR    the copy installed into DIR\n"
         "    --remove-data   and the app's saved data as well\n"
         "  --version         print the name and version, then end\n"
         "  --help, -h        print this text, then end\n";
}

std::vector<std::string> args_from_argv(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  // A null entry becomes an empty string, since building a std::string from a null pointer is
  // undefined.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

}  // namespace corvane::app
