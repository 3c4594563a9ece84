#!/usr/bin/env python3
"""Fails when a job is done another way than in its one home.

Each job has a home (the one place that does it) and patterns that show someone doing it by hand:
raw libcurl outside the program's HTTP client, a process started without platform::Command, a
descriptor closed by hand, a private lower-casing helper, nlohmann's tree where core/util/json is
the reader, a print beside base::log, a second log-level enum, a wait loop of a test's own, a
temporary folder a test makes itself, a header that declares a failure as bare text
(`std::expected<T, std::string>`: a module's failures are its own error type, turned into text only
where a route writes its reply or a log line is written), and in the web pages a notice line or a
rules list of a page's own. Files that still do a job their own way are listed in homes_allowed.txt beside this
script with the number of places and the reason; the check fails on a place that is not listed and
on a listed count that is no longer true (so the list only shrinks).

Prints one line per problem and exits 1; prints nothing and exits 0 when every job is at home.

Usage: check_homes.py [--root DIR] [--allowed FILE] [--counts]   (--counts prints every file's places)
"""
import argparse
import os
import re
import sys

CPP_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".c")
WEB_SUFFIXES = (".ts", ".tsx")
SOURCE_SUFFIXES = CPP_SUFFIXES + WEB_SUFFIXES
SKIPPED = re.compile(r"(^|/)(build[^/]*|node_modules|\.[^/]*)(/|$)")
TEST_CODE = re.compile(r"(^|/)(tests|testing)(/|$)")
NOT_PRODUCTION = re.compile(r"(^|/)(tests|testing|bench|tools|fuzz)(/|$)")


def production(path):
    return path.endswith(CPP_SUFFIXES) and not NOT_PRODUCTION.search(path)


def test_code(path):
    return path.endswith(CPP_SUFFIXES) and bool(TEST_CODE.search(path))


def all_cpp(path):
    return path.endswith(CPP_SUFFIXES)


def production_header(path):
    return path.endswith((".hpp", ".h")) and production(path)


def web_pages(path):
    return path.startswith("web/src/") and path.endswith(WEB_SUFFIXES)


def core_production(path):
    return path.startswith("core/") and production(path)


def strip_comments(text):
    """The text with // and /* */ comments blanked (strings kept), so that prose does not count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            quote = c
            j = i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def pattern_places(pattern):
    regex = re.compile(pattern)
    return lambda text: [m.start() for m in regex.finditer(text)]


SLEEP = re.compile(r"\b(sleep_for|usleep|nanosleep)\s*\(")
LOOP_HEAD = re.compile(r"^\s*(while|do)\b|^\s*for\s*\((?![^;)]*[^:]:[^:])")


def wait_loops(text):
    """Places of a sleep whose innermost block is a loop (for, while, do) that is not a range-for."""
    places = []
    for match in SLEEP.finditer(text):
        depth, i = 0, match.start()
        while i > 0:
            i -= 1
            if text[i] == "}":
                depth += 1
            elif text[i] == "{":
                if depth == 0:
                    break
                depth -= 1
        start = max(text.rfind(";", 0, i), text.rfind("}", 0, i), text.rfind("{", 0, i)) + 1
        head = text[start:i]
        # A loop without braces: the sleep is the statement right after the loop's condition.
        line_start = text.rfind("\n", 0, match.start()) + 1
        previous = text[text.rfind("\n", 0, max(line_start - 1, 0)) + 1:line_start].rstrip()
        braceless = previous.endswith(")") and LOOP_HEAD.search(previous)
        if LOOP_HEAD.search(head.strip().split("\n")[-1] if head.strip() else "") or braceless:
            places.append(match.start())
    return places


EXPECTED = re.compile(r"(?<![\w.])(?:std::)?expected\s*<")


def text_errors(text):
    """Places of `expected<T, E>` whose error type E is std::string (nested brackets followed)."""
    places = []
    for match in EXPECTED.finditer(text):
        depth, i, last = 0, match.end(), match.end()
        while i < len(text):
            c = text[i]
            if c in "<(":
                depth += 1
            elif c in ">)":
                if depth == 0:
                    break
                depth -= 1
            elif c == "," and depth == 0:
                last = i + 1
            elif c in ";{}":
                i = len(text)
                break
            i += 1
        if i < len(text) and text[i] == ">" and last > match.end() and text[last:i].split() == ["std::string"]:
            places.append(match.start())
    return places


# (job, home, which files, how a place is found)
JOBS = [
    ("HTTP client", "core/peer/http_client", all_cpp,
     pattern_places(r"#\s*include\s*<curl/|\bcurl_[a-z_]+\s*\(")),
    ("process start", "platform::Command (core/platform/command.cpp)", production,
     pattern_places(r"(?<![\w.>:])(?:::)?(?:posix_spawnp?|fork|vfork|execvp?e?|execlp?e?|g_spawn_[a-z_]+)\s*\(")),
    ("descriptor ownership", "base::UniqueFd (base/unique_fd.hpp)", production,
     pattern_places(r"(?<![\w>).\]])::close\s*\(")),
    ("letter case", "base/text_case.hpp", production,
     pattern_places(r"\btolower\s*\(|\.toLower\s*\(|\bu_strToLower\s*\(|\bu_tolower\s*\("
                    r"|-\s*'A'\s*\+\s*'a'|\+\s*\('a'\s*-\s*'A'\)|<=\s*'Z'[^;]*\+\s*32\b")),
    ("JSON", "core/util/json", core_production, pattern_places(r"\bnlohmann::|#\s*include\s*<nlohmann/")),
    ("log lines", "base::log (base/log.hpp)", production,
     pattern_places(r"\bstd::(?:cerr|cout|clog)\b|(?<![\w:])(?:std::)?printf\s*\(|\bf?printf\s*\(\s*std(?:err|out)"
                    r"|\bfputs\s*\([^;]*,\s*std(?:err|out)\s*\)|\bstd::puts\s*\(")),
    ("log levels", "base::LogLevel (base/log.hpp)", production, pattern_places(r"\benum\s+class\s+\w*Log\w*Level\b")),
    ("test waits", "base::testing::eventually (base/testing/wait.hpp)", test_code, wait_loops),
    ("test folders", "base::testing::TempDir (base/testing/temp_dir.hpp)", test_code,
     pattern_places(r"\bmkdtemp\s*\(|\btemp_directory_path\s*\(")),
    ("text errors", "a module's own error type, its text written at the route edge (core/com/update/update_error.hpp)",
     production_header, text_errors),
    ("notice", "Notice (web/src/components/notice.tsx)", web_pages, pattern_places(r'class="notice"\s+role="status"')),
    ("rules editor", "RuleList (web/src/components/rules_editor.tsx)", web_pages, pattern_places(r'class="rule-list"')),
]
HOMES = {
    "HTTP client": ("core/peer/http_client/",),
    "process start": ("core/platform/command.cpp",),
    "descriptor ownership": ("base/unique_fd.hpp",),
    "letter case": ("base/text_case.hpp", "base/text_case.cpp"),
    "JSON": ("core/util/json/",),
    "log lines": ("base/log.cpp",),
    "log levels": ("base/log.hpp",),
    "test waits": ("base/testing/wait.hpp",),
    "test folders": ("base/testing/temp_dir.cpp",),
    "text errors": (),
    "notice": ("web/src/components/notice.tsx",),
    "rules editor": ("web/src/components/rules_editor.tsx",),
}


def read_allowed(path):
    """{(job, file): count} and the problems of the list itself. Lines: "job | file | count | reason"."""
    allowed, problems = {}, []
    jobs = {job for job, *_ in JOBS}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip() if line.lstrip().startswith("#") else line.strip()
            if not text:
                continue
            fields = [x.strip() for x in text.split("|")]
            if len(fields) != 4 or not fields[2].isdigit() or not fields[3]:
                problems.append(f"{path}:{number}: want \"job | file | count | reason\"")
                continue
            job, file, count, _ = fields
            if job not in jobs:
                problems.append(f"{path}:{number}: no job named {job}")
            elif (job, file) in allowed:
                problems.append(f"{path}:{number}: {job} | {file} is listed twice")
            else:
                allowed[(job, file)] = int(count)
    return allowed, problems


def places(root):
    """{(job, file): [line, ...]} of every place below `root` that does a job away from its home."""
    found = {}
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        dirs[:] = sorted(d for d in dirs if not SKIPPED.search(os.path.normpath(os.path.join(rel_folder, d))))
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            rel = os.path.normpath(os.path.join(rel_folder, name))
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                text = strip_comments(f.read())
            for job, _, applies, find in JOBS:
                if not applies(rel) or any(rel == h or (h.endswith("/") and rel.startswith(h)) for h in HOMES[job]):
                    continue
                hits = find(text)
                if hits:
                    found[(job, rel)] = [text.count("\n", 0, at) + 1 for at in hits]
    return found


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(here)))
    parser.add_argument("--allowed", default=os.path.join(here, "homes_allowed.txt"))
    parser.add_argument("--counts", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    found = places(root)
    if args.counts:
        for (job, file), lines in sorted(found.items()):
            print(f"{job} | {file} | {len(lines)} | lines {', '.join(map(str, lines))}")
        return 0
    allowed, problems = read_allowed(args.allowed)
    homes = {job: home for job, home, *_ in JOBS}
    for (job, file), lines in sorted(found.items()):
        want = allowed.get((job, file), 0)
        if len(lines) > want:
            problems.append(f"{file}:{lines[0]}: {job} done here ({len(lines)} places, {want} allowed, lines "
                            f"{', '.join(map(str, lines))}); its home is {homes[job]}")
    for (job, file), count in sorted(allowed.items()):
        have = len(found.get((job, file), []))
        if have < count:
            problems.append(f"{os.path.relpath(args.allowed, root)}: {job} | {file} allows {count} places, "
                            f"{have} remain: lower the count (or drop the line at 0)")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
