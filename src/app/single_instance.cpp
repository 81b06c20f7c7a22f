#include "app/single_instance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::app {
namespace {

constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr int kReadTimeoutMs = 2000;

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string encode_launch_message(const LaunchMessage& message) {
  std::string out = message.working_directory;
  out.append(2, '\0');
  for (std::size_t i = 0; i < message.args.size(); ++i) {
    if (i) out.push_back('\0');
    out += message.args[i];
  }
  return out;
}

std::optional<LaunchMessage> decode_launch_message(std::string_view bytes) {
  const auto sep = bytes.find(std::string_view("\0\0", 2));
  if (sep == std::string_view::npos) return std::nullopt;
  LaunchMessage m;
  m.working_directory = std::string(bytes.substr(0, sep));
  std::string_view rest = bytes.substr(sep + 2);
  if (rest.empty()) return m;
  while (true) {
    const auto zero = rest.find('\0');
    m.args.emplace_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  return m;
}

std::string single_instance_socket_path(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return "/tmp/" + name + "_si.sock";
}

SingleInstance::SingleInstance(std::string socket_path) : path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() { release(); }

SingleInstance::Outcome SingleInstance::check(const LaunchMessage& message) {
  sockaddr_un addr{};
  if (!fill_address(path_, addr)) return Outcome::Unprotected;

  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0) {
    // Never talk to, or remove, a file that another user put there.
    if (st.st_uid != geteuid()) return Outcome::Unprotected;
    if (!S_ISSOCK(st.st_mode)) {
      if (::unlink(path_.c_str()) != 0) return Outcome::Unprotected;
      return listen_here() ? Outcome::Primary : Outcome::Unprotected;
    }
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Outcome::Unprotected;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    Outcome outcome = Outcome::Unprotected;
    if (peer_is_same_user(fd) && write_all(fd, encode_launch_message(message))) {
      ::shutdown(fd, SHUT_WR);
      outcome = Outcome::HandedOver;
    }
    ::close(fd);
    return outcome;
  }
  const int err = errno;
  ::close(fd);
  if (err != ECONNREFUSED && err != ENOENT) return Outcome::Unprotected;
  // A leftover file that nobody listens on: clear it and take over.
  if (err == ECONNREFUSED && ::unlink(path_.c_str()) != 0 && errno != ENOENT) return Outcome::Unprotected;
  return listen_here() ? Outcome::Primary : Outcome::Unprotected;
}

bool SingleInstance::listen_here() {
  sockaddr_un addr{};
  if (!fill_address(path_, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Owner-only from the moment the file exists.
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  struct stat st{};
  if (bound != 0 || ::listen(fd, 16) != 0 || ::stat(path_.c_str(), &st) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  bound_inode_ = st.st_ino;
  bound_device_ = st.st_dev;
  return true;
}

void SingleInstance::start_listening(Handler handler) {
  std::lock_guard lock(mutex_);
  if (listen_fd_ < 0 || released_ || thread_.joinable()) return;
  handler_ = std::move(handler);
  thread_ = std::thread([this] { accept_loop(); });
}

void SingleInstance::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve(client);
    ::close(client);
  }
}

void SingleInstance::serve(int fd) {
  if (!peer_is_same_user(fd)) return;
  std::string data;
  char buf[4096];
  while (data.size() <= kMaxMessageBytes) {
    pollfd p{fd, POLLIN, 0};
    pollfd wake{wake_pipe_[0], POLLIN, 0};
    pollfd both[2] = {p, wake};
    const int ready = ::poll(both, 2, kReadTimeoutMs);
    if (ready <= 0 || both[1].revents) return;  // a peer that never finishes is dropped
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > kMaxMessageBytes) return;
  // A message without the separator still counts as a second launch.
  auto message = decode_launch_message(data).value_or(LaunchMessage{});
  if (handler_) handler_(message);
}

void SingleInstance::release() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    if (wake_pipe_[1] >= 0) {
      const char c = 1;
      (void)!::write(wake_pipe_[1], &c, 1);
    }
    worker = std::move(thread_);
  }
  if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  else if (worker.joinable()) worker.detach();
  if (listen_fd_ >= 0) {
    // Remove the file only if it is still the one this process bound.
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == bound_inode_ && st.st_dev == bound_device_)
      ::unlink(path_.c_str());
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  for (int& p : wake_pipe_) {
    if (p >= 0) ::close(p);
    p = -1;
  }
}

}  // namespace corvane::app
