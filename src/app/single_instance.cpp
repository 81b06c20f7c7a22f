#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <utility>

#include "shell/activation_token.h"

namespace corvane::app {
namespace {

using shell::is_acceptable_activation_token;

constexpr std::size_t kMaxMessageBytes = 1 << 20;
// Peers read at the same time; more wait in the listen backlog until one is done.
constexpr std::size_t kMaxPeers = 32;
constexpr auto kLockWait = std::chrono::seconds(5);

// A real folder (no link) of this user that nobody else may write to.
bool is_private_folder(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

// Makes `path` and any missing parents owner-only; the last one must end up private.
bool make_private_folder(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  return is_private_folder(path);
}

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

// The token travels inside the working-directory part, after one zero byte, as
// "activation-token=" and the token. That part ends at the first pair of zero bytes, and a
// token (printable ASCII) holds no zero byte, so the arguments start exactly where they always
// did. An instance built before the field existed reads the field as part of a working
// directory it never uses, and scans the same arguments for deep links; an older launcher's
// message simply has no field. A working directory, read by getcwd, holds no zero byte either.
constexpr std::string_view kTokenField = "activation-token=";

}  // namespace

std::string launch_activation_token(std::string_view xdg_activation_token,
                                    std::string_view desktop_startup_id) {
  if (is_acceptable_activation_token(xdg_activation_token)) return std::string(xdg_activation_token);
  if (is_acceptable_activation_token(desktop_startup_id)) return std::string(desktop_startup_id);
  return {};
}

std::string encode_launch_message(const LaunchMessage& message) {
  std::string out = message.working_directory;
  if (is_acceptable_activation_token(message.activation_token)) {
    out.push_back('\0');
    out += kTokenField;
    out += message.activation_token;
  }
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
  std::string_view head = bytes.substr(0, sep);
  const auto directory_end = head.find('\0');
  m.working_directory = std::string(head.substr(0, directory_end));
  if (directory_end != std::string_view::npos) {
    head.remove_prefix(directory_end + 1);
    while (true) {
      const auto zero = head.find('\0');
      const std::string_view field = head.substr(0, zero);
      // The first token field counts, acceptable or not.
      if (field.starts_with(kTokenField) && m.activation_token.empty()) {
        const auto token = field.substr(kTokenField.size());
        if (is_acceptable_activation_token(token)) m.activation_token = std::string(token);
        break;
      }
      if (zero == std::string_view::npos) break;
      head.remove_prefix(zero + 1);
    }
  }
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

InstanceLockPlace single_instance_lock_place(std::string_view identifier, std::string_view runtime_dir,
                                             std::string_view xdg_cache_home, std::string_view home) {
  InstanceLockPlace place;
  place.runtime_dir = std::string(runtime_dir);
  // Relative values are ignored, as the base-directory rules say.
  if (xdg_cache_home.starts_with('/'))
    place.own_dir = std::string(xdg_cache_home) + "/" + std::string(identifier);
  else if (home.starts_with('/'))
    place.own_dir = std::string(home) + "/.cache/" + std::string(identifier);
  std::string socket = single_instance_socket_path(identifier);
  socket = socket.substr(socket.rfind('/') + 1);
  place.file_name = socket.substr(0, socket.size() - std::string_view(".sock").size()) + ".lock";
  return place;
}

std::optional<std::string> prepare_instance_folder(const InstanceLockPlace& place) {
  if (place.file_name.empty()) return std::nullopt;
  if (make_private_folder(place.own_dir)) return place.own_dir;
  if (place.runtime_dir.starts_with('/') && is_private_folder(place.runtime_dir)) return place.runtime_dir;
  return std::nullopt;
}

std::optional<std::string> prepare_instance_lock(const InstanceLockPlace& place) {
  auto folder = prepare_instance_folder(place);
  if (!folder) return std::nullopt;
  return *folder + "/" + place.file_name;
}

namespace {

std::string name_beside_lock(const InstanceLockPlace& place, std::string_view extension) {
  std::string stem = place.file_name;
  if (stem.ends_with(".lock")) stem.resize(stem.size() - std::string_view(".lock").size());
  return stem + std::string(extension);
}

// A file of this user's in the private folder, opened without following links; -1 when it is
// missing (and not `create`), or not safely ours.
int open_own_file(const std::string& path, bool create) {
  const int fd =
      ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return -1;
  struct stat st{};
  // Another user who could open it could also hold the lock.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes `operation` on `fd` within `wait`; false when it cannot be had.
bool lock_within(int fd, int operation, std::chrono::milliseconds wait) {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Whether an instance holds the hand-off file at `path` now.
bool hand_off_under_way(const std::string& path) {
  const int fd = open_own_file(path, false);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return !free;
}

}  // namespace

std::string hand_off_name(const InstanceLockPlace& place) { return name_beside_lock(place, ".handoff"); }

std::optional<HandOffLock> HandOffLock::take(const InstanceLockPlace& place) {
  const auto folder = prepare_instance_folder(place);
  if (!folder) return std::nullopt;
  const int fd = open_own_file(*folder + "/" + hand_off_name(place), true);
  if (fd < 0) return std::nullopt;
  // A launch looking at it holds it shared for a moment.
  if (!lock_within(fd, LOCK_EX, kLockWait)) {
    ::close(fd);
    return std::nullopt;
  }
  return HandOffLock(fd);
}

HandOffLock::HandOffLock(HandOffLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HandOffLock& HandOffLock::operator=(HandOffLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HandOffLock::~HandOffLock() {
  if (fd_ >= 0) ::close(fd_);
}

SingleInstance::SingleInstance(std::string socket_path, InstanceLockPlace lock_place)
    : path_(std::move(socket_path)), lock_place_(std::move(lock_place)) {}

// Locking and joining throw only on a broken system or a join from the listener thread itself,
// which never owns this object; ending the process then is right.
// NOLINTNEXTLINE(bugprone-exception-escape)
SingleInstance::~SingleInstance() { release(); }

// The check, the bind and the listen happen under an exclusive lock on a file of this user's.
// Without it two launches at the same moment race: one connects before the other has bound
// (no file yet, then "address in use" on its own bind) or between its bind and its listen
// (refused, so it deletes a live socket and both believe they run alone). With the lock a
// refused connection can only mean a leftover file, and unlinking it is safe. A lock rather
// than retries on "address in use": retries cannot tell a socket about to listen from a dead
// one without waiting. The lock lives in a private folder, not beside the socket: there
// another user could plant the file first and leave every start unprotected. It is still
// opened without following links, owner-only, and used only when it is ours. The file is
// never removed: removing a lock file lets two processes lock two different files.
SingleInstance::Outcome SingleInstance::check(const LaunchMessage& message, bool wait_for_hand_off,
                                              std::chrono::milliseconds hand_off_wait) {
  const auto folder = prepare_instance_folder(lock_place_);
  if (!folder) return Outcome::Unprotected;
  const auto give_up = std::chrono::steady_clock::now() + hand_off_wait;
  while (true) {
    const int lock = lock_decision(*folder);
    if (lock < 0) return Outcome::Unprotected;
    // Looked at under the decision lock: a hand-off is taken before its instance gives up the
    // socket, and that needs this lock too.
    if (wait_for_hand_off && hand_off_under_way(*folder + "/" + hand_off_name(lock_place_)) &&
        std::chrono::steady_clock::now() < give_up) {
      ::close(lock);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const Outcome outcome = decide(*folder, message);
    ::close(lock);  // releases the lock
    return outcome;
  }
}

int SingleInstance::lock_decision(const std::string& folder) const {
  // No umask change here: the release may run while other threads create files. The mask can
  // only take bits away from 0600.
  const int fd = open_own_file(folder + "/" + lock_place_.file_name, true);
  if (fd < 0) return -1;
  // The lock is held only for a few system calls; a holder that stopped must not hang every
  // later launch, so the wait is bounded.
  if (!lock_within(fd, LOCK_EX, kLockWait)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

enum class Reach {
  HandedOver,  // an instance of this user took the message
  Free,        // nothing there, or a leftover of ours that nobody listens on
  Unusable,    // another user's file, a path too long, or any other failure
};

// Tries to hand `message` to an instance listening at `path`.
Reach reach(const std::string& path, const LaunchMessage& message) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return Reach::Unusable;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    // Never talk to, or remove, a file that another user put there.
    if (st.st_uid != geteuid()) return Reach::Unusable;
    if (!S_ISSOCK(st.st_mode)) return Reach::Free;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Reach::Unusable;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    Reach result = Reach::Unusable;
    if (peer_is_same_user(fd) && write_all(fd, encode_launch_message(message))) {
      ::shutdown(fd, SHUT_WR);
      result = Reach::HandedOver;
    }
    ::close(fd);
    return result;
  }
  const int err = errno;
  ::close(fd);
  return err == ECONNREFUSED || err == ENOENT ? Reach::Free : Reach::Unusable;
}

// Clears a leftover of ours at a free path; false when it stays.
bool clear(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace

// The shared path first, as every version of the app uses it; then the private socket, where
// this user's instances meet while the shared path is blocked. A running instance at either
// takes the launch. Otherwise this one listens at the shared path if it can, else at the
// private one. Both are looked at every time: the blocking file may go while an instance
// listens privately, and the next launch must still find that instance.
SingleInstance::Outcome SingleInstance::decide(const std::string& folder, const LaunchMessage& message) {
  const std::string own = folder + "/" + std::string(kPrivateSocketName);
  const Reach shared = reach(path_, message);
  if (shared == Reach::HandedOver) return Outcome::HandedOver;
  // (A shared path in the private folder is both.)
  const Reach mine = own == path_ ? Reach::Unusable : reach(own, message);
  if (mine == Reach::HandedOver) return Outcome::HandedOver;
  if (shared == Reach::Free && clear(path_) && listen_here(path_)) {
    if (mine == Reach::Free) (void)clear(own);
    return Outcome::Primary;
  }
  if (mine == Reach::Free && clear(own) && listen_here(own)) return Outcome::Primary;
  return Outcome::Unprotected;
}

bool SingleInstance::listen_here(const std::string& path) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Owner-only from the moment the file exists: the file takes the socket's own mode (less the
  // mask), so the process-wide mask, which other threads rely on, is never touched.
  const int bound =
      ::fchmod(fd, 0600) == 0 ? ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) : -1;
  struct stat st{};
  if (bound != 0 || ::listen(fd, 16) != 0 || ::stat(path.c_str(), &st) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    if (bound == 0) ::unlink(path.c_str());
    ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  bound_path_ = path;
  bound_inode_ = st.st_ino;
  bound_device_ = st.st_dev;
  return true;
}

void SingleInstance::start_listening(Handler handler, std::chrono::milliseconds peer_time) {
  std::lock_guard lock(mutex_);
  if (listen_fd_ < 0 || released_ || thread_.joinable()) return;
  handler_ = std::move(handler);
  thread_ = std::thread([this, peer_time] { accept_loop(peer_time); });
}

namespace {

// One connected peer, read as its bytes arrive.
struct Peer {
  int fd;
  std::chrono::steady_clock::time_point deadline;
  std::string data;
};

enum class ReadState { More, Complete, Dropped };

// Reads what has arrived without blocking.
ReadState read_available(Peer& peer) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(peer.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReadState::More : ReadState::Dropped;
    if (n == 0) return ReadState::Complete;
    peer.data.append(buf, static_cast<std::size_t>(n));
    if (peer.data.size() > kMaxMessageBytes) return ReadState::Dropped;
  }
}

}  // namespace

// Every peer is read in the same poll, each against its own deadline, so one that connects
// and stays silent never delays another's hand-over. The handler runs on this thread.
void SingleInstance::accept_loop(std::chrono::milliseconds peer_time) {
  using clock = std::chrono::steady_clock;
  std::list<Peer> peers;
  const auto drop = [&](std::list<Peer>::iterator it) {
    ::close(it->fd);
    return peers.erase(it);
  };
  while (true) {
    std::vector<pollfd> fds;
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    // A full table leaves new peers waiting in the backlog.
    fds.push_back({peers.size() < kMaxPeers ? listen_fd_ : -1, POLLIN, 0});
    auto next_deadline = clock::time_point::max();
    for (const auto& peer : peers) {
      fds.push_back({peer.fd, POLLIN, 0});
      next_deadline = std::min(next_deadline, peer.deadline);
    }
    int timeout = -1;
    if (!peers.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;

    const auto now = clock::now();
    std::size_t index = 2;
    for (auto it = peers.begin(); it != peers.end(); ++index) {
      if (fds[index].revents == 0) {
        // A peer that never finishes is dropped.
        it = now >= it->deadline ? drop(it) : std::next(it);
        continue;
      }
      const ReadState state = read_available(*it);
      if (state == ReadState::More && now < it->deadline) {
        ++it;
        continue;
      }
      if (state == ReadState::Complete) {
        // A message without the separator still counts as a second launch.
        const auto message = decode_launch_message(it->data).value_or(LaunchMessage{});
        if (handler_) handler_(message);
      }
      it = drop(it);
    }

    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) {
        if (peer_is_same_user(client))
          peers.push_back(Peer{client, clock::now() + peer_time, {}});
        else
          ::close(client);
      }
    }
  }
  for (auto it = peers.begin(); it != peers.end();) it = drop(it);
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
    const auto folder = prepare_instance_folder(lock_place_);
    const int decision = folder ? lock_decision(*folder) : -1;
    struct stat st{};
    if (::lstat(bound_path_.c_str(), &st) == 0 && st.st_ino == bound_inode_ && st.st_dev == bound_device_)
      ::unlink(bound_path_.c_str());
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
