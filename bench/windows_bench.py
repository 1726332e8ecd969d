#!/usr/bin/env python3
"""The self-test's time over one corpus for the Linux build and for the Windows build under Wine,
side by side (Wine's overhead included), and the size of the Windows zip.

The corpus: the test fixtures (every format) copied --copies times, and --texts text files taken
from the machine's own headers and documentation; made in a temporary folder each run. OCR is off
for both (no engine is found), so both read the same text. Each build runs --runs times, each time
into a fresh data folder; the Wine prefix is made once before, outside the times.

    python3 bench/windows_bench.py [--exe build-windows/quillmere.exe] [--linux build/quillmere]
                                   [--zip dist/quillmere-windows-x86_64.zip]
"""
import argparse
import glob
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def build_corpus(dest, copies, texts):
    fixtures = os.path.join(REPO, "tests", "fixtures")
    for i in range(copies):
        shutil.copytree(fixtures, os.path.join(dest, "fixtures%02d" % i))
    sources = sorted(glob.glob("/usr/include/**/*.h", recursive=True)
                     + glob.glob("/usr/share/doc/**/*.txt", recursive=True))
    sources = [s for s in sources if os.path.isfile(s) and 200 < os.path.getsize(s) < 200_000]
    random.Random(7).shuffle(sources)
    for i, src in enumerate(sources[:texts]):
        sub = os.path.join(dest, "text", "d%02d" % (i % 20))
        os.makedirs(sub, exist_ok=True)
        shutil.copy(src, os.path.join(sub, "%05d_%s" % (i, os.path.basename(src))))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", default=os.path.join(REPO, "build-windows", "quillmere.exe"))
    ap.add_argument("--linux", default=os.path.join(REPO, "build", "quillmere"))
    ap.add_argument("--zip", default=os.path.join(REPO, "dist", "quillmere-windows-x86_64.zip"))
    ap.add_argument("--copies", type=int, default=5)
    ap.add_argument("--texts", type=int, default=1500)
    ap.add_argument("--runs", type=int, default=2)
    args = ap.parse_args()
    for p in (args.exe, args.linux):
        if not os.path.isfile(p):
            sys.exit("missing: %s" % p)
    tmp = tempfile.mkdtemp(prefix="qlm-winbench-")
    try:
        corpus = os.path.join(tmp, "corpus")
        build_corpus(corpus, args.copies, args.texts)
        nfiles = sum(len(f) for _, _, f in os.walk(corpus))
        nbytes = sum(os.path.getsize(os.path.join(d, n)) for d, _, f in os.walk(corpus) for n in f)
        wine_env = dict(os.environ, WINEPREFIX=os.path.join(tmp, "wineprefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "QLM_DATA"):
            wine_env.pop(k, None)
        t0 = time.monotonic()
        subprocess.run(["wineboot", "-i"], env=wine_env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=wine_env)
        prefix_s = time.monotonic() - t0
        # The Wine server is kept running between runs, as it is for a user's session.
        server = subprocess.Popen(["wineserver", "-p", "-f"], env=wine_env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def win(p):
            return "Z:" + p.replace("/", "\\")

        builds = {
            "linux": lambda data: ([os.path.abspath(args.linux), "--selftest", corpus, "--query",
                                    "report", "--selftest-out", os.path.join(data, "s.json")],
                                   dict(os.environ, PATH="/nonexistent", QLM_DATA=data)),
            "windows (Wine)": lambda data: (["wine", os.path.abspath(args.exe), "--selftest",
                                             win(corpus), "--query", "report", "--selftest-out",
                                             win(os.path.join(data, "s.json"))],
                                            dict(wine_env, QLM_DATA=win(data))),
        }
        times, summaries = {}, {}
        for run in range(args.runs):
            for name, make in builds.items():
                data = os.path.join(tmp, "data-%s-%d" % (name.split()[0], run))
                os.makedirs(data)
                argv, env = make(data)
                t0 = time.monotonic()
                subprocess.run(argv, env=env, check=True, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                times.setdefault(name, []).append(time.monotonic() - t0)
                with open(os.path.join(data, "s.json")) as f:
                    summaries[name] = f.read()
        server.terminate()
        subprocess.run(["wineserver", "-k"], env=wine_env, stderr=subprocess.DEVNULL)

        print("corpus: %d files, %.1f MB (fixtures x%d, %d text files); %d cores, load %.1f" % (
            nfiles, nbytes / 1e6, args.copies, args.texts, os.cpu_count(), os.getloadavg()[0]))
        print("Wine prefix made once in %.1f s (not counted)" % prefix_s)
        print("%-16s %10s %10s" % ("self-test", "best s", "median s"))
        for name, t in times.items():
            t = sorted(t)
            print("%-16s %10.1f %10.1f" % (name, t[0], t[len(t) // 2]))
        lin, win_ = min(times["linux"]), min(times["windows (Wine)"])
        print("Wine / Linux: %.2fx" % (win_ / lin))
        same = summaries["linux"] == summaries["windows (Wine)"]
        print("summaries %s: %s" % ("the same" if same else "DIFFER", summaries["linux"]))
        if not same:
            print("windows summary: %s" % summaries["windows (Wine)"])
        if os.path.isfile(args.zip):
            print("zip: %s, %.1f MB" % (os.path.relpath(args.zip, REPO),
                                        os.path.getsize(args.zip) / 1e6))
        else:
            print("zip: %s missing (scripts/build-windows.sh writes it)" % args.zip)
        return 0 if same else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
