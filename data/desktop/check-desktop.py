#!/usr/bin/env python3
"""Checks that the desktop files say what the built programs do:

    check-desktop.py SOURCE_DIR BUILD_DIR QUENBRILL [QUENBRILL_GUI]

- the desktop entry offers the MIME type of every format quenbrill reads,
- the man page of quenbrill names every command and every option, and the
  one of the window every option of its --help,
- the AppStream release is the version quenbrill reports,
- each rendered icon has its size.
"""

import re
import struct
import subprocess
import sys
from pathlib import Path

# First extension of a format, as 'quenbrill formats' lists it -> its MIME type.
MIME = {"tif": "image/tiff", "gif": "image/gif", "jpg": "image/jpeg", "pcx": "image/x-pcx",
        "bmp": "image/bmp", "png": "image/png", "tga": "image/x-tga"}


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout


def man_text(page):
    """The words of a roff page, with its escapes of '-' undone."""
    return page.read_text().replace("\\-", "-").replace("\\fB", "").replace("\\fR", "") \
        .replace("\\fI", "")


def main(src, out, cli, gui=None):
    src, out = Path(src), Path(out)
    problems = []

    entry = (src / "quenbrill-gui.desktop").read_text()
    offered = set(re.search(r"^MimeType=(.*)$", entry, re.M).group(1).strip(";").split(";"))
    for line in run(cli, "formats").splitlines():
        _, name, exts, can_read, _ = line.split("\t")
        first = exts.split(";")[0].lower()
        if can_read == "read" and MIME.get(first) not in offered:
            problems.append(f"desktop entry: no MIME type for {name} ({first})")

    page = man_text(out / "quenbrill.1")
    commands = re.findall(r"^  (\w+)\s{2,}", run(cli, "--help").split("Subcommands:")[1], re.M)
    for command in commands:
        if f"quenbrill {command}" not in page:
            problems.append(f"quenbrill.1: no command {command}")
        for names in re.findall(r"^  (-[-\w,]+)", run(cli, command, "--help"), re.M):
            option = names.split(",")[-1]  # the long name
            if option != "--help" and not re.search(rf"(^|[\s,]){re.escape(option)}\b", page, re.M):
                problems.append(f"quenbrill.1: {command} has no {option}")

    if gui:
        gui_page = man_text(src / "quenbrill-gui.1")
        for option in re.findall(r"--[\w-]+", run(gui, "--help")):
            if option not in gui_page:
                problems.append(f"quenbrill-gui.1: no {option}")

    version = run(cli, "--version").split()[-1]
    metainfo = next(out.glob("*.metainfo.xml")).read_text()
    if f'<release version="{version}"' not in metainfo:
        problems.append(f"metainfo: the release is not {version}")

    for png in out.glob("icons/*/quenbrill-gui.png"):
        size = int(png.parent.name.split("x")[0])
        width, height = struct.unpack(">II", png.read_bytes()[16:24])
        if (width, height) != (size, size):
            problems.append(f"{png}: {width}x{height}, not {size}x{size}")

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
