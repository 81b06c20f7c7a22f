/*
 * Decides whether a command may run for a given caller, window and web view, and returns the
 * grants that let it through. for_application compiles the configured address pattern and fills a
 * table; resolve_access then tests denials, and after them the allowed grants, by the caller's
 * context and finally by label. A grant counts only through allow or deny: the permission groups
 * are stored beside them and are not consulted when access is resolved.
 */
#include "bridge/permissions.h"

#include <algorithm>

#include "bridge/label_pattern.h"
#include "config/configuration.h"

namespace corvane::bridge {
namespace {

constexpr std::string_view kAttentionCommand = "attention";

bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return label_matches(p, label); });
}

}  // namespace

bool ExecutionContext::matches(const CallerOrigin& caller) const {
  if (local) return caller.is_local();
  // A remote caller without an address, or a remote context without a pattern, matches nothing, so
  // missing data leads to no match.
  if (caller.is_local() || !caller.address || !pattern) return false;
  return pattern->matches(*caller.address);
}

Result<PermissionTable> PermissionTable::for_application() {
  auto pattern = UrlPattern::compile(config::capability_pattern());
  if (!pattern) return fail(pattern.error());

  PermissionTable table;
  table.register_group(std::string(kAppPermissionGroup),
                       {Permission{"allow-attention", {std::string(kAttentionCommand)}, {}},
                        Permission{"deny-attention", {}, {std::string(kAttentionCommand)}}});
  Grant portal;
  portal.context.local = false;
  portal.context.pattern = std::move(*pattern);
  portal.window_patterns = {std::string(config::kMainWindowLabel)};
  table.allow(std::string(kAttentionCommand), std::move(portal));
  return table;
}

void PermissionTable::register_group(std::string key, std::vector<Permission> permissions) {
  // Registering a key again replaces its earlier permissions, whereas allow and deny append to
  // what the command already has.
  groups_[std::move(key)] = std::move(permissions);
}

void PermissionTable::allow(std::string command, Grant grant) {
  allowed_[std::move(command)].push_back(std::move(grant));
}

void PermissionTable::deny(std::string command, Grant grant) {
  denied_[std::move(command)].push_back(std::move(grant));
}

std::optional<std::vector<Grant>> PermissionTable::resolve_access(std::string_view command,
                                                                  std::string_view window_label,
                                                                  std::string_view webview_label,
                                                                  const CallerOrigin& caller) const {
  if (const auto it = denied_.find(command); it != denied_.end()) {
    for (const auto& grant : it->second)
      if (grant.context.matches(caller)) return std::nullopt;
  }
  const auto it = allowed_.find(command);
  if (it == allowed_.end()) return std::nullopt;
  std::vector<Grant> kept;
  for (const auto& grant : it->second) {
    if (!grant.context.matches(caller)) continue;
    // One matching label in either list is enough. An empty list matches nothing, so a grant with
    // both lists empty is never kept.
    if (any_label_matches(grant.webview_patterns, webview_label) ||
        any_label_matches(grant.window_patterns, window_label))
      kept.push_back(grant);
  }
  // A returned list therefore holds at least one grant.
  if (kept.empty()) return std::nullopt;
  return kept;
}

bool PermissionTable::has_app_permission_group() const { return groups_.contains(kAppPermissionGroup); }

const std::vector<Permission>* PermissionTable::group(std::string_view key) const {
  const auto it = groups_.find(key);
  return it == groups_.end() ? nullptr : &it->second;
}

}  // namespace corvane::bridge
