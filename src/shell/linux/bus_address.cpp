/*
 * Rewrites the session bus variable when it holds a list that the sandbox could not bind. The
 * choice takes its folder and socket tests as callbacks, so it touches neither the environment nor
 * the file system itself; the last function supplies the real tests and stores the result. Entries
 * are tried left to right, and the chosen one is returned exactly as written, escapes and extra
 * pairs included.
 */
#include "shell/linux/bus_address.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/ascii.h"

namespace corvane::shell::linux_backend {
namespace {

constexpr std::string_view kUnixPath = "unix:path=";

// The "key=value" pair of `key` in an address's "key=value,..." part.
std::optional<std::string_view> address_pair(std::string_view pairs, std::string_view key) {
  while (!pairs.empty()) {
    const auto end = pairs.find(',');
    const auto pair = pairs.substr(0, end);
    // The size test keeps the index in range, and the "=" test stops a longer key that merely
    // begins with `key` from matching.
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') return pair;
    if (end == std::string_view::npos) break;
    pairs.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// A value with its "%xx" escapes undone; nullopt when an escape is cut short or not hex.
std::optional<std::string> unescaped(std::string_view escaped) {
  std::string value;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      value += escaped[i];
      continue;
    }
    // Both digits must exist: "%2F" has size 3 and passes at i = 0 (2 < 3), while "%2" is
    // rejected.
    if (i + 2 >= escaped.size()) return std::nullopt;
    const int high = base::ascii_hex_value(escaped[i + 1]);
    const int low = base::ascii_hex_value(escaped[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    value += static_cast<char>((high * 16) + low);
    i += 2;
  }
  return value;
}

bool is_folder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool answers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, so the zeroed array always keeps a terminating NUL.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

std::optional<std::string> bus_address_for_sandbox(std::string_view addresses, const BusChecks& checks) {
  if (addresses.find(';') == std::string_view::npos) return std::nullopt;
  // What the sandbox binds; a list whose folder is there works as it is.
  const auto at = addresses.find(kUnixPath);
  if (at == std::string_view::npos) return std::nullopt;
  auto bound = addresses.substr(at + kUnixPath.size());
  // Cut at "," but not at ";": "unix:path=/a/bus;unix:path=/b/bus" gives the folder
  // "/a/bus;unix:path=/b", which normally does not exist, so the list goes on to be narrowed.
  bound = bound.substr(0, bound.find(','));
  if (checks.is_folder(std::filesystem::path(bound).parent_path().string())) return std::nullopt;

  while (!addresses.empty()) {
    const auto end = addresses.find(';');
    const auto address = addresses.substr(0, end);
    if (const auto colon = address.find(':'); colon != std::string_view::npos && colon > 0) {
      const auto pair =
          address.substr(0, colon) == "unix" ? address_pair(address.substr(colon + 1), "path") : std::nullopt;
      // Reached by other transports and by unix addresses without a path, such as abstract ones;
      // they are taken untested.
      if (!pair) return std::string(address);
      const auto path = unescaped(pair->substr(std::string_view("path=").size()));
      if (path && checks.answers(*path)) return std::string(address);
    }
    if (end == std::string_view::npos) break;
    addresses.remove_prefix(end + 1);
  }
  return std::nullopt;
}

void narrow_session_bus_address() {
  const char* addresses = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!addresses) return;
  if (const auto usable = bus_address_for_sandbox(addresses, {is_folder, answers}))
    g_setenv("DBUS_SESSION_BUS_ADDRESS", usable->c_str(), TRUE);
}

}  // namespace corvane::shell::linux_backend
