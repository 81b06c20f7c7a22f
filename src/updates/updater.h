#pragma once
// The updater service: finds a release on the update endpoints, then downloads, verifies and
// installs it. The update flow talks to it through the Updater interface so that tests can
// stand in for the network.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/stop_signal.h"
#include "updates/http_client.h"
#include "updates/installer.h"
#include "updates/rollout.h"
#include "updates/update_target.h"
#include "updates/updater_settings.h"

namespace corvane::updates {

inline constexpr std::string_view kDownloadStatusError = "Download request failed with status: ";
inline constexpr std::string_view kPackageManagedError = "installed by the system's package manager";

// What a successful check hands on; held only while the check runs.
struct Release {
  std::string current_version;
  std::string version;  // leading "v" characters removed
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;
  std::optional<Rollout> rollout;  // phases the automatic checks only
  UpdaterSettings settings;
  std::filesystem::path bundle_path;
  // The executable at its usual place inside the bundle: after the installation this is the
  // new version (the running image's own path then points into the previous bundle).
  std::filesystem::path executable;
  // Why this copy must not install anything (it does not run from a bundle of this app, or
  // the system's package manager installed it); empty when it may.
  std::string not_installable;
  // The system's package manager installed this copy and brings the release.
  bool package_managed = false;
};

using FinishedCallback = std::function<void()>;

class Updater {
 public:
  virtual ~Updater() = default;
  // Builds the updater from its settings and asks the endpoints in order: a release, nullopt
  // when there is no update, or the error.
  virtual Result<std::optional<Release>> check() = 0;
  // Download, signature verification, then the installation in place; the previous bundle
  // is kept until the returned update is finished or rolled back.
  virtual Result<std::unique_ptr<PendingUpdate>> download_and_install(
      const Release& release, const ChunkCallback& on_chunk, const FinishedCallback& on_finished) = 0;
  // Removes what a crashed installation left beside the running bundle.
  virtual void sweep_leftovers() {}
};

inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1024} * 1024;

// What the updater needs to know about the running program; tests replace parts of it.
struct UpdaterEnvironment {
  std::string current_version;
  UpdateTarget target;
  std::function<Result<std::filesystem::path>()> executable_path;
  std::string extra_trusted_cert_pem;  // development builds only
  std::string extra_trusted_host;
  std::string app_id;
  system::FileSystem* file_system = nullptr;
  TouchFunction touch;
  VersionProbe probe_version = run_version_probe;
  std::uint64_t max_archive_bytes = 512ULL * 1024 * 1024;
  UnpackLimits unpack_limits;

  // This build: its version and target, /proc/self/exe, the dev certificate for the portal host.
  static UpdaterEnvironment for_this_build();
};

class RemoteUpdater final : public Updater {
 public:
  // `cancel` aborts transfers in progress when signalled (application exit).
  RemoteUpdater(UpdaterSettings settings, UpdaterEnvironment environment,
                const base::StopSignal* cancel = nullptr);

  Result<std::optional<Release>> check() override;
  Result<std::unique_ptr<PendingUpdate>> download_and_install(const Release& release,
                                                              const ChunkCallback& on_chunk,
                                                              const FinishedCallback& on_finished) override;
  void sweep_leftovers() override;

 private:
  HttpClient make_client(const UpdaterSettings& settings) const;
  std::string app_id() const;

  UpdaterSettings settings_;
  UpdaterEnvironment environment_;
  const base::StopSignal* cancel_;
};

}  // namespace corvane::updates
