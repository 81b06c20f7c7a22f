#pragma once
// The session bus address as the web engine's sandbox reads it. The variable may hold a list of
// addresses, tried in order by the bus libraries; the sandbox binds the folder of the first
// "unix:path=" anywhere in it, read up to the next ",", and ends the web process when that
// folder is missing. Such a list is narrowed to the one address a connection would use.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shell::linux_backend {

struct BusChecks {
  std::function<bool(const std::string&)> is_folder;
  std::function<bool(const std::string&)> answers;  // a socket that takes a connection
};

// The address to use instead of the list `addresses`: its first "unix:path=" address whose
// socket answers, or of another kind (only connecting could check those). nullopt to keep
// `addresses` as it is: a single address, a list the sandbox can bind, or one with no usable
// address (the connection then fails, naming it).
std::optional<std::string> bus_address_for_sandbox(std::string_view addresses, const BusChecks& checks);

// Sets DBUS_SESSION_BUS_ADDRESS to the address above, when there is one. Call before any thread
// that reads the environment starts.
void narrow_session_bus_address();

}  // namespace corvane::shell::linux_backend
