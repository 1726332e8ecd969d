#!/usr/bin/env python3
"""Tests of check_layers.py on small trees made on the spot: one include per case."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, HERE)
import check_layers  # noqa: E402

# Files every tree holds, so that quoted includes resolve as they do in the real one.
BASE = ["src/core/index.h", "src/extract/doc.h", "src/util/error.h", "tests/support/test_support.h"]

# (file, its include line, the report expected after the file's name; None when allowed).
CASES = [
    ("src/core/index.cpp", '#include "extract/doc.h"', None),
    ("src/extract/x.cpp", '#include "core/index.h"',
     '2: "core/index.h": extract may not include core'),
    ("src/extract/x.cpp", '#include "../core/index.h"',
     '2: "../core/index.h": extract may not include core'),
    ("src/query/x.cpp", '#  include "extract/doc.h"',
     '2: "extract/doc.h": query may not include extract'),
    ("src/app/x.cpp", '#include "extract/ocr.h"',
     '2: "extract/ocr.h": app may not include extract'),
    ("src/server/x.cpp", '#include "preview/page.h"', None),
    ("src/core/db.cpp", "#include <sqlite3.h>", None),
    ("src/core/index.cpp", "#include <sqlite3.h>", "2: <sqlite3.h> belongs to src/core/db.cpp"),
    ("src/core/db_test.cpp", '#include "sqlite3.h"',
     '2: "sqlite3.h" belongs to src/core/db.cpp'),
    ("src/server/x.cpp", "#include <boost/asio/write.hpp>", None),
    ("src/app/x.cpp", "#include <boost/asio/write.hpp>",
     "2: <boost/asio/write.hpp> belongs to src/server/"),
    ("src/util/x.cpp", "#include <unicode/uchar.h>", None),
    ("src/core/x.cpp", "#include <unicode/uchar.h>",
     "2: <unicode/uchar.h> belongs to src/util/, src/query/, src/extract/"),
    ("src/core/x.cpp", "#include <vector>", None),
    ("src/core/x_test.cpp", '#include "test_support.h"', None),
    ("src/core/x.cpp", '#include "test_support.h"',
     '2: "test_support.h": only tests include tests/support'),
    ("src/gadget/x.cpp", "#include <vector>",
     "1: module 'gadget' has no row in the layer table of check_layers.py"),
]


def _tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for path, include, expected in CASES:
            with self.subTest(path=path, include=include), tempfile.TemporaryDirectory() as root:
                files = {p: "// base\n" for p in BASE}
                files[path] = "// one include\n" + include + "\n"
                _tree(root, files)
                want = [] if expected is None else [f"{path}:{expected}"]
                self.assertEqual(check_layers.check_tree(root), want)

    def test_command_names_file_and_line_and_fails(self):
        command = [sys.executable, os.path.join(HERE, "check_layers.py")]
        with tempfile.TemporaryDirectory() as root:
            _tree(root, {"src/util/a.h": "#pragma once\n",
                         "src/util/b.cpp": '#include "util/a.h"\n',
                         "src/extract/c.cpp": '#include "util/a.h"\n\n#include <pcre2.h>\n'})
            run = subprocess.run(command + [root], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stdout,
                             "src/extract/c.cpp:3: <pcre2.h> belongs to src/util/regex.cpp\n")
            os.remove(os.path.join(root, "src/extract/c.cpp"))
            run = subprocess.run(command + [root], capture_output=True, text=True)
            self.assertEqual((run.returncode, run.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
