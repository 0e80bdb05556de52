#!/usr/bin/env python3
"""Runs tools/check_sources.py on small trees with planted sites and on a copy of the real src/."""

import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("KELVO_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, "tools", "check_sources.py")

# Lines that look like file calls, task or process starts and are none.
LOOKALIKES = """\
#include <fstream>
#include <boost/asio/thread_pool.hpp>
namespace boost::asio { class thread_pool; }
namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;
// std::ifstream in a comment, fs::remove(path) too, and ::fork() and popen("x", "r")
const char* text = "std::ofstream and ::open( inside a string, &::open and system(\\"ls\\")";
void f(Acceptor* acceptor, Writer& w, std::vector<int>& v, Response& response) {
  acceptor->open(protocol);
  w.open('{');
  v.erase(std::remove(v.begin(), v.end(), 3), v.end());
  auto it = std::ranges::remove(v, 3);
  socket.remove();
  const auto n = std::thread::hardware_concurrency();
  const std::thread::id me = std::this_thread::get_id();
  const auto p = fs::path("a") / "b";
  const auto t = fs::temp_directory_path();
  const auto info = file_access::status(p);
  if (response.status() == 200 && policy.refresh(p) && cache.exists(p)) return;
  const std::error_code code(errno, std::system_category());
  boost::system::error_code ignored;
  const auto system = [](std::error_code c) { return c; };
  if (!info) return system(code);
  exec_request(executor, forked_count);
}
void stop_and_join(boost::asio::thread_pool& pool) { pool.join(); }
struct Pools { std::shared_ptr<boost::asio::thread_pool> file; };
std::expected<Store, int> open(const fs::path& path, int flags);
"""

# name: (lines at namespace scope before the function, the planted line, the call named)
PLANTS = {
    "stream": ("", "std::ifstream in(path);", "std::ifstream"),
    "detached co_spawn": ("", "boost::asio::co_spawn(executor, work(), boost::asio::detached);",
                          "boost::asio::co_spawn"),
    "posix open": ("", "const int fd = ::open(path.c_str(), O_RDONLY);", "::open"),
    "open by system call number": ("", "::syscall(SYS_openat, dir, name, O_RDONLY);",
                                   "::syscall(SYS_openat"),
    "bare unlink": ("", "unlink(path.c_str());", "unlink"),
    "stdio remove": ("", "std::remove(path.c_str());", "std::remove"),
    "filesystem": ("", "fs::remove_all(directory, error);", "fs::remove_all"),
    "spaced filesystem": ("", "std :: filesystem :: exists(path);", "std::filesystem::exists"),
    "listing": ("", "for (const auto& e : std::filesystem::directory_iterator(d)) {}",
                "std::filesystem::directory_iterator"),
    "thread": ("", "std::thread([] {}).detach();", "std::thread"),
    # std::filesystem by other names
    "namespace alias": ("namespace disk = std::filesystem;\n", "disk::exists(p);",
                        "disk::exists"),
    "alias of an alias": ("namespace a = std::filesystem;\nnamespace b = a;\n",
                          "const auto n = b::file_size(p);", "b::file_size"),
    "using-directive": ("using namespace std::filesystem;\n", "if (exists(p)) return;",
                        "exists"),
    "using-directive through an alias": ("namespace sf = std::filesystem;\nusing namespace sf;\n",
                                         "rename(a, b);", "rename"),
    "using-declaration": ("using std::filesystem::file_size;\n", "auto n = file_size(p);",
                          "file_size"),
    "an entry's own member": ("", "if (entry.is_regular_file()) return;", ".is_regular_file"),
    "an entry's size": ("", "total += entry->file_size();", "->file_size"),
    "an entry's status": ("void g(const std::filesystem::directory_entry& entry);\n",
                          "const auto s = entry.status();", ".status"),
    "an entry made from a path": ("", "const fs::directory_entry entry(p);",
                                  "fs::directory_entry"),
    # process starts
    "popen": ("", "FILE* pipe = popen(command, \"r\");", "popen"),
    "std::system": ("", "const int status = std::system(command);", "std::system"),
    "system": ("", "system(command);", "system"),
    "fork": ("", "const pid_t pid = ::fork();", "::fork"),
    "vfork": ("", "const pid_t pid = vfork();", "vfork"),
    "posix_spawn": ("", "::posix_spawn(&pid, path, nullptr, nullptr, argv, envp);",
                    "::posix_spawn"),
    "posix_spawnp": ("", "posix_spawnp(&pid, \"ls\", nullptr, nullptr, argv, envp);",
                     "posix_spawnp"),
    "execv": ("", "execv(path, argv);", "execv"),
    "execve": ("", "::execve(path, argv, envp);", "::execve"),
    "execvp": ("", "execvp(\"ls\", argv);", "execvp"),
    "execl": ("", "execl(path, path, nullptr);", "execl"),
    "fexecve": ("", "fexecve(fd, argv, envp);", "fexecve"),
    "execveat by number": ("", "syscall(SYS_execveat, fd, \"\", argv, envp, AT_EMPTY_PATH);",
                           "syscall(SYS_execveat"),
    "clone": ("", "::clone(child, stack, CLONE_VM, nullptr);", "::clone"),
    "daemon, which forks": ("", "if (::daemon(0, 0) != 0) return;", "::daemon"),
    # listing, streams over descriptors, locks
    "scandir": ("", "const int n = ::scandir(path, &names, nullptr, alphasort);", "::scandir"),
    "fdopen": ("", "FILE* file = fdopen(fd, \"r\");", "fdopen"),
    "fdopendir": ("", "DIR* dir = ::fdopendir(fd);", "::fdopendir"),
    "flock": ("", "::flock(fd, LOCK_EX);", "::flock"),
    # tree walkers, pattern listings, loaders, handles and the access family
    "nftw": ("", "::nftw(root, visit, 8, FTW_PHYS);", "::nftw"),
    "bare ftw": ("", "ftw(root, visit, 8);", "ftw"),
    "fts_open": ("", "FTS* tree = ::fts_open(roots, FTS_PHYSICAL, nullptr);", "::fts_open"),
    "glob": ("", "::glob(\"/tmp/*\", 0, nullptr, &found);", "::glob"),
    "dlopen": ("", "void* library = ::dlopen(name, RTLD_NOW);", "::dlopen"),
    "open_by_handle_at": ("", "const int fd = ::open_by_handle_at(mount, handle, O_RDONLY);",
                          "::open_by_handle_at"),
    "euidaccess": ("", "if (::euidaccess(path, R_OK) == 0) return;", "::euidaccess"),
    # thread pools made outside the pools
    "thread pool": ("", "boost::asio::thread_pool pool(2);", "boost::asio::thread_pool pool("),
    "thread pool through an alias": ("namespace asio = boost::asio;\n",
                                     "asio::thread_pool pool{1};", "asio::thread_pool pool{"),
    "thread pool made shared": ("", "auto pool = std::make_shared<boost::asio::thread_pool>(4);",
                                "make_shared<boost::asio::thread_pool"),
    "thread pool renamed": ("", "using Pool = boost::asio::thread_pool;",
                            "using Pool = boost::asio::thread_pool"),
    "the system executor's pool": ("", "boost::asio::post(boost::asio::system_executor(), w);",
                                   "boost::asio::system_executor"),
    # macro bodies and pointers
    "macro body": ("", "#define OPEN_IT(p) ::open(p, O_RDONLY)", "::open"),
    "macro naming a call": ("", "#define START_IT fork", "fork"),
    "macro body on a continued line": ("#define READ_IT(p) \\\n", "  std::ifstream(p)",
                                       "std::ifstream"),
    "pointer to ::open": ("", "auto opener = &::open;", "&::open"),
    "::open as a value": ("", "auto f = ::open;", "::open"),
    "open passed along": ("", "call_with(::open, path);", "::open"),
    "bare pointer": ("", "int (*f)(const char*, int, ...) = open;", "= open"),
    "address of fork": ("", "at_start(&fork);", "&fork"),
}


sys.path.insert(0, os.path.dirname(SCRIPT))
import check_sources  # noqa: E402


def run(root, *extra):
    """The check's exit code and output, run in this process: the table plants many trees."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        code = check_sources.main(["--root", root, *extra])
    return code, out.getvalue()


def run_script(root):
    done = subprocess.run([sys.executable, SCRIPT, "--root", root],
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

    def test_each_planted_form_fails_with_file_line_call_and_helper(self):
        for name, (prelude, line, call) in PLANTS.items():
            with self.subTest(name):
                text = LOOKALIKES + prelude
                where = text.count("\n") + 2
                if line.startswith("#") or prelude.rstrip().endswith("\\"):
                    where -= 1  # at namespace scope, without the function around it
                    text += line + "\n"
                else:
                    text += "void planted() {\n  " + line + "\n}\n"
                root = tree({"src/agent/x/x.cpp": text})
                code, out = run(root)
                shutil.rmtree(root)
                self.assertEqual(code, 1, out)
                named = [row for row in out.splitlines()
                         if row.startswith(f"src/agent/x/x.cpp:{where}: {call} (")]
                self.assertTrue(named, out)
                self.assertIn(": use ", named[0])

    def test_every_name_of_the_c_library_table_fails_with_its_kind_and_helper(self):
        names = check_sources.C_CALL_NAMES
        body = "".join(f"  ::{name}(p);\n" for name in names)
        root = tree({"src/agent/x/x.cpp": "void planted() {\n" + body + "}\n"})
        code, out = run(root)
        shutil.rmtree(root)
        self.assertEqual(code, 1, out)
        rows = set(out.splitlines())
        for line, (name, (kind, helper)) in enumerate(names.items(), 2):
            with self.subTest(name):
                self.assertIn(f"src/agent/x/x.cpp:{line}: ::{name} ({kind}) in planted: use "
                              f"{helper}", rows)

    def test_an_alias_a_header_declares_reaches_every_file(self):
        root = tree({"src/agent/x/paths.hpp": "namespace stored = std::filesystem;\n",
                     "src/agent/y/y.cpp": "void g() {\n  stored::remove(p);\n}\n"})
        code, out = run(root)
        shutil.rmtree(root)
        self.assertEqual(code, 1, out)
        self.assertIn("src/agent/y/y.cpp:2: stored::remove (filesystem) in g: use ", out)

    def test_allowances_are_pinned_to_their_functions(self):
        files = {"src/agent/x/x.cpp": "void reader() { std::ifstream in(p); }\n"
                                      "struct Owner { void run(); };\n"
                                      "void Owner::run() { std::thread t(f); t.join(); }\n"}
        allow = ("src/agent/x/x.cpp stream in reader: reads a file of its own\n"
                 "src/agent/x/ task in run: a thread of its own\n")
        root = tree(files, allow)
        try:
            self.assertEqual(run(root), (0, "source check: no offence, 2 allowance(s)\n"))
            # A new call in an allowed file, in a function the allowance does not name, fails.
            with open(os.path.join(root, "src/agent/x/x.cpp"), "a", encoding="utf-8") as f:
                f.write("void writer() { std::ofstream out(p); }\n")
            code, out = run(root)
            self.assertEqual(code, 1, out)
            self.assertIn("src/agent/x/x.cpp:4: std::ofstream (stream) in writer: use ", out)
            # A pin whose calls are gone is stale.
            with open(os.path.join(root, "tools", "source_allowlist.txt"), "a",
                      encoding="utf-8") as f:
                f.write("src/agent/x/x.cpp stream in writer, gone: the writer's and a gone one\n")
            code, out = run(root)
            self.assertEqual(code, 1, out)
            self.assertIn("source_allowlist.txt:3: no stream call is left in gone of "
                          "src/agent/x/x.cpp; drop it", out)
            self.assertNotIn("writer: use", out)
        finally:
            shutil.rmtree(root)

    def test_a_count_holds_exactly_that_many_sites(self):
        files = {"src/agent/x/x.cpp": "int a = ::open(p, 0);\nint b = ::open(q, 0);\n"}
        cases = [
            ("count 2", 0, None),
            ("count 1", 1, "src/agent/x/x.cpp:2: ::open (open): use read_file, or "
                           "private_file::write_durable / create_once for a new file (the "
                           "allowlist counts 1 here, 2 found)"),
            ("count 3", 1, "source_allowlist.txt:1: count 3, 2 left: lower it"),
        ]
        for pin, expected, line in cases:
            with self.subTest(pin):
                root = tree(files, f"src/agent/x/x.cpp open {pin}: two opens of its own\n")
                code, out = run(root)
                shutil.rmtree(root)
                self.assertEqual(code, expected, out)
                if line:
                    self.assertIn(line, out)

    def test_malformed_lines_and_unknown_kinds_are_refused(self):
        for line in ("src/agent/x/x.cpp stream: no pin\n",
                     "src/agent/x/x.cpp sockets in f: no such kind\n",
                     "src/agent/x/x.cpp stream count many: not a number\n"):
            with self.subTest(line):
                root = tree({"src/agent/x/x.cpp": "void f() {}\n"}, line)
                code, _ = run(root)
                shutil.rmtree(root)
                self.assertEqual(code, 2)

    def test_report_groups_sites_by_folder(self):
        root = tree({"src/agent/x/a.cpp": "void g() { std::ifstream in(p); ::unlink(q); }\n",
                     "src/agent/x/deep/b.cpp": "void h() { fs::exists(p); }\n",
                     "src/tuf/c.cpp": "void k() { ::rename(a, b); ::fork(); }\n"})
        code, out = run(root, "--report")
        shutil.rmtree(root)
        self.assertEqual(code, 0)
        self.assertIn("src/agent/x: 3 (filesystem 1, remove 1, stream 1)", out)
        self.assertIn("src/tuf: 2 (process 1, rename 1)", out)
        self.assertIn("5 site(s) in 3 file(s) of 2 folder(s)", out)


class CopyOfTheTree(unittest.TestCase):
    """Sites planted in a copy of the real src/ are named by file and line, also in a file the
    allowlist allows; an allowlist line for each lets the copy pass again."""

    def test_planted_in_a_copy_of_src_agent(self):
        root = tempfile.mkdtemp()
        try:
            shutil.copytree(os.path.join(SOURCE, "src"), os.path.join(root, "src"))
            os.makedirs(os.path.join(root, "tools"))
            shutil.copy(os.path.join(SOURCE, "tools", "source_allowlist.txt"),
                        os.path.join(root, "tools"))
            code, before = run(root)
            self.assertEqual(code, 0, before)
            target = os.path.join(root, "src", "agent", "base", "planted.cpp")
            with open(target, "w", encoding="utf-8") as file:
                file.write("#include <fstream>\n"
                           "namespace disk = std::filesystem;\n"
                           "void read_it(const char* p) {\n"
                           "  std::ifstream in(p);\n"
                           "}\n"
                           "void start(auto executor, auto work) {\n"
                           "  boost::asio::co_spawn(executor, work(), boost::asio::detached);\n"
                           "  const pid_t pid = ::fork();\n"
                           "  auto opener = &::open;\n"
                           "  disk::remove_all(\"/tmp/x\");\n"
                           "}\n"
                           "int walk(const char* root, char* const* roots, file_handle* h) {\n"
                           "  ::nftw(root, nullptr, 8, FTW_PHYS);\n"
                           "  ftw(root, nullptr, 8);\n"
                           "  FTS* tree = ::fts_open(roots, FTS_PHYSICAL, nullptr);\n"
                           "  ::glob(\"/tmp/*\", 0, nullptr, &found);\n"
                           "  void* library = ::dlopen(\"libz.so\", RTLD_NOW);\n"
                           "  const int fd = ::open_by_handle_at(3, h, O_RDONLY);\n"
                           "  return ::euidaccess(root, R_OK) + fd;\n"
                           "}\n")
            # The process helper's own file allows its calls in its functions only.
            with open(os.path.join(root, "src", "support", "process_start.cpp"), "a",
                      encoding="utf-8") as file:
                file.write("namespace kelvo_support::process_start {\n"
                           "int another_start() { return ::posix_spawnp(nullptr, \"sh\", "
                           "nullptr, nullptr, nullptr, nullptr); }\n"
                           "}\n")
            with open(os.path.join(root, "src", "support", "process_start.cpp"),
                      encoding="utf-8") as file:
                added_line = file.read().count("\n") - 1
            code, after = run_script(root)
            self.assertEqual(code, 1)
            named = sorted(line.split(": use ")[0] for line in after.splitlines()
                           if ": use " in line)
            self.assertEqual(named, [
                "src/agent/base/planted.cpp:10: disk::remove_all (filesystem) in start",
                "src/agent/base/planted.cpp:13: ::nftw (listing) in walk",
                "src/agent/base/planted.cpp:14: ftw (listing) in walk",
                "src/agent/base/planted.cpp:15: ::fts_open (listing) in walk",
                "src/agent/base/planted.cpp:16: ::glob (listing) in walk",
                "src/agent/base/planted.cpp:17: ::dlopen (load) in walk",
                "src/agent/base/planted.cpp:18: ::open_by_handle_at (open) in walk",
                "src/agent/base/planted.cpp:19: ::euidaccess (path-call) in walk",
                "src/agent/base/planted.cpp:4: std::ifstream (stream) in read_it",
                "src/agent/base/planted.cpp:7: boost::asio::co_spawn (task) in start",
                "src/agent/base/planted.cpp:8: ::fork (process) in start",
                "src/agent/base/planted.cpp:9: &::open (open) in start",
                f"src/support/process_start.cpp:{added_line}: ::posix_spawnp (process) in "
                "another_start",
            ])
            with open(os.path.join(root, "tools", "source_allowlist.txt"), "a",
                      encoding="utf-8") as file:
                file.write("src/agent/base/planted.cpp stream in read_it: a planted reader\n"
                           "src/agent/base/planted.cpp task in start: a planted start\n"
                           "src/agent/base/planted.cpp process in start: a planted fork\n"
                           "src/agent/base/planted.cpp open count 1: a planted pointer\n"
                           "src/agent/base/planted.cpp filesystem in start: a planted removal\n"
                           "src/agent/base/planted.cpp listing in walk: planted walkers\n"
                           "src/agent/base/planted.cpp load in walk: a planted loader\n"
                           "src/agent/base/planted.cpp open in walk: a planted handle\n"
                           "src/agent/base/planted.cpp path-call in walk: a planted question\n"
                           "src/support/process_start.cpp process in another_start: planted\n")
            code, allowed = run(root)
            self.assertEqual(code, 0, allowed)
        finally:
            shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
