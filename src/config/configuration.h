#pragma once
// The read-only configuration record compiled into the application.
#include <string>
#include <string_view>

#include "config/build_settings.h"

namespace corvane::config {

inline constexpr std::string_view kProductName = "Corvane Portal";
// The version is a build setting (0.1.1 for this release).
inline constexpr std::string_view kVersion = build::kVersion;
inline constexpr unsigned kVersionMajor = build::kVersionMajor;
inline constexpr unsigned kVersionMinor = build::kVersionMinor;
inline constexpr unsigned kVersionPatch = build::kVersionPatch;
inline constexpr std::string_view kIdentifier = "com.marrowbycorvane.portal";

// Package information handed to the shell.
inline constexpr std::string_view kPackageName = "corvane-portal";
inline constexpr std::string_view kAuthors = "Marrowby Corvane";
inline constexpr std::string_view kDescription = "The Corvane Portal desktop app";

// The portal origin: https + host, no path (a port only in development builds).
inline constexpr std::string_view kPortalOrigin = build::kPortalOrigin;
inline constexpr std::string_view kPortalHost = build::kPortalHost;
inline constexpr unsigned kPortalPort = build::kPortalPort;  // 0: default port

// Local-asset origin under which the application's own pages are served.
inline constexpr std::string_view kAssetScheme = "corvane-app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetOrigin = "corvane-app://localhost";
// Private scheme of the page bridge's request route.
inline constexpr std::string_view kCallScheme = "corvane-ipc";
// Name of the web engine's script message handler of the page bridge's page-message route
// (window.webkit.messageHandlers.corvane).
inline constexpr std::string_view kPageMessageHandler = "corvane";

// Deep-link scheme registered for the desktop.
inline constexpr std::string_view kDeepLinkScheme = "corvane";

// Updater settings.
inline constexpr std::string_view kUpdatePath = "/download/updates.json";
inline constexpr std::string_view kUpdaterPubkey = build::kUpdaterPubkey;

inline std::string update_endpoint() { return std::string(kPortalOrigin) + std::string(kUpdatePath); }
// The capability's address pattern: the origin followed by "/*".
inline std::string capability_pattern() { return std::string(kPortalOrigin) + "/*"; }

// Starts without showing the main window; the login item passes it.
inline constexpr std::string_view kHiddenSwitch = "--hidden";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayId = "tray";

}  // namespace corvane::config
