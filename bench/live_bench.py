#!/usr/bin/env python3
"""Live-index benchmark, on the real binary with a data folder and a root of its own:

1. Save to searchable: a file is written and closed, then /api/search is asked every 10 ms until
   its new word is found; median and worst of `--saves` saves (100).
2. Idle cost: processor seconds (user + system, from /proc) the process uses in `--idle` seconds
   (60) with nothing changing, the root watched, beside the same with watching off (the
   reference: the process without the live index).
3. Memory: resident size of the process after a whole run that watches `--folders` folders,
   beside the same process after two whole runs without watches, per 10,000 folders.
4. Burst: `--burst` (10,000) new files written into a watched folder at once, the time until
   every one is searchable, beside a whole run over the same files from an empty index.

The tree is `--folders` folders (10,000) of `--per-folder` files (2) each. The issue's figure of
100,000 watched files is `--per-folder 10`; on a shared two-core machine a smaller tree gives
the same idle figure (a watched root costs nothing per file at rest, only per folder).

    python3 bench/live_bench.py [--binary build/quillmere] [--folders 10000] [--per-folder 2]
                                [--saves 100] [--idle 60] [--burst 10000]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class App:
    def __init__(self, binary, data):
        self.data = data
        env = dict(os.environ, QLM_DATA=data)
        self.proc = subprocess.Popen([binary, "--no-browser", "--port", str(free_port())], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        path = os.path.join(data, "running.json")
        for _ in range(2000):
            try:
                with open(path) as f:
                    j = json.load(f)
                if j.get("pid") == self.proc.pid:
                    self.port, self.token = j["port"], j["token"]
                    return
            except (OSError, ValueError):
                pass
            time.sleep(0.01)
        raise RuntimeError("the application did not start")

    def call(self, method, path, body=None, **params):
        url = f"http://127.0.0.1:{self.port}{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(url, data=data, method=method,
                                     headers={"X-Token": self.token, "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=120) as r:
            return json.loads(r.read())

    def status(self):
        return self.call("GET", "/api/status")

    def wait_idle(self, files=None):
        while True:
            s = self.status()
            if not s["status"]["running"] and s["status"]["phase"] != "idle" and (
                    files is None or s["stats"]["files"] == files):
                return s
            time.sleep(0.05)

    def found(self, word):
        return self.call("GET", "/api/search", q=word, prefix="0")["total_files"]

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def folders_in(top):
    """The folders a walk of `top` watches: `top` and every folder beneath it."""
    return sum(1 for _ in os.walk(top))


def wait_watched(app, top):
    want = folders_in(top)
    while app.status()["live"]["watches"] != want:
        time.sleep(0.05)


def make_tree(top, folders, per_folder):
    for d in range(folders):
        folder = os.path.join(top, f"d{d // 100:03d}", f"e{d % 100:02d}")
        os.makedirs(folder, exist_ok=True)
        for i in range(per_folder):
            with open(os.path.join(folder, f"f{i}.txt"), "w") as f:
                f.write(f"tree word{d}x{i}\n")
    return folders * per_folder


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "build", "quillmere"))
    ap.add_argument("--folders", type=int, default=10000)
    ap.add_argument("--per-folder", type=int, default=2)
    ap.add_argument("--saves", type=int, default=100)
    ap.add_argument("--idle", type=float, default=60)
    ap.add_argument("--burst", type=int, default=10000)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="qlm-live-bench-")
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        t = time.monotonic()
        files = make_tree(root, args.folders, args.per_folder)
        print(f"tree: {args.folders:,} folders, {files:,} files (made in {time.monotonic() - t:.1f} s)")
        app = App(args.binary, os.path.join(work, "data"))
        try:
            # Memory first: the same two whole runs without watches, then one that adds them. The
            # runs' own peak is reached by then, so what grows is the watches' bookkeeping.
            app.call("POST", "/api/settings", {"watch": False})
            t = time.monotonic()
            app.call("POST", "/api/roots/add", {"path": root})
            app.wait_idle(files)
            first_s = time.monotonic() - t
            app.call("POST", "/api/index", {})
            app.wait_idle(files)
            rss_off = app.rss_kib()
            app.call("POST", "/api/settings", {"watch": True})
            wait_watched(app, root)
            app.wait_idle(files)
            rss_on = app.rss_kib()
            live = app.status()["live"]
            print(f"first run: {first_s:.1f} s; live: {live['roots']}, {live['watches']:,} watches")
            per = (rss_on - rss_off) * 10000 / max(1, args.folders)
            print(f"memory: resident {rss_off / 1024:.1f} MiB after two runs without watches, "
                  f"{rss_on / 1024:.1f} MiB after one that watches {live['watches']:,} folders: "
                  f"{per / 1024:.2f} MiB per 10,000 watched folders (process; the kernel keeps "
                  f"its own inotify marks besides)")

            # 1. Save to searchable.
            saves = os.path.join(root, "saves")
            os.makedirs(saves)
            wait_watched(app, root)
            lat = []
            for i in range(args.saves):
                word = f"saved{i}word"
                with open(os.path.join(saves, f"s{i % 10}.txt"), "w") as f:
                    f.write(f"{word} and some more text\n")
                t0 = time.monotonic()
                while app.found(word) == 0:
                    time.sleep(0.01)
                lat.append(time.monotonic() - t0)
            print(f"save to searchable ({args.saves} saves): median {statistics.median(lat) * 1000:.0f} ms, "
                  f"worst {max(lat) * 1000:.0f} ms (debounce {500} ms of it)")
            app.wait_idle()

            # 2. and 3. Idle cost and memory, watched and not.
            def idle_cpu():
                time.sleep(1)
                c0 = app.cpu_seconds()
                time.sleep(args.idle)
                return app.cpu_seconds() - c0

            watched_cpu = idle_cpu()
            app.call("POST", "/api/settings", {"watch": False})
            off_cpu = idle_cpu()
            print(f"idle {args.idle:.0f} s, {files:,} files in {args.folders:,} folders: watched "
                  f"{watched_cpu:.3f} CPU s, not watched (reference) {off_cpu:.3f} CPU s")
            app.call("POST", "/api/settings", {"watch": True})
            app.wait_idle()
            wait_watched(app, root)

            # 4. A burst of new files, beside a whole run over the same files.
            burst = os.path.join(root, "burst")
            os.makedirs(burst)
            wait_watched(app, root)
            before = app.status()["stats"]["files"]
            t0 = time.monotonic()
            for i in range(args.burst):
                with open(os.path.join(burst, f"b{i}.txt"), "w") as f:
                    f.write(f"burst word b{i}\n")
            wrote = time.monotonic() - t0
            app.wait_idle(before + args.burst)
            burst_s = time.monotonic() - t0
        finally:
            app.stop()

        # The whole run over the same files, from an empty index.
        alone = os.path.join(work, "alone")
        shutil.move(burst, alone)
        app = App(args.binary, os.path.join(work, "data2"))
        try:
            t0 = time.monotonic()
            app.call("POST", "/api/roots/add", {"path": alone})
            app.wait_idle(args.burst)
            full_s = time.monotonic() - t0
        finally:
            app.stop()
        print(f"burst of {args.burst:,} new files (written in {wrote:.1f} s): all searchable after "
              f"{burst_s:.1f} s; a whole run over the same files: {full_s:.1f} s "
              f"(ratio {burst_s / full_s:.2f})")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
