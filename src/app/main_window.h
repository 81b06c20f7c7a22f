#pragma once
// The one window: its options and the operations other parts of the app use on it.
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace corvane::app {

inline constexpr std::string_view kSafariUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.0 Safari/605.1.15";
inline constexpr base::Size kMainWindowSize{1280, 840};
inline constexpr base::Size kMainWindowMinSize{420, 520};

// "<fixed Safari text> CorvaneDesktop/<version>".
std::string main_window_user_agent();

// The connecting page under the local-asset origin.
std::string main_window_start_address();

shell::WindowOptions main_window_options(shell::WebViewHandlers handlers,
                                         std::vector<std::string> init_scripts);

// Un-minimise, show, focus, in that order; each step's error is ignored. The focus step carries
// the activation token (empty: none).
void bring_window_forward(shell::Window& window, const std::string& activation_token = {});

}  // namespace corvane::app
