#!/usr/bin/env python3
"""Runs tools/check_sources.py on small trees with planted sites and on a copy of the real src/."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("KELVO_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, "tools", "check_sources.py")

# Lines that look like file calls or task starts and are none.
LOOKALIKES = """\
#include <fstream>
// std::ifstream in a comment, fs::remove(path) too
const char* text = "std::ofstream and ::open( inside a string";
void f(Acceptor* acceptor, Writer& w, std::vector<int>& v) {
  acceptor->open(protocol);
  w.open('{');
  v.erase(std::remove(v.begin(), v.end(), 3), v.end());
  auto it = std::ranges::remove(v, 3);
  socket.remove();
  const auto n = std::thread::hardware_concurrency();
  const std::thread::id me = std::this_thread::get_id();
  const auto p = fs::path("a") / "b";
  const auto t = fs::temp_directory_path();
}
std::expected<Store, int> open(const fs::path& path, int flags);
"""

PLANTS = {
    "stream": ("std::ifstream in(path);", "std::ifstream"),
    "detached co_spawn": ("boost::asio::co_spawn(executor, work(), boost::asio::detached);",
                          "boost::asio::co_spawn"),
    "posix open": ("const int fd = ::open(path.c_str(), O_RDONLY);", "::open"),
    "bare unlink": ("unlink(path.c_str());", "unlink"),
    "stdio remove": ("std::remove(path.c_str());", "std::remove"),
    "filesystem": ("fs::remove_all(directory, error);", "remove_all"),
    "listing": ("for (const auto& e : std::filesystem::directory_iterator(d)) {}",
                "directory_iterator"),
    "thread": ("std::thread([] {}).detach();", "std::thread"),
}


def run(root, *extra):
    done = subprocess.run([sys.executable, SCRIPT, "--root", root, *extra],
                          capture_output=True, text=True, check=False)
    return done.returncode, done.stdout


def tree(files, allowlist=""):
    root = tempfile.mkdtemp()
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as file:
            file.write(text)
    os.makedirs(os.path.join(root, "tools"), exist_ok=True)
    with open(os.path.join(root, "tools", "source_allowlist.txt"), "w", encoding="utf-8") as file:
        file.write(allowlist)
    return root


class SmallTrees(unittest.TestCase):
    def test_lookalikes_pass(self):
        root = tree({"src/agent/x/x.cpp": LOOKALIKES})
        code, out = run(root)
        shutil.rmtree(root)
        self.assertEqual(code, 0, out)

    def test_each_planted_site_fails_with_file_line_call_and_helper(self):
        for name, (line, call) in PLANTS.items():
            with self.subTest(name):
                root = tree({"src/agent/x/x.cpp": LOOKALIKES + "void g() {\n  " + line + "\n}\n"})
                code, out = run(root)
                shutil.rmtree(root)
                self.assertEqual(code, 1, out)
                where = LOOKALIKES.count("\n") + 2
                self.assertIn(f"src/agent/x/x.cpp:{where}: {call} (", out)
                self.assertIn(": use ", out)

    def test_allowlisted_sites_pass_and_stale_lines_fail(self):
        files = {"src/agent/x/x.cpp": "void g() { std::ifstream in(p); }\n",
                 "src/agent/y/y.cpp": "void h() { std::thread t(f); t.detach(); }\n"}
        allow = ("src/agent/x/x.cpp stream: reads a file of its own\n"
                 "src/agent/y/ task: a thread of its own\n")
        root = tree(files, allow)
        self.assertEqual(run(root)[0], 0)
        with open(os.path.join(root, "tools", "source_allowlist.txt"), "a", encoding="utf-8") as f:
            f.write("src/agent/x/x.cpp open: nothing opens here\n")
        code, out = run(root)
        self.assertEqual(code, 1)
        self.assertIn("source_allowlist.txt:3: no open call is left in src/agent/x/x.cpp", out)
        with open(os.path.join(root, "tools", "source_allowlist.txt"), "a", encoding="utf-8") as f:
            f.write("src/agent/x/x.cpp sockets: no such kind\n")
        self.assertEqual(run(root)[0], 2)
        shutil.rmtree(root)

    def test_report_groups_sites_by_folder(self):
        root = tree({"src/agent/x/a.cpp": "void g() { std::ifstream in(p); ::unlink(q); }\n",
                     "src/agent/x/deep/b.cpp": "void h() { fs::exists(p); }\n",
                     "src/tuf/c.cpp": "void k() { ::rename(a, b); }\n"})
        code, out = run(root, "--report")
        shutil.rmtree(root)
        self.assertEqual(code, 0)
        self.assertIn("src/agent/x: 3 (filesystem 1, remove 1, stream 1)", out)
        self.assertIn("src/tuf: 1 (rename 1)", out)
        self.assertIn("4 site(s) in 3 file(s) of 2 folder(s)", out)


class CopyOfTheTree(unittest.TestCase):
    """Sites planted in a copy of the real src/ are named by file and line, and an allowlist
    line for each lets the copy pass again as far as they go."""

    def test_planted_in_a_copy_of_src_agent(self):
        root = tempfile.mkdtemp()
        try:
            shutil.copytree(os.path.join(SOURCE, "src"), os.path.join(root, "src"))
            os.makedirs(os.path.join(root, "tools"))
            shutil.copy(os.path.join(SOURCE, "tools", "source_allowlist.txt"),
                        os.path.join(root, "tools"))
            _, before = run(root)
            target = os.path.join(root, "src", "agent", "base", "planted.cpp")
            with open(target, "w", encoding="utf-8") as file:
                file.write("#include <fstream>\n"
                           "void read_it(const char* p) {\n"
                           "  std::ifstream in(p);\n"
                           "}\n"
                           "void start(auto executor, auto work) {\n"
                           "  boost::asio::co_spawn(executor, work(), boost::asio::detached);\n"
                           "}\n")
            code, after = run(root)
            self.assertEqual(code, 1)
            added = set(after.splitlines()) - set(before.splitlines())
            named = sorted(line.split(": use ")[0] for line in added if ": use " in line)
            self.assertEqual(named, ["src/agent/base/planted.cpp:3: std::ifstream (stream)",
                                     "src/agent/base/planted.cpp:6: boost::asio::co_spawn (task)"])
            with open(os.path.join(root, "tools", "source_allowlist.txt"), "a",
                      encoding="utf-8") as file:
                file.write("src/agent/base/planted.cpp stream: a planted reader\n"
                           "src/agent/base/planted.cpp task: a planted start\n")
            _, allowed = run(root)
            self.assertNotIn("planted.cpp", allowed)
        finally:
            shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
