/*
 * Finds a release for the running copy and installs it. check() asks the configured endpoints in
 * turn and turns the first usable manifest into a Release that carries what the second step needs:
 * URL, signature, settings and paths. download_and_install() takes that Release, refuses copies
 * that may not install it, fetches the archive, verifies it and hands back a pending update. The
 * object keeps no state between the two calls, so a Release found by one updater can be installed
 * by another, as happens when a manual check claims a deferred one.
 */
#include "updates/updater.h"

#include "config/configuration.h"
#include "config/url.h"
#include "updates/bundle_location.h"
#include "updates/bundle_marker.h"
#include "updates/endpoint_variables.h"
#include "updates/manifest.h"
#include "updates/minisign.h"
#include "updates/semver.h"

namespace corvane::updates {

UpdaterEnvironment UpdaterEnvironment::for_this_build() {
  UpdaterEnvironment env;
  env.current_version = std::string(config::kVersion);
  env.executable_path = current_executable_path;
  // The running copy's marker tells whether a package manager installed it.
  const auto executable = current_executable_path();
  // Without an executable path there is no marker to read, and the folder kind stands in for it.
  env.target =
      target_for_bundle(build_target(), executable ? bundle_package_kind(*executable, config::kIdentifier)
                                                   : std::string(kFolderKind));
  if (config::build::kDevBuild) {
    env.extra_trusted_cert_pem = std::string(config::build::kDevTrustedCertPem);
    env.extra_trusted_host = std::string(config::kPortalHost);
  }
  env.app_id = std::string(config::kIdentifier);
  env.file_system = &system::local_file_system();
  env.touch = touch_bundle;
  env.max_archive_bytes = config::build::kUpdateArchiveCap;
  // Unpacked data may be larger than the archive, so its limit is four times the download cap.
  env.unpack_limits.max_bytes = 4 * config::build::kUpdateArchiveCap;
  return env;
}

RemoteUpdater::RemoteUpdater(UpdaterSettings settings, UpdaterEnvironment environment,
                             const base::StopSignal* cancel)
    : settings_(std::move(settings)), environment_(std::move(environment)), cancel_(cancel) {
  // Later code dereferences this pointer without a check, so a null one is replaced here.
  if (!environment_.file_system) environment_.file_system = &system::local_file_system();
}

// The settings are a parameter because check() passes the updater's own while a download passes
// those stored in the release. The client gets the bare `cancel_` pointer, so the signal must
// outlive this updater.
HttpClient RemoteUpdater::make_client(const UpdaterSettings& settings) const {
  HttpClientOptions options;
  options.user_agent = updater_user_agent();
  options.headers = settings.headers;
  options.allow_insecure_transport = settings.dangerous_insecure_transport_protocol;
  options.accept_invalid_certs = settings.dangerous_accept_invalid_certs;
  options.accept_invalid_hostnames = settings.dangerous_accept_invalid_hostnames;
  options.extra_trusted_cert_pem = environment_.extra_trusted_cert_pem;
  options.extra_trusted_host = environment_.extra_trusted_host;
  options.cancel = cancel_;
  return HttpClient(std::move(options));
}

Result<std::optional<Release>> RemoteUpdater::check() {
  // Building the updater.
  if (settings_.endpoints.empty()) return fail(std::string(kNoEndpointsError));
  // Settings, version and paths are checked before any request, so a local problem is reported
  // without touching the network.
  if (auto valid = validate_updater_settings(settings_); !valid) return fail(valid.error());
  const auto running = parse_semver(environment_.current_version);
  if (!running) return fail("the running version is not a semantic version: " + environment_.current_version);
  if (!environment_.executable_path) return fail(std::string(kBundlePathError));
  const auto executable = environment_.executable_path();
  if (!executable) return fail(std::string(kBundlePathError));
  const auto bundle = bundle_path_for(*executable, environment_.target.bundle_type);
  if (!bundle) return fail(bundle.error());

  const HttpClient client = make_client(settings_);
  std::optional<std::string> last_error;
  for (const auto& endpoint : settings_.endpoints) {
    const auto url_text =
        substitute_endpoint_variables(endpoint, environment_.current_version, environment_.target);
    const auto url = config::parse_url(url_text);
    if (!url) {
      last_error = "invalid updater endpoint URL: " + url_text;
      continue;
    }
    auto response = client.get(url_text, kAcceptJson, {}, kMaxManifestBytes);
    if (!response) {
      last_error = response.error();
      continue;
    }
    // Such a status moves on to the next endpoint but leaves `last_error` alone. If the first
    // endpoint cannot be reached and the second answers 404, the first one's error is reported; if
    // the only endpoint answers 404, the general no-release error is.
    if (response->status < 200 || response->status > 299) continue;
    // "No content" is a definite answer that there is no update, so the remaining endpoints are
    // not asked.
    if (response->status == 204) return std::optional<Release>{};

    const std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    const auto manifest = parse_manifest(body);
    // From here on the endpoint has answered: a bad manifest, or one that offers nothing for this
    // target, ends the check instead of falling through to the next endpoint.
    if (!manifest) return fail(manifest.error());
    const auto download =
        evaluate_manifest(*manifest, *running, environment_.target, settings_.allow_downgrades);
    if (!download) return fail(download.error());
    if (!*download) return std::optional<Release>{};

    Release release;
    release.current_version = environment_.current_version;
    release.version = manifest->version_text;
    release.notes = manifest->notes;
    release.pub_date = manifest->pub_date;
    release.download_url = (*download)->url;
    release.signature = (*download)->signature;
    release.rollout = manifest->rollout;
    release.settings = settings_;
    release.bundle_path = *bundle;
    // Keeps the executable's place inside the bundle, so the relaunch finds it after the bundle is
    // replaced: for bundle /a/b and executable /a/b/bin/c the relative part is bin/c.
    release.executable = *bundle / executable->lexically_relative(*bundle);
    if (environment_.target.package_managed) {
      release.package_managed = true;
      // The check still succeeds, so the caller can tell the user about the version;
      // download_and_install() refuses on this text.
      release.not_installable = std::string(kPackageManagedError);
    } else if (environment_.target.bundle_type == "folder") {
      const auto recognised = recognised_bundle(*executable, app_id());
      if (!recognised) release.not_installable = recognised.error();
    }
    return std::optional<Release>(std::move(release));
  }
  return fail(last_error.value_or(std::string(kNoValidReleaseError)));
}

void RemoteUpdater::sweep_leftovers() {
  // A package-managed copy is left out too, since target_for_bundle() gave it a kind other than
  // "folder".
  if (environment_.target.bundle_type != "folder" || !environment_.executable_path) return;
  const auto executable = environment_.executable_path();
  if (!executable) return;
  const auto bundle = recognised_bundle(*executable, app_id());
  // Nothing is swept around a folder that is not recognised as this application's bundle.
  if (bundle) sweep_install_leftovers(*bundle, *environment_.file_system);
}

std::string RemoteUpdater::app_id() const {
  return environment_.app_id.empty() ? std::string(config::kIdentifier) : environment_.app_id;
}

Result<std::unique_ptr<PendingUpdate>> RemoteUpdater::download_and_install(
    const Release& release, const ChunkCallback& on_chunk, const FinishedCallback& on_finished) {
  // Nothing is fetched for a copy that may not install it, nor when the folder beside the
  // bundle cannot take the new one (a system-wide installation, a read-only file system).
  if (!release.not_installable.empty()) return fail(release.not_installable);
  InstallOptions options;
  options.file_system = environment_.file_system;
  options.touch = environment_.touch;
  options.probe_version = environment_.probe_version;
  options.limits = environment_.unpack_limits;
  options.app_id = app_id();
  if (auto possible = check_install_possible(release.bundle_path, options); !possible)
    return fail(possible.error());
  const HttpClient client = make_client(release.settings);
  // The whole archive is held in memory, up to the environment's cap, and the same bytes are then
  // verified and installed.
  auto response = client.get(release.download_url, kAcceptBinary, on_chunk, environment_.max_archive_bytes);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299)
    return fail(std::string(kDownloadStatusError) + std::to_string(response->status));
  // Marks the end of the transfer only; verification or installation can still fail after it.
  if (on_finished) on_finished();

  // Nothing is unpacked before the signature holds.
  if (auto verified = verify_release_signature(response->body, release.signature, release.settings.pubkey,
                                               release.version, release.settings.require_signed_version);
      !verified)
    return fail(verified.error());
  auto installed = install_bundle(response->body, release.bundle_path, release.version, options);
  if (!installed) return fail(installed.error());
  // The update is not settled yet: install_and_relaunch() calls finish() once the new version
  // proves healthy, or roll_back() if it does not.
  return std::unique_ptr<PendingUpdate>(std::move(*installed));
}

}  // namespace corvane::updates
