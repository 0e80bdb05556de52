#!/usr/bin/env python3
"""Fails when a built object of src/ calls or takes the address of a function that only support's
helpers may call, whatever the source spelt.

The source check (tools/check_sources.py) reads the text before the build; this check reads what
the compiler made of it after: every relocation of a code or data section that names such a
function, placed by the line table (build with line tables, as the dev preset does) at the file,
line and function it stands in. It sees what a spelling hides from the text: a call through a
macro or a name pasted together, a directory entry reached through `auto`, a function handed on
as a pointer. It reads the same allowlist, tools/source_allowlist.txt: a site is allowed when a
line for its file and kind names its function, or counts sites in its file (the source check holds
the count). Calls made inside the standard library's or Boost's own headers are theirs, not
src/'s; starts of std::thread, co_spawn and other templates are left to the source check, since
their calls stand in the library's headers.

usage: check_symbols.py BUILD_DIR [--root DIR] [--allowlist FILE]
"""

import argparse
import os
import re
import subprocess
import sys
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_sources  # noqa: E402  (the shared allowlist and helper texts)

# The helper of each kind of C++ call; a C library name brings its own, from the source check's
# table.
HELPERS = {
    "stream": check_sources.READ_OR_WRITE, "filesystem": check_sources.FILESYSTEM,
    "task": check_sources.TASK,
}

C_FUNCTIONS = check_sources.C_CALL_NAMES
FS = r"std::filesystem::(?:__cxx11::)?"
CXX_FUNCTIONS = [
    ("filesystem", re.compile(FS + r"(?:" + check_sources.FS_DISK_CALLS + r")\(")),
    ("filesystem", re.compile(FS + r"(?:recursive_)?directory_iterator::")),
    ("filesystem", re.compile(FS + r"directory_entry::(?:directory_entry|assign|replace_filename|"
                              r"refresh|" + check_sources.ENTRY_MEMBERS + r"|" +
                              check_sources.ENTRY_SHARED_MEMBERS + r")\(")),
    ("stream", re.compile(r"std::basic_(?:[io]?fstream|filebuf)<[^()]*>::"
                          r"(?:basic_(?:[io]?fstream|filebuf)|open)\(")),
    ("task", re.compile(r"boost::asio::thread_pool::thread_pool\(")),
    ("task", re.compile(r"std::thread::detach\(")),
]

LIBRARY_NAMESPACES = ("std::", "__gnu_cxx::", "__cxxabiv1::", "boost::")
CODE_OR_DATA = re.compile(r"^\.(?:text|data|rodata|init_array|fini_array)")


def run(command, stdin=None):
    done = subprocess.run(command, input=stdin, capture_output=True, text=True, check=False)
    return done.stdout


def demangled(names):
    if not names:
        return {}
    out = run(["c++filt"], "\n".join(names) + "\n").split("\n")
    return dict(zip(names, out))


def kind_of(symbol, readable):
    """(kind, helper) of a forbidden function, or None."""
    if symbol in C_FUNCTIONS:
        return C_FUNCTIONS[symbol]
    for kind, pattern in CXX_FUNCTIONS:
        if pattern.match(readable):
            return kind, HELPERS[kind]
    return None


RELOCATION_SECTION = re.compile(r"^Relocation section '\.rela(\S+)'")
RELOCATION = re.compile(r"^([0-9a-f]+)\s+[0-9a-f]+\s+R_\w+\s+[0-9a-f]+\s+(\S+)")


def forbidden_references(obj):
    """(section, offset, symbol, (kind, helper), readable) for each relocation naming a helper's
    call."""
    found, section = [], None
    for line in run(["readelf", "-rW", obj]).splitlines():
        heading = RELOCATION_SECTION.match(line)
        if heading:
            section = heading.group(1) if CODE_OR_DATA.match(heading.group(1)) else None
            continue
        match = RELOCATION.match(line) if section else None
        if match:
            found.append((section, int(match.group(1), 16), match.group(2)))
    names = demangled(sorted({symbol for _, _, symbol in found}))
    out = []
    for section, offset, symbol in found:
        kind = kind_of(symbol, names.get(symbol, symbol))
        if kind is not None:
            out.append((section, offset, symbol, kind, names.get(symbol, symbol)))
    return out


def plain_name(readable):
    """`ns::(anonymous namespace)::f<int>(int) const` reads as `ns::f`; a lambda's body reads as
    the function it stands in."""
    text = readable.replace("(anonymous namespace)::", "").replace("[abi:cxx11]", "")
    lambda_at = text.find("::{lambda(")
    if lambda_at >= 0:
        text = text[:lambda_at]
    out, depth = [], 0
    for c in text:
        if c in "<(":
            if c == "(" and depth == 0 and not "".join(out).endswith("operator"):
                break
            depth += 1
        elif c in ">)":
            depth -= 1
        elif depth == 0:
            out.append(c)
    # A template function's name begins with its return type.
    return "".join(out).strip().split(" ")[-1]


def places(obj, section, offsets):
    """{offset: [(function, file, line), ...]} from the object's line table: where the address
    stands, then, when it stands in code inlined there (a fortified C library call's wrapper),
    each caller it was inlined into, outwards."""
    command = ["addr2line", "-a", "-f", "-i", "-C", "-e", obj, "-j", section]
    lines = run(command + [hex(o) for o in offsets]).splitlines()
    out, frames = {}, None
    at = 0
    while at < len(lines):
        if re.match(r"^0x[0-9a-f]+$", lines[at]):
            frames = out.setdefault(int(lines[at], 16), [])
            at += 1
            continue
        if frames is None or at + 1 >= len(lines):
            break
        function, where = lines[at], lines[at + 1]
        match = re.match(r"^(.*):(\d+)(?: \(discriminator \d+\))?$", where)
        frames.append((function, match.group(1) if match else "??",
                       int(match.group(2)) if match else 0))
        at += 2
    return out


def relative_source(path, tops):
    """The path below src/ of a checkout, whichever checkout compiled it; None outside src/."""
    match = re.search(r"(?:^|/)(src/(" + "|".join(map(re.escape, tops)) + r")/.+)$", path)
    return match.group(1) if match else None


def objects_of(build_dir):
    found = []
    for directory, folders, names in os.walk(os.path.join(build_dir, "src")):
        folders.sort()
        found.extend(os.path.join(directory, name) for name in sorted(names)
                     if name.endswith(".o"))
    return found


def placed_site(frames, tops, root):
    """(function, path below src/, line) of a call from its frames, innermost first: the first
    that stands in src/, past the C library's own inline wrappers; None when the call is a
    library's own (made in its C++ code, or only in its headers) or its source is gone."""
    for function, path, line in frames:
        name = plain_name(function)
        if name.startswith(LIBRARY_NAMESPACES):
            return None
        if path == "??":
            return name, path, line
        relative = relative_source(path, tops)
        if relative is not None:
            if not os.path.exists(os.path.join(root, relative)):
                return None  # an object left behind by a source that is gone
            return name, relative, line
    return None


def scan(build_dir, root):
    tops = sorted(name for name in os.listdir(os.path.join(root, "src"))
                  if os.path.isdir(os.path.join(root, "src", name)))
    sites, data_sites = [], []
    for obj in objects_of(build_dir):
        by_section = defaultdict(list)
        for section, offset, symbol, kind, readable in forbidden_references(obj):
            by_section[section].append((offset, symbol, kind, readable))
        for section, references in sorted(by_section.items()):
            if not section.startswith(".text"):
                for _, symbol, kind, readable in references:
                    data_sites.append((os.path.relpath(obj, build_dir), section, readable, kind))
                continue
            placed = places(obj, section, [offset for offset, _, _, _ in references])
            for offset, symbol, (kind, helper), readable in references:
                site = placed_site(placed.get(offset) or [("??", "??", 0)], tops, root)
                if site is None:
                    continue  # inside a library's own code, or a source that is gone
                name, path, line = site
                if path == "??":
                    # No line table: the site cannot be placed, so it cannot be allowed.
                    data_sites.append((os.path.relpath(obj, build_dir), f"{section} of {name}",
                                       readable, (kind, helper)))
                    continue
                sites.append(check_sources.Site(path, line, kind, readable.split("(")[0], helper,
                                                name))
    return sites, data_sites


def held_by(allowance, site):
    """Whether a pin names the site's function; a class's own constructor or destructor, which
    the compiler makes for its members' initializers, is held by a pin of the class."""
    if allowance.pin_of(site) is not None:
        return True
    parts = site.function.split("::")
    if len(parts) >= 2 and parts[-1].lstrip("~") == parts[-2]:
        as_class = check_sources.Site(site.path, site.line, site.kind, site.call, site.helper,
                                      "::".join(parts[:-1]))
        return allowance.pin_of(as_class) is not None
    return False


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("build_dir")
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--allowlist")
    args = parser.parse_args(argv)
    allowlist_path = args.allowlist or os.path.join(args.root, "tools", "source_allowlist.txt")
    allowances, errors = check_sources.read_allowlist(allowlist_path)
    for error in errors:
        print(error)
    if errors:
        return 2
    if not objects_of(args.build_dir):
        print(f"symbol check: no object under {args.build_dir}/src; build first")
        return 2

    sites, data_sites = scan(args.build_dir, args.root)
    offences, seen = [], set()
    for site in sites:
        holding = [a for a in allowances if a.holds(site)]
        if any(a.count is not None or held_by(a, site) for a in holding):
            continue
        key = (site.path, site.line, site.kind, site.call)
        if key not in seen:
            seen.add(key)
            offences.append(site)
    offences.sort(key=lambda s: (s.path, s.line, s.kind))
    for site in offences:
        where = f" in {site.function}" if site.function else ""
        print(f"{site.path}:{site.line}: {site.call} ({site.kind}){where}: use {site.helper}")
    for obj, section, readable, (kind, helper) in sorted(set(data_sites)):
        print(f"{obj}: {readable} ({kind}) in {section}, which has no line: use {helper}")
    if offences or data_sites:
        print(f"symbol check: {len(offences) + len(set(data_sites))} offence(s)")
        return 1
    print("symbol check: no offence")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
