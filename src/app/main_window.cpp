/*
 * Assembles the options for the main window and raises that window on request. The address and
 * user agent are put together from constants, so a caller supplies only the handlers and the
 * start-up scripts.
 */
#include "app/main_window.h"

#include "config/configuration.h"

namespace corvane::app {

std::string main_window_user_agent() {
  return std::string(kSafariUserAgent) + " CorvaneDesktop/" + std::string(config::kVersion);
}

std::string main_window_start_address() { return std::string(config::kAssetOrigin) + "/index.html"; }

shell::WindowOptions main_window_options(shell::WebViewHandlers handlers,
                                         std::vector<std::string> init_scripts) {
  shell::WindowOptions o;
  o.label = std::string(config::kMainWindowLabel);
  o.url = main_window_start_address();
  o.title = std::string(config::kProductName);
  o.inner_size = kMainWindowSize;
  o.min_inner_size = kMainWindowMinSize;
  // The window starts hidden and stays unseen until something shows it, as bring_window_forward
  // does.
  o.visible = false;
  o.user_agent = main_window_user_agent();
  o.init_scripts = std::move(init_scripts);
  o.handlers = std::move(handlers);
  return o;
}

void bring_window_forward(shell::Window& window, const std::string& activation_token) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.focus(activation_token);
}

}  // namespace corvane::app
