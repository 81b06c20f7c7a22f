#pragma once
// The resolved permission table: which command may run for which caller in which window.
// Fixed when the application is built; read-only afterwards, so lookups need no lock.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/caller_origin.h"
#include "bridge/url_pattern.h"

namespace corvane::bridge {

// Key under which the application's own permissions are registered.
inline constexpr std::string_view kAppPermissionGroup = "__app-acl__";

struct Permission {
  std::string identifier;
  std::vector<std::string> allows;
  std::vector<std::string> denies;
};

struct ExecutionContext {
  // Local pages, or remote pages whose address matches `pattern`.
  bool local = false;
  std::optional<UrlPattern> pattern;

  bool matches(const CallerOrigin& caller) const;
};

struct Grant {
  ExecutionContext context;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::string> scope;
};

class PermissionTable {
 public:
  // The table of this application: `attention` for portal pages in the window "main".
  static Result<PermissionTable> for_application();

  // Adds permissions of one group (the application's, or a service's).
  void register_group(std::string key, std::vector<Permission> permissions);
  void allow(std::string command, Grant grant);
  void deny(std::string command, Grant grant);

  // Denials first (labels not consulted), then the matching allowed grants. Nothing means
  // the call is refused.
  std::optional<std::vector<Grant>> resolve_access(std::string_view command, std::string_view window_label,
                                                   std::string_view webview_label,
                                                   const CallerOrigin& caller) const;

  bool has_app_permission_group() const;
  const std::vector<Permission>* group(std::string_view key) const;

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;
  std::map<std::string, std::vector<Permission>, std::less<>> groups_;
};

}  // namespace corvane::bridge
