#!/usr/bin/env python3
"""Fails when a folder of src/agent includes a folder of a higher layer, or a folder of its own
layer without a stated reason. The layers are read from tools/layers.txt; the README's layer
lines must list the same layers and folders.

usage: check_layers.py [--root DIR] [--layers FILE] [--readme FILE]
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"agent/([^/"]+)/[^"]*"')
LAYER = re.compile(r"^layer ([a-z][a-z ]*[a-z]):((?: [a-z_]+)+)$")
ALLOW = re.compile(r"^allow ([a-z_]+) -> ([a-z_]+): (\S.*)$")
README_LINE = re.compile(r"^- \*\*([a-z][a-z ]*[a-z])\*\*: (.*?) — ")
README_HEADING = "### Layers of src/agent"


class Layers:
    def __init__(self):
        self.names = []  # bottom first
        self.layer_of = {}  # folder -> index into names
        self.folders = []  # folders of each layer, in order
        self.allowed = {}  # (from, to) -> line number


def read_layers(path):
    """The layer list, or a list of errors."""
    layers = Layers()
    errors = []
    with open(path, encoding="utf-8") as file:
        for number, raw in enumerate(file, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if match := LAYER.match(line):
                index = len(layers.names)
                layers.names.append(match.group(1))
                folders = match.group(2).split()
                layers.folders.append(folders)
                for folder in folders:
                    if folder in layers.layer_of:
                        errors.append(f"{path}:{number}: {folder} is in two layers")
                    layers.layer_of[folder] = index
            elif match := ALLOW.match(line):
                layers.allowed[(match.group(1), match.group(2))] = number
            else:
                errors.append(f"{path}:{number}: neither a layer nor an allow line: {line}")
    for (source, target), number in layers.allowed.items():
        for folder in (source, target):
            if folder not in layers.layer_of:
                errors.append(f"{path}:{number}: {folder} is in no layer")
        if source in layers.layer_of and target in layers.layer_of:
            if layers.layer_of[source] != layers.layer_of[target]:
                errors.append(f"{path}:{number}: {source} and {target} are not in one layer; "
                              "only includes within a layer can be allowed")
    return layers, errors


def check_includes(agent_root, layers, layers_path):
    """Offences of the include lines under agent_root, as printable lines."""
    offences = []
    present = sorted(entry for entry in os.listdir(agent_root)
                     if os.path.isdir(os.path.join(agent_root, entry)))
    for folder in present:
        if folder not in layers.layer_of:
            offences.append(f"{agent_root}/{folder}: folder is in no layer of {layers_path}")
    for folder in layers.layer_of:
        if folder not in present:
            offences.append(f"{layers_path}: {folder} is not a folder of {agent_root}")
    used = set()
    for folder in present:
        if folder not in layers.layer_of:
            continue
        own = layers.layer_of[folder]
        for directory, _, names in sorted(os.walk(os.path.join(agent_root, folder))):
            for name in sorted(names):
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as file:
                    for number, line in enumerate(file, 1):
                        match = INCLUDE.match(line)
                        if not match or match.group(1) == folder:
                            continue
                        target = match.group(1)
                        where = f"{path}:{number}: {folder} includes {target}"
                        if target not in layers.layer_of:
                            offences.append(f"{where}, which is in no layer")
                        elif layers.layer_of[target] > own:
                            offences.append(f"{where}, which points up from layer "
                                            f"'{layers.names[own]}' to layer "
                                            f"'{layers.names[layers.layer_of[target]]}'")
                        elif layers.layer_of[target] == own:
                            if (folder, target) in layers.allowed:
                                used.add((folder, target))
                            else:
                                offences.append(f"{where}, across layer '{layers.names[own]}' "
                                                "with no allow line")
    for pair, number in sorted(layers.allowed.items()):
        if pair not in used:
            offences.append(f"{layers_path}:{number}: no include of {pair[1]} from {pair[0]} "
                            "is left; drop the allow line")
    return offences


def check_readme(readme_path, layers):
    """Differences between the README's layer lines and the layer list."""
    listed = []
    with open(readme_path, encoding="utf-8") as file:
        inside = False
        for line in file:
            if line.startswith("#"):
                inside = line.strip() == README_HEADING
                continue
            if inside and (match := README_LINE.match(line)):
                listed.append((match.group(1), re.findall(r"`([a-z_]+)/`", match.group(2))))
    expected = list(zip(layers.names, layers.folders))
    if listed == expected:
        return []
    return [f"{readme_path}: the lines under '{README_HEADING}' list {listed}, "
            f"the layer list has {expected}"]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--layers")
    parser.add_argument("--readme")
    args = parser.parse_args(argv)
    layers_path = args.layers or os.path.join(args.root, "tools", "layers.txt")
    readme_path = args.readme or os.path.join(args.root, "README.md")

    layers, errors = read_layers(layers_path)
    if not errors:
        errors = check_includes(os.path.join(args.root, "src", "agent"), layers, layers_path)
        if os.path.exists(readme_path):
            errors += check_readme(readme_path, layers)
    for error in errors:
        print(error)
    if errors:
        print(f"layer check: {len(errors)} offence(s)")
        return 1
    print(f"layer check: {len(layers.layer_of)} folders in {len(layers.names)} layers, no offence")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
