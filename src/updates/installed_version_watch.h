#pragma once
// A copy that the system's package manager installed: the package manager replaces its files
// under the running process. The watch notices that the bundle on disk holds another version
// (or is gone) and restarts into it (or quits) once the main window is hidden, so that no
// member keeps running an old copy that no longer matches its files.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/app_handle.h"
#include "base/stop_signal.h"
#include "updates/installer.h"
#include "updates/process_launcher.h"

namespace corvane::updates {

// How often the marker is read: a stat and, when it changed, 64 KiB at most.
inline constexpr std::chrono::seconds kInstalledVersionPoll{10};
// After a restart that did not come up, the next try waits this long; so does the next look at
// a bundle that stayed unsettled for this many looks in a row.
inline constexpr std::chrono::seconds kRestartRetryPause{600};
inline constexpr int kUnsettledLooksAtFullPace = 6;

struct InstalledState {
  enum Kind {
    Same,       // the bundle on disk is the running version
    Changed,    // a complete bundle of `version` whose executable says so
    Gone,       // the package was removed: no marker, no executable
    Unsettled,  // the package manager is at work, or the bundle is damaged: look again later
  };
  Kind kind = Same;
  std::string version;
};

// What the bundle holds now, compared with the running version. A new version counts only once
// the folder holds exactly its listed files (none of the package manager's temporary files)
// and its executable answers --version with it.
InstalledState look_at_installed(const std::filesystem::path& bundle, std::string_view running_version,
                                 std::string_view app, const VersionProbe& probe);

struct InstalledVersionWatchOptions {
  std::filesystem::path bundle;
  std::string running_version;
  std::string app_id;
  std::chrono::seconds poll = kInstalledVersionPoll;
  VersionProbe probe = run_version_probe;
  ProcessLauncher launch = spawn_process;
  HealthCheck healthy = [](int pid, int report_fd, const base::StopSignal& cancel) {
    return wait_until_healthy(pid, report_fd, cancel);
  };
  ProcessEnder end = end_process;
};

class InstalledVersionWatch {
 public:
  InstalledVersionWatch(base::AppHandle& app, InstalledVersionWatchOptions options);
  ~InstalledVersionWatch();
  InstalledVersionWatch(const InstalledVersionWatch&) = delete;
  InstalledVersionWatch& operator=(const InstalledVersionWatch&) = delete;

  void start();
  // Ends the watch and joins its thread; never from that thread.
  void stop();

 private:
  void run();
  bool window_hidden();
  // Starts the bundle's executable hidden; true when it came up and this process is quitting.
  bool restart(const std::string& version);

  base::AppHandle& app_;
  InstalledVersionWatchOptions options_;
  base::StopSignal stop_;
  std::thread thread_;
};

}  // namespace corvane::updates
