#!/usr/bin/python3
"""Prints the folder of the controller's per-user settings file, as the
program finds it: the Name in "setting.inf" beside the executable (read by
the rules of the program's INI store), "Sorvane Quillon" when that file does
not load, inside $XDG_CONFIG_HOME or $HOME/.config.  Prints nothing when the
program keeps no settings (a setting.inf without Name, or no configuration
folder).  run.sh creates the folder, which the program never does.

Usage: settings-folder.py EXECUTABLE
"""

import os
import sys

DEFAULT_NAME = b"Sorvane Quillon"
MAX_FILE = 1 << 20


def trim(text):
    stripped = text.strip(b" ")
    return stripped if stripped else text  # a text of spaces stays as it is


def folder_name(setting_inf):
    """The Name the program reads, or None when the file does not load."""
    try:
        if not os.path.isfile(setting_inf) or os.path.getsize(setting_inf) > MAX_FILE:
            return None
        with open(setting_inf, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if len(data) >= 3 and data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    if any(b < 0x20 and b not in (0x0D, 0x0A) for b in data):
        return None
    section = b"global"
    values = {}
    for line in data.replace(b"\r", b"\n").split(b"\n"):
        line = line.lstrip(b" ")
        if not line or line.startswith((b";", b"#", b"//")):
            continue
        if line.startswith(b"["):
            line = line.rstrip(b" ")
            if line.endswith(b"]"):
                inner = line[1:-1]
                section = trim(inner) if inner else b"global"
            continue
        key, equals, value = line.partition(b"=")
        key = key.rstrip(b" ")
        if equals and key:
            values[(section, key)] = trim(value)
    return values.get((b"global", b"Name"), b"")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    executable = os.path.realpath(sys.argv[1])
    name = folder_name(os.path.join(os.path.dirname(executable), "setting.inf"))
    if name is None:
        name = DEFAULT_NAME
    config = os.environb.get(b"XDG_CONFIG_HOME", b"")
    if not config.startswith(b"/"):
        home = os.environb.get(b"HOME", b"")
        config = home + b"/.config" if home.startswith(b"/") else b""
    if not name or not config:
        return
    sys.stdout.buffer.write(config + b"/" + name + b"\n")


if __name__ == "__main__":
    main()
