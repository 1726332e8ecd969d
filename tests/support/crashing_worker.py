#!/usr/bin/env python3
"""Stands in front of the real extraction worker for tests of the worker pool.

Every job is forwarded to a real worker process (QLM_REAL_WORKER), except that a file whose name
holds "crash" kills this process mid-file, the way a crashing document library would; "flaky"
does so only the first time (a marker file beside it remembers), "slow" waits 3 seconds first, and
"stuck" never answers, like a reader caught in a file it cannot finish; "vanish" is moved away
while the real worker reads it, the first time only, as when its folder is renamed for a moment.
"""
import os
import signal
import struct
import subprocess
import sys
import time


def recv(f):
    head = f.read(4)
    if len(head) < 4:
        return None
    (n,) = struct.unpack("<I", head)
    return f.read(n)


def send(f, data):
    f.write(struct.pack("<I", len(data)) + data)
    f.flush()


def main():
    real = subprocess.Popen(
        [os.environ["QLM_REAL_WORKER"], "--qlm-extract-worker", str(os.getpid())],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    while True:
        path = recv(inp)
        if path is None:
            return
        opts = recv(inp)
        name = os.path.basename(path)
        if b"crash" in name:
            os.kill(os.getpid(), signal.SIGKILL)
        if b"flaky" in name:
            marker = path + b".crashed"
            if not os.path.exists(marker):
                open(marker, "wb").close()
                os.kill(os.getpid(), signal.SIGKILL)
        if b"slow" in name:
            time.sleep(3)
        if b"stuck" in name:
            while True:
                time.sleep(3600)
        away = None
        # A hidden marker, which the scan leaves out.
        marker = os.path.join(os.path.dirname(path), b"." + name + b".vanished")
        if b"vanish" in name and not os.path.exists(marker):
            open(marker, "wb").close()
            away = path + b".away"
            os.rename(path, away)
        send(real.stdin, path)
        send(real.stdin, opts)
        result = recv(real.stdout)
        if away:
            os.rename(away, path)
        send(out, result)


main()
