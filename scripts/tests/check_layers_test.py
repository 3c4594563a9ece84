"""Tests of scripts/layering/check_layers.py on small trees made here."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "layering", "check_layers.py")
LAYERS = "# bottom first\nlow\nmid peer\nhigh\n"


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def check(files, layers=LAYERS):
    with tempfile.TemporaryDirectory() as root:
        base = {"low/CMakeLists.txt": "", "mid/CMakeLists.txt": "", "peer/CMakeLists.txt": "",
                "high/CMakeLists.txt": "", "layers.txt": layers}
        make_tree(root, {**base, **files})
        run = subprocess.run([sys.executable, SCRIPT, "--root", root, "--layers", os.path.join(root, "layers.txt")],
                             capture_output=True, text=True)
        return run.returncode, run.stdout


class CheckLayersTest(unittest.TestCase):
    def test_tree_that_keeps_its_layers_passes(self):
        code, out = check({
            "high/a.cpp": '#include "mid/b.hpp"\n#include "low/c.hpp"\n#include <vector>\n',
            "mid/b.hpp": '#include "low/c.hpp"\n#include "mid/d.hpp"\n',
            "mid/sub/CMakeLists.txt": "",
            "mid/sub/e.cpp": '#include "mid/b.hpp"\n',  # a library below a listed prefix is part of it
            "low/c.hpp": '#include "c_detail.hpp"\n',   # relative to its own folder
        })
        self.assertEqual((code, out), (0, ""))

    def test_offending_includes_are_named(self):
        cases = [
            ("upward", {"low/x.cpp": '#include "high/y.hpp"\n'}, "low/x.cpp:1: low includes high/y.hpp of high, which sits above it"),
            ("upward after spaces", {"mid/x.hpp": '// a\n#  include "high/y.hpp"\n'}, "mid/x.hpp:2: mid includes"),
            ("peer", {"mid/x.cpp": '#include "peer/y.hpp"\n'}, "mid/x.cpp:1: mid includes peer/y.hpp of its peer peer"),
            ("relative path climbing up", {"low/x.cpp": '#include "../high/y.hpp"\n'}, "low includes ../high/y.hpp of high"),
            ("folder on no line", {"other/CMakeLists.txt": ""}, "other: library folder on no line"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                code, out = check(files)
                self.assertEqual(code, 1)
                self.assertIn(expected, out)

    def test_tests_tools_and_bench_may_include_anything(self):
        code, out = check({
            "low/tests/t.cpp": '#include "high/y.hpp"\n',
            "low/tests/CMakeLists.txt": "",
            "tools/x/CMakeLists.txt": "",
            "tools/x/main.cpp": '#include "high/y.hpp"\n',
            "bench/b.cpp": '#include "high/y.hpp"\n',
        })
        self.assertEqual((code, out), (0, ""))

    def test_a_name_listed_twice_is_refused(self):
        code, out = check({}, layers=LAYERS + "low\n")
        self.assertEqual(code, 1)
        self.assertIn("low is listed twice", out)


if __name__ == "__main__":
    unittest.main()
