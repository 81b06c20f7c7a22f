// Endpoint variables, the build's target and the updater settings.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/configuration.h"
#include "updates/endpoint_variables.h"
#include "updates/update_target.h"
#include "updates/updater_settings.h"

namespace corvane::updates {
namespace {

// Exercises the updater's pure parts, with no network or files: filling variables into an endpoint
// URL, naming the manifest keys a build looks for, and building, parsing and validating the
// updater settings. Mostly tables of input and expected result feed one function at a time, with
// the input streamed into the failure message. This constant stands for a Linux folder build; the
// substitution cases read their values from it and the bundle cases start from it.
const UpdateTarget kTarget{"linux", "x86_64", "folder"};

// Each variable is recognised in two spellings, with plain braces and with braces percent-encoded
// as %7B and %7D. The version passes through URL encoding on its way in, so the plus in
// 1.0.0-rc.1+build.5 arrives as %2B.
TEST(EndpointVariables, ReplacesBothFormsEverywhere) {
  const struct {
    const char* endpoint;
    const char* version;
    const char* expected;
  } cases[] = {
      {"https://h/download/updates.json", "0.1.1", "https://h/download/updates.json"},
      {"https://h/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", "0.1.1",
       "https://h/linux/x86_64/0.1.1?k=folder"},
      {"https://h/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
       "0.1.1", "https://h/linux-x86_64/0.1.1/folder"},
      {"https://h/{{arch}}/{{arch}}/%7B%7Barch%7D%7D", "0.1.1", "https://h/x86_64/x86_64/x86_64"},
      {"https://h/{{current_version}}", "1.0.0-rc.1+build.5", "https://h/1.0.0-rc.1%2Bbuild.5"},
      // Unknown or partial variables stay as written.
      {"https://h/{{os}}/{{target}/%7B%7Btarget}}", "0.1.1", "https://h/{{os}}/{{target}/%7B%7Btarget}}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(substitute_endpoint_variables(c.endpoint, c.version, kTarget), c.expected) << c.endpoint;
}

TEST(EndpointVariables, VersionEncoding) {
  EXPECT_EQ(encode_version_for_url("0.1.1"), "0.1.1");
  EXPECT_EQ(encode_version_for_url("1.0.0+b"), "1.0.0%2Bb");
  // The explicit length of 6 counts a, three control bytes, the space and b. Control bytes are
  // escaped with upper-case hex digits while the space passes through.
  EXPECT_EQ(encode_version_for_url(std::string("a\x01\x1f\x7f b", 6)), "a%01%1F%7F b");
  // Escaping works per byte, not per character: one two-byte UTF-8 letter gives two escapes.
  EXPECT_EQ(encode_version_for_url("\xc3\xa9"), "%C3%A9");
  // A percent sign is left alone, so text that is already escaped is not escaped twice.
  EXPECT_EQ(encode_version_for_url("-._~%/?#"), "-._~%/?#");
}

TEST(UpdateTarget, ThisBuildAndItsPlatformKeys) {
  const auto target = build_target();
  EXPECT_EQ(target.os, "linux");
  EXPECT_EQ(target.arch, "x86_64");
  EXPECT_EQ(target.bundle_type, "folder");
  // The order is part of the contract: the key with the bundle type comes before the plain system
  // and architecture key.
  EXPECT_EQ(platform_keys(target), (std::vector<std::string>{"linux-x86_64-folder", "linux-x86_64"}));
}

// The marker's kind replaces the build's own bundle type in the first key, so a folder build
// marked deb looks for linux-x86_64-deb. An empty kind keeps the build's type, and the darwin app
// ignores the marker altogether.
TEST(UpdateTarget, PlatformKeysFollowThePackageKindOfTheRunningBundle) {
  const struct {
    UpdateTarget build;
    const char* marker_kind;
    bool package_managed;
    std::vector<std::string> keys;
  } cases[] = {
      {kTarget, "folder", false, {"linux-x86_64-folder", "linux-x86_64"}},
      {kTarget, "", false, {"linux-x86_64-folder", "linux-x86_64"}},
      {kTarget, "deb", true, {"linux-x86_64-deb", "linux-x86_64"}},
      {{"linux", "aarch64", "folder"}, "deb", true, {"linux-aarch64-deb", "linux-aarch64"}},
      // Another package manager's kind is that kind's key, and never installed by the app.
      {kTarget, "rpm", true, {"linux-x86_64-rpm", "linux-x86_64"}},
      // A macOS application bundle has no package kind of a marker.
      {{"darwin", "x86_64", "app"}, "deb", false, {"darwin-x86_64-app", "darwin-x86_64"}},
  };
  for (const auto& c : cases) {
    const auto target = target_for_bundle(c.build, c.marker_kind);
    EXPECT_EQ(target.package_managed, c.package_managed) << c.build.bundle_type << " / " << c.marker_kind;
    EXPECT_EQ(platform_keys(target), c.keys) << c.build.bundle_type << " / " << c.marker_kind;
  }
}

TEST(UpdaterSettings, ConfiguredSettingsUseThePortalEndpoint) {
  const auto s = configured_updater_settings();
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_EQ(s.endpoints[0], std::string(config::kPortalOrigin) + "/download/updates.json");
  EXPECT_EQ(s.pubkey, config::kUpdaterPubkey);
  EXPECT_EQ(s.windows.install_mode, WindowsInstallMode::Passive);
  // Joined with "or", so one relaxed setting among the four is enough to fail.
  EXPECT_FALSE(s.dangerous_insecure_transport_protocol || s.dangerous_accept_invalid_certs ||
               s.dangerous_accept_invalid_hostnames || s.allow_downgrades);
  EXPECT_TRUE(s.require_signed_version) << "every release carries its signed version";
  EXPECT_TRUE(validate_updater_settings(s));
}

TEST(UpdaterSettings, EndpointsMustBeHttpsUnlessInsecureTransportIsAllowed) {
  const struct {
    const char* endpoint;
    bool insecure;
    bool ok;
  } cases[] = {
      {"https://h/u.json", false, true}, {"http://h/u.json", false, false}, {"HTTPS://h/u.json", false, true},
      {"ftp://h/u.json", false, false},  {"file:///u.json", false, false},  {"http://h/u.json", true, true},
  };
  for (const auto& c : cases) {
    UpdaterSettings s;
    // The bad endpoint stands second, after a valid one, so validation has to look past the first
    // entry and one bad entry fails the whole list.
    s.endpoints = {"https://ok/u.json", c.endpoint};
    s.dangerous_insecure_transport_protocol = c.insecure;
    const auto r = validate_updater_settings(s);
    EXPECT_EQ(r.has_value(), c.ok) << c.endpoint;
    if (!r) {
      EXPECT_EQ(r.error(), kInsecureEndpointError);
    }
  }
}

TEST(UpdaterSettings, ParsesTheCamelCaseObject) {
  const auto json = nlohmann::json::parse(R"({
    "endpoints": ["http://127.0.0.1:9/u.json"], "pubkey": "KEY",
    "windows": {"installMode": "quiet", "installerArgs": ["/S"]},
    "dangerousInsecureTransportProtocol": true, "dangerousAcceptInvalidCerts": true,
    "dangerousAcceptInvalidHostnames": true, "requireSignedVersion": true, "allowDowngrades": true})");
  const auto s = parse_updater_settings(json);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->pubkey, "KEY");
  EXPECT_EQ(s->windows.install_mode, WindowsInstallMode::Quiet);
  EXPECT_EQ(s->windows.installer_args, std::vector<std::string>{"/S"});
  EXPECT_TRUE(s->dangerous_insecure_transport_protocol && s->dangerous_accept_invalid_certs &&
              s->dangerous_accept_invalid_hostnames && s->require_signed_version && s->allow_downgrades);

  // Parsing validates too: without the insecure flag, a plain http endpoint is refused with the
  // same error that direct validation gives.
  const auto insecure =
      parse_updater_settings(nlohmann::json::parse(R"({"endpoints":["http://h/u"],"pubkey":"K"})"));
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error(), kInsecureEndpointError);
  // Each text has one fault: an unknown install mode, a string in place of the endpoint list, no
  // pubkey, a string in place of a boolean, and an array at the top. Missing endpoints are not the
  // fault, as the next case parses without them.
  for (const char* bad :
       {R"({"pubkey":"K","windows":{"installMode":"loud"}})", R"({"endpoints":"https://h/u","pubkey":"K"})",
        R"({"endpoints":["https://h/u"]})", R"({"pubkey":"K","allowDowngrades":"yes"})", "[]"})
    EXPECT_FALSE(parse_updater_settings(nlohmann::json::parse(bad))) << bad;

  // requireSignedVersion is on unless switched off.
  const auto absent = parse_updater_settings(nlohmann::json::parse(R"({"pubkey":"K"})"));
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->require_signed_version);
  // The full object above sets this key to true, which is also its default, so only this case
  // shows that the key is read.
  const auto off =
      parse_updater_settings(nlohmann::json::parse(R"({"pubkey":"K","requireSignedVersion":false})"));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->require_signed_version);
}

}  // namespace
}  // namespace corvane::updates
