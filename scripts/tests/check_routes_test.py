"""Tests of scripts/layering/check_routes.py on small trees made here."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "layering", "check_routes.py")

TABLE = """
  std::vector<ApiRoute> routes{
      ApiRoute::post("login", login_handler()).open(),
      ApiRoute::get(
          "search_scope_targets", targets_handler()),
      ApiRoute::make(http::Method::head, "download/{**path}", download_handler()),
  };
  routes.push_back(ApiRoute::del("login_remote", logout_handler()));
"""
DOCUMENTED = {
    "core/com/login/README.md": "## Routes\n\n- `POST /api/login`: the login\n",
    "core/com/search/search_routes.hpp": "// `GET /api/search_scope_targets`\n",
    "core/com/download/README.md": "- `HEAD /api/download/{**path}`\n- `DELETE /api/login_remote`\n",
}


def check(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {"core/daemon/route_table.cpp": TABLE, **files}.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        run = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
        return run.returncode, run.stdout


class CheckRoutesTest(unittest.TestCase):
    def test_every_served_route_documented_once_passes(self):
        self.assertEqual(check(DOCUMENTED), (0, ""))

    def test_differences_are_named_both_ways(self):
        cases = [
            ("served, not documented", {**DOCUMENTED, "core/com/login/README.md": "nothing\n"},
             "POST /api/login: served by core/daemon/route_table.cpp but documented nowhere"),
            ("documented, not served", {**DOCUMENTED, "core/com/x/README.md": "- `GET /api/gone`\n"},
             "GET /api/gone: documented in core/com/x/README.md but not served"),
            ("wrong method", {**DOCUMENTED, "core/com/download/README.md": "- `GET /api/download/{**path}`\n"
                                                                            "- `DELETE /api/login_remote`\n"},
             "HEAD /api/download/{**path}: served"),
            ("code of a header is no documentation",
             {**DOCUMENTED, "core/com/search/search_routes.hpp": 'auto s = "`GET /api/search_scope_targets`";\n'},
             "GET /api/search_scope_targets: served"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                code, out = check(files)
                self.assertEqual(code, 1)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
