#include "portal/navigation_policy.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "config/configuration.h"

namespace corvane::portal {
namespace {

using enum NavigationVerdict;

struct Case {
  std::string_view url;
  NavigationVerdict verdict;
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.url << '"'; }

// A production-style origin: https://portal.example, no port.
constexpr PortalAddress kPortless{"portal.example", std::nullopt};
// A development origin with a port: https://localhost:8443.
constexpr PortalAddress kPorted{"localhost", 8443};

class PortlessOrigin : public ::testing::TestWithParam<Case> {};

TEST_P(PortlessOrigin, Classifies) { EXPECT_EQ(classify(GetParam().url, kPortless), GetParam().verdict); }

INSTANTIATE_TEST_SUITE_P(LocalPages, PortlessOrigin,
                         ::testing::Values(Case{"corvane-app://localhost/index.html", Stay},
                                           Case{"corvane-app://localhost/icon.png", Stay},
                                           Case{"corvane-app://elsewhere/any/path?q#f", Stay},
                                           Case{"CORVANE-APP://localhost/", Stay},
                                           // The shell serves its pages through its scheme only:
                                           // this host is any local port's page, not ours.
                                           Case{"https://corvane-app.localhost/index.html", OpenOutside},
                                           Case{"http://corvane-app.localhost:1234/x?y", OpenOutside},
                                           Case{"HTTP://CORVANE-APP.LOCALHOST/", OpenOutside},
                                           Case{"http://corvane-app.localhost.evil.example/", OpenOutside},
                                           Case{"https://evil.example/corvane-app.localhost", OpenOutside}));

INSTANTIATE_TEST_SUITE_P(AboutPages, PortlessOrigin,
                         ::testing::Values(Case{"about:blank", Stay}, Case{"about:srcdoc", Refuse},
                                           Case{"about:blank#x", Refuse}, Case{"about:blank?x", Refuse},
                                           Case{"ABOUT:blank", Refuse}, Case{"about:config", Refuse}));

INSTANTIATE_TEST_SUITE_P(PortalPages, PortlessOrigin,
                         ::testing::Values(Case{"https://portal.example", Stay},
                                           Case{"https://portal.example/", Stay},
                                           Case{"https://portal.example/cases/12?tab=notes#top", Stay},
                                           Case{"https://portal.example:443/", Stay},
                                           Case{"HTTPS://PORTAL.EXAMPLE/alerts", Stay},
                                           Case{"https://member@portal.example/", Stay},
                                           Case{"https://portal.example/auth/desktop", Stay},
                                           Case{"https://portal.example/auth/desktop/", Stay},
                                           Case{"https://portal.example/auth/desktop/begi", Stay},
                                           Case{"https://portal.example/AUTH/desktop/begin", Stay},
                                           Case{"https://portal.example/x?/auth/desktop/begin", Stay},
                                           Case{"https://portal.example/#/auth/desktop/begin", Stay},
                                           Case{"https://portal.example/auth/desktop/finish?t=abc", Stay}));

INSTANTIATE_TEST_SUITE_P(SignInBegin, PortlessOrigin,
                         ::testing::Values(Case{"https://portal.example/auth/desktop/begin", OpenOutside},
                                           Case{"https://portal.example/auth/desktop/begin?return=%2F",
                                                OpenOutside},
                                           Case{"https://portal.example/auth/desktop/begin/", OpenOutside},
                                           Case{"https://portal.example/auth/desktop/beginning", OpenOutside},
                                           Case{"https://portal.example:443/auth/desktop/begin", OpenOutside},
                                           Case{"https://PORTAL.example/auth/desktop/begin#x", OpenOutside}));

INSTANTIATE_TEST_SUITE_P(
    OtherSites, PortlessOrigin,
    ::testing::Values(Case{"http://portal.example/", OpenOutside},
                      Case{"https://portal.example:8443/", OpenOutside},
                      Case{"https://portal.example:8443/auth/desktop/begin", OpenOutside},
                      Case{"https://portal.example@evil.example/", OpenOutside},
                      Case{"https://portal.example.evil.example/", OpenOutside},
                      Case{"https://sub.portal.example/", OpenOutside},
                      Case{"https://evil.example/?portal.example", OpenOutside},
                      Case{"https://example.com", OpenOutside}, Case{"HTTP://EXAMPLE.COM/Path", OpenOutside},
                      Case{"https://[::1]/", OpenOutside}, Case{"https://[::1]:8443/", OpenOutside},
                      Case{"http://[2001:db8::1]/x", OpenOutside}, Case{"https://127.0.0.1/", OpenOutside},
                      Case{"mailto:someone@example.com", OpenOutside},
                      Case{"MAILTO:someone@example.com?subject=hi", OpenOutside}));

INSTANTIATE_TEST_SUITE_P(
    RefusedSchemes, PortlessOrigin,
    ::testing::Values(Case{"file:///etc/passwd", Refuse}, Case{"data:text/plain,hello", Refuse},
                      Case{"blob:https://portal.example/0b1c", Refuse}, Case{"ftp://portal.example/", Refuse},
                      Case{"javascript:alert(1)", Refuse}, Case{"tel:+15551234", Refuse},
                      Case{"corvane://signin?t=abcdefghijklmnopqrstuvwxyz", Refuse},
                      Case{"CORVANE://signin", Refuse}, Case{"corvane-ipc://localhost/attention", Refuse},
                      Case{"wss://portal.example/", Refuse}));

INSTANTIATE_TEST_SUITE_P(Unparsable, PortlessOrigin,
                         ::testing::Values(Case{"", Refuse}, Case{"not a url", Refuse},
                                           Case{"/relative/path", Refuse}, Case{"//portal.example/", Refuse},
                                           Case{"https://exa mple.com/", Refuse},
                                           Case{"https://portal.example:99999/", Refuse}));

class PortedOrigin : public ::testing::TestWithParam<Case> {};

TEST_P(PortedOrigin, ComparesTheOriginsPort) {
  EXPECT_EQ(classify(GetParam().url, kPorted), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(Table, PortedOrigin,
                         ::testing::Values(Case{"https://localhost:8443/", Stay},
                                           Case{"https://LOCALHOST:8443/cases", Stay},
                                           Case{"https://localhost:8443/auth/desktop/begin?x=1", OpenOutside},
                                           Case{"https://localhost:8443/auth/desktop", Stay},
                                           // The default port is not the origin's port here.
                                           Case{"https://localhost/", OpenOutside},
                                           Case{"https://localhost:443/", OpenOutside},
                                           Case{"https://localhost/auth/desktop/begin", OpenOutside},
                                           Case{"https://localhost:8444/", OpenOutside},
                                           Case{"http://localhost:8443/", OpenOutside},
                                           Case{"https://localhost:8443@evil.example/", OpenOutside},
                                           Case{"https://127.0.0.1:8443/", OpenOutside}));

TEST(ConfiguredPortal, IsTheBuildsOrigin) {
  const PortalAddress portal = configured_portal();
  EXPECT_EQ(portal.host, config::kPortalHost);
  if (config::kPortalPort == 0) {
    EXPECT_EQ(portal.port, std::nullopt);
  } else {
    EXPECT_EQ(portal.port, config::kPortalPort);
  }
}

TEST(ConfiguredPortal, ClassifiesAgainstTheBuildsOrigin) {
  const std::string origin(config::kPortalOrigin);
  const std::string host(config::kPortalHost);
  EXPECT_EQ(classify(origin), Stay);
  EXPECT_EQ(classify(origin + "/notifications?x#y"), Stay);
  EXPECT_EQ(classify(origin + "/auth/desktop/begin?next=1"), OpenOutside);
  EXPECT_EQ(classify("http://" + host + "/"), OpenOutside);
  EXPECT_EQ(classify("https://" + host + ":1/"), OpenOutside);
  EXPECT_EQ(classify("https://" + host + "@evil.example/"), OpenOutside);
  EXPECT_EQ(classify(std::string(config::kAssetOrigin) + "/index.html"), Stay);
  EXPECT_EQ(classify(std::string(config::kCallScheme) + "://localhost/attention"), Refuse);
  EXPECT_EQ(classify(std::string(config::kDeepLinkScheme) + "://signin"), Refuse);
}

TEST(NavigationVerdict, KeepsItsNumbering) {
  EXPECT_EQ(static_cast<int>(Stay), 0);
  EXPECT_EQ(static_cast<int>(OpenOutside), 1);
  EXPECT_EQ(static_cast<int>(Refuse), 2);
}

}  // namespace
}  // namespace corvane::portal
