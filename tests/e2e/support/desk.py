"""The desktop's side of the session bus, as one Desk: a tray watcher and panel, a notification
server and a launcher-badge recorder; and start_app, which starts the app and waits for its tray
icon."""
from __future__ import annotations

from support.dbus_observers import (
    LauncherEntryRecorder,
    NotificationServer,
    RegisteredItem,
    StatusNotifierPanel,
    StatusNotifierWatcher,
)

PLAIN_TEXT = ("body",)
MARKUP = ("body", "body-markup")


class Desk:
    def __init__(self, address: str, capabilities: tuple[str, ...] = PLAIN_TEXT, panel_reads: bool = True):
        self.watcher = StatusNotifierWatcher(address)
        self.panel = StatusNotifierPanel(address, reads_items=panel_reads)
        self.notifications = NotificationServer(address, capabilities)
        self.badges = LauncherEntryRecorder(address)
        self.peers = (self.watcher, self.panel, self.notifications, self.badges)

    def start(self, with_watcher: bool = True) -> "Desk":
        """Starts every observer; without the watcher, a test starts it later itself."""
        for peer in self.peers:
            if with_watcher or peer is not self.watcher:
                peer.start()
        return self

    def stop(self) -> None:
        for peer in self.peers:
            peer.stop()

    def tray_item(self, app, timeout: float = 30) -> RegisteredItem:
        """The tray item of app (an AppProcess) once the watcher has it; fails at once if the
        app ends first."""
        name = f"org.kde.StatusNotifierItem-{app.pid}-1"

        def registered():
            if not app.alive:
                raise AssertionError(f"{app} ended with {app.poll()}: {app.output()[1][-3000:]}")
            return self.watcher.find_item(name)

        item = self.watcher.wait_for(registered, timeout, f"{name} registered")
        if self.panel.reads_items:
            # The app knows a panel draws its icon once the panel has read it.
            self.panel.wait_for(lambda: self.panel.has_read(item), timeout, f"{name} read by the panel")
        return item

    def tooltip(self, item: RegisteredItem) -> str:
        return self.panel.tooltip(item).title

    def menu_texts(self, item: RegisteredItem) -> list[str]:
        return [entry.text for entry in self.panel.menu(item) if entry.type != "separator"]

    def bodies(self) -> list[tuple[str, str]]:
        """(summary, body) of every notification so far."""
        return [(n.summary, n.body) for n in self.notifications.notifications]

    def wait_for_notification_count(self, count: int, timeout: float = 20):
        return self.notifications.wait_for(lambda: len(self.notifications.notifications) >= count, timeout,
                                           f"{count} notifications")


def start_app(launcher, desk: Desk, *args: str, env: dict[str, str] | None = None):
    """Starts the app; returns (process, its tray item as the watcher registered it)."""
    app = launcher.start(*args, env=env)
    return app, desk.tray_item(app)
