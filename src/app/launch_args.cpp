/*
 * Copies argc and argv into owned strings and answers yes-or-no questions about them by exact,
 * case-sensitive comparison.
 */
#include "app/launch_args.h"

#include <algorithm>

namespace corvane::app {

bool scan_hidden(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == kHiddenSwitch; });
}

bool asks_for_version(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == kVersionSwitch;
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
