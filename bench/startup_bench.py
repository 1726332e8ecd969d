#!/usr/bin/env python3
"""Start-to-serving benchmark: the portable bundle (launcher, $ORIGIN libraries) beside the plain
build run from its build folder, measured in the same run, alternating, each start with a fresh
data folder and no user interface. The time is from starting the process to the first answer
of /api/ping; the figure that counts is the ratio of the medians (bundle / build).

    python3 bench/startup_bench.py [--build build/quillmere]
                                   [--bundle dist/quillmere-linux-x86_64/quillmere] [--runs 9]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ping(port, token):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/ping", headers={"X-Token": token})
    with urllib.request.urlopen(req, timeout=2) as r:
        return json.load(r).get("app") == "Tobrin-Quillmere"


def quit_app(port, token):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/quit", data=b"{}",
                                 headers={"X-Token": token}, method="POST")
    try:
        urllib.request.urlopen(req, timeout=5).read()
    except OSError:
        pass


def one_start(binary):
    data = tempfile.mkdtemp(prefix="qlm-startup-")
    try:
        env = dict(os.environ, QLM_DATA=data)
        instance = os.path.join(data, "running.json")
        t0 = time.perf_counter()
        p = subprocess.Popen([binary, "--no-browser", "--port", "0"], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        while True:
            if p.poll() is not None:
                raise SystemExit(f"{binary} ended with status {p.returncode} before serving")
            try:
                with open(instance) as f:
                    info = json.load(f)
                if ping(info["port"], info["token"]):
                    break
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(0.002)
        elapsed = time.perf_counter() - t0
        quit_app(info["port"], info["token"])
        p.wait(timeout=30)
        return elapsed
    finally:
        shutil.rmtree(data, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/quillmere"))
    ap.add_argument("--bundle", default=os.path.join(ROOT, "dist/quillmere-linux-x86_64/quillmere"))
    ap.add_argument("--runs", type=int, default=9)
    a = ap.parse_args()
    times = {"build": [], "bundle": []}
    one_start(a.build)  # warm the page cache for both before measuring
    one_start(a.bundle)
    for _ in range(a.runs):
        times["build"].append(one_start(a.build))
        times["bundle"].append(one_start(a.bundle))
    med = {k: statistics.median(v) for k, v in times.items()}
    for k, v in times.items():
        print(f"{k:7s} median {med[k] * 1000:7.1f} ms  (min {min(v) * 1000:.1f}, "
              f"max {max(v) * 1000:.1f}, {len(v)} starts)")
    print(f"ratio bundle/build: {med['bundle'] / med['build']:.2f} (budget 1.5)")


if __name__ == "__main__":
    main()
