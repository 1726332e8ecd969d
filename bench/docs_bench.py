#!/usr/bin/env python3
"""Documentation-folder benchmark: files indexed and the time of a full run, this build beside a
previous one (by default the main checkout's build), on a copy of the machine's documentation
folder (/usr/share/doc: README, copyright, changelogs, files without an extension, compressed
files and other binaries side by side).

Two figures per build, each from a fresh data folder through the hidden self-test mode (one
full indexing run): the whole copy, where this build also indexes text files whose names the
type table does not list, and the part of the copy that both builds index (files with listed
extensions only), which compares the run time for the same set of files. Each run is made
`--repeat` times, alternating the builds, and the median is printed.

    python3 bench/docs_bench.py [--binary build/quillmere] [--before /work/main/build/quillmere]
                                [--docs /usr/share/doc] [--repeat 3]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LISTED = set("""pdf docx docm dotx doc odt ott rtf wpd xlsx xlsm xltx xls ods ots csv tsv pptx pptm
ppsx potx ppt odp otp epub mobi fb2 xps oxps cbz html htm xhtml mht eml jpg jpeg png gif bmp tif
tiff webp jfif txt md markdown log json xml yaml yml ini cfg conf toml py js ts tsx jsx java c h
cpp hpp cs go rs rb php sh bat ps1 sql css scss tex srt vtt rst properties swift kt pl lua r m vb
svg odg""".split())


def listed(name):
    stem, dot, ext = name.rpartition(".")
    return bool(dot) and stem.strip(".") != "" and ext.lower() in LISTED


def copy_tree(src, dest, only_listed):
    """Copies regular files and links (as links) of `src`; hidden entries are left out, as the
    default settings skip them anyway."""
    count = 0
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames[:] = [d for d in dirnames if not d.startswith(".")]
        rel = os.path.relpath(dirpath, src)
        for name in filenames:
            if name.startswith(".") or (only_listed and not listed(name)):
                continue
            s = os.path.join(dirpath, name)
            d = os.path.join(dest, rel, name)
            os.makedirs(os.path.dirname(d), exist_ok=True)
            if os.path.islink(s):
                os.symlink(os.readlink(s), d)
            elif os.path.isfile(s):
                shutil.copy2(s, d)
            count += 1
    return count


def run(binary, folder):
    """One full run from an empty data folder: (seconds, files indexed)."""
    with tempfile.TemporaryDirectory(prefix="qlm-docs-bench-") as data:
        out = os.path.join(data, "summary.json")
        env = dict(os.environ, QLM_DATA=data)
        t = time.monotonic()
        subprocess.run([binary, "--selftest", folder, "--query", "copyright", "--selftest-out", out],
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.monotonic() - t
        with open(out) as f:
            return elapsed, json.load(f)["indexed"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "build", "quillmere"))
    ap.add_argument("--before", default="/work/main/build/quillmere")
    ap.add_argument("--docs", default="/usr/share/doc")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    for b in (args.binary, args.before):
        if not os.access(b, os.X_OK):
            sys.exit("not an executable: " + b)

    with tempfile.TemporaryDirectory(prefix="qlm-docs-") as tmp:
        whole, same = os.path.join(tmp, "whole"), os.path.join(tmp, "listed")
        n_whole = copy_tree(args.docs, whole, False)
        n_same = copy_tree(args.docs, same, True)
        print("Documentation folder %s: %d files (%d with listed extensions)"
              % (args.docs, n_whole, n_same))
        print("%d runs per figure, builds alternating; medians" % args.repeat)
        print()
        print("%-34s %10s %10s %10s %10s %8s" % ("", "before", "", "after", "", ""))
        print("%-34s %10s %10s %10s %10s %8s" % ("folder", "indexed", "seconds", "indexed",
                                                 "seconds", "ratio"))
        for label, folder in (("whole copy", whole), ("listed extensions (same files)", same)):
            times = {"before": [], "after": []}
            indexed = {}
            for _ in range(args.repeat):
                for key, binary in (("before", args.before), ("after", args.binary)):
                    secs, n = run(binary, folder)
                    times[key].append(secs)
                    indexed[key] = n
            tb, ta = statistics.median(times["before"]), statistics.median(times["after"])
            print("%-34s %10d %10.2f %10d %10.2f %7.2fx" % (label, indexed["before"], tb,
                                                           indexed["after"], ta, ta / tb))


if __name__ == "__main__":
    main()
