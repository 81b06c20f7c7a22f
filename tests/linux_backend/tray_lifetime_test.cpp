// The tray's place on the bus lasts exactly as long as the tray: dropped, it gives up its name
// and its item, and callbacks of the bus that arrive afterwards find nothing to touch. Runs
// against a private session bus of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/linux/gobject_ptr.h"
#include "shell/linux/tray_sni.h"
#include "support/main_context.h"

namespace corvane::shell::linux_backend {
namespace {

using namespace std::chrono_literals;

using test::iterate_until;

void iterate_for(std::chrono::milliseconds span) {
  iterate_until([] { return false; }, span);
}

// A second client on the bus, as a panel would be. Its calls are answered while the default
// context runs, since the tray lives on the same thread.
class Peer {
 public:
  explicit Peer(const char* address) {
    GErrorSlot error;
    connection_ = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
  }
  bool ok() const { return connection_.get() != nullptr; }

  // The reply, or nullopt for an error reply.
  std::optional<GVariant*> call(const std::string& dest, const char* path, const char* iface,
                                const char* method, GVariant* params) {
    struct Outcome {
      bool done = false;
      GVariant* reply = nullptr;
    } outcome;
    g_dbus_connection_call(
        connection_.get(), dest.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          out->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          out->done = true;
        },
        &outcome);
    if (!iterate_until([&] { return outcome.done; })) return std::nullopt;
    if (!outcome.reply) return std::nullopt;
    return outcome.reply;
  }

  bool has_owner(const std::string& name) {
    const auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameHasOwner", g_variant_new("(s)", name.c_str()));
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(*reply, "(b)", &owned);
    g_variant_unref(*reply);
    return owned != FALSE;
  }

  bool activate(const std::string& dest) {
    const auto reply = call(dest, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                            g_variant_new("(ii)", 0, 0));
    if (!reply) return false;
    g_variant_unref(*reply);
    return true;
  }

  GDBusConnection* get() const { return connection_.get(); }

 private:
  GObjectPtr<GDBusConnection> connection_;
};

TEST(TrayLifetime, ADroppedTrayLeavesTheBusAndLateCallbacksFindNothing) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  {
    Peer panel(g_test_dbus_get_bus_address(bus));
    ASSERT_TRUE(panel.ok());
    // A watcher's name on the bus, so that the tray goes on to check its menu and register.
    const guint watcher =
        g_bus_own_name_on_connection(panel.get(), "org.kde.StatusNotifierWatcher",
                                     G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);

    int clicks = 0;
    TraySpec definition;
    definition.id = "tray";
    definition.icon = base::Image{1, 1, {0, 0, 0, 255}};
    definition.tooltip = "Corvane Portal";
    definition.menu = {MenuEntry{MenuEntryKind::Item, "open", "Open", true, false}};
    definition.on_click = [&](const TrayClick&) { ++clicks; };
    auto tray = create_sni_tray(std::move(definition));
    ASSERT_TRUE(tray.has_value()) << tray.error();

    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    std::string unique;
    {
      auto session = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
      ASSERT_TRUE(session.get());
      unique = g_dbus_connection_get_unique_name(session.get());
    }
    ASSERT_TRUE(iterate_until([&] { return panel.has_owner(item); }));
    ASSERT_TRUE(panel.activate(unique));
    ASSERT_TRUE(iterate_until([&] { return clicks == 1; }));

    // Dropped while the bus may still owe it answers (the menu check, name events).
    tray->reset();
    iterate_for(300ms);
    EXPECT_TRUE(iterate_until([&] { return !panel.has_owner(item); })) << "the name is given up";
    EXPECT_FALSE(panel.activate(unique)) << "the item is no longer exported";
    iterate_for(100ms);
    EXPECT_EQ(clicks, 1);

    g_bus_unown_name(watcher);
    iterate_for(100ms);
  }
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace corvane::shell::linux_backend
