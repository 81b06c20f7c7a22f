"""Makes the desktop's default handler for web and mail addresses observable.

The app hands addresses to GIO's default handler for their scheme. The probe installs a
handler into one launcher's private XDG folders (a .desktop file in $XDG_DATA_HOME/applications
and a mimeapps.list in $XDG_CONFIG_HOME naming it the default for http, https and mailto) whose
command appends each argument it gets, one per line, to a file outside the app's private /tmp.

    probe = OpenerProbe.install(launcher)
    app = launcher.start()
    ...
    assert probe.wait_for_count(1) == ["https://www.example.org/"]
"""
from __future__ import annotations

import subprocess
from pathlib import Path

from support.polling import wait_until

DESKTOP_ID = "corvane-e2e-opener.desktop"
SCHEMES = ("https", "http", "mailto")


class OpenerProbe:
    def __init__(self, folder: Path):
        self.folder = folder
        self.log = folder / "opened.log"
        self.script = folder / "open-address"

    @classmethod
    def install(cls, launcher, schemes: tuple[str, ...] = SCHEMES) -> "OpenerProbe":
        probe = cls(launcher.folder / "opener")
        probe.folder.mkdir(exist_ok=True)
        # Exec= takes no quoting we could rely on for odd paths; ours are plain.
        if any(c in str(probe.script) for c in " \"'\\$%`"):
            raise RuntimeError(f"the opener's path cannot be written into Exec=: {probe.script}")
        probe.script.write_text("#!/bin/sh\n"
                                f"for address in \"$@\"; do printf '%s\\n' \"$address\" >> '{probe.log}'; done\n")
        probe.script.chmod(0o755)

        applications = launcher.data_home / "applications"
        applications.mkdir(parents=True, exist_ok=True)
        mime_types = "".join(f"x-scheme-handler/{s};" for s in schemes)
        (applications / DESKTOP_ID).write_text(
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corvane e2e opener\n"
            f"Exec={probe.script} %u\n"
            "NoDisplay=true\n"
            f"MimeType={mime_types}\n")
        defaults = "".join(f"x-scheme-handler/{s}={DESKTOP_ID}\n" for s in schemes)
        (launcher.config_home / "mimeapps.list").write_text(
            "[Default Applications]\n" + defaults + "\n[Added Associations]\n" + defaults.replace("\n", ";\n"))
        probe._check_default(launcher.env, schemes)
        return probe

    def _check_default(self, env: dict[str, str], schemes: tuple[str, ...]) -> None:
        """GIO itself, with the app's environment, must name the probe as the default, or a
        missing address would only say "the app opened nothing"."""
        for scheme in schemes:
            out = subprocess.run(["gio", "mime", f"x-scheme-handler/{scheme}"], env=env, capture_output=True,
                                 text=True, timeout=20).stdout
            if f"Default application for “x-scheme-handler/{scheme}”: {DESKTOP_ID}" not in out \
                    and f"Default application for 'x-scheme-handler/{scheme}': {DESKTOP_ID}" not in out:
                raise RuntimeError(f"GIO does not pick the probe for {scheme}:\n{out}")

    def opened(self) -> list[str]:
        """Every address the default handler was started with, in order."""
        try:
            return self.log.read_text().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_count(self, count: int, timeout: float = 15) -> list[str]:
        """The addresses once at least count have arrived; raises TimeoutError."""
        def enough():
            found = self.opened()
            return (found,) if len(found) >= count else None

        return wait_until(enough, lambda: f"{count} addresses at the default handler (it got {self.opened()})",
                          timeout, 0.05)[0]

    def __repr__(self) -> str:
        return f"OpenerProbe({self.opened()})"

