/*
 * Checks who may call which command. An address is first classified as local or remote, then a
 * PermissionTable is asked about command, window label, webview label and caller together. The
 * tests use both the table built for the application and one filled by hand, and add denials to
 * see that they override grants.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/caller_origin.h"
#include "bridge/permissions.h"
#include "config/configuration.h"

namespace corvane::bridge {
namespace {

std::string portal(const std::string& path = "/") { return std::string(config::kPortalOrigin) + path; }

// Both app schemes count as local, but only with the host localhost. A remote caller keeps its
// parsed address, which the table needs for matching. The opaque origin "null" is not local
// either.
TEST(CallerOrigin, ClassifiesLocalAndRemote) {
  EXPECT_TRUE(classify_caller("corvane-app://localhost").is_local());
  EXPECT_TRUE(classify_caller("corvane-app://localhost/index.html").is_local());
  EXPECT_TRUE(classify_caller("corvane-ipc://localhost/").is_local());
  EXPECT_FALSE(classify_caller("corvane-app://elsewhere/").is_local());
  EXPECT_FALSE(classify_caller(portal()).is_local());
  const auto remote = classify_caller(portal("/x"));
  ASSERT_TRUE(remote.address);
  EXPECT_EQ(remote.address->host, std::string(config::kPortalHost));
  EXPECT_FALSE(classify_caller("null").is_local());
}

struct AccessCase {
  const char* what;
  std::string command;
  std::string window;
  std::string address;
  bool allowed;
};

// The rows vary one part of an allowed call at a time, and near misses must fail: "main2" is not
// "main" and "Attention" is not "attention". An explicit :443 means the same as no port for https,
// so it is allowed exactly when the configured origin has no port of its own.
TEST(PermissionTable, ApplicationTableGrantsAttentionToPortalPagesInMainOnly) {
  const auto table = PermissionTable::for_application();
  ASSERT_TRUE(table) << table.error();
  const std::string host(config::kPortalHost);
  const AccessCase cases[] = {
      {"portal root in main", "attention", "main", portal(), true},
      {"portal deep page", "attention", "main", portal("/cases/new?x=1#y"), true},
      {"explicit default port", "attention", "main", "https://" + host + ":443/", config::kPortalPort == 0},
      {"other port", "attention", "main", "https://" + host + ":8444/", false},
      {"plain http", "attention", "main", "http://" + host + "/", false},
      {"subdomain", "attention", "main", "https://sub." + host + "/", false},
      {"other host", "attention", "main", "https://example.org/", false},
      {"connecting page", "attention", "main", "corvane-app://localhost/index.html", false},
      {"other window", "attention", "settings", portal(), false},
      {"window label prefix", "attention", "main2", portal(), false},
      {"service command", "plugin:event|listen", "main", portal(), false},
      {"unknown command", "nope", "main", portal(), false},
      {"case differs", "Attention", "main", portal(), false},
  };
  for (const auto& c : cases) {
    const bool allowed =
        table->resolve_access(c.command, c.window, c.window, classify_caller(c.address)).has_value();
    EXPECT_EQ(allowed, c.allowed) << c.what;
  }
  EXPECT_TRUE(table->has_app_permission_group());
  const auto* group = table->group(kAppPermissionGroup);
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->size(), 2u);
  EXPECT_EQ((*group)[0].identifier, "allow-attention");
  EXPECT_EQ((*group)[1].identifier, "deny-attention");
}

// An address without a port means 443, so it must not pass when another port is configured. With
// no port configured the two addresses would be the same, hence the skip.
TEST(PermissionTable, DevelopmentOriginPortIsTheOnlyPortAccepted) {
  if (config::kPortalPort == 0) GTEST_SKIP() << "origin without a port";
  const auto table = PermissionTable::for_application();
  ASSERT_TRUE(table);
  const std::string host(config::kPortalHost);
  EXPECT_TRUE(table->resolve_access("attention", "main", "main", classify_caller(portal())));
  EXPECT_FALSE(table->resolve_access("attention", "main", "main", classify_caller("https://" + host + "/")));
}

// The denial's window pattern matches no window here, yet the call is refused: for denials the
// caller's origin decides and the labels are not consulted.
TEST(PermissionTable, DenialsWinAndIgnoreLabels) {
  auto table = PermissionTable::for_application();
  ASSERT_TRUE(table);
  Grant deny;
  deny.context.pattern = UrlPattern::compile(config::capability_pattern()).value();
  deny.window_patterns = {"nothing-matches-this"};
  table->deny("attention", deny);
  EXPECT_FALSE(table->resolve_access("attention", "main", "main", classify_caller(portal())));
  // A local denial does not touch remote callers.
  auto other = PermissionTable::for_application().value();
  Grant local_deny;
  local_deny.context.local = true;
  other.deny("attention", local_deny);
  EXPECT_TRUE(other.resolve_access("attention", "main", "main", classify_caller(portal())));
}

// No window pattern is set, so "view-1" gets in through the webview pattern alone. The origin
// still has to fit: the same labels with a portal address are refused, as the grant is for local
// callers.
TEST(PermissionTable, WebviewPatternAloneCanGrant) {
  PermissionTable table;
  Grant grant;
  grant.context.local = true;
  grant.webview_patterns = {"view-*"};
  table.allow("cmd", grant);
  const auto local = classify_caller("corvane-app://localhost/");
  EXPECT_TRUE(table.resolve_access("cmd", "w", "view-1", local));
  EXPECT_FALSE(table.resolve_access("cmd", "w", "other", local));
  EXPECT_FALSE(table.resolve_access("cmd", "w", "view-1", classify_caller(portal())));
  EXPECT_FALSE(table.has_app_permission_group());
}

}  // namespace
}  // namespace corvane::bridge
