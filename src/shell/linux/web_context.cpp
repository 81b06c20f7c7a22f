#include "shell/linux/web_context.h"

#include <filesystem>
#include <string>
#include <utility>

#include "config/configuration.h"
#include "shell/linux/download_tracker.h"
#include "shell/linux/folder_path.h"
#include "shell/linux/scheme_request_io.h"
#include "shell/linux/web_window.h"

namespace corvane::shell::linux_backend {

namespace {

constexpr guint kWebProcessMemoryLimitMiB = 192;

struct SchemeRoute {
  std::shared_ptr<UiThread> ui;
  std::shared_ptr<HandlerSlot<AssetHandler>> assets;
  std::shared_ptr<HandlerSlot<CallHandler>> calls;
};

// The engine's folder under a base folder. A relative XDG_DATA_HOME or XDG_CACHE_HOME is
// ignored, as the base-directory rules say and as the app's own files do: the engine's data
// stays beside them instead of under whatever folder the app was started in.
std::string app_folder(const char* base, const char* under_home) {
  const std::filesystem::path folder = base && base[0] == '/'
                                           ? std::filesystem::path(base)
                                           : std::filesystem::path(g_get_home_dir()) / under_home;
  return (folder / std::string(config::kIdentifier) / "webkit").string();
}

void finish_unreadable(WebKitURISchemeRequest* request, const std::string& error) {
  finish_scheme_request(request, plain_text_response(400, error));
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* route = static_cast<SchemeRoute*>(data);
  auto handler = route->assets->get();
  auto read = read_scheme_request(request);
  if (!read) return finish_unreadable(request, read.error());
  if (!handler) return finish_scheme_request(request, plain_text_response(404, "not found"));
  finish_scheme_request(request, handler(*read));
}

void on_call_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* route = static_cast<SchemeRoute*>(data);
  auto handler = route->calls->get();
  auto read = read_scheme_request(request);
  if (!read) return finish_unreadable(request, read.error());
  if (!handler) return finish_scheme_request(request, plain_text_response(503, "not ready"));
  // The core may answer later, from another thread, or drop the responder.
  handler(*read, make_scheme_responder(GObjectPtr<WebKitURISchemeRequest>::retain(request), route->ui));
}

void free_route(gpointer data) { delete static_cast<SchemeRoute*>(data); }

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  LinuxWindow* window = window_of(webkit_download_get_web_view(download));
  // Only pages in our windows download, and only through their handlers.
  if (!window) {
    webkit_download_cancel(download);
    return;
  }
  track_download(download, window->handlers());
}

}  // namespace

Result<std::unique_ptr<WebContext>> WebContext::create(std::shared_ptr<UiThread> ui, bool sandbox) {
  std::unique_ptr<WebContext> self(new WebContext());
  self->ui_ = std::move(ui);

  const std::string data_dir = app_folder(g_get_user_data_dir(), ".local/share");
  const std::string cache_dir = app_folder(g_get_user_cache_dir(), ".cache");
  // The web process's sandbox binds the media-keys folder. A file in the way anywhere on the
  // road to it ends each web process at launch and the app with it, so it is made here, where
  // a problem can still be named.
  if (auto made = make_folder_path(data_dir + "/mediakeys/v1"); !made) return fail(made.error());
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  // A page left open all day can leave garbage its engine does not collect on its own (a
  // clock formatted with the locale's time every second grows the web process by 1.6 MiB a
  // minute). Under WebKit's default limit (3 GiB) that goes on for hours; past half of this
  // limit the web process collects and drops its caches. It is never killed for its size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.25);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  self->context_ = GObjectPtr<WebKitWebContext>::adopt(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                                      "memory-pressure-settings", pressure, nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  WebKitWebContext* context = self->context_.get();

  // Cookies are kept only when asked for; without them every start signs the user out.
  const std::string cookies = (std::filesystem::path(data_dir) / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  // The window shows remote content: its web process runs confined.
  webkit_web_context_set_sandbox_enabled(context, sandbox ? TRUE : FALSE);
  // One window onto one site: smaller caches than a general browser.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);

  // A development build trusts the local test portal's certificate, for the portal host only.
  if (constexpr auto pem = config::build::kDevTrustedCertPem; !pem.empty()) {
    const std::string text(pem);
    GErrorSlot error;
    auto certificate = GObjectPtr<GTlsCertificate>::adopt(
        g_tls_certificate_new_from_pem(text.c_str(), static_cast<gssize>(text.size()), error.out()));
    if (!certificate)
      return fail(std::string("the development certificate cannot be read: ") + error.message());
    const std::string host(config::kPortalHost);
    webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), host.c_str());
  }

  self->register_schemes();
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  return self;
}

void WebContext::register_schemes() {
  WebKitWebContext* context = context_.get();
  const std::string asset_scheme(config::kAssetScheme);
  const std::string call_scheme(config::kCallScheme);
  webkit_web_context_register_uri_scheme(context, asset_scheme.c_str(), on_asset_request,
                                         new SchemeRoute{ui_, assets_, calls_}, free_route);
  webkit_web_context_register_uri_scheme(context, call_scheme.c_str(), on_call_request,
                                         new SchemeRoute{ui_, assets_, calls_}, free_route);
  // The request route only works as a secure scheme (as a local one WebKit refuses it), and
  // pages under the portal and the local-asset origin fetch it cross-origin.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, call_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, call_scheme.c_str());
}

}  // namespace corvane::shell::linux_backend
