#pragma once
// The updater's settings: where to look for releases, whose signature to trust and
// which safety rules to relax (none, in this application).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace corvane::updates {

inline constexpr std::string_view kInsecureEndpointError =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoEndpointsError = "Updater does not have any endpoints set.";

enum class WindowsInstallMode { Passive, BasicUi, Quiet };

struct WindowsUpdaterSettings {
  WindowsInstallMode install_mode = WindowsInstallMode::Passive;
  std::vector<std::string> installer_args;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  WindowsUpdaterSettings windows;
  // Extra request headers; none are configured in this application.
  std::vector<std::pair<std::string, std::string>> headers;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  // Every release names its version in the signed trusted comment, so an old genuinely
  // signed archive cannot be offered under a newer version.
  bool require_signed_version = true;
  bool allow_downgrades = false;
};

// The settings compiled into this build: the portal's update endpoint and the release key.
UpdaterSettings configured_updater_settings();

// Reads the camel-case settings object ("endpoints", "pubkey", "windows", "dangerous...",
// "requireSignedVersion", "allowDowngrades") and validates it.
Result<UpdaterSettings> parse_updater_settings(const nlohmann::json& object);

// Checked when the service is registered: every endpoint must be https unless insecure
// transport was explicitly allowed. An empty list is accepted here and fails at check time.
Status validate_updater_settings(const UpdaterSettings& settings);

}  // namespace corvane::updates
