#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace corvane::app {
namespace {

constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr int kReadTimeoutMs = 2000;
constexpr auto kLockWait = std::chrono::seconds(5);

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

// Locking and joining throw only on a broken system or a join from the listener thread itself,
// which never owns this object; ending the process then is right.
// NOLINTNEXTLINE(bugprone-exception-escape)
SingleInstance::~SingleInstance() { release(); }

// The check, the bind and the listen happen under an exclusive lock on a file beside the
// socket. Without it two launches at the same moment race: one connects before the other has
// bound (no file yet, then "address in use" on its own bind) or between its bind and its
// listen (refused, so it deletes a live socket and both believe they run alone). With the lock
// a refused connection can only mean a leftover file, and unlinking it is safe. A lock rather
// than retries on "address in use": retries cannot tell a socket about to listen from a dead
// one without waiting. The lock file lives in the same shared folder as the socket, so it is
// opened without following links, owner-only, and used only when it is ours; one that another
// user planted makes this process run unprotected, as a foreign socket file does. The file is
// never removed: removing a lock file lets two processes lock two different files.
SingleInstance::Outcome SingleInstance::check(const LaunchMessage& message) {
  sockaddr_un addr{};
  if (!fill_address(path_, addr)) return Outcome::Unprotected;
  const int lock = lock_decision();
  if (lock < 0) return Outcome::Unprotected;
  const Outcome outcome = decide(addr, message);
  ::close(lock);  // releases the lock
  return outcome;
}

int SingleInstance::lock_decision() const {
  // No umask change here: the release may run while other threads create files. The mask can
  // only take bits away from 0600.
  const std::string lock_path = path_ + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st{};
  // Another user who could open it could also hold the lock.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return -1;
  }
  // The lock is held only for a few system calls; a holder that stopped must not hang every
  // later launch, so the wait is bounded.
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > give_up) {
      ::close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return fd;
}

SingleInstance::Outcome SingleInstance::decide(const sockaddr_un& addr, const LaunchMessage& message) {
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0) {
    // Never talk to, or remove, a file that another user put there.
    if (st.st_uid != geteuid()) return Outcome::Unprotected;
    if (!S_ISSOCK(st.st_mode)) {
      if (::unlink(path_.c_str()) != 0) return Outcome::Unprotected;
      return listen_here(addr) ? Outcome::Primary : Outcome::Unprotected;
    }
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Outcome::Unprotected;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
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
  return listen_here(addr) ? Outcome::Primary : Outcome::Unprotected;
}

bool SingleInstance::listen_here(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Owner-only from the moment the file exists.
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  struct stat st{};
  if (bound != 0 || ::listen(fd, 16) != 0 || ::stat(path_.c_str(), &st) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    if (bound == 0) ::unlink(path_.c_str());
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
  std::lock_guard lock(mutex_);
  if (released_) return;
  released_ = true;
  if (wake_pipe_[1] >= 0) {
    const char c = 1;
    (void)!::write(wake_pipe_[1], &c, 1);
  }
  // Never on the listener thread: the handler hands anything that ends the process to the UI
  // loop, and the way out releases from there.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    // Remove the file only if it is still the one this process bound. Under the decision lock,
    // so that no new instance binds between the look and the removal.
    const int decision = lock_decision();
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == bound_inode_ && st.st_dev == bound_device_)
      ::unlink(path_.c_str());
    if (decision >= 0) ::close(decision);
  }
  close_descriptors();
}

void SingleInstance::close_descriptors() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  for (int& p : wake_pipe_) {
    if (p >= 0) ::close(p);
    p = -1;
  }
}

}  // namespace corvane::app
