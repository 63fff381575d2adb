#!/usr/bin/env python3
"""The source tree stands in floors: a file includes only from floors below its own, never up and never
across into another folder of its own floor; the folders below the GTK side include no GTK, GDK or
WebKit header. Prints one line per offending include (file:line) and exits 1 when there is any.

Usage: check_floors.py [SRC_DIR]   (default: the src/ folder beside this script's folder)
"""
import os
import re
import sys

# floor of each top folder under src/ (files directly in src/ belong to the assembly)
FLOORS = {
    "base": 1,
    "shell": 2, "config": 2,
    "acl": 3,
    "dispatch": 4,
    "desktop": 5,
    "plugins": 6,
    "app": 7,
}
ASSEMBLY = "app"
# these folders build without a display; desktop/os/linux/ is the desktop modules' GTK side
NO_GTK = ("base", "config", "acl", "dispatch", "desktop")
GTK_SIDE = "desktop/os/linux/"
GTK_HEADER = re.compile(r"^(gtk|gdk|gdk-pixbuf|gdkx|webkit|webkit2|webkitgtk-[0-9.]+|JavaScriptCore|jsc)(/|\.h$)")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc", ".in")


def top_folder(rel):
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else ASSEMBLY


def check_file(path, rel):
    top = top_folder(rel)
    if top not in FLOORS:
        return [f"{rel}: folder '{top}' has no floor; add it to the table in tools/check_floors.py"]
    gtk_allowed = top not in NO_GTK or rel.startswith(GTK_SIDE)
    found = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for n, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            bracket, target = m.groups()
            if bracket == "<":
                if not gtk_allowed and GTK_HEADER.match(target):
                    found.append(f"{rel}:{n}: includes <{target}>, a GTK/WebKit header, outside the GTK side")
                continue
            other = target.split("/")[0] if "/" in target else None
            if other is None or other not in FLOORS or other == top:
                continue
            if FLOORS[other] > FLOORS[top]:
                found.append(f"{rel}:{n}: '{top}' (floor {FLOORS[top]}) includes \"{target}\" from a higher floor ({FLOORS[other]})")
            elif FLOORS[other] == FLOORS[top]:
                found.append(f"{rel}:{n}: '{top}' includes \"{target}\" across its own floor ({FLOORS[top]})")
    return found


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    src = os.path.normpath(src)
    if not os.path.isdir(src):
        print(f"no such folder: {src}", file=sys.stderr)
        return 2
    problems = []
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            problems += check_file(path, os.path.relpath(path, src).replace(os.sep, "/"))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the floors", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
