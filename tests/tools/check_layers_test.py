"""The layer check run as the build runs it: on small trees written for each rule, and on src/.

Usage: check_layers_test.py CHECKER SRC (also as the environment's QM_CHECK_LAYERS, QM_SRC).
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.environ.get("QM_CHECK_LAYERS", "tools/check_layers.py")
SRC = os.environ.get("QM_SRC", "src")

# Every tree holds these; each case adds one file.
BASE = {
    "core/text.hpp": "#pragma once\n",
    "platform/window.hpp": '#pragma once\n#include "core/text.hpp"\n',
    "folders/list.cpp": '#include "core/text.hpp"\n#include "platform/window.hpp"\n',
}

CASES = [
    # (name, file, text, fails, what the report names)
    ("angle-bracket project header", "folders/a.cpp", "#include <core/text.hpp>\n", True,
     "<core/text.hpp>: project headers are included in quotes"),
    ("angle-bracket project header in platform", "platform/a.cpp", "#include <platform/window.hpp>\n", True,
     "project headers are included in quotes"),
    ("../ in a quoted include", "folders/a.cpp", '#include "../core/text.hpp"\n', True, "without ../"),
    ("../ in an angle include", "core/a.cpp", "#include <../core/text.hpp>\n", True, "without ../"),
    ("GTK outside platform", "folders/a.cpp", "#include <gtk/gtk.h>\n", True,
     "<gtk/gtk.h>, a toolkit header, which only platform may include"),
    ("WebKit in app", "app/a.cpp", "#include <webkit2/webkit2.h>\n", True, "a toolkit header"),
    ("GLib in core", "core/a.cpp", "#  include <glib.h>\n", True, "a toolkit header"),
    ("libsecret in a module", "folders/a.cpp", "#include <libsecret/secret.h>\n", True, "a toolkit header"),
    ("a layer up", "core/a.cpp", '#include "platform/window.hpp"\n', True, "runs back up a layer"),
    ("toolkit in platform", "platform/a.cpp", "#include <gtk/gtk.h>\n#include <gio/gio.h>\n", False, ""),
    ("standard and other system headers anywhere", "folders/a.cpp",
     "#include <string>\n#include <curl/curl.h>\n#include <sys/stat.h>\n", False, ""),
]


def run_checker(src):
    return subprocess.run([sys.executable, CHECKER, str(src)], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_each_rule(self):
        for name, rel, text, fails, report in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                src = pathlib.Path(tmp) / "src"
                for path, body in {**BASE, rel: text}.items():
                    (src / path).parent.mkdir(parents=True, exist_ok=True)
                    (src / path).write_text(body)
                done = run_checker(src)
                self.assertEqual(done.returncode, 1 if fails else 0, done.stderr)
                if fails:
                    self.assertIn(rel + ": includes", done.stderr)
                    self.assertIn(report, done.stderr)
                else:
                    self.assertEqual(done.stderr, "")

    def test_the_tree_passes(self):
        done = run_checker(SRC)
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    if len(sys.argv) >= 3:
        CHECKER, SRC = sys.argv[1], sys.argv[2]
        del sys.argv[1:3]
    unittest.main()
