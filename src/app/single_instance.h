#pragma once
// One running instance per user: a second launch hands its command line to the first over
// a local stream socket and exits. The socket sits in a shared folder, so both sides check
// that the peer is the same user.
#include <atomic>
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
  bool operator==(const LaunchMessage&) const = default;
};

// Working directory, two zero bytes, then the arguments joined by one zero byte.
std::string encode_launch_message(const LaunchMessage& message);
std::optional<LaunchMessage> decode_launch_message(std::string_view bytes);

// "/tmp/" + identifier with "." and "-" written as "_" + "_si.sock".
std::string single_instance_socket_path(std::string_view identifier);

class SingleInstance {
 public:
  enum class Outcome {
    Primary,      // this process listens and is the running instance
    HandedOver,   // another instance got the message; this process should exit 0
    Unprotected,  // the socket cannot be used; run without protection
  };
  using Handler = std::function<void(const LaunchMessage&)>;

  explicit SingleInstance(std::string socket_path);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Outcome check(const LaunchMessage& message);
  // After Primary: accepts connections on a background thread, one handler call each.
  void start_listening(Handler handler);
  // Stops listening and removes the socket file (if it is still ours). Idempotent. Never
  // called from the handler, which runs on the listener thread.
  void release();

  const std::string& path() const { return path_; }

 private:
  int lock_decision() const;  // the held lock's descriptor, or -1
  Outcome decide(const sockaddr_un& addr, const LaunchMessage& message);
  bool listen_here(const sockaddr_un& addr);
  void accept_loop();
  void serve(int fd);
  void close_descriptors();

  std::string path_;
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
