#!/usr/bin/env python3
"""Fails when an include runs back up a layer, or names a header the layer may not use.

Layers, lowest first: core, platform, the feature modules (every other folder of src/), app,
and main.cpp. core includes only core; platform only core and platform; a module core,
platform and modules, with no cycle between module folders; app anything but main; main.cpp
only app. Generated headers ("embedded/...") may be included anywhere.

Project headers are included in quotes and named from src/ ("core/x.hpp"): an angle-bracket
include of one, or any include with "../", fails. The toolkit's headers (GTK, GDK, GLib, GIO,
WebKitGTK, JavaScriptCore, libsoup, libsecret, libnotify) are for platform only.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
GENERATED = {"embedded"}

# System headers a layer may not include unless it is listed: (name prefixes, layers).
SYSTEM_ONLY_IN = [
    (("gtk/", "gdk/", "gdk-pixbuf/", "glib", "gio/", "gobject/", "webkit2/", "webkit/", "JavaScriptCore/",
      "jsc/", "libsoup/", "libsecret/", "libnotify/"), {"platform"}, "a toolkit header"),
]


def layer(folder):
    return {"core": 0, "platform": 1, "app": 3, "main.cpp": 4}.get(folder, 2)


def is_project_header(src, target):
    parts = target.split("/")
    return len(parts) >= 2 and (parts[0] in GENERATED or (src / parts[0]).is_dir())


def check(src):
    problems = []
    module_edges = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or not path.is_file():
            continue
        rel = path.relative_to(src)
        owner = rel.parts[0]
        for quote, target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if "../" in target:
                problems.append(f"{rel}: includes {target}: name project headers from src/, without ../")
                continue
            if quote == "<":
                if is_project_header(src, target):
                    problems.append(f"{rel}: includes <{target}>: project headers are included in quotes")
                    continue
                for prefixes, layers, what in SYSTEM_ONLY_IN:
                    if target.startswith(prefixes) and owner not in layers:
                        problems.append(f"{rel}: includes <{target}>, {what}, which only "
                                        f"{', '.join(sorted(layers))} may include")
                continue
            parts = target.split("/")
            if len(parts) < 2 or parts[0] in GENERATED:
                continue
            folder = parts[0]
            if folder == owner:
                continue
            if not (src / folder).is_dir():
                continue
            mine, theirs = layer(owner), layer(folder)
            allowed = theirs < mine or (mine == 2 and theirs == 2)
            if owner == "main.cpp":
                allowed = folder == "app"
            if not allowed:
                problems.append(f"{rel}: includes {target}, which runs back up a layer")
            elif mine == 2 and theirs == 2:
                module_edges.setdefault(owner, {}).setdefault(folder, str(rel))
    # Modules form no cycle.
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(module_edges.get(node, {})):
            if state.get(nxt) == "open":
                cycle = trail[trail.index(nxt):] + [nxt] if nxt in trail else [node, nxt]
                problems.append("modules include each other: " + " -> ".join(cycle) +
                                f" (first via {module_edges[node][nxt]})")
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(module_edges):
        if node not in state:
            visit(node, [node])
    return problems


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    problems = check(src)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
