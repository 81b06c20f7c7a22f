"""The build under test and the checkout it came from."""
from __future__ import annotations

import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

SOURCE_ROOT = Path(__file__).resolve().parents[3]


def read_cmake_cache(build_dir: Path) -> dict[str, str]:
    values = {}
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
        m = re.match(r"^([A-Za-z0-9_]+):[A-Z]+=(.*)$", line)
        if m:
            values[m.group(1)] = m.group(2)
    return values


def run_script(name: str, *args: str, env: dict[str, str]) -> subprocess.CompletedProcess:
    """One of the project's scripts/, as a user runs it."""
    return subprocess.run([sys.executable, str(SOURCE_ROOT / "scripts" / name), *args], env=env, capture_output=True,
                          text=True, timeout=120)


@dataclass
class DevCert:
    cert: Path
    key: Path


@dataclass
class UpdateKeys:
    public: Path
    secret: Path
    apt_key: Path  # the OpenPGP secret key that signs the apt repository (no passphrase)

    def sign(self, file: Path, trusted_comment: str | None = None) -> Path:
        """Signs file with minisign; returns the .minisig path."""
        cmd = ["minisign", "-S", "-s", str(self.secret), "-m", str(file)]
        if trusted_comment is not None:
            cmd += ["-t", trusted_comment]
        subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, capture_output=True)
        return Path(str(file) + ".minisig")
