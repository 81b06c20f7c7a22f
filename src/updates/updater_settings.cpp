/*
 * Builds the updater's settings from compiled-in values or from a JSON object, and checks that the
 * endpoints use https. Parsing starts from the struct's defaults, overwrites what the object
 * provides and stops at the first bad entry, so a caller gets complete settings or an error.
 * Unknown keys are ignored.
 */
#include "updates/updater_settings.h"

#include <nlohmann/json.hpp>

#include "config/configuration.h"
#include "config/url.h"

namespace corvane::updates {
namespace {

// A missing key and an explicit null both yield the caller's default. Other types are errors, not
// conversions: 1 or "true" is rejected.
Result<bool> read_flag(const nlohmann::json& object, const char* key, bool absent) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return absent;
  if (!it->is_boolean()) return fail(std::string("updater setting `") + key + "` must be a boolean");
  return it->get<bool>();
}

// Without a `windows` object the defaults stand: passive mode and no arguments. Inside it, null is
// not treated as absent, so a null installMode or installerArgs is an error.
Result<WindowsUpdaterSettings> read_windows(const nlohmann::json& object) {
  WindowsUpdaterSettings windows;
  const auto it = object.find("windows");
  if (it == object.end() || it->is_null()) return windows;
  if (!it->is_object()) return fail("updater setting `windows` must be an object");
  if (const auto mode = it->find("installMode"); mode != it->end()) {
    // A value that is not a string compares unequal to each name and ends in the error branch, so
    // no separate type check is needed. Case matters: "Passive" is rejected.
    if (*mode == "passive")
      windows.install_mode = WindowsInstallMode::Passive;
    else if (*mode == "basicUi")
      windows.install_mode = WindowsInstallMode::BasicUi;
    else if (*mode == "quiet")
      windows.install_mode = WindowsInstallMode::Quiet;
    else
      return fail("updater setting `windows.installMode` must be one of passive, basicUi, quiet");
  }
  if (const auto args = it->find("installerArgs"); args != it->end()) {
    if (!args->is_array()) return fail("updater setting `windows.installerArgs` must be a list of strings");
    for (const auto& a : *args) {
      if (!a.is_string()) return fail("updater setting `windows.installerArgs` must be a list of strings");
      windows.installer_args.push_back(a.get<std::string>());
    }
  }
  return windows;
}

}  // namespace

// The safety flags keep their defaults, so https and a signed version are required and downgrades
// are refused.
UpdaterSettings configured_updater_settings() {
  UpdaterSettings settings;
  settings.endpoints.push_back(config::update_endpoint());
  settings.pubkey = std::string(config::kUpdaterPubkey);
  settings.windows.install_mode = WindowsInstallMode::Passive;
  return settings;
}

Status validate_updater_settings(const UpdaterSettings& settings) {
  // Allowing insecure transport skips the whole loop, including the test that each endpoint
  // parses.
  if (settings.dangerous_insecure_transport_protocol) return {};
  for (const auto& endpoint : settings.endpoints) {
    const auto url = config::parse_url(endpoint);
    if (!url || url->scheme != "https") return fail(std::string(kInsecureEndpointError));
  }
  return {};
}

Result<UpdaterSettings> parse_updater_settings(const nlohmann::json& object) {
  if (!object.is_object()) return fail("updater settings must be an object");
  UpdaterSettings settings;
  if (const auto it = object.find("endpoints"); it != object.end() && !it->is_null()) {
    if (!it->is_array()) return fail("updater setting `endpoints` must be a list of URLs");
    for (const auto& e : *it) {
      // The type test must come first, because get<std::string>() throws on other JSON types.
      if (!e.is_string() || !config::parse_url(e.get<std::string>()))
        return fail("updater setting `endpoints` must be a list of URLs");
      settings.endpoints.push_back(e.get<std::string>());
    }
  }
  // The one mandatory setting; missing, null and non-string values all fail. Its content is not
  // decoded here.
  const auto pubkey = object.find("pubkey");
  if (pubkey == object.end() || !pubkey->is_string())
    return fail("updater setting `pubkey` must be a string");
  settings.pubkey = pubkey->get<std::string>();

  auto windows = read_windows(object);
  if (!windows) return fail(windows.error());
  settings.windows = std::move(*windows);

  struct Flag {
    const char* key;
    bool UpdaterSettings::* field;
  };
  static constexpr Flag kFlags[] = {
      {"dangerousInsecureTransportProtocol", &UpdaterSettings::dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", &UpdaterSettings::dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", &UpdaterSettings::dangerous_accept_invalid_hostnames},
      {"requireSignedVersion", &UpdaterSettings::require_signed_version},
      {"allowDowngrades", &UpdaterSettings::allow_downgrades},
  };
  for (const auto& flag : kFlags) {
    // The field's current value serves as the default, so {"allowDowngrades": true} changes that
    // flag alone and requireSignedVersion stays true.
    auto value = read_flag(object, flag.key, settings.*flag.field);
    if (!value) return fail(value.error());
    settings.*flag.field = *value;
  }

  // Has to follow the flag loop: run earlier, it would refuse an http endpoint that
  // dangerousInsecureTransportProtocol permits.
  if (auto valid = validate_updater_settings(settings); !valid) return fail(valid.error());
  return settings;
}

}  // namespace corvane::updates
