#pragma once
// One running instance per user: a second launch hands its command line to the first over
// a local stream socket and exits. The socket sits in a shared folder, so both sides check
// that the peer is the same user. When another user's file blocks that path, this user's
// instances meet at a socket in their private folder instead (see SingleInstance::check).
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <sys/un.h>

namespace corvane::app {

struct LaunchMessage {
  std::string working_directory;
  std::vector<std::string> args;
  // What lets the running instance raise its window on a compositor that grants focus only
  // to a launch it knows of: the launcher's xdg-activation token or startup id. Empty: none.
  std::string activation_token = {};
  bool operator==(const LaunchMessage&) const = default;
};

// The launcher's token: XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID (given their values,
// empty when unset); empty when neither is acceptable (shell::is_acceptable_activation_token).
std::string launch_activation_token(std::string_view xdg_activation_token,
                                    std::string_view desktop_startup_id);

// Working directory, optional fields, two zero bytes, then the arguments joined by one zero
// byte. The fields ride inside the working-directory part, each after one zero byte.
std::string encode_launch_message(const LaunchMessage& message);
// Tolerates messages without fields; a field that is unknown or whose value is unacceptable
// is left out.
std::optional<LaunchMessage> decode_launch_message(std::string_view bytes);

// "/tmp/" + identifier with "." and "-" written as "_" + "_si.sock".
std::string single_instance_socket_path(std::string_view identifier);

// Where the lock that orders the check lives (and, beside it, the socket used when the shared
// path cannot be, and the hand-off file): never in the shared folder beside the socket, where
// another user could plant a file first. A folder of this user's own under the cache folder,
// made 0700 when missing: the same for every launch of this user, from the desktop or from an
// ssh shell, cron or su without a runtime folder. The runtime folder, when it is a private
// folder of this user, serves only when the own folder cannot be had.
struct InstanceLockPlace {
  std::string runtime_dir;  // $XDG_RUNTIME_DIR as given; may be empty
  std::string own_dir;      // empty when no home is known
  std::string file_name;
};

// The place for `identifier`: $XDG_CACHE_HOME/<identifier> (or <home>/.cache/<identifier>),
// else the runtime folder; the file is named like the socket, with ".lock".
InstanceLockPlace single_instance_lock_place(std::string_view identifier, std::string_view runtime_dir,
                                             std::string_view xdg_cache_home, std::string_view home);

// The folder at `place`, checked (and the own folder made): a real folder owned by this user
// that nobody else may write to. nullopt when neither will do.
std::optional<std::string> prepare_instance_folder(const InstanceLockPlace& place);
// The lock file's path in that folder.
std::optional<std::string> prepare_instance_lock(const InstanceLockPlace& place);
// Beside the lock: the socket used when the shared path cannot be (short, since the folder
// already names the app and a socket path holds at most 107 bytes), and the hand-off file.
inline constexpr std::string_view kPrivateSocketName = "si.sock";
std::string hand_off_name(const InstanceLockPlace& place);

// Held by a running instance from before it gives up its socket to a relaunched successor
// until that successor is known to run, or has failed and the socket is taken back. A launch
// that finds it held waits rather than deciding: in that gap it would become the running
// instance itself, from the files of an update that may yet be rolled back.
class HandOffLock {
 public:
  // nullopt when the place is unusable or the lock cannot be had within a moment.
  static std::optional<HandOffLock> take(const InstanceLockPlace& place);
  HandOffLock(HandOffLock&& other) noexcept;
  HandOffLock& operator=(HandOffLock&& other) noexcept;
  HandOffLock(const HandOffLock&) = delete;
  HandOffLock& operator=(const HandOffLock&) = delete;
  ~HandOffLock();

 private:
  explicit HandOffLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class SingleInstance {
 public:
  enum class Outcome {
    Primary,      // this process listens and is the running instance
    HandedOver,   // another instance got the message; this process should exit 0
    Unprotected,  // the socket cannot be used; run without protection
  };
  using Handler = std::function<void(const LaunchMessage&)>;

  SingleInstance(std::string socket_path, InstanceLockPlace lock_place);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // A launch that finds a hand-off under way waits for it (up to `hand_off_wait`), then
  // decides. The relaunched successor, and the instance that holds the hand-off itself, pass
  // `wait_for_hand_off` false.
  Outcome check(const LaunchMessage& message, bool wait_for_hand_off = true,
                std::chrono::milliseconds hand_off_wait = std::chrono::seconds(45));
  // After Primary: accepts connections on a background thread, one handler call each. Peers
  // are served side by side, each dropped when it has not finished within `peer_time`.
  void start_listening(Handler handler, std::chrono::milliseconds peer_time = std::chrono::seconds(2));
  // Stops listening and removes the socket file (if it is still ours). Idempotent. Never
  // called from the handler, which runs on the listener thread.
  void release();

  const std::string& path() const { return path_; }
  // Where this instance listens: the shared path, or the private socket; empty when it does
  // not listen.
  const std::string& listening_path() const { return bound_path_; }

 private:
  int lock_decision(const std::string& folder) const;  // the held lock's descriptor, or -1
  Outcome decide(const std::string& folder, const LaunchMessage& message);
  bool listen_here(const std::string& path);
  void accept_loop(std::chrono::milliseconds peer_time);
  void close_descriptors();

  std::string path_;
  InstanceLockPlace lock_place_;
  std::string bound_path_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  ino_t bound_inode_ = 0;
  dev_t bound_device_ = 0;
  Handler handler_;
  std::thread thread_;
  std::mutex mutex_;
  bool released_ = false;
};

}  // namespace corvane::app
