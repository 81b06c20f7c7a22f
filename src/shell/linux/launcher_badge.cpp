/*
 * Broadcasts one Update signal per call on the session bus, carrying the application's
 * desktop-entry address and a dictionary with the count and whether to show it. The object path is
 * a hash of that same address, so both follow from the configured package name. Nothing is kept
 * between calls; a missing bus or a failed send comes back as a failed Status.
 */
#include "shell/linux/launcher_badge.h"

#include <gio/gio.h>

#include "config/configuration.h"
#include "shell/linux/gobject_ptr.h"

namespace corvane::shell::linux_backend {
namespace {

constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";

// FNV-1a: a stable number per application, so the path stays the same across runs.
std::uint32_t path_hash(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  // Bytes are read as unsigned, so one above 127 is not sign-extended into the upper bits; the
  // multiplication wraps modulo 2^32, as unsigned arithmetic does.
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

std::string launcher_app_uri() { return "application://" + std::string(config::kPackageName) + ".desktop"; }

std::string launcher_object_path() {
  return "/com/canonical/unity/launcherentry/" + std::to_string(path_hash(launcher_app_uri()));
}

Status emit_launcher_badge(std::optional<std::uint32_t> count) {
  GErrorSlot bus_error;
  auto connection =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, bus_error.out()));
  if (!connection) return fail(std::string("no session bus: ") + bus_error.message());

  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // A hidden badge still sends a count, 0 with count-visible false, while a given count of 0 is
  // sent as visible.
  g_variant_builder_add(&properties, "{sv}", "count",
                        g_variant_new_int64(static_cast<gint64>(count.value_or(0))));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));

  const std::string path = launcher_object_path();
  GErrorSlot send_error;
  const gboolean sent = g_dbus_connection_emit_signal(
      connection.get(), nullptr, path.c_str(), kInterface, "Update",
      g_variant_new("(sa{sv})", launcher_app_uri().c_str(), &properties), send_error.out());
  if (!sent) return fail(std::string("cannot send the launcher badge: ") + send_error.message());
  return {};
}

}  // namespace corvane::shell::linux_backend
