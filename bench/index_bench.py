#!/usr/bin/env python3
"""Indexing benchmark: a full index of a mixed corpus, beside two references measured in the
same run on the same files: the bare text extraction of the PDFs with MuPDF's own tool, and a
full index by Recoll.

The corpus is built once from text already on the machine (system headers, Python sources,
documentation), with PDFs and XLSX files made by LibreOffice and DOCX files made by pandoc, and
kept outside the repository (default ~/.cache/quillmere-bench/corpus).

    python3 bench/index_bench.py [--binary build/quillmere] [--corpus DIR] [--files 4000]
"""
import argparse
import glob
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def sh(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def ensure_tools():
    # Recoll reads PDFs through pdftotext and office files through its Python filters: without
    # them it skips those files and the comparison would flatter it.
    need = {"soffice": "libreoffice-writer libreoffice-calc", "pandoc": "pandoc",
            "mutool": "mupdf-tools", "recollindex": "recoll", "pdftotext": "poppler-utils",
            "antiword": "antiword python3-lxml"}
    missing = [pkg for tool, pkg in need.items() if shutil.which(tool) is None]
    if missing:
        sh(["apt-get", "install", "-y", "-q", "--no-install-recommends"] + " ".join(missing).split())


def build_corpus(dest, nfiles):
    if os.path.isdir(dest) and os.path.exists(os.path.join(dest, ".complete")):
        return
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    rnd = random.Random(7)
    sources = (glob.glob("/usr/include/**/*.h", recursive=True)
               + glob.glob("/usr/lib/python3*/**/*.py", recursive=True)
               + glob.glob("/usr/share/doc/**/*.txt", recursive=True)
               + glob.glob("/usr/share/doc/**/*.md", recursive=True)
               + glob.glob("/usr/share/doc/**/*.html", recursive=True))
    sources = [s for s in sources if os.path.isfile(s) and 200 < os.path.getsize(s) < 400_000]
    rnd.shuffle(sources)
    texts = sources[: int(nfiles * 0.85)]
    for i, src in enumerate(texts):
        sub = os.path.join(dest, "text", "d%02d" % (i % 40))
        os.makedirs(sub, exist_ok=True)
        shutil.copy(src, os.path.join(sub, "%05d_%s" % (i, os.path.basename(src))))
    # Documents made by real tools from the larger sources.
    big = sorted(sources[len(texts):], key=os.path.getsize, reverse=True)
    pdf_src = big[: int(nfiles * 0.075)]
    docx_src = big[len(pdf_src): len(pdf_src) + int(nfiles * 0.05)]
    work = tempfile.mkdtemp()
    for kind, group in (("pdf", pdf_src), ("docx", docx_src)):
        out = os.path.join(dest, kind)
        os.makedirs(out, exist_ok=True)
        staged = []
        for i, src in enumerate(group):
            s = os.path.join(work, "%s%04d.txt" % (kind, i))
            with open(src, "rb") as f, open(s, "wb") as g:
                g.write(f.read().decode("utf-8", "replace").encode("utf-8"))
            staged.append(s)
        if kind == "pdf":
            for k in range(0, len(staged), 50):
                sh(["soffice", "--headless", "--convert-to", "pdf", "--outdir", out] + staged[k:k + 50],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            for s in staged:
                sh(["pandoc", "-f", "markdown", "-t", "docx", "-o",
                    os.path.join(out, os.path.basename(s)[:-4] + ".docx"), s],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Spreadsheets from generated CSV tables.
    out = os.path.join(dest, "xlsx")
    os.makedirs(out, exist_ok=True)
    words = open(texts[0], errors="replace").read().split() or ["word"]
    staged = []
    for i in range(int(nfiles * 0.025)):
        s = os.path.join(work, "sheet%03d.csv" % i)
        with open(s, "w") as f:
            for r in range(300):
                f.write(",".join([str(rnd.randint(0, 10**6)), rnd.choice(words).replace(",", ""),
                                  "%.3f" % rnd.random()]) + "\n")
        staged.append(s)
    for k in range(0, len(staged), 50):
        sh(["soffice", "--headless", "--convert-to", "xlsx", "--outdir", out] + staged[k:k + 50],
           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(work)
    open(os.path.join(dest, ".complete"), "w").close()


def corpus_stats(root):
    n = size = 0
    for d, _, fs in os.walk(root):
        for f in fs:
            if f.startswith("."):
                continue
            n += 1
            size += os.path.getsize(os.path.join(d, f))
    return n, size


def hwm_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def watch_memory(proc, peaks, stop):
    """Samples the peak resident size of the main process and of every worker below it."""
    while not stop.is_set():
        peaks["main"] = max(peaks["main"], hwm_kb(proc.pid))
        for task in glob.glob("/proc/[0-9]*/stat"):
            try:
                with open(task) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == proc.pid:
                    peaks["worker"] = max(peaks["worker"], hwm_kb(int(task.split("/")[2])))
            except (OSError, ValueError, IndexError):
                pass
        time.sleep(0.1)


def run_ours(binary, corpus):
    data = tempfile.mkdtemp(prefix="qlm-bench-data-")
    env = dict(os.environ, QLM_DATA=data)
    peaks = {"main": 0, "worker": 0}
    stop = threading.Event()
    t0 = time.time()
    proc = subprocess.Popen([binary, "--selftest", corpus, "--query", "include",
                             "--selftest-out", os.path.join(data, "out.json")], env=env)
    th = threading.Thread(target=watch_memory, args=(proc, peaks, stop))
    th.start()
    proc.wait()
    wall = time.time() - t0
    stop.set()
    th.join()
    summary = open(os.path.join(data, "out.json")).read()
    shutil.rmtree(data)
    return wall, peaks, summary, proc.returncode


def run_mutool(corpus):
    pdfs = glob.glob(os.path.join(corpus, "pdf", "*.pdf"))
    t0 = time.time()
    sh(["bash", "-c", 'printf "%s\\0" "$@" | xargs -0 -P2 -n8 sh -c \'for f; do mutool draw -q -F txt -o /dev/null "$f"; done\' _', "_"] + pdfs,
       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.time() - t0, len(pdfs)


def run_ours_pdfs(binary, corpus):
    sub = tempfile.mkdtemp(prefix="qlm-bench-pdfs-")
    # Symbolic links to folders are not followed by the scan: copy the PDFs.
    shutil.copytree(os.path.join(corpus, "pdf"), os.path.join(sub, "pdf"))
    wall, _, _, _ = run_ours(binary, sub)
    shutil.rmtree(sub)
    return wall


def run_recoll(corpus):
    conf = tempfile.mkdtemp(prefix="qlm-bench-recoll-")
    with open(os.path.join(conf, "recoll.conf"), "w") as f:
        f.write("topdirs = %s\n" % corpus)
    t0 = time.time()
    subprocess.run(["recollindex", "-c", conf, "-z"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.time() - t0
    shutil.rmtree(conf)
    return wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "build", "quillmere"))
    ap.add_argument("--corpus", default=os.path.expanduser("~/.cache/quillmere-bench/corpus"))
    ap.add_argument("--files", type=int, default=4000)
    ap.add_argument("--no-recoll", action="store_true")
    a = ap.parse_args()
    ensure_tools()
    build_corpus(a.corpus, a.files)
    n, size = corpus_stats(a.corpus)
    print("corpus: %d files, %.1f MB" % (n, size / 1e6))

    wall, peaks, summary, rc = run_ours(a.binary, a.corpus)
    print("quillmere full index: %.1f s, %.0f files/s, %.2f MB/s (exit %d)" % (wall, n / wall, size / 1e6 / wall, rc))
    print("  peak memory: main %.1f MB, worker %.1f MB" % (peaks["main"] / 1024, peaks["worker"] / 1024))
    print("  summary:", summary)
    mu, npdf = run_mutool(a.corpus)
    ours_pdf = run_ours_pdfs(a.binary, a.corpus)
    print("PDFs only (%d): quillmere %.1f s, bare mutool (2 processes) %.1f s, ratio %.2fx (target <= 1.5x)"
          % (npdf, ours_pdf, mu, ours_pdf / mu))
    if not a.no_recoll:
        rec = run_recoll(a.corpus)
        print("recoll full index: %.1f s; quillmere/recoll ratio %.2fx (target <= 0.5x)" % (rec, wall / rec))


if __name__ == "__main__":
    sys.exit(main())
