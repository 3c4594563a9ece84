"""Tests of scripts/layering/check_homes.py on small trees made here."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "layering", "check_homes.py")


def check(files, allowed=""):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**files, "allowed.txt": allowed}.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        run = subprocess.run([sys.executable, SCRIPT, "--root", root, "--allowed", os.path.join(root, "allowed.txt")],
                             capture_output=True, text=True)
        return run.returncode, run.stdout


class CheckHomesTest(unittest.TestCase):
    def test_each_job_done_away_from_home_is_named_with_its_home(self):
        cases = [
            ("libcurl", "core/com/x/a.cpp", "#include <curl/curl.h>\n", "its home is core/peer/http_client"),
            ("fork", "core/com/x/a.cpp", "pid_t p = ::fork();\n", "its home is platform::Command"),
            ("close", "core/com/x/a.cpp", "void f(int fd) { ::close(fd); }\n", "its home is base::UniqueFd"),
            ("lower-casing", "core/x/a.cpp", "c = std::tolower(c);\n", "its home is base/text_case.hpp"),
            ("nlohmann", "core/x/a.hpp", "#include <nlohmann/json.hpp>\n", "its home is core/util/json"),
            ("print", "core/x/a.cpp", 'std::fprintf(stderr, "x\\n");\n', "its home is base::log"),
            ("level enum", "watcher/a.hpp", "enum class WatchLogLevel { a };\n", "its home is base::LogLevel"),
            ("wait loop", "core/x/tests/a_test.cpp",
             "void f() {\n  for (int i = 0; i < 50 && !done; ++i)\n    std::this_thread::sleep_for(10ms);\n}\n",
             "its home is base::testing::eventually"),
            ("deadline loop", "app/tests/a_test.cpp",
             "void f() {\n  while (now() < deadline) {\n    if (ok()) return;\n    std::this_thread::sleep_for(1s);\n  }\n}\n",
             "test waits done here"),
            ("own folder", "core/x/tests/a_test.cpp", 'auto d = fs::temp_directory_path() / "x";\n',
             "its home is base::testing::TempDir"),
            ("text error", "core/com/x/a.hpp", "std::expected<void, std::string> save(int n);\n",
             "its home is a module's own error type"),
            ("text error over lines", "core/x/a.hpp",
             "using Fetch = std::function<std::expected<std::optional<std::string>,\n    std::string>()>;\n",
             "text errors done here"),
            ("own notice", "web/src/pages/a.tsx", '{n && <p class="notice" role="status">{n}</p>}\n',
             "its home is Notice (web/src/components/notice.tsx)"),
            ("own rules list", "web/src/pages/a.tsx", '<ol class="rule-list">{items}</ol>\n',
             "its home is RuleList (web/src/components/rules_editor.tsx)"),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                code, out = check({path: text})
                self.assertEqual(code, 1)
                self.assertIn(expected, out)

    def test_homes_comments_pacing_and_code_outside_the_scope_pass(self):
        code, out = check({
            "core/peer/http_client/c.cpp": "#include <curl/curl.h>\ncurl_easy_init();\n",
            "core/platform/command.cpp": "pid_t p = ::fork();\n",
            "base/unique_fd.hpp": "int r = ::close(old);\n",
            "core/x/a.cpp": "// std::tolower, ::close(fd) and fork() in prose\nint w = writer.close();\n",
            "core/x/tests/b_test.cpp": "void f() {\n  for (const auto& piece : pieces) {\n"
                                       "    send(piece);\n    std::this_thread::sleep_for(5ms);\n  }\n}\n",
            "bench/x/b.cpp": "pid_t p = fork();\nstd::printf(\"figure\\n\");\n",
            "core/x/tests/c_test.cpp": "std::cout << 1;\n",  # prints belong to production code only
            "web/src/components/notice.tsx": '<p class="notice" role="status">{notice}</p>\n',
            "web/src/components/rules_editor.tsx": '<ol class="rule-list">{items}</ol>\n',
            # The C++ jobs look at C++ files only: the same words in TypeScript do not count.
            "web/src/lib/a.ts": "const child = fork();\nprintf('%d', 1);\n",
            "web/tests/e2e/a.test.ts": '<p class="notice" role="status">x</p>\n',
            # A text only as the value, text errors in a source file or a test's header, and prose.
            "core/x/b.hpp": "std::expected<std::string, SaveError> load();\n"
                            "std::expected<std::map<int, std::string>, E> table();\n"
                            "// std::expected<void, std::string> in a comment\n",
            "core/x/b.cpp": "std::expected<void, std::string> local_step();\n",
            "core/x/tests/fixture.hpp": "std::expected<void, std::string> make();\n",
        })
        self.assertEqual((code, out), (0, ""))

    def test_the_allowed_list_holds_exact_counts(self):
        files = {"core/x/a.cpp": "::close(1);\n::close(2);\n"}
        self.assertEqual(check(files, "descriptor ownership | core/x/a.cpp | 2 | busy\n"), (0, ""))
        code, out = check(files, "descriptor ownership | core/x/a.cpp | 1 | busy\n")
        self.assertEqual(code, 1)
        self.assertIn("2 places, 1 allowed", out)
        code, out = check(files, "descriptor ownership | core/x/a.cpp | 3 | busy\n")
        self.assertEqual(code, 1)
        self.assertIn("allows 3 places, 2 remain: lower the count", out)
        code, out = check(files, "closing | core/x/a.cpp | 2 | busy\n")
        self.assertEqual(code, 1)
        self.assertIn("no job named closing", out)


if __name__ == "__main__":
    unittest.main()
