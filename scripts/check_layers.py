#!/usr/bin/env python3
"""Checks the include graph of src/: no include points up the module graph, and each outside
library is included only by the module (or the one file) that wraps it.

    python3 scripts/check_layers.py [ROOT]     # ROOT: the source tree, by default this one

Prints one line per offending include, "path:line: message", and exits with status 1 if there is
any. Run by CTest as the test "layers". tests/ and bench/ may include anything and are not read.
"""
import os
import re
import sys

# The modules each module may include from: app -> server -> preview -> core -> extract, query ->
# util. Server and app ask core for what they need from extract.
ALLOWED = {
    "util": {"util"},
    "query": {"query", "util"},
    "extract": {"extract", "util"},
    "core": {"core", "extract", "query", "util"},
    "preview": {"preview", "core", "extract", "query", "util"},
    "server": {"server", "preview", "core", "query", "util"},
    "app": {"app", "server", "preview", "core", "query", "util"},
}

# Outside libraries and who may include them: a path ending in "/" is a folder, else one file.
# A header is matched by its full name, a library folder by the name's first component.
OWNERS = [
    (("sqlite3.h", "sqlite3ext.h"), ("src/core/db.cpp",)),
    (("pcre2.h",), ("src/util/regex.cpp",)),
    (("mupdf/",), ("src/extract/mupdf.h", "src/extract/mupdf.cpp")),
    (("spawn.h",), ("src/util/process.cpp",)),
    (("sys/inotify.h",), ("src/util/inotify_watcher.cpp",)),
    (("boost/",), ("src/server/",)),
    (("libxml/", "zip.h", "gmime/"), ("src/extract/",)),
    (("gtk/", "gdk/", "webkit2/"),
     ("src/app/window_gtk_module.cpp", "src/app/window_host_test.cpp")),
    # GLib and GIO: the window module, and the desktop's list of applications for a file.
    (("glib.h", "glib/", "gio/"),
     ("src/app/window_gtk_module.cpp", "src/app/window_host_test.cpp",
      "src/app/desktop_apps.cpp")),
    (("nlohmann/",), ("src/util/json.h",)),
    (("unicode/",), ("src/util/", "src/query/", "src/extract/")),
]

SUPPORT = "tests/support"
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def _owners(name):
    """The owners of the outside header `name`, or None when no module owns it."""
    for names, owners in OWNERS:
        for n in names:
            if name == n or (n.endswith("/") and name.startswith(n)):
                return owners
    return None


def _owned_by(path, owners):
    return any(path.startswith(o) if o.endswith("/") else path == o for o in owners)


def _target(root, path, quoted, name):
    """Where an include leads: ("module", m), ("support", None) or ("outside", None).

    Quoted names are looked up as the compiler does (the including file's folder, then src/,
    then tests/support); a name not found on disk counts by its first component, so that an
    include of a header still being written is judged too."""
    src = os.path.join(root, "src")
    if quoted:
        for base in (os.path.dirname(os.path.join(root, path)), src, os.path.join(root, SUPPORT)):
            found = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(found):
                rel = os.path.relpath(found, root).replace(os.sep, "/")
                parts = rel.split("/")
                if parts[0] == "src" and len(parts) > 2:
                    return ("module", parts[1])
                if rel.startswith(SUPPORT + "/"):
                    return ("support", None)
                return ("outside", None)
    first = name.split("/")[0]
    if "/" in name and (first in ALLOWED or os.path.isdir(os.path.join(src, first))):
        return ("module", first)
    return ("outside", None)


def check_file(root, path):
    """The offending includes of one file (path relative to root, with "/"), as report lines."""
    module = path.split("/")[1]
    is_test = path.endswith("_test.cpp")
    problems = []
    if module not in ALLOWED:
        return [f"{path}:1: module '{module}' has no row in the layer table of check_layers.py"]
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for lineno, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted, name = m.group(1) == '"', m.group(2).strip()
            shown = f'"{name}"' if quoted else f"<{name}>"
            kind, target = _target(root, path, quoted, name)
            if kind == "module":
                if target not in ALLOWED[module]:
                    problems.append(f"{path}:{lineno}: {shown}: {module} may not include {target}")
            elif kind == "support":
                if not is_test:
                    problems.append(f"{path}:{lineno}: {shown}: only tests include {SUPPORT}")
            else:
                owners = _owners(name)
                if owners is not None and not _owned_by(path, owners):
                    problems.append(f"{path}:{lineno}: {shown} belongs to {', '.join(owners)}")
    return problems


def check_tree(root):
    problems = []
    src = os.path.join(root, "src")
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
            if path.count("/") < 2:
                problems.append(f"{path}:1: source outside a module folder")
                continue
            problems += check_file(root, path)
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    if not os.path.isdir(os.path.join(root, "src")):
        print(f"check_layers: no src/ folder in {root}", file=sys.stderr)
        return 2
    problems = check_tree(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) break the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
