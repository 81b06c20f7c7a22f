"""A member on Debian, end to end with the real apt and dpkg: the package scripts/make-release
writes passes lintian and installs with apt into a throwaway system root (an overlay of / in a
mount namespace of its own, see support/system_root.py); the desktop's tools accept it and a
corvane: sign-in link reaches the running app; a check from the tray names the system's
updates and changes nothing dpkg installed; the next release, published in the signed apt
repository that the test portal serves over HTTPS, arrives through apt, and the running hidden
app restarts into it by itself; apt purge takes everything of the package away and the app
quits, the member's own files staying as they were. Nothing on the machine changes."""
from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from support.app import IDENTIFIER, AppProcess
from support.build import run_script
from support.host import ends_with_this_run, log_file
from support.polling import wait_until
from support.system_root import SystemRoot, tree_state
from support.updates import CHECK_FOR_UPDATES, AdoptedProcess, process_arguments

TOKEN = "deb-signin-token_0123456789.abc"
BUNDLE = "/usr/lib/corvane-portal"
# The app's process as the desktop starts it, and as it restarts itself.
STARTED_AS = ("/usr/bin/corvane-portal", f"{BUNDLE}/corvane-portal")
PACKAGE_FILES = [BUNDLE, "/usr/bin/corvane-portal", "/usr/share/applications/corvane-portal.desktop",
                 "/usr/share/icons/hicolor/32x32/apps/corvane-portal.png",
                 "/usr/share/icons/hicolor/128x128/apps/corvane-portal.png",
                 "/usr/share/icons/hicolor/256x256/apps/corvane-portal.png",
                 f"/usr/share/metainfo/{IDENTIFIER}.metainfo.xml",
                 "/etc/apt/sources.list.d/corvane-portal.sources", "/usr/share/keyrings/corvane-portal.gpg"]


def make_release(build: Path, out: Path, portal, update_keys) -> None:
    made = run_script("make-release", "--development-build", "--build-dir", str(build), "--key",
                      str(update_keys.secret), "--apt-key", str(update_keys.apt_key), "--base-url",
                      portal.url("/download/"), "--out", str(out), env=dict(os.environ))
    assert made.returncode == 0, made.stderr


def serve_repository(portal, apt: Path) -> None:
    for path in apt.rglob("*"):
        if path.is_file():
            portal.add_file(f"/download/apt/{path.relative_to(apt)}", path.read_bytes())


@pytest.fixture
def system_root(tmp_path, launcher, dev_cert):
    for tool in ("apt-get", "dpkg", "lintian", "nsenter", "chroot", "gio", "xdg-mime", "desktop-file-validate"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is missing (run scripts/install-deps)")
    # The run's folder holds the member's home and session bus: the root sees them at their paths.
    root = SystemRoot(tmp_path / "root-mount", [tmp_path.parent]).start()
    try:
        # Only the portal's repository, once the package names it; the test certificate is trusted
        # by apt; no manual-page index is rebuilt after each step.
        root.path("/etc/apt/sources.list").unlink(missing_ok=True)
        for source in root.path("/etc/apt/sources.list.d").iterdir():
            source.unlink()
        cert = root.path("/usr/local/share/corvane-test/cert.pem")
        cert.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(dev_cert.cert, cert)
        cert.chmod(0o644)
        root.path("/etc/apt/apt.conf.d/60corvane-test").write_text(
            'Acquire::https::localhost::CaInfo "/usr/local/share/corvane-test/cert.pem";\n')
        root.path("/var/lib/man-db/auto-update").unlink(missing_ok=True)
        yield root
    finally:
        root.stop()


def start_in_root(root: SystemRoot, launcher, *args: str) -> AppProcess:
    """The packaged app started in the member's session inside the root, as the desktop does."""
    name = f"deb{len(launcher.processes) + 1}"
    popen = subprocess.Popen(ends_with_this_run(root.command("/usr/bin/corvane-portal", *args)), env=launcher.env,
                             cwd=str(launcher.home), stdin=subprocess.DEVNULL,
                             stdout=log_file(launcher.artifacts, f"{name}.out"),
                             stderr=log_file(launcher.artifacts, f"{name}.err"), start_new_session=True)
    app = AppProcess(popen, launcher.env, launcher.artifacts, name, args)
    launcher.processes.append(app)
    return app


def test_a_member_installs_signs_in_upgrades_and_purges_with_apt(system_root, adopts_orphans, launcher, portal, desk,
                                                                 build_dir, next_build, update_keys, tmp_path):
    root = system_root
    out = tmp_path / "release"
    current = next_build.current_version
    # Two releases into the same folder: the second adds to the repository the first began.
    make_release(build_dir, out, portal, update_keys)
    first_deb = out / f"corvane-portal_{current}_amd64.deb"
    linted = subprocess.run(["lintian", "--fail-on", "error,warning", str(first_deb)], capture_output=True, text=True,
                            timeout=120)
    assert linted.returncode == 0 and not re.search(r"^[EW]: ", linted.stdout, re.M), linted.stdout + linted.stderr
    make_release(next_build.executable.parent.parent, out, portal, update_keys)
    packages = (out / "apt/dists/stable/main/binary-amd64/Packages").read_text()
    assert sorted(re.findall(r"^Version: (.*)$", packages, re.M)) == sorted([current, next_build.version]), packages
    for name in ("Release", "InRelease", "Release.gpg", "main/binary-amd64/Packages.gz",
                 "main/binary-amd64/Packages.xz"):
        assert (out / "apt/dists/stable" / name).is_file(), name

    # The member's own files, which nothing of the package may touch.
    mimeapps = launcher.config_home / "mimeapps.list"
    mimeapps.write_text("[Default Applications]\ntext/html=browser.desktop\n")
    member = dict(launcher.env)

    trusted = sorted(p.name for p in root.path("/etc/apt/trusted.gpg.d").iterdir())
    root.run("apt-get", "install", "-y", "-q", str(first_deb))
    source = root.path("/etc/apt/sources.list.d/corvane-portal.sources").read_text()
    assert f"URIs: {portal.origin}/download/apt/\n" in source and \
        "Signed-By: /usr/share/keyrings/corvane-portal.gpg\n" in source, source
    assert sorted(p.name for p in root.path("/etc/apt/trusted.gpg.d").iterdir()) == trusted
    assert root.run("corvane-portal", "--version").stdout.strip() == f"Corvane Portal {current}"
    entry = root.run("cat", "/usr/share/applications/corvane-portal.desktop").stdout
    assert "\nExec=/usr/bin/corvane-portal %u\n" in entry and "\nMimeType=x-scheme-handler/corvane;\n" in entry
    root.run("desktop-file-validate", "/usr/share/applications/corvane-portal.desktop")
    metainfo = root.run("cat", f"/usr/share/metainfo/{IDENTIFIER}.metainfo.xml").stdout
    assert f'<release version="{current}"' in metainfo, metainfo
    root.run("appstreamcli", "validate", "--no-net", f"/usr/share/metainfo/{IDENTIFIER}.metainfo.xml")
    # The desktop database came from desktop-file-utils' trigger, not from a script of ours.
    query = root.run("xdg-mime", "query", "default", "x-scheme-handler/corvane", env=member)
    assert query.stdout.strip() == "corvane-portal.desktop", query.stdout + query.stderr
    assert "kind=deb" in root.path(f"{BUNDLE}/corvane-portal.bundle").read_text().splitlines()

    # The member starts it (at login, hidden); a sign-in link from the browser reaches it.
    mark = portal.mark()
    app = start_in_root(root, launcher, "--hidden")
    item = desk.tray_item(app)
    portal.wait_for("/", 60, since=mark, where=lambda r: (r.user_agent or "").endswith(f"CorvaneDesktop/{current}"))
    login_item = launcher.config_home / "autostart" / "corvane-portal.desktop"
    assert "\nExec=\"/usr/bin/corvane-portal\" --hidden\n" in wait_until(
        lambda: login_item.is_file() and login_item.read_text(), "the login item written at the first start", 20)
    mark = portal.mark()
    opened = root.run("gio", "open", f"corvane://signin?t={TOKEN}", env=member, check=False)
    assert opened.returncode == 0, opened.stderr
    finish = portal.wait_for("/auth/desktop/finish", 30, since=mark)
    assert finish.raw_target == f"/auth/desktop/finish?t={TOKEN}"
    assert root.processes(*STARTED_AS) == [app.pid], "the link went to the running app"
    app.wait_mapped(20)  # the sign-in brought the window up
    launcher.screenshot("packaged-app-signed-in")

    # A tray check that finds the next release names the system's updates and changes nothing.
    manifest = json.loads((out / "updates.json").read_text())
    assert manifest["platforms"]["linux-x86_64-deb"]["url"] == portal.url(f"/download/corvane-portal_"
                                                                             f"{next_build.version}_amd64.deb")
    portal.set_updates(200, manifest)
    before = tree_state(root.path(BUNDLE))
    shown = len(desk.bodies())
    mark = portal.mark()
    desk.panel.click_menu_label(item, CHECK_FOR_UPDATES)
    available = ("Corvane Portal", f"Corvane Portal {next_build.version} is available. "
                                   "Your system's software updates will install it.")
    wait_until(lambda: available in desk.bodies()[shown:], "the tray check's answer", 30)
    # The automatic check (30 s after start) may be running when the tray asks; it is silent.
    running = ("Corvane Portal", "Already checking for updates. You will be told what it finds.")
    assert set(desk.bodies()[shown:]) <= {available, running}, desk.bodies()[shown:]
    assert desk.bodies()[shown:].count(available) == 1, desk.bodies()[shown:]
    assert portal.requests_for("/download/updates.json", since=mark)
    assert tree_state(root.path(BUNDLE)) == before, "nothing under the bundle changed"
    assert app.alive

    # The next release in the repository: apt brings it, the running hidden app follows it.
    serve_repository(portal, out / "apt")
    mark = portal.mark()
    root.run("apt-get", "update", "-q")
    root.run("apt-get", "install", "-y", "-q", "--only-upgrade", "corvane-portal")
    portal.wait_for(f"/download/apt/pool/main/c/corvane-portal/corvane-portal_{next_build.version}_amd64.deb", 5,
                    since=mark)
    assert root.run("dpkg-query", "-W", "-f=${Version}", "corvane-portal").stdout == next_build.version
    # Noticed while the window is in front: the member is not interrupted.
    noticed = f"corvane-portal: version {next_build.version} is installed; this copy restarts into it once its " \
              "window is hidden"
    wait_until(lambda: app.stderr_lines(noticed), "the new version noticed", 40)
    assert app.alive and app.is_mapped()
    # dpkg put new files in place by rename: the running copy still maps the old ones, unchanged.
    mapped = {line.rsplit(f"{BUNDLE}/", 1)[1] for line in Path(f"/proc/{app.pid}/maps").read_text().splitlines()
              if f"{BUNDLE}/" in line}
    assert mapped == {"corvane-portal (deleted)", "libcorvane-shell-gtk.so (deleted)"}, mapped
    # Closed to the tray, it restarts into the new version by itself.
    app.key("ctrl+w")
    app.wait_unmapped(10)
    portal.wait_for("/", 90, since=mark,
                    where=lambda r: (r.user_agent or "").endswith(f"CorvaneDesktop/{next_build.version}"))
    assert app.wait(60) == 0, app.output()[1][-3000:]
    (pid,) = wait_until(lambda: root.processes(*STARTED_AS), "the restarted app", 20)
    assert pid != app.pid and process_arguments(pid) == ["--hidden"]
    relaunched = AppProcess(AdoptedProcess(pid), launcher.env, launcher.artifacts, f"deb-{pid}", ["--hidden"])
    assert not relaunched.is_mapped(), "it came back hidden, as it ran"
    verified = root.run("dpkg", "-V", "corvane-portal", check=False)
    assert verified.returncode == 0 and verified.stdout == "", verified.stdout + verified.stderr
    assert not portal.requests_for(f"/download/corvane-portal_{next_build.version}_amd64.deb") and \
        not portal.requests_for(f"/download/corvane-portal-{next_build.version}-linux-x86_64.tar.gz"), \
        "the app itself downloaded nothing"

    # apt purge: everything of the package goes, the running app quits, the member's files stay.
    data = launcher.data_home / IDENTIFIER
    assert data.is_dir()
    root.run("apt-get", "purge", "-y", "-q", "corvane-portal")
    for path in PACKAGE_FILES:
        assert not os.path.lexists(root.path(path)), f"{path} is left after purge"
    assert relaunched.wait(60) == 0
    assert root.processes(*STARTED_AS) == []
    assert data.is_dir(), "the member's data folder stays"
    assert mimeapps.read_text() == "[Default Applications]\ntext/html=browser.desktop\n"
