// A session bus address that lists several addresses: the web engine's sandbox binds the folder
// of the first "unix:path=" in the text, read up to the next ",", and the web process died at
// launch where that folder was missing, although the bus library connected to a later address.
#include "shell/linux/bus_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::shell::linux_backend {
namespace {

TEST(BusAddress, AListTheSandboxCannotBindIsNarrowedToTheAddressThatServes) {
  const std::set<std::string> folders = {"/run/user/1000", "/tmp/live"};
  const std::set<std::string> listening = {"/run/user/1000/bus", "/tmp/live/b us"};
  const BusChecks checks{[&](const std::string& p) { return folders.contains(p); },
                         [&](const std::string& p) { return listening.contains(p); }};
  struct Case {
    std::string what;
    std::string addresses;
    std::optional<std::string> used;  // nullopt: kept as it is
  };
  const std::vector<Case> cases = {
      {"one address", "unix:path=/gone/bus", std::nullopt},
      {"one address with a guid", "unix:path=/run/user/1000/bus,guid=ab", std::nullopt},
      {"a list whose first path is there", "unix:path=/run/user/1000/bus,guid=ab;unix:path=/gone/bus",
       std::nullopt},
      {"a list without a path", "unix:abstract=/tmp/x,guid=ab;tcp:host=localhost,port=1", std::nullopt},
      {"a gone folder first", "unix:path=/gone/bus;unix:path=/run/user/1000/bus,guid=ab",
       "unix:path=/run/user/1000/bus,guid=ab"},
      {"a gone path after an abstract one", "unix:abstract=/tmp/x,guid=ab;unix:path=/gone/bus",
       "unix:abstract=/tmp/x,guid=ab"},
      {"an escaped path", "unix:path=/gone/bus;;unix:guid=cd,path=/tmp/live/b%20us",
       "unix:guid=cd,path=/tmp/live/b%20us"},
      {"a path in a folder that is there but not listening",
       "unix:path=/gone/bus;unix:path=/tmp/live/dead;tcp:host=h", "tcp:host=h"},
      {"a bad escape, then nothing", "unix:path=/gone/bus;unix:path=/tmp/live/b%2", std::nullopt},
      {"nothing that serves", "unix:path=/gone/bus;unix:path=/gone/too", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bus_address_for_sandbox(c.addresses, checks), c.used) << c.what;
}

}  // namespace
}  // namespace corvane::shell::linux_backend
