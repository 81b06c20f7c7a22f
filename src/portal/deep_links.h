#pragma once
// The desktop sign-in hand-off (corvane://signin?t=<token>) and the other ways a deep link or
// a tray item moves the main window to a portal page.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"

namespace corvane::portal {

// The portal's page that takes a sign-in token over.
inline constexpr std::string_view kSignInFinishPath = "/auth/desktop/finish";

// True for a token of 20 to 4096 bytes of ASCII letters, digits, "-", "." and "_".
bool is_valid_sign_in_token(std::string_view token);

// The sign-in token carried by a deep link, if it is an accepted sign-in link with a valid token.
std::optional<std::string> sign_in_token(std::string_view url);

// The portal's finish address for a valid token.
std::string finish_address(std::string_view token);

// Handles the URLs of one delivery in order: a valid sign-in link moves the main window to the
// finish page; every URL then brings the main window up.
void handle_deep_links(base::AppHandle& app, const std::vector<std::string>& urls);

// Moves the main window to the portal origin joined with `path` and brings it up.
void open_portal_page(base::AppHandle& app, std::string_view path);

// The new-URL event's payload: a JSON array of URL strings. nullopt when it is not one, or when
// any element is not a valid URL (the whole delivery is dropped then).
std::optional<std::vector<std::string>> parse_new_url_payload(std::string_view json);

// The payload of the new-URL event for `urls` (the inverse of parse_new_url_payload).
std::string new_url_payload(const std::vector<std::string>& urls);

// The deep links among a launch's arguments (program path first, skipped): arguments that
// parse as URLs with the deep-link scheme, in any letter case.
std::vector<std::string> launch_urls(const std::vector<std::string>& args);

}  // namespace corvane::portal
