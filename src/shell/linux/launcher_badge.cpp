#include "shell/linux/launcher_badge.h"

#include <gio/gio.h>

#include <memory>

#include "config/configuration.h"

namespace corvane::shell::linux_backend {
namespace {

struct GErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";

// FNV-1a: a stable number per application, so the path stays the same across runs.
std::uint32_t path_hash(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

std::string launcher_app_uri() {
  return "application://" + std::string(config::kPackageName) + ".desktop";
}

std::string launcher_object_path() {
  return "/com/canonical/unity/launcherentry/" + std::to_string(path_hash(launcher_app_uri()));
}

Status emit_launcher_badge(std::optional<std::uint32_t> count) {
  GError* raw_error = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> connection(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (!connection) return fail(std::string("no session bus: ") + error->message);

  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count",
                        g_variant_new_int64(static_cast<gint64>(count.value_or(0))));
  g_variant_builder_add(&properties, "{sv}", "count-visible",
                        g_variant_new_boolean(count.has_value()));

  const std::string path = launcher_object_path();
  raw_error = nullptr;
  const gboolean sent = g_dbus_connection_emit_signal(
      connection.get(), nullptr, path.c_str(), kInterface, "Update",
      g_variant_new("(sa{sv})", launcher_app_uri().c_str(), &properties), &raw_error);
  error.reset(raw_error);
  if (!sent) return fail(std::string("cannot send the launcher badge: ") + error->message);
  return {};
}

}  // namespace corvane::shell::linux_backend
