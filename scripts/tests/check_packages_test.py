"""Tests of scripts/check-packages against the real build tree (VANDRELLE_BUILD_DIR) and the real
install lists, with one line taken out of a copy of the lists."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "check-packages")
LISTS = os.path.join(HERE, "..", "packages")
BUILD = os.environ.get("VANDRELLE_BUILD_DIR", "")


def run_check(lists, *extra):
    run = subprocess.run([sys.executable, SCRIPT, "--build", BUILD, "--packages", lists, *extra],
                         capture_output=True, text=True)
    return run.returncode, run.stdout


def lists_without(folder, package):
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        with open(path, encoding="utf-8") as f:
            lines = [line for line in f if line.split("#", 1)[0].split()[:1] != [package]]
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(lines)


@unittest.skipUnless(BUILD and os.path.exists(os.path.join(BUILD, "build.ninja")), "needs a Ninja build tree")
class CheckPackagesTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.lists = os.path.join(self.scratch, "packages")
        shutil.copytree(LISTS, self.lists)

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def test_a_header_package_taken_out_of_the_lists_is_named(self):
        # Every module includes the formatting library's headers, and no listed package depends on it.
        lists_without(self.lists, "libfmt-dev")
        code, out = run_check(self.lists)
        self.assertEqual(code, 1, out)
        self.assertIn("unlisted package: libfmt-dev (owns /usr/include/fmt/", out)

    def test_a_program_in_a_trace_is_checked_with_its_script_interpreter(self):
        trace = os.path.join(self.scratch, "trace")
        script = os.path.join(self.scratch, "tool")
        with open(script, "w", encoding="utf-8") as f:
            f.write("#!/usr/bin/perl\nprint 1;\n")
        with open(trace, "w", encoding="utf-8") as f:
            f.write('101 execve("/usr/bin/strace", ["strace", "-V"], 0x7ff /* 3 vars */) = 0\n')
            f.write('102 execve("/usr/bin/nosuchprogram", ["x"], 0x7ff /* 3 vars */) = -1 ENOENT (No such file)\n')
            f.write(f'103 execve("{script}", ["tool"], 0x7ff /* 3 vars */) = 0\n')
        lists_without(self.lists, "strace")
        code, out = run_check(self.lists, "--trace", trace)
        self.assertEqual(code, 1, out)
        self.assertIn("unlisted package: strace (owns /usr/bin/strace)", out)
        self.assertNotIn("nosuchprogram", out)
        # perl is part of every Debian system, so the script's interpreter passes; the script itself is not a
        # system file (it lives in a scratch folder).
        self.assertNotIn("perl", out)

    def test_a_listed_package_that_is_not_installed_is_named(self):
        with open(os.path.join(self.lists, "extra.txt"), "w", encoding="utf-8") as f:
            f.write("# nothing real\nvandrelle-no-such-package\n")
        code, out = run_check(self.lists)
        self.assertEqual(code, 1)
        self.assertIn("listed but not installed: vandrelle-no-such-package", out)


if __name__ == "__main__":
    unittest.main()
