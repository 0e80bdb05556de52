#!/usr/bin/env python3
"""Fails when src/ touches a file, starts a task or starts a process other than through the one
place for it.

Files are opened, read, listed, locked, renamed and removed through support's file helpers
(support/private_file, support/file_access, support/file_lock), which open without blocking, check
what they opened on its descriptor and tell the io-thread check about every call. Tasks start
through the one spawner (kelvo_agent::spawn_background) or a pool; processes through
kelvo_support::process_start::start. Every other site is an offence unless
tools/source_allowlist.txt allows it, pinned to the functions it sits in or to a count of sites
in its file, with a reason.

The C library's calls are one table (C_CALLS: the openers, listings and tree walkers, path calls,
locks, loaders and process starts, each with the helper to use), which tools/check_symbols.py
reads too. The check reads calls however they are spelt: through a namespace alias or a
using-directive or -declaration of std::filesystem, a directory_entry's members, a system call
made by number, a macro's body, and a function taken as a pointer (`&::open`, `auto f = ::open;`).

usage: check_sources.py [--root DIR] [--allowlist FILE] [--report]
  --report   list the sites that are not allowlisted, grouped by folder with counts, and exit 0
"""

import argparse
import os
import re
import sys
from collections import defaultdict

SOURCE_SUFFIXES = (".cpp", ".hpp", ".cc", ".h", ".ipp")
HEADER_SUFFIXES = (".hpp", ".h", ".ipp")

FS_NAMESPACES = {"std::filesystem", "std::experimental::filesystem", "std::__fs::filesystem"}
# Names that read as std::filesystem wherever they stand before `::`.
FS_DEFAULT_PREFIXES = {"std::filesystem", "std::experimental::filesystem", "boost::filesystem",
                       "filesystem", "fs"}

FS_DISK_CALLS = (
    "exists|is_regular_file|is_directory|is_symlink|is_empty|is_fifo|is_socket|is_block_file|"
    "is_character_file|is_other|status|symlink_status|file_size|last_write_time|remove|"
    "remove_all|rename|create_directory|create_directories|create_symlink|"
    "create_directory_symlink|create_hard_link|copy|copy_file|copy_symlink|read_symlink|"
    "permissions|space|canonical|weakly_canonical|equivalent|hard_link_count|resize_file|"
    "relative|proximate|current_path")
FS_TYPES = "(?:recursive_)?directory_iterator|directory_entry"
# A directory_entry's members that stat the entry: named so only there ...
ENTRY_MEMBERS = ("is_regular_file|is_directory|is_symlink|symlink_status|file_size|"
                 "hard_link_count|last_write_time|is_fifo|is_socket|is_block_file|"
                 "is_character_file|is_other")
# ... and the ones other types share, counted in files that hold directory entries.
ENTRY_SHARED_MEMBERS = "status|exists|refresh|is_empty"

READ_OR_WRITE = "read_file for reads, private_file::write_durable for writes"
OPEN = "read_file, or private_file::write_durable / create_once for a new file"
REMOVE = "remove_file, remove_tree, or private_file::remove_if_same"
FILESYSTEM = ("status, exists, list_directory, make_directory, remove_file, remove_tree, move, "
              "read_link, replace_link, free_space, resolve")
LISTING = "list_directory or list_entries"
LOCK = "file_lock, or open_lock_file"
TASK = "kelvo_agent::spawn_background, or a pool (support/blocking_pool)"
POOL = "a pool of support/blocking_pool, or the daemon's pools"
PROCESS = "kelvo_support::process_start::start"


class Rule:
    """Plain names (free functions of the C library) are found as calls, `open(` or `::open(`
    but never `x.open(` or `a::open(`, and as references, `&::open` or `= ::open;`. Other rules
    are patterns whose first group is the call shown."""

    def __init__(self, kind, helper, names=None, prefixes=r"(?:::)?", pattern=None, accept=None):
        self.kind, self.helper, self.accept = kind, helper, accept
        self.names = names
        if names is not None:
            self.pattern = re.compile(r"(?<![\w.>:~])(" + prefixes + r"(?:" + names + r"))\s*\(")
            self.reference = re.compile(
                r"(?:(?<![\w.>:])((?:::|std::)(?:" + names + r"))\b(?!\s*[(\w:])"  # ::open
                r"|(?<![\w&)\]>])(&\s*(?:::)?(?:" + names + r"))\b(?!\s*[(\w:.])"  # &open
                r"|(?<![=!<>])(=\s*(?:" + names + r"))\s*[;,)])")                # = open;
            self.bare = re.compile(r"(?<![\w.>:~#])(" + names + r")\b(?!\s*[(\w:])")
        else:
            self.pattern = pattern
            self.reference = self.bare = None


CALL_KEYWORDS = {"return", "co_return", "co_await", "co_yield", "else", "do", "case", "throw",
                 "not", "and", "or"}


def called(line, start):
    """Whether the name is called rather than declared: `Store open(` and `> remove(` declare."""
    before = line[:start].rstrip()
    if before.endswith((">", "&", "*")) and not before.endswith(("->", "&&")):
        return False
    word = re.search(r"(\w+)$", before)
    return word is None or word.group(1) in CALL_KEYWORDS


def argument_count(line, end):
    """How many arguments the call whose `(` ends at `end` has; None when it goes on past the
    line."""
    depth, count, empty = 0, 1, True
    for c in line[end - 1:]:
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
    return argument_count(line, match.end()) in (1, None)


def posix_open(line, match):
    """open(path, flags): a bare open with fewer arguments is some class's own member."""
    return match.group(1).startswith("::") or argument_count(line, match.end()) in (None, 2, 3, 4)


STD_OR_GLOBAL = r"(?:::|std::)?"
NO_HELPER = "an allowance with its reason: src/ needs none, so no helper stands in it"

# The C library's calls that list, open, make, move, remove or ask about files and directories by
# path or handle, lock files, load code or start tasks and processes: one row of names each, with
# their kind (the allowlist's word) and the helper that stands in them. Both checks read it: the
# source check finds the names as calls and references in the text, the symbol check as
# relocations in the built objects, so a row names every name the C library links a call under
# (large-file and fortified names included). Calls on a descriptor the helpers opened (fstat,
# fchmod, ftruncate, futimens) and calls that touch no file (pipe, memfd_create) are left out.
#   (kind, helper, names, how a call may be qualified, which calls of that name count)
C_CALLS = [
    ("fopen", READ_OR_WRITE,
     "fopen fopen64 freopen freopen64 fdopen setmntent", STD_OR_GLOBAL, None),
    ("open", OPEN,
     "open open64 openat openat64 openat2 creat creat64 __open_2 __open64_2 __openat_2 "
     "__openat64_2", None, posix_open),
    ("open", "open_file or open_directory: a handle reaches a file past the permissions of the "
     "directories on its path",
     "open_by_handle_at name_to_handle_at open_tree", None, None),
    ("open", "private_file::write_durable or create_once, in a directory of the daemon's own",
     "shm_open", None, None),
    ("remove", REMOVE, "unlink unlinkat rmdir shm_unlink", None, None),
    ("remove", "remove_file", "remove", STD_OR_GLOBAL, one_argument),
    ("rename", "move", "rename renameat renameat2", STD_OR_GLOBAL, None),
    ("listing", LISTING,
     "opendir fdopendir scandir scandir64 scandirat scandirat64 readdir readdir64 readdir_r "
     "readdir64_r getdents getdents64 getdirentries getdirentries64", None, None),
    ("listing", "list_entries, or remove_tree for a tree's removal, one level at a time beneath "
     "a descriptor (a tree walker follows whatever is swapped in on the way)",
     "nftw nftw64 ftw ftw64 fts_open fts64_open fts_read fts64_read fts_children "
     "fts64_children", None, None),
    ("listing", "list_directory, and match the names it gives",
     "glob glob64", None, None),
    ("path-call", "status or status_at",
     "stat stat64 lstat lstat64 fstatat fstatat64 statx __xstat __xstat64 __lxstat __lxstat64 "
     "__fxstatat __fxstatat64", None, None),
    ("path-call", "status, or open the file through a helper and act on what it opened (a "
     "question asked first is answered about a file that may be swapped before the use)",
     "access faccessat faccessat2 eaccess euidaccess", None, None),
    ("path-call", "free_space", "statvfs statvfs64 statfs statfs64", None, None),
    ("path-call", "resolve", "realpath canonicalize_file_name __realpath_chk", None, None),
    ("path-call", "read_link",
     "readlink readlinkat __readlink_chk __readlinkat_chk", None, None),
    ("path-call", "make_directory or make_directory_at", "mkdir mkdirat", None, None),
    ("path-call", "replace_link", "symlink symlinkat", None, None),
    ("path-call", "private_file::write_durable or create_once, which name a new file themselves",
     "link linkat", None, None),
    ("path-call", "set_mode", "chmod fchmodat lchmod", None, None),
    ("path-call", "private_file::write_durable, which writes a whole new content",
     "truncate truncate64", None, None),
    ("path-call", "private_file::write_durable (a temporary of its own), create_once, or "
     "make_directory",
     "mkstemp mkstemp64 mkostemp mkostemp64 mkstemps mkstemps64 mkostemps mkostemps64 mkdtemp "
     "mktemp tmpnam tmpnam_r tempnam tmpfile tmpfile64", None, None),
    ("path-call", "kelvo_support::process_start::start, which enters a child's working "
     "directory", "chdir", None, None),
    ("path-call", NO_HELPER,
     "mkfifo mkfifoat mknod mknodat __xmknod __xmknodat chown lchown fchownat utime utimes "
     "lutimes futimesat utimensat getxattr lgetxattr setxattr lsetxattr removexattr "
     "lremovexattr listxattr llistxattr pathconf inotify_add_watch fanotify_mark chroot mount "
     "umount umount2 pivot_root move_mount fspick mount_setattr", None, None),
    ("lock", LOCK, "flock lockf lockf64", None, None),
    ("load", "a library linked at build time: src/ loads no code by path",
     "dlopen dlmopen", None, None),
    ("process", PROCESS,
     "popen system fork vfork _Fork clone clone3 posix_spawn posix_spawnp execv execve execvp "
     "execvpe execl execle execlp fexecve execveat daemon", STD_OR_GLOBAL, None),
    ("task", TASK, "pthread_create", None, None),
]


def c_call_names():
    """{name: (kind, helper)} for every name of the table."""
    names = {}
    for kind, helper, listed, _, _ in C_CALLS:
        for name in listed.split():
            if name in names:
                raise ValueError(f"{name} stands twice in C_CALLS")
            names[name] = (kind, helper)
    return names


C_CALL_NAMES = c_call_names()

RULES = [
    Rule("stream", READ_OR_WRITE, pattern=re.compile(
        r"\b((?:std::)?(?:basic_)?[io]?fstream|(?:std::)?(?:basic_)?filebuf)\b")),
] + [
    Rule(kind, helper, "|".join(names.split()), prefixes or r"(?:::)?", accept=accept)
    for kind, helper, names, prefixes, accept in C_CALLS
] + [
    Rule("lock", LOCK, pattern=re.compile(
        r"(?<![\w.>:])((?:::)?fcntl\s*\([^;]*?\bF_(?:OFD_)?SETLKW?)\b")),
    Rule("process", PROCESS, pattern=re.compile(r"\b(boost::process)\b")),
    Rule("task", TASK, pattern=re.compile(r"\b((?:boost::)?(?:asio::)?co_spawn)\s*\(")),
    Rule("task", TASK, pattern=re.compile(
        r"\b(std::j?thread|boost::thread)\b(?!\s*::\s*(?:id|hardware_concurrency|native_handle_type))")),
    Rule("task", TASK, pattern=re.compile(r"\b(std::async)\s*\(")),
    Rule("task", "kelvo_agent::spawn_background",
         pattern=re.compile(r"[.>]\s*(detach)\s*\(\s*\)")),
    # A thread pool made outside the pools: constructed, or given another name to be made by.
    Rule("task", POOL, pattern=re.compile(
        r"((?:make_shared|make_unique|allocate_shared)\s*<\s*(?:\w+::)*thread_pool\b"
        r"|\bnew\s+(?:\w+::)*thread_pool\b"
        r"|(?:\w+::)*thread_pool(?:\s+\w+)?\s*[({]"
        r"|(?:\w+::)*thread_pool\s+\w+\s*;"
        r"|\busing\s+\w+\s*=\s*(?:\w+::)*thread_pool\b"
        r"|\btypedef\s+(?:\w+::)*thread_pool\b)")),
    Rule("task", POOL, pattern=re.compile(r"\b((?:\w+::)*system_(?:executor|context))\b")),
]

# System calls made by number take the kind of the call they make; x86-64 names fstatat's
# system call newfstatat.
SYSCALL = re.compile(r"(?<![\w.>])((?:::)?syscall\s*\(\s*(?:SYS|__NR)_(\w+))")
SYSCALL_ALIASES = {"newfstatat": "fstatat"}


def syscall_kind(name):
    """(kind, helper) of the system call `name`, or (None, None) when it is no such call."""
    return C_CALL_NAMES.get(SYSCALL_ALIASES.get(name, name), (None, None))


KINDS = sorted({rule.kind for rule in RULES} | {"filesystem"})

# A line holding none of these words holds no site: most lines are passed over at once.
TRIGGER = re.compile("|".join(sorted(
    set("|".join(rule.names for rule in RULES if rule.names).split("|"))
    | set(FS_DISK_CALLS.split("|")) | set(ENTRY_MEMBERS.split("|"))
    | set(ENTRY_SHARED_MEMBERS.split("|"))
    | {"directory_iterator", "directory_entry", "fstream", "filebuf", "co_spawn", "thread",
       "async", "detach", "system_executor", "system_context", "syscall", "fcntl",
       "boost::process"}, key=len, reverse=True)))

ALLOW = re.compile(r"^(\S+)\s+([a-z-]+)\s+(?:in\s+(.+?)|count\s+(\d+))\s*:\s+(\S.*)$")

LEXEMES = re.compile(
    r"//[^\n]*"                                       # a line comment
    r"|/\*.*?(?:\*/|\Z)"                              # a block comment
    r'|(?<!\w)(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(.*?\)\1"'  # a raw string
    r'|(?<!\w)(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*"?'        # a string
    r"|(?<!\w)(?:u8|u|U|L)?'(?:\\.|[^'\\\n])*'?",       # a character; 1'000 is a number
    re.S)

# Directives that name no call: an #include <fstream> is not a stream.
QUIET_DIRECTIVES = re.compile(
    r"^\s*#\s*(?:include|include_next|import|pragma|line|error|warning|undef|embed|if|ifdef|"
    r"ifndef|elif|elifdef|elifndef|else|endif)\b")
DEFINE = re.compile(r"^(\s*#\s*define\s+\w+(?:\([^)]*\))?)")


def blank_comments_and_literals(text):
    """The text with comments, string and character literals turned into spaces, lines kept."""
    return LEXEMES.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


KEYWORDS_BEFORE_SCOPE = CALL_KEYWORDS | {"new", "delete", "typename", "using", "namespace",
                                         "sizeof", "decltype", "const", "static", "inline",
                                         "auto", "void", "int", "bool", "char", "unsigned"}


def tighten(line):
    """`std :: filesystem :: exists` reads as `std::filesystem::exists`; `return ::open` stays."""
    line = re.sub(r"::\s+", "::", line)

    def join(match):
        return match.group(0) if match.group(1) in KEYWORDS_BEFORE_SCOPE else match.group(1) + "::"
    return re.sub(r"(\w+)\s+::", join, line)


def directive_lines(lines):
    """For each line, the directive it belongs to: a #define (its continuation lines too), some
    other directive, or none."""
    kinds, current = [], None
    for line in lines:
        if current is None and line.lstrip().startswith("#"):
            current = "define" if re.match(r"\s*#\s*define\b", line) else "other"
        kinds.append(current)
        if not line.rstrip().endswith("\\"):
            current = None
    return kinds


class Site:
    def __init__(self, path, line, kind, call, helper, function):
        self.path, self.line, self.kind, self.call, self.helper = path, line, kind, call, helper
        self.function = function
        self.note = ""


# ---- which function a site stands in -------------------------------------------------------

CONTROL_HEADS = re.compile(r"^\s*(?:if|for|while|switch|catch|do|else|try|return|co_return)\b")
NAME_BEFORE_PARENS = re.compile(
    r"((?:~?\w+(?:\s*<[^<>()]*>)?::)*(?:operator\s*(?:\(\s*\)|[^\s(]+)|~?\w+))\s*$")


def strip_template_heads(text):
    """`template <class T> void f(` reads as `void f(`."""
    while True:
        found = re.search(r"\btemplate\s*<", text)
        if not found:
            return text
        depth, at = 0, found.end() - 1
        for at in range(found.end() - 1, len(text)):
            depth += {"<": 1, ">": -1}.get(text[at], 0)
            if depth == 0:
                break
        text = text[:found.start()] + text[at + 1:]


MEMBER_INIT = re.compile(r"\)\s*(?:const\s*|noexcept\s*(?:\([^)]*\))?\s*|override\s*|final\s*)*:(?!:)")


def function_name(head):
    """The name a function's definition head gives it, or None when the head opens no function
    (a class, a namespace, an initializer, a control statement or a lambda)."""
    text = strip_template_heads(" ".join(head.split()))
    if not text or CONTROL_HEADS.match(text):
        return None
    if re.search(r"\b(?:namespace|class|struct|union|enum)\b", text.split("(")[0]):
        return None
    # The first parenthesis at the top level opens the parameters.
    depth = 0
    for at, c in enumerate(text):
        if c == "<":
            depth += 1
        elif c == ">" and depth > 0:
            depth -= 1
        elif c == "(" and depth == 0:
            before = text[:at]
            if before.rstrip().endswith("]") or "=" in before.replace("==", ""):
                return None  # a lambda, or an initializer
            found = NAME_BEFORE_PARENS.search(before)
            if not found:
                return None
            name = re.sub(r"\s+", "", found.group(1))
            return None if name in ("decltype", "sizeof", "alignof", "noexcept") else name
    return None


def function_spans(code, directives):
    """(start, end, name) for each function defined in `code`, its head (the mem-initializers
    among it) included, and for each class body (its members' initializers stand there); names
    are qualified with the classes they are defined in."""
    # Directive lines do not take part in the braces.
    masked = []
    for line, directive in zip(code.split("\n"), directives):
        masked.append(" " * len(line) if directive else line)
    text = "\n".join(masked)
    spans, stack = [], []  # stack: (kind, name, start)
    head_start = 0
    for at, c in enumerate(text):
        if c == ";":
            head_start = at + 1
        elif c == "{":
            inside = next((entry for entry in reversed(stack) if entry[0] == "function"), None)
            head = text[head_start:at]
            if inside is not None:
                stack.append(("block", inside[1], at))
            else:
                name = function_name(head)
                if name is not None and MEMBER_INIT.search(head) and re.search(r"[\w>]\s*$", head):
                    # `x_{1}` among a constructor's initializers: the head goes on after it.
                    stack.append(("initializer", None, at))
                    continue
                if name is not None:
                    classes = [entry[1] for entry in stack if entry[0] == "class"]
                    qualified = "::".join(classes + [name])
                    stack.append(("function", qualified, head_start))
                else:
                    found = re.search(r"\b(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?"
                                      r"(\w+(?:::\w+)*)", strip_template_heads(head))
                    if found:
                        classes = [entry[1] for entry in stack if entry[0] == "class"]
                        stack.append(("class", "::".join(classes + [found.group(1)]), at))
                    else:
                        stack.append(("scope", None, at))
            head_start = at + 1
        elif c == "}":
            if stack:
                kind, name, start = stack.pop()
                if kind in ("function", "class"):
                    spans.append((start, at + 1, name))
                if kind == "initializer":
                    continue
            head_start = at + 1
    return spans


def function_at(spans, offset):
    inner = None
    for start, end, name in spans:
        if start <= offset < end and (inner is None or start >= inner[0]):
            inner = (start, end, name)
    return inner[2] if inner else None


# ---- what a file makes of std::filesystem ---------------------------------------------------

ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*((?:::)?\w+(?:::\w+)*)\s*;")
USING_NAMESPACE = re.compile(r"\busing\s+namespace\s+((?:::)?\w+(?:::\w+)*)\s*;")
USING_NAME = re.compile(r"\busing\s+((?:::)?(?:\w+::)+)(\w+)\s*;")


def resolve(name, aliases):
    name = name.lstrip(":")
    seen = set()
    while True:
        head, _, rest = name.partition("::")
        if head in aliases and head not in seen:
            seen.add(head)
            name = aliases[head] + ("::" + rest if rest else "")
            continue
        return name


def is_fs(name, aliases):
    return resolve(name, aliases) in FS_NAMESPACES or name in ("fs", "filesystem")


class FileView:
    """What one file may call std::filesystem by, with what its headers declare for all."""

    def __init__(self, code, shared_aliases, shared_directive):
        own = {m.group(1): m.group(2).lstrip(":") for m in ALIAS.finditer(code)}
        aliases = dict(shared_aliases)
        aliases.update(own)
        prefixes = {p for p in FS_DEFAULT_PREFIXES if own.get(p) is None or is_fs(own[p], aliases)}
        prefixes |= {alias for alias, target in aliases.items() if is_fs(target, aliases)}
        self.prefix = r"(?<![\w:])(?:::)?(?:" + "|".join(
            re.escape(p) for p in sorted(prefixes, key=len, reverse=True)) + r")::"
        self.directive = shared_directive or any(
            is_fs(m.group(1), aliases) for m in USING_NAMESPACE.finditer(code))
        self.bare_names = set(FS_DISK_CALLS.split("|")) if self.directive else set()
        for m in USING_NAME.finditer(code):
            if is_fs(m.group(1)[:-2], aliases):
                self.bare_names.add(m.group(2))
        self.holds_entries = bool(re.search(r"\b(?:" + FS_TYPES + r")\b", code)) or self.directive
        self.calls = re.compile(self.prefix + r"(" + FS_DISK_CALLS + r")\s*\(")
        self.types = re.compile(r"(?:" + self.prefix + r"|(?<![\w:]))(" + FS_TYPES + r")\b")
        members = ENTRY_MEMBERS + ("|" + ENTRY_SHARED_MEMBERS if self.holds_entries else "")
        self.members = re.compile(r"(?:\.|->)\s*(" + members + r")\s*\(")
        self.bare = (re.compile(r"(?<![\w.>:~])(" + "|".join(sorted(self.bare_names)) + r")\s*\(")
                     if self.bare_names else None)


def header_declarations(files):
    """Aliases of namespaces and using-directives of std::filesystem that headers declare:
    every file that includes them sees them."""
    aliases, directive = {}, False
    for full, _ in files:
        if not full.endswith(HEADER_SUFFIXES):
            continue
        with open(full, encoding="utf-8", errors="replace") as file:
            code = blank_comments_and_literals(file.read())
        for m in ALIAS.finditer(code):
            aliases[m.group(1)] = m.group(2).lstrip(":")
    for full, _ in files:
        if full.endswith(HEADER_SUFFIXES):
            with open(full, encoding="utf-8", errors="replace") as file:
                code = blank_comments_and_literals(file.read())
            if any(is_fs(m.group(1), aliases) for m in USING_NAMESPACE.finditer(code)):
                directive = True
    return aliases, directive


# ---- the scan ------------------------------------------------------------------------------

OWN_OBJECT = r"(?:\bauto|\bbool|\bint|[\w>\]])\s*[&*]*\s+{name}\s*(?:=|;|\{{|\[)"


def declares_own(code, spans, name, function):
    """Whether an object (a lambda, a flag) is named as the library function is, at namespace
    scope or in the function the site stands in: a bare call or reference of that name there is
    the object's."""
    for match in re.finditer(OWN_OBJECT.format(name=re.escape(name)), code):
        declared_in = function_at(spans, match.start())
        if declared_in is None or declared_in == function:
            return True
    return False


def scan_file(full, relative, shared_aliases=None, shared_directive=False):
    with open(full, encoding="utf-8", errors="replace") as file:
        code = blank_comments_and_literals(file.read())
    raw_lines = code.split("\n")
    directives = directive_lines(raw_lines)
    spans = function_spans(code, directives)
    view = FileView(code, shared_aliases or {}, shared_directive)
    sites, offset = [], 0
    for number, (raw, directive) in enumerate(zip(raw_lines, directives), 1):
        line_offset, offset = offset, offset + len(raw) + 1
        if directive == "other" and QUIET_DIRECTIVES.match(raw):
            continue
        if not TRIGGER.search(raw):
            continue
        function = function_at(spans, line_offset)
        line = raw
        if directive == "define":
            head = DEFINE.match(line)
            if head:
                function = "#define " + head.group(1).split("define", 1)[1].split("(")[0].strip()
                line = " " * len(head.group(1)) + line[len(head.group(1)):]
        line = tighten(line)
        seen = set()

        def add(kind, start, call, helper):
            key = (kind, start)
            if key not in seen:
                seen.add(key)
                sites.append(Site(relative, number, kind, call.strip(), helper, function))

        for rule in RULES:
            for match in rule.pattern.finditer(line):
                if rule.accept is not None and not rule.accept(line, match):
                    continue
                if rule.names is not None:
                    name = match.group(1).split("::")[-1]
                    bare = "::" not in match.group(1)
                    if not called(line, match.start(1)):
                        continue
                    if bare and declares_own(code, spans, name, function):
                        continue
                add(rule.kind, match.start(1), match.group(1), rule.helper)
            if rule.reference is None:
                continue
            for match in rule.reference.finditer(line):
                group = next(g for g in (1, 2, 3) if match.group(g) is not None)
                text = match.group(group)
                name = re.search(r"(\w+)$", text).group(1)
                if group != 1 and declares_own(code, spans, name, function):
                    continue
                add(rule.kind, match.start(group), text, rule.helper)
            if directive == "define":
                for match in rule.bare.finditer(line):
                    add(rule.kind, match.start(1), match.group(1), rule.helper)
        for match in SYSCALL.finditer(line):
            kind, helper = syscall_kind(match.group(2))
            if kind is not None:
                add(kind, match.start(1), re.sub(r"\s+", "", match.group(1)), helper)
        for pattern, helper in ((view.calls, FILESYSTEM), (view.types, LISTING),
                                (view.members, FILESYSTEM), (view.bare, FILESYSTEM)):
            if pattern is None:
                continue
            for match in pattern.finditer(line):
                if pattern is view.bare and not called(line, match.start(1)):
                    continue
                add("filesystem", match.start(1), match.group(0).rstrip("( \t"), helper)
    return sites


def source_files(root):
    files = []
    src = os.path.join(root, "src")
    for directory, folders, names in os.walk(src):
        folders.sort()
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                full = os.path.join(directory, name)
                files.append((full, os.path.relpath(full, root)))
    return files


def scan_tree(root):
    files = source_files(root)
    aliases, directive = header_declarations(files)
    sites = []
    for full, relative in files:
        sites.extend(scan_file(full, relative, aliases, directive))
    return sites


# ---- the allowlist -------------------------------------------------------------------------

class Allowance:
    def __init__(self, place, kind, functions, count, reason, line):
        self.place, self.kind, self.reason, self.line = place, kind, reason, line
        self.functions, self.count = functions, count
        self.used = set()
        self.counted = []

    def holds(self, site):
        if self.kind != site.kind:
            return False
        if self.place.endswith("/"):
            return site.path.startswith(self.place)
        return site.path == self.place

    def pin_of(self, site):
        """The function of this allowance that the site stands in, if any."""
        for function in self.functions or ():
            if site.function is not None and (
                    site.function == function or site.function.endswith("::" + function)):
                return function
        return None


def read_allowlist(path):
    allowances, errors = [], []
    with open(path, encoding="utf-8") as file:
        for number, raw in enumerate(file, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            match = ALLOW.match(line)
            if not match:
                errors.append(f"{path}:{number}: not '<file or folder/> <kind> in <function>[, "
                              f"<function>...]: <reason>' nor '<file or folder/> <kind> count "
                              f"<n>: <reason>': {line}")
            elif match.group(2) not in KINDS:
                errors.append(f"{path}:{number}: unknown kind '{match.group(2)}' "
                              f"(kinds: {', '.join(KINDS)})")
            else:
                functions = ([f.strip() for f in match.group(3).split(",") if f.strip()]
                             if match.group(3) else None)
                count = int(match.group(4)) if match.group(4) else None
                allowances.append(Allowance(match.group(1), match.group(2), functions, count,
                                            match.group(5), number))
    return allowances, errors


def judge(sites, allowances):
    """The sites no allowance holds, and the allowances (with what is wrong) that hold too
    little."""
    offences = []
    for site in sites:
        holding = [a for a in allowances if a.holds(site)]
        pinned = False
        for allowance in holding:
            pin = allowance.pin_of(site)
            if pin is not None:
                allowance.used.add(pin)
                pinned = True
        if pinned:
            continue
        counting = [a for a in holding if a.count is not None]
        if counting:
            counting[0].counted.append(site)
        else:
            offences.append(site)
    stale = []
    for allowance in allowances:
        if allowance.count is not None:
            found = len(allowance.counted)
            if found > allowance.count:
                for site in allowance.counted:
                    site.note = (f" (the allowlist counts {allowance.count} here, "
                                 f"{found} found)")
                    offences.append(site)
            elif found < allowance.count:
                stale.append((allowance, f"count {allowance.count}, {found} left: lower it"))
        else:
            for function in allowance.functions:
                if function not in allowance.used:
                    stale.append((allowance, f"no {allowance.kind} call is left in {function} "
                                             f"of {allowance.place}; drop it"))
    offences.sort(key=lambda s: (s.path, s.line, s.kind))
    return offences, stale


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

    offences, stale = judge(scan_tree(args.root), allowances)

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
        where = f" in {site.function}" if site.function else ""
        print(f"{site.path}:{site.line}: {site.call} ({site.kind}){where}: use {site.helper}"
              f"{site.note}")
    for allowance, what in stale:
        print(f"{allowlist_path}:{allowance.line}: {what}")
    if offences or stale:
        print(f"source check: {len(offences)} offence(s), {len(stale)} stale allowance(s)")
        return 1
    print(f"source check: no offence, {len(allowances)} allowance(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
