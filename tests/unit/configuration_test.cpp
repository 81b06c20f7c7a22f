/*
 * Pins the built-in configuration and checks that its parts agree. Version numbers are joined and
 * compared with the version text, addresses go through parse_url and are compared with the
 * separate host, port and scheme constants, and the default icon is compared with its embedded
 * bytes.
 */
#include "config/configuration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/default_icon.h"
#include "config/embedded_data.h"
#include "config/url.h"

namespace corvane::config {
namespace {

TEST(Configuration, VersionIsZeroOneOne) {
  EXPECT_EQ(kVersion, "0.1.1");
  EXPECT_EQ(kVersionMajor, 0u);
  EXPECT_EQ(kVersionMinor, 1u);
  EXPECT_EQ(kVersionPatch, 1u);
  EXPECT_EQ(std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
                std::to_string(kVersionPatch),
            kVersion);
}

TEST(Configuration, IdentityTexts) {
  EXPECT_EQ(kProductName, "Corvane Portal");
  EXPECT_EQ(kIdentifier, "com.marrowbycorvane.portal");
  EXPECT_EQ(kPackageName, "corvane-portal");
  EXPECT_EQ(kAuthors, "Marrowby Corvane");
  EXPECT_EQ(kDescription, "The Corvane Portal desktop app");
  EXPECT_EQ(kDeepLinkScheme, "corvane");
}

// The whole origin must survive parsing and rebuilding unchanged, which rules out a trailing
// slash. Other addresses are made by appending a path that starts with "/", so a slash here would
// be doubled.
TEST(Configuration, PortalOriginIsHttpsHostAndOptionalPortOnly) {
  const auto origin = parse_url(kPortalOrigin);
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(origin->scheme, "https");
  EXPECT_EQ(origin->host, std::string(kPortalHost));
  EXPECT_EQ(origin->path, "");
  EXPECT_FALSE(origin->userinfo || origin->query || origin->fragment);
  // An origin without a port matches a kPortalPort of 0.
  EXPECT_EQ(origin->port.value_or(0), kPortalPort);
  EXPECT_EQ(origin->origin(), kPortalOrigin);
}

TEST(Configuration, EndpointAndCapabilityDeriveFromTheOrigin) {
  EXPECT_EQ(update_endpoint(), std::string(kPortalOrigin) + "/download/updates.json");
  EXPECT_EQ(capability_pattern(), std::string(kPortalOrigin) + "/*");

  const auto endpoint = parse_url(update_endpoint());
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->origin(), kPortalOrigin);
  EXPECT_EQ(endpoint->path, "/download/updates.json");
  EXPECT_FALSE(endpoint->query.has_value());
  EXPECT_EQ(update_endpoint().find('{'), std::string::npos);  // no placeholders
}

TEST(Configuration, LocalAssetOriginIsNotThePortal) {
  const auto local = parse_url(kAssetOrigin);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->scheme, kAssetScheme);
  EXPECT_EQ(local->host, std::string(kAssetHost));
  EXPECT_NE(local->origin(), kPortalOrigin);
}

TEST(DefaultIcon, IsThe32By32RgbaImage) {
  const base::Image icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels of 4 bytes give 4096. This must hold before the comparison below, which reads
  // as many embedded bytes as the icon has.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(), embedded::kDefaultIconRgba));
  // A real picture, not an empty buffer: some pixels are visible and not all are alike.
  bool any_opaque = false;
  bool varied = false;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    any_opaque = any_opaque || icon.rgba[i + 3] != 0;
    // Compares each four-byte pixel with the first one, so a single differing pixel is enough. The
    // first round compares that pixel with itself and cannot set the flag.
    varied = varied || !std::equal(icon.rgba.begin() + i, icon.rgba.begin() + i + 4, icon.rgba.begin());
  }
  EXPECT_TRUE(any_opaque);
  EXPECT_TRUE(varied);
}

}  // namespace
}  // namespace corvane::config
