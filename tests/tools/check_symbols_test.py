#!/usr/bin/env python3
"""Runs tools/check_symbols.py on objects compiled from small planted trees."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("KELVO_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, "tools", "check_symbols.py")

# Calls whose spelling hides them from the source check.
HIDDEN = """\
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <vector>
#include "entries.hpp"
#define PASTE(a, b) a##b
namespace x {
int pasted() { return PASTE(fo, rk)(); }
bool through_auto() {
  for (const auto& item : listed()) {
    if (item.status().type() == std::filesystem::file_type::regular) return true;
  }
  return false;
}
int (*const table[])(const char*, int, ...) = {PASTE(::op, en)};
int allowed_here() { return PASTE(::op, en)("/dev/null", O_RDONLY); }
int not_allowed_here() { return PASTE(::op, en)("/dev/null", O_RDONLY); }
int counted() { return PASTE(::cr, eat)("/tmp/x", 0600); }
}
"""

ENTRIES = """\
#include <filesystem>
#include <vector>
std::vector<std::filesystem::directory_entry> listed();
"""


def compile_tree(allowlist):
    root = tempfile.mkdtemp()
    source = os.path.join(root, "src", "agent", "x", "x.cpp")
    os.makedirs(os.path.dirname(source))
    with open(source, "w", encoding="utf-8") as file:
        file.write(HIDDEN)
    with open(os.path.join(root, "src", "agent", "x", "entries.hpp"), "w",
              encoding="utf-8") as file:
        file.write(ENTRIES)
    os.makedirs(os.path.join(root, "tools"))
    with open(os.path.join(root, "tools", "source_allowlist.txt"), "w", encoding="utf-8") as file:
        file.write(allowlist)
    objects = os.path.join(root, "build", "src", "agent")
    os.makedirs(objects)
    subprocess.run(["g++", "-std=c++23", "-O0", "-g1", "-c", source, "-o",
                    os.path.join(objects, "x.cpp.o")], check=True, cwd=root)
    return root


def check(root):
    done = subprocess.run([sys.executable, SCRIPT, os.path.join(root, "build"), "--root", root],
                          capture_output=True, text=True, check=False)
    return done.returncode, done.stdout


# Calls the C library links under names of their own: a large-file walker and, in a fortified
# optimised build, a realpath into a buffer of known size.
LINK_NAMES = """\
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
namespace x {
int walk(const char* root) { return ::nftw64(root, nullptr, 8, FTW_PHYS); }
bool resolved(const char* path) {
  char out[PATH_MAX];
  return ::realpath(path, out) != nullptr;
}
}
"""


class PlantedObjects(unittest.TestCase):
    def test_the_link_names_of_the_table_are_named(self):
        root = tempfile.mkdtemp()
        try:
            source = os.path.join(root, "src", "agent", "x", "y.cpp")
            os.makedirs(os.path.dirname(source))
            with open(source, "w", encoding="utf-8") as file:
                file.write(LINK_NAMES)
            os.makedirs(os.path.join(root, "tools"))
            open(os.path.join(root, "tools", "source_allowlist.txt"), "w",
                 encoding="utf-8").close()
            objects = os.path.join(root, "build", "src", "agent")
            os.makedirs(objects)
            subprocess.run(["g++", "-std=c++23", "-O2", "-D_FORTIFY_SOURCE=2", "-g1", "-c",
                            source, "-o", os.path.join(objects, "y.cpp.o")], check=True, cwd=root)
            code, out = check(root)
            self.assertEqual(code, 1, out)
            rows = [row.split(": use ")[0] for row in out.splitlines() if ": use " in row]
            self.assertEqual(sorted(rows), [
                "src/agent/x/y.cpp:5: nftw64 (listing) in x::walk",
                "src/agent/x/y.cpp:8: __realpath_chk (path-call) in x::resolved",
            ])
        finally:
            shutil.rmtree(root)


    def test_hidden_calls_are_named_and_a_pin_holds_its_function_only(self):
        root = compile_tree("src/agent/x/x.cpp open in allowed_here: the one open of its own\n")
        try:
            code, out = check(root)
            self.assertEqual(code, 1, out)
            rows = [row.split(": use ")[0] for row in out.splitlines() if ": use " in row]
            self.assertEqual(sorted(row for row in rows if row.startswith("src/agent/x/")), [
                "src/agent/x/x.cpp:11: std::filesystem::__cxx11::directory_entry::status "
                "(filesystem) in x::through_auto",
                "src/agent/x/x.cpp:17: open (open) in x::not_allowed_here",
                "src/agent/x/x.cpp:18: creat (open) in x::counted",
                "src/agent/x/x.cpp:8: fork (process) in x::pasted",
            ])
            # The table's pointer has no line: the object and the section name it.
            self.assertIn("agent/x.cpp.o: open (open) in .data", out)
        finally:
            shutil.rmtree(root)

    def test_a_count_holds_every_site_of_its_kind_in_the_file(self):
        root = compile_tree("src/agent/x/x.cpp open count 3: the source check keeps the number\n"
                            "src/agent/x/x.cpp process in pasted: a start of its own\n"
                            "src/agent/x/x.cpp filesystem in through_auto: a listing of its own\n")
        try:
            code, out = check(root)
            self.assertEqual(code, 1, out)
            self.assertFalse([row for row in out.splitlines() if row.startswith("src/agent/x/")], out)
            self.assertIn("agent/x.cpp.o: open (open) in .data", out)
        finally:
            shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
