"""Another application's window for the end-to-end tests: a plain GTK 4 window that opens over
the app's, and that starts programs the way a dock or a browser does, asking the display for an
activation token first (GdkAppLaunchContext: an xdg-activation token on Wayland, a startup id
on X11). The compositor grants such a token only to the focused window that had the latest
input, as it would for a user's click.

Run as its own process: other_window.py TITLE. It prints one line per event:
    ready                   the window is shown
    active yes|no           it gained or lost the focus
    key NAME                a key went down in it
    token ID                the answer to "token" (empty when the display gave none)
and reads commands, one a line: "token", "quit".
"""
from __future__ import annotations

import sys

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402


def say(*words: str) -> None:
    print(" ".join(words), flush=True)


def main() -> int:
    title = sys.argv[1] if len(sys.argv) > 1 else "Other window"
    Gtk.init()
    loop = GLib.MainLoop()
    window = Gtk.Window(title=title)
    window.set_default_size(900, 650)
    window.set_child(Gtk.Label(label=title))
    window.connect("close-request", lambda *_: loop.quit() or False)
    window.connect("notify::is-active", lambda w, _: say("active", "yes" if w.is_active() else "no"))
    keys = Gtk.EventControllerKey()
    keys.connect("key-pressed", lambda _c, keyval, _code, _state: say("key", Gdk.keyval_name(keyval) or "?") or False)
    window.add_controller(keys)

    def on_command(channel, _condition):
        line = channel.readline()
        command = line.strip()
        if not line or command == "quit":
            loop.quit()
            return False
        if command == "token":
            info = Gio.AppInfo.create_from_commandline("corvane-portal", "Corvane Portal",
                                                       Gio.AppInfoCreateFlags.SUPPORTS_STARTUP_NOTIFICATION)
            context = window.get_display().get_app_launch_context()
            say("token", context.get_startup_notify_id(info, []) or "")
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_command)
    window.present()
    GLib.idle_add(lambda: say("ready") or False)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
