#!/usr/bin/env python3
"""The Windows build under Wine, headless, beside the Linux build on the same files.

    python3 tests/windows/wine_test.py build-windows/quillmere.exe build/quillmere

Wine runs in a prefix of its own in a temporary folder (no display: the program is started with
--no-browser or --selftest only). Every check runs the same steps with both builds on the same
folder and compares what they answer, paths written the Windows way (Z:\\...) read as the Linux
path they stand for:

  selftest    the self-test over a copy of the test fixtures (OCR off on both: no engine is
              found), the same summary;
  api         the server with --no-browser, asked from here: status, a root added, its full
              indexing run, searches, previews, a rendered page, the context listing, the
              errors; the same answers;
  unicode     a file whose name has letters outside ASCII found by its word and previewed;
  crash       the worker reading a file killed from outside: that file is the only one lost;
  hostile     the hostile files: the amplifying workbook's text held to its bound, damaged
              Word files recorded as failed; the same rows in both indexes;
  time limit  a file that keeps its reader busy past the time a file may take: its worker is
              killed through the job it runs in, and the run goes on with the next file.

Exit status 0 when every check passes; each failure is printed with both answers.
"""
import argparse
import base64
import copy
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(REPO, "tests", "fixtures")
# A guard against a hung program, far longer than any step takes on a loaded machine; never a
# measure of speed.
GUARD_S = 600

FAILURES = []


def check(name, ok, detail=""):
    print(("ok    " if ok else "FAIL  ") + name + ("" if ok or not detail else "\n" + detail),
          flush=True)
    if not ok:
        FAILURES.append(name)
    return ok


def check_same(name, linux, windows):
    if linux == windows:
        return check(name, True)
    a = json.dumps(linux, indent=1, sort_keys=True, ensure_ascii=False).splitlines()
    b = json.dumps(windows, indent=1, sort_keys=True, ensure_ascii=False).splitlines()
    import difflib
    diff = "\n".join(list(difflib.unified_diff(a, b, "linux", "windows", lineterm=""))[:80])
    return check(name, False, diff)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(pred, guard_s=GUARD_S, step=0.1):
    end = time.monotonic() + guard_s
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            return v
        time.sleep(step)


# --- The two builds ---------------------------------------------------------------------------

class Linux:
    name = "linux"

    def __init__(self, binary, tmp):
        self.binary = os.path.abspath(binary)
        # No OCR engine: the Windows build has none either (no tesseract folder beside it).
        self.env = dict(os.environ, PATH="/nonexistent")
        self.env.pop("QLM_DATA", None)

    def path(self, p):  # a path of this machine as the program writes it
        return p

    def argv(self, args):
        return [self.binary] + args

    def environ(self, data):
        return dict(self.env, QLM_DATA=data)

    def workers(self):  # Linux pids of this build's extraction workers
        return _workers(lambda cmd: cmd and cmd[0] == self.binary)

    def close(self):
        pass


class Wine:
    name = "windows"

    def __init__(self, exe, tmp):
        self.exe = os.path.abspath(exe)
        self.prefix = os.path.join(tmp, "wineprefix")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        # No Mono or Gecko installers asked for when the prefix is made.
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "QLM_DATA"):
            self.env.pop(k, None)
        t0 = time.monotonic()
        subprocess.run(["wineboot", "-i"], env=self.env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=GUARD_S)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=GUARD_S)
        print("      Wine prefix made in %.1f s" % (time.monotonic() - t0), flush=True)

    def path(self, p):
        return "Z:" + p.replace("/", "\\")

    def argv(self, args):
        return ["wine", self.exe] + args

    def environ(self, data):
        return dict(self.env, QLM_DATA=self.path(data))

    def workers(self):
        # Wine shows a Windows process's own command line.
        return _workers(lambda cmd: cmd and cmd[0].lower() == self.path(self.exe).lower())

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)


def _workers(is_ours):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().decode("utf-8", "replace").split("\0")
        except OSError:
            continue
        if is_ours(cmd) and "--qlm-extract-worker" in cmd:
            found.append(int(pid))
    return found


def to_linux(value, build, roots):
    """The answer with every path the Windows way under one of `roots` written as on Linux, and
    the values that differ from run to run (times, ids, durations) left out."""
    if isinstance(value, dict):
        out = {k: to_linux(v, build, roots) for k, v in value.items() if k not in VOLATILE}
        if isinstance(out.get("mtime"), float):
            out["mtime"] = FileTime(out["mtime"])
        return out
    if isinstance(value, list):
        return [to_linux(v, build, roots) for v in value]
    if isinstance(value, str):
        # Files are numbered in the order the run met them, which differs from run to run.
        value = re.sub(r"([?&](?:amp;)?id=)\d+", r"\1#", value)
        if build.name == "windows":
            for r in roots:
                w = build.path(r)
                if value.lower().startswith(w.lower()):
                    return r + value[len(w):].replace("\\", "/")
    return value


class FileTime(float):
    """A file's modification time. Windows keeps it to 100 ns, Linux to the nanosecond, and a
    double holds today's times to about a quarter of a microsecond: equal within two
    microseconds."""

    def __eq__(self, other):
        return isinstance(other, float) and abs(float(self) - float(other)) <= 2e-6

    def __ne__(self, other):
        return not self.__eq__(other)

    __hash__ = float.__hash__


# Keys whose values are times or numbering of this run, not answers about the files.
VOLATILE = {"id", "root", "file", "started", "finished", "indexed", "indexed_at", "elapsed",
            "took", "ms", "time", "last_run", "data_dir", "pid", "port", "token"}


def _ties_sorted(answer):
    """A listing in a fixed order: files of equal rank are listed in the order the run numbered
    them, which differs from run to run."""
    for key in ("results", "files"):
        if isinstance(answer, dict) and isinstance(answer.get(key), list):
            answer[key] = sorted(answer[key], key=lambda r: json.dumps(r, sort_keys=True))
    return answer


# --- The program, started ----------------------------------------------------------------------

class App:
    def __init__(self, build, data, log):
        self.build, self.data = build, data
        os.makedirs(data, exist_ok=True)
        self.proc = subprocess.Popen(
            build.argv(["--no-browser", "--port", str(free_port())]), env=build.environ(data),
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def serving():
            if self.proc.poll() is not None:
                return True
            try:
                with open(os.path.join(data, "running.json")) as f:
                    j = json.load(f)
                self.port, self.token = j["port"], j["token"]
                return self.get("/api/status") is not None
            except (OSError, ValueError, KeyError, urllib.error.URLError):
                return False

        wait_for(serving)
        if self.proc.poll() is not None:
            raise RuntimeError("%s build ended before it served (%s)" % (build.name,
                                                                        self.proc.returncode))

    def call(self, method, target, body=None, raw=False):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, target), method=method,
                                     headers={"X-Token": self.token})
        if body is not None:
            req.data = json.dumps(body).encode()
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=GUARD_S) as r:
                data = r.read()
                status = r.status
        except urllib.error.HTTPError as e:
            data, status = e.read(), e.code
        if raw:
            return status, data
        return status, json.loads(data) if data else None

    def get(self, target, **params):
        if params:
            target += "?" + urllib.parse.urlencode(params)
        return self.call("GET", target)[1]

    def post(self, target, body):
        return self.call("POST", target, body)[1]

    def status(self):
        return self.get("/api/status")

    def add_root_and_wait(self, folder):
        r = self.post("/api/roots/add", {"path": self.build.path(folder)})
        assert r and r.get("ok"), r
        return self.wait_indexed()

    def wait_indexed(self):
        def done():
            s = self.status()["status"]
            return s if not s["running"] and s["phase"] == "done" else None
        s = wait_for(done, step=0.25)
        if not s:
            raise RuntimeError("%s build: indexing run not over" % self.build.name)
        return s

    def close(self):
        try:
            self.post("/api/quit", {})
        except (OSError, urllib.error.URLError):
            pass
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# --- Checks -------------------------------------------------------------------------------------

def _selftest(build, folder, data, query, log):
    out = os.path.join(data, "summary.json")
    os.makedirs(data, exist_ok=True)
    t0 = time.monotonic()
    r = subprocess.run(build.argv(["--selftest", build.path(folder), "--query", query,
                                   "--selftest-out", build.path(out)]),
                       env=build.environ(data), stdin=subprocess.DEVNULL, stdout=log,
                       stderr=subprocess.STDOUT, timeout=GUARD_S)
    took = time.monotonic() - t0
    if r.returncode != 0:
        return {"exit": r.returncode}, took
    with open(out) as f:
        return json.load(f), took


def check_selftest(builds, tmp, log):
    docs = os.path.join(tmp, "fixtures")
    shutil.copytree(FIXTURES, docs)
    got = {}
    for b in builds:
        got[b.name], took = _selftest(b, docs, os.path.join(tmp, "st-" + b.name), "report", log)
        print("      self-test, %s build: %.1f s" % (b.name, took), flush=True)
    check("selftest: the summary has every fixture indexed",
          got["linux"].get("indexed", 0) > 40 and got["linux"].get("ocr") is False,
          json.dumps(got["linux"]))
    check_same("selftest: the same summary", got["linux"], got["windows"])


def _rows(db, sql):
    c = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        return c.execute(sql).fetchall()
    finally:
        c.close()


UNICODE_NAME = "Ça fait çà — Ünïcödé 東京 naïve.txt"


def check_api(builds, tmp, log):
    # A folder whose name has letters beyond ASCII, as the file's below.
    docs = os.path.join(tmp, "Dokumente Übersicht 東京")
    shutil.copytree(FIXTURES, docs)
    with open(os.path.join(docs, UNICODE_NAME), "w", encoding="utf-8") as f:
        f.write("Zwölf Boxkämpfer jagten Victor quer über den großen Sylter Deich: quokkaword.\n")
    apps = {b.name: App(b, os.path.join(tmp, "api-" + b.name), log) for b in builds}
    try:
        norm = {b.name: (lambda v, b=b: to_linux(v, b, [docs])) for b in builds}
        before = {n: norm[n](a.status()) for n, a in apps.items()}
        for n in before:
            before[n].pop("status", None)
        check_same("api: status before any root", before["linux"], before["windows"])

        runs = {n: norm[n](a.add_root_and_wait(docs)) for n, a in apps.items()}
        check("api: the run indexed every file", runs["linux"]["total"] > 40, str(runs["linux"]))
        check_same("api: the indexing run's outcome", runs["linux"], runs["windows"])
        st = {n: norm[n](a.status()) for n, a in apps.items()}
        # A folder on the executable's own drive is stored relative to it on Windows (a stick
        # carried with the program); under Wine that drive is the whole file system.
        for r in st["windows"].get("roots", []):
            r.pop("portable", None)
        for r in st["linux"].get("roots", []):
            r.pop("portable", None)
        for k in ("roots", "stats", "ocr", "settings"):
            check_same("api: status " + k, st["linux"].get(k), st["windows"].get(k))
        # No change notices on Windows yet: its folders are checked by runs instead.
        modes = [r.get("mode") for r in st["windows"]["live"].get("roots", [])]
        check("api: Windows checks its folder (no notices)", modes == ["checked"], str(modes))
        errs = {n: norm[n](a.get("/api/errors")) for n, a in apps.items()}
        check_same("api: errors", errs["linux"], errs["windows"])

        # Searches, their previews and the context listing, file by file.
        ids = {}
        for q in ("report", "river", "harbour", "quokkaword", "page", "sheet", "slide"):
            res = {n: a.get("/api/search", q=q, limit=500) for n, a in apps.items()}
            for n, r in res.items():
                for hit in r.get("results", []):
                    ids.setdefault(n, {})[to_linux(hit["path"], apps[n].build, [docs])
                                          if "path" in hit else hit["name"]] = hit["id"]
            check_same("api: search %r" % q, _ties_sorted(norm["linux"](res["linux"])),
                       _ties_sorted(norm["windows"](res["windows"])))
            ctx = {n: _ties_sorted(norm[n](a.get("/api/context", q=q))) for n, a in apps.items()}
            check_same("api: context %r" % q, ctx["linux"], ctx["windows"])
        shared = sorted(set(ids.get("linux", {})) & set(ids.get("windows", {})))
        check("api: searches found the same files", shared and
              set(ids["linux"]) == set(ids["windows"]),
              "%s\n%s" % (sorted(ids.get("linux", {})), sorted(ids.get("windows", {}))))
        for key in shared:
            pv = {n: norm[n](apps[n].get("/api/preview", id=ids[n][key], q="report"))
                  for n in apps}
            check_same("api: preview of %s" % os.path.basename(key), pv["linux"], pv["windows"])

        # A page of a PDF drawn by both: the same size, nearly the same pixels (the fonts are the
        # same URW faces; their rasteriser versions may still place a pixel differently).
        pdf = next((k for k in shared if k.endswith("text.pdf")), None)
        if check("api: a PDF among the hits", pdf is not None):
            png = {n: apps[n].call("GET", "/api/render?id=%d&p=0&w=600" % ids[n][pdf],
                                   raw=True) for n in apps}
            dims = {n: _png_size(data) if s == 200 else s for n, (s, data) in png.items()}
            check_same("api: render, page size", dims["linux"], dims["windows"])
            if dims["linux"] == dims["windows"] and isinstance(dims["linux"], tuple):
                diff = _png_difference(png["linux"][1], png["windows"][1])
                check("api: render, pixels (%.3f%% differ)" % (100 * diff), diff < 0.02)

        # The file whose name has letters beyond ASCII: found by its word, named, previewed.
        for n, a in apps.items():
            r = a.get("/api/search", q="quokkaword")
            names = [h.get("name") for h in r.get("results", [])]
            check("unicode: %s build finds %s" % (n, UNICODE_NAME), names == [UNICODE_NAME],
                  str(names))
            if names == [UNICODE_NAME]:
                pv = a.get("/api/preview", id=r["results"][0]["id"], q="quokkaword")
                text = json.dumps(pv, ensure_ascii=False)
                check("unicode: %s build previews it" % n,
                      "Boxkämpfer" in text and "quokkaword" in text, text[:400])
                # The applications to open it with: the route finds the file on disk first.
                status, apps_answer = a.call("GET", "/api/apps?id=%d" % r["results"][0]["id"])
                check("unicode: %s build finds it on disk to open it" % n, status == 200,
                      "%s %s" % (status, apps_answer))
    finally:
        for a in apps.values():
            a.close()


def _png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return "not a PNG"
    return struct.unpack(">II", data[16:24])


def _png_pixels(data):
    """Rows of bytes of an 8-bit PNG without interlacing (what the program writes)."""
    w, h = struct.unpack(">II", data[16:24])
    depth, ctype = data[24], data[25]
    chans = {0: 1, 2: 3, 4: 2, 6: 4}[ctype]
    assert depth == 8
    pos, idat = 8, b""
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + n]
        pos += 12 + n
    raw, stride, rows, prev = zlib.decompress(idat), w * chans, [], bytearray(w * chans)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - chans] if i >= chans else 0
            b, c = prev[i], prev[i - chans] if i >= chans else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return rows


def _png_difference(a, b):
    """The share of bytes that differ by more than a quarter of their range."""
    ra, rb = _png_pixels(a), _png_pixels(b)
    total = differ = 0
    for x, y in zip(ra, rb):
        total += len(x)
        differ += sum(1 for p, q in zip(x, y) if abs(p - q) > 64)
    return differ / max(total, 1)


# 300,000 open elements, each end tag of an element that is not among them looked for through
# all of them: the HTML parser takes minutes over it.
def _deep_html(path):
    depth = 300000
    with open(path, "w") as f:
        f.write("<html><body>" + "<b>" * depth + "deep" + "</div>" * depth + "</body></html>")


def check_crash(builds, tmp, log):
    """A worker killed while it reads one file (as a crash in a document library would end it):
    that file is recorded as failed, every other file is indexed, and the run ends."""
    docs = os.path.join(tmp, "crash")
    for i in range(12):
        os.makedirs(docs, exist_ok=True)
        with open(os.path.join(docs, "note%02d.txt" % i), "w") as f:
            f.write("lighthouse note %d\n" % i)
    _deep_html(os.path.join(docs, "deep.html"))
    outcome = {}
    for b in builds:
        app = App(b, os.path.join(tmp, "crash-" + b.name), log)
        try:
            r = app.post("/api/roots/add", {"path": b.path(docs)})
            assert r and r.get("ok"), r

            # Every other file done, the worker on deep.html still reading it. The status's
            # `current` names the file last handed out, which is a note when the other worker
            # went on after deep.html was given out: the count says which file is left.
            def stuck():
                s = app.status()["status"]
                return s["running"] and s["done"] == s["total"] - 1 and s["total"] == 13 and \
                    b.workers()
            pids = wait_for(stuck, step=0.25)
            if not check("crash: %s build reaches deep.html with a worker" % b.name, pids,
                         json.dumps(app.status()["status"])):
                continue
            # A file whose worker crashed is tried once more in a fresh worker before it is
            # recorded as failed: that worker is killed too, rather than left reading deep.html
            # until the time limit.
            for attempt in range(2):
                for pid in pids:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                if attempt == 0:
                    def retried():
                        if not app.status()["status"]["running"]:
                            return "over"
                        return [p for p in b.workers() if p not in pids] or None
                    again = wait_for(retried, step=0.25)
                    if again == "over":
                        break
                    pids = again
            s = app.wait_indexed()
            hits = app.get("/api/search", q="lighthouse")
            errs = to_linux(app.get("/api/errors"), b, [docs])
            outcome[b.name] = {"errors": s["errors"], "failed": s["failed"], "total": s["total"],
                               "found": hits["total_files"],
                               "failed_files": sorted(e.get("name", "") for e in
                                                      (errs if isinstance(errs, list) else
                                                       errs.get("files", [])))}
        finally:
            app.close()
    check("crash: only deep.html lost on Linux",
          outcome.get("linux", {}).get("found") == 12, json.dumps(outcome.get("linux")))
    check_same("crash: the same outcome", outcome.get("linux"), outcome.get("windows"))


def check_hostile(builds, tmp, log):
    docs = os.path.join(tmp, "hostile")
    os.makedirs(docs)
    shutil.copy(os.path.join(FIXTURES, "ooxml/hostile/amplify.xlsx"), docs)
    shutil.copy(os.path.join(FIXTURES, "ooxml/report.docx"), os.path.join(docs, "fine.docx"))
    # Rewritten with document.xml cut in half, or holding a control character XML forbids.
    import zipfile
    src = zipfile.ZipFile(os.path.join(docs, "fine.docx"))
    for name, change in (("truncated.docx", lambda d: d[:len(d) // 2]),
                         ("control.docx", lambda d: d.replace(b"</w:t>", b"\x01</w:t>", 1))):
        with zipfile.ZipFile(os.path.join(docs, name), "w", zipfile.ZIP_DEFLATED) as z:
            for i in src.infolist():
                data = src.read(i)
                z.writestr(i.filename, change(data) if i.filename == "word/document.xml" else data)
    rows = {}
    for b in builds:
        data = os.path.join(tmp, "hostile-" + b.name)
        summary, _ = _selftest(b, docs, data, "report", log)
        db = os.path.join(data, "index.db")
        rows[b.name] = {
            "summary": summary,
            "files": _rows(db, "SELECT name, status, coalesce(error, '') FROM files ORDER BY name"),
            "text": _rows(db, "SELECT f.name, sum(length(s.body)) - count(*) FROM segs s "
                              "JOIN files f ON s.rowid BETWEEN f.seg_lo AND f.seg_hi "
                              "WHERE s.loc >= 0 GROUP BY f.name ORDER BY f.name"),
        }
    amp = dict(rows["linux"]["text"]).get("amplify.xlsx", 0)
    check("hostile: the workbook's text is held to its bound", 0 < amp <= 31457280, str(amp))
    check_same("hostile: the same rows", rows["linux"], rows["windows"])


# The time a file may take when no OCR is asked for.
LIMIT_S = 120


def check_time_limit(builds, tmp, log):
    """deep.html alone keeps its reader busy past the 120 s a file may take: the worker is killed
    (on Windows through its job object) and the file is tried once more in another worker (killed
    from here); then it is recorded as the Linux build records a file that ends its worker twice,
    and the run goes on with the next file. The Windows build alone: the rule is the same on
    Linux, where the pool's own tests check it with a short limit."""
    docs = os.path.join(tmp, "slow")
    os.makedirs(docs)
    _deep_html(os.path.join(docs, "deep.html"))
    with open(os.path.join(docs, "after.txt"), "w") as f:
        f.write("lighthouse after\n")
    # A copy of the program of its own: the crash check, running meanwhile, kills the workers of
    # the program it tests, which it tells by their command line.
    b = copy.copy(builds[-1])
    exe = getattr(b, "exe", None) or b.binary
    own = os.path.join(tmp, "slow-program", os.path.basename(exe))
    os.makedirs(os.path.dirname(own))
    shutil.copy2(exe, own)
    if hasattr(b, "exe"):
        b.exe = own
    else:
        b.binary = own
    data = os.path.join(tmp, "slow-" + b.name)
    # Once the program has killed the first worker at the limit, the worker that tries the file
    # again is killed from here, as a crash would end it: the outcome is the same, in half the
    # time.
    def retry_killer():
        start, seen, limit_passed = time.monotonic(), set(), False
        while not done.is_set():
            now = set(b.workers())
            if seen - now and time.monotonic() - start >= LIMIT_S:
                limit_passed = True  # a worker the program had is gone
            if limit_passed and now - seen:  # the workers of the pass that tries it again
                for pid in now - seen:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                return
            seen |= now
            done.wait(0.25)
    done = threading.Event()
    killer = threading.Thread(target=retry_killer)
    killer.start()
    try:
        summary, took = _selftest(b, docs, data, "lighthouse", log)
    finally:
        done.set()
        killer.join()
    rows = _rows(os.path.join(data, "index.db"),
                 "SELECT name, status, coalesce(error, '') FROM files ORDER BY name")
    print("      time limit, %s build: %.1f s" % (b.name, took), flush=True)
    check("time limit: %s build kills the worker and goes on" % b.name,
          summary.get("files") == 1 and summary.get("errors") == 1 and
          rows == [("after.txt", "ok", ""),
                   ("deep.html", "error", "Extraction crashed (file may be corrupt)")],
          json.dumps([summary, rows]))
    check("time limit: no worker left behind", not b.workers(), str(b.workers()))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("exe", help="the Windows build (quillmere.exe)")
    ap.add_argument("linux", help="the Linux build of the same tree (build/quillmere)")
    ap.add_argument("--only", nargs="*", help="only these checks (selftest api crash hostile time)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = ap.parse_args()
    for p in (args.exe, args.linux):
        if not os.path.isfile(p):
            sys.exit("missing: %s" % p)
    if shutil.which("wine") is None:
        sys.exit("wine is not installed (scripts/deps.sh --windows)")
    tmp = tempfile.mkdtemp(prefix="qlm-wine-")
    log_path = os.path.join(tmp, "programs.log")
    t0 = time.monotonic()
    builds = []
    try:
        with open(log_path, "ab") as log:
            builds = [Linux(args.linux, tmp), Wine(args.exe, tmp)]
            checks = {"selftest": check_selftest, "api": check_api, "crash": check_crash,
                      "hostile": check_hostile, "time": check_time_limit}
            def run(name, fn):
                try:
                    fn(builds, tmp, log)
                except Exception as e:  # one check's failure does not hide the others
                    check(name + ": ran to the end", False, "%s: %s" % (type(e).__name__, e))
            chosen = [(n, fn) for n, fn in checks.items() if not args.only or n in args.only]
            # The time-limit check mostly waits for the limit to pass: it runs beside the others.
            beside = [threading.Thread(target=run, args=c) for c in chosen if c[0] == "time"]
            for t in beside:
                t.start()
            for name, fn in chosen:
                if name != "time":
                    run(name, fn)
            for t in beside:
                t.join()
    finally:
        for b in builds:
            b.close()
        if args.keep or FAILURES:
            print("kept: %s (the programs' output in programs.log)" % tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    print("%s in %.0f s" % ("FAILED: " + ", ".join(FAILURES) if FAILURES else "all passed",
                           time.monotonic() - t0))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
