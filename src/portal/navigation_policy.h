#pragma once
// Which addresses the main window shows itself, which go to the operating system and which
// are refused. Installed on the main window's web view for navigations and new-window requests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.h"

namespace corvane::portal {

enum class NavigationVerdict {
  Stay = 0,         // load it in the main window
  OpenOutside = 1,  // cancel, hand it to the system's default handler
  Refuse = 2,       // cancel, nothing else
};

// The portal origin as the classification compares it.
struct PortalAddress {
  std::string_view host;
  std::optional<std::uint16_t> port;  // nullopt: the scheme's default port
};

// The portal origin of this build.
PortalAddress configured_portal();

// Classifies an address against the given portal origin. Pure.
NavigationVerdict classify(std::string_view url, const PortalAddress& portal);
// Classifies an address against this build's portal origin.
NavigationVerdict classify(std::string_view url);

// Navigation handler: true only for Stay; OpenOutside hands the address to the opener.
bool handle_navigation(base::AppHandle& app, const std::string& url);

// New-window handler: Stay moves the main window there, OpenOutside opens it outside.
// The shell denies the new window in every case.
void handle_new_window(base::AppHandle& app, const std::string& url);

}  // namespace corvane::portal
