#!/usr/bin/env python3
"""Fails when src/ touches a file or starts a task other than through the one place for it.

Files are opened, read, listed, renamed and removed through support's file helpers
(support/private_file, support/file_access), which open without blocking, check what they opened
on its descriptor and tell the io-thread check about every call. Tasks start through the one
spawner (kelvo_agent::spawn_background) or a pool. Every other site is an offence unless
tools/source_allowlist.txt names its file and call kind with a reason.

usage: check_sources.py [--root DIR] [--allowlist FILE] [--report]
  --report   list the sites that are not allowlisted, grouped by folder with counts, and exit 0
"""

import argparse
import os
import re
import sys
from collections import defaultdict

SOURCE_SUFFIXES = (".cpp", ".hpp", ".cc", ".h", ".ipp")


# Each rule: a kind (what the allowlist names), a pattern on code with comments and literals
# blanked, and the helper to use instead. The call printed is the pattern's first group.
FS = r"(?:std::filesystem|std::experimental::filesystem|\bfilesystem|\bfs)::"

FS_DISK_CALLS = (
    "exists|is_regular_file|is_directory|is_symlink|is_empty|is_fifo|is_socket|is_block_file|"
    "is_character_file|is_other|status|symlink_status|file_size|last_write_time|remove|"
    "remove_all|rename|create_directory|create_directories|create_symlink|"
    "create_directory_symlink|create_hard_link|copy|copy_file|copy_symlink|read_symlink|"
    "permissions|space|canonical|weakly_canonical|equivalent|hard_link_count|resize_file|"
    "relative|proximate|current_path")

PLAIN = set()


def plain_call(names, prefixes=r"(?:::)?"):
    """A call of a free function: `open(` or `::open(`, never `x.open(`, `x->open(`, `a::open(`."""
    pattern = re.compile(r"(?<![\w.>:])(" + prefixes + r"(?:" + names + r"))\s*\(")
    PLAIN.add(pattern)
    return pattern


CALL_KEYWORDS = {"return", "co_return", "co_await", "co_yield", "else", "do", "case", "throw",
                 "not", "and", "or"}


def called(line, match):
    """Whether the name is called rather than declared: `Store open(` and `> remove(` declare."""
    before = line[:match.start(1)].rstrip()
    if before.endswith((">", "&", "*")) and not before.endswith(("->", "&&")):
        return False
    word = re.search(r"(\w+)$", before)
    return word is None or word.group(1) in CALL_KEYWORDS


def argument_count(line, match):
    """How many arguments the call that `match` opens has; None when it goes on past the line."""
    depth, count, empty = 0, 1, True
    for c in line[match.end() - 1:]:
        if c in "([{":
            depth += 1
            if depth == 1:
                continue
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return 0 if empty else count
        elif c == "," and depth == 1:
            count += 1
        if not c.isspace():
            empty = False
    return None


def one_argument(line, match):
    """stdio's remove(path), not the algorithm remove(first, last, value) nor a member remove()."""
    return argument_count(line, match) in (1, None)


def posix_open(line, match):
    """open(path, flags): a bare open with fewer arguments is some class's own member."""
    return match.group(1).startswith("::") or argument_count(line, match) in (None, 2, 3, 4)


READ_OR_WRITE = "read_file for reads, private_file::write_durable for writes"
TASK = "kelvo_agent::spawn_background, or a pool (support/blocking_pool)"

RULES = [
    ("stream", re.compile(r"\b((?:std::)?(?:basic_)?[io]?fstream|(?:std::)?(?:basic_)?filebuf)\b"),
     READ_OR_WRITE, None),
    ("fopen", plain_call("fopen|fopen64|freopen", r"(?:::|std::)?"), READ_OR_WRITE, None),
    ("open", plain_call("open|open64|openat|openat2|creat"),
     "read_file, or private_file::write_durable / create_once for a new file", posix_open),
    ("remove", plain_call("unlink|unlinkat|rmdir"),
     "remove_file, remove_tree, or private_file::remove_if_same", None),
    ("remove", plain_call("remove", r"(?:::|std::)?"), "remove_file", one_argument),
    ("rename", plain_call("rename|renameat|renameat2", r"(?:::|std::)?"), "move", None),
    ("path-call", plain_call(
        "stat|lstat|fstatat|stat64|lstat64|statx|access|faccessat|mkdir|mkdirat|mkfifo|"
        "mkfifoat|mknod|symlink|symlinkat|readlink|readlinkat|link|linkat|chmod|fchmodat|chown|"
        "lchown|fchownat|truncate|utime|utimes|utimensat|opendir|statvfs|statfs|realpath|"
        "mkstemp|mkostemp|mkdtemp|tmpfile"),
     "status, make_directory, read_link, replace_link, free_space, resolve", None),
    ("filesystem", re.compile(FS + r"(" + FS_DISK_CALLS + r")\s*\("),
     "status, exists, list_directory, make_directory, remove_file, remove_tree, move, "
     "read_link, replace_link, free_space, resolve", None),
    ("filesystem", re.compile(FS + r"((?:recursive_)?directory_iterator)\b"), "list_directory",
     None),
    ("task", re.compile(r"\b((?:boost::)?(?:asio::)?co_spawn)\s*\("), TASK, None),
    ("task", re.compile(
        r"\b(std::j?thread)\b(?!\s*::\s*(?:id|hardware_concurrency|native_handle_type))"),
     TASK, None),
    ("task", re.compile(r"\b(std::async)\s*\("), TASK, None),
    ("task", re.compile(r"[.>]\s*(detach)\s*\(\s*\)"), "kelvo_agent::spawn_background", None),
    ("task", plain_call("pthread_create"), TASK, None),
]

KINDS = sorted({rule[0] for rule in RULES})

ALLOW = re.compile(r"^(\S+)\s+([a-z-]+):\s*(\S.*)$")


LEXEMES = re.compile(
    r"//[^\n]*"                                       # a line comment
    r"|/\*.*?(?:\*/|\Z)"                              # a block comment
    r'|(?<!\w)(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(.*?\)\1"'  # a raw string
    r'|(?<!\w)(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*"?'        # a string
    r"|(?<!\w)(?:u8|u|U|L)?'(?:\\.|[^'\\\n])*'?",       # a character; 1'000 is a number
    re.S)


def blank_comments_and_literals(text):
    """The text with comments, string and character literals turned into spaces, lines kept."""
    return LEXEMES.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


class Site:
    def __init__(self, path, line, kind, call, helper):
        self.path, self.line, self.kind, self.call, self.helper = path, line, kind, call, helper


def scan_file(full, relative):
    with open(full, encoding="utf-8", errors="replace") as file:
        code = blank_comments_and_literals(file.read())
    sites = []
    for number, line in enumerate(code.split("\n"), 1):
        if line.lstrip().startswith("#"):
            continue  # an #include <fstream> is not a call
        seen = set()
        for kind, pattern, helper, accept in RULES:
            for match in pattern.finditer(line):
                if accept is not None and not accept(line, match):
                    continue
                if pattern in PLAIN and not called(line, match):
                    continue
                key = (kind, match.start(1))
                if key in seen:
                    continue
                seen.add(key)
                sites.append(Site(relative, number, kind, match.group(1), helper))
    return sites


def scan_tree(root):
    sites = []
    src = os.path.join(root, "src")
    for directory, folders, names in os.walk(src):
        folders.sort()
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                full = os.path.join(directory, name)
                sites.extend(scan_file(full, os.path.relpath(full, root)))
    return sites


class Allowance:
    def __init__(self, place, kind, reason, line):
        self.place, self.kind, self.reason, self.line = place, kind, reason, line
        self.used = False

    def covers(self, site):
        if self.kind != site.kind:
            return False
        if self.place.endswith("/"):
            return site.path.startswith(self.place)
        return site.path == self.place


def read_allowlist(path):
    allowances, errors = [], []
    with open(path, encoding="utf-8") as file:
        for number, raw in enumerate(file, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            match = ALLOW.match(line)
            if not match:
                errors.append(f"{path}:{number}: not '<file or folder/> <kind>: <reason>': {line}")
            elif match.group(2) not in KINDS:
                errors.append(f"{path}:{number}: unknown kind '{match.group(2)}' "
                              f"(kinds: {', '.join(KINDS)})")
            else:
                allowances.append(Allowance(match.group(1), match.group(2), match.group(3),
                                            number))
    return allowances, errors


def folder_of(path):
    parts = path.split("/")
    # src/agent/<folder>, src/<library>/<folder>, or the file's own directory
    return "/".join(parts[:3]) if len(parts) > 3 else "/".join(parts[:-1])


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--allowlist")
    parser.add_argument("--report", action="store_true")
    args = parser.parse_args(argv)
    allowlist_path = args.allowlist or os.path.join(args.root, "tools", "source_allowlist.txt")

    allowances, errors = read_allowlist(allowlist_path)
    for error in errors:
        print(error)
    if errors:
        return 2

    offences = []
    for site in scan_tree(args.root):
        covering = [allowance for allowance in allowances if allowance.covers(site)]
        for allowance in covering:
            allowance.used = True
        if not covering:
            offences.append(site)

    if args.report:
        by_folder = defaultdict(lambda: defaultdict(int))
        for site in offences:
            by_folder[folder_of(site.path)][site.kind] += 1
        for folder in sorted(by_folder):
            kinds = by_folder[folder]
            detail = ", ".join(f"{kind} {count}" for kind, count in sorted(kinds.items()))
            print(f"{folder}: {sum(kinds.values())} ({detail})")
        files = len({site.path for site in offences})
        print(f"source check report: {len(offences)} site(s) in {files} file(s) "
              f"of {len(by_folder)} folder(s)")
        return 0

    for site in offences:
        print(f"{site.path}:{site.line}: {site.call} ({site.kind}): use {site.helper}")
    stale = [a for a in allowances if not a.used]
    for allowance in stale:
        print(f"{allowlist_path}:{allowance.line}: no {allowance.kind} call is left in "
              f"{allowance.place}; drop the line")
    if offences or stale:
        print(f"source check: {len(offences)} offence(s), {len(stale)} stale allowance(s)")
        return 1
    print(f"source check: no offence, {len(allowances)} allowance(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
