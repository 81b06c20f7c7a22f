#pragma once
// One running instance per user: a second launch hands its command line to the first over
// a local stream socket and exits. The socket sits in a shared folder, so both sides check
// that the peer is the same user.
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

// Where the lock that orders the check lives: never in the shared folder beside the socket,
// where another user could plant a file first. The runtime folder is used when it is a
// private folder of this user; otherwise a folder of this user's own, made 0700 when missing.
struct InstanceLockPlace {
  std::string runtime_dir;  // $XDG_RUNTIME_DIR as given; may be empty
  std::string own_dir;      // the fall-back; empty when no home is known
  std::string file_name;
};

// The place for `identifier`: the runtime folder, else $XDG_CACHE_HOME/<identifier> (or
// <home>/.cache/<identifier>); the file is named like the socket, with ".lock".
InstanceLockPlace single_instance_lock_place(std::string_view identifier, std::string_view runtime_dir,
                                             std::string_view xdg_cache_home, std::string_view home);

// The lock file's path at `place`, with its folder checked (and the fall-back made): a real
// folder owned by this user that nobody else may write to. nullopt when neither will do.
std::optional<std::string> prepare_instance_lock(const InstanceLockPlace& place);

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

  Outcome check(const LaunchMessage& message);
  // After Primary: accepts connections on a background thread, one handler call each. Peers
  // are served side by side, each dropped when it has not finished within `peer_time`.
  void start_listening(Handler handler, std::chrono::milliseconds peer_time = std::chrono::seconds(2));
  // Stops listening and removes the socket file (if it is still ours). Idempotent. Never
  // called from the handler, which runs on the listener thread.
  void release();

  const std::string& path() const { return path_; }

 private:
  int lock_decision() const;  // the held lock's descriptor, or -1
  Outcome decide(const sockaddr_un& addr, const LaunchMessage& message);
  bool listen_here(const sockaddr_un& addr);
  void accept_loop(std::chrono::milliseconds peer_time);
  void close_descriptors();

  std::string path_;
  InstanceLockPlace lock_place_;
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
