#!/usr/bin/env python3
"""Runs tools/check_layers.py on small trees, each with one planted fault, and on the real tree."""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("KELVO_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, "tools", "check_layers.py")

LAYERS = """\
layer ground: low other
layer middle: mid peer
layer top: high

allow peer -> mid: the peer reads the middle's records
"""

README = """\
### Layers of src/agent

- **ground**: `low/`, `other/` — the bottom.
- **middle**: `mid/`, `peer/` — the middle.
- **top**: `high/` — the top.
"""

# Every folder with the includes that keep the tree clean.
CLEAN = {
    "low/low.hpp": '#include <string>\n#include "agent/low/low_more.hpp"\n',
    "low/low_more.hpp": "",
    "other/other.hpp": "",
    "mid/mid.cpp": '#include "agent/low/low.hpp"\n#include "agent/other/other.hpp"\n',
    "peer/peer.cpp": '#include "agent/mid/mid.hpp"\n',
    "high/nested/high.cpp": '#include "agent/mid/mid.hpp"\n#include "agent/low/low.hpp"\n',
}


def run(files, layers=LAYERS, readme=README):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, "src", "agent", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as file:
                file.write(text)
        os.makedirs(os.path.join(root, "tools"))
        with open(os.path.join(root, "tools", "layers.txt"), "w", encoding="utf-8") as file:
            file.write(layers)
        with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as file:
            file.write(readme)
        done = subprocess.run([sys.executable, SCRIPT, "--root", root],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stdout.replace(root + "/", "")


class LayerCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("5 folders in 3 layers, no offence", out)

    def test_planted_faults_are_named_with_file_and_line(self):
        cases = [
            ("upward include",
             {"low/low.hpp": '#include <string>\n#include "agent/high/high.hpp"\n'}, LAYERS,
             "src/agent/low/low.hpp:2: low includes high, which points up from layer 'ground' "
             "to layer 'top'"),
            ("upward include with spaces after the hash",
             {"mid/mid.cpp": '#  include "agent/high/x.hpp"\n'}, LAYERS,
             "src/agent/mid/mid.cpp:1: mid includes high, which points up"),
            ("across one layer without a reason",
             {"other/other.hpp": '#include "agent/low/low.hpp"\n'}, LAYERS,
             "src/agent/other/other.hpp:1: other includes low, across layer 'ground' with no "
             "allow line"),
            ("the allowed direction only",
             {"mid/mid.cpp": '#include "agent/peer/peer.hpp"\n'}, LAYERS,
             "mid includes peer, across layer 'middle' with no allow line"),
            ("a folder in no layer",
             {"stray/stray.cpp": ""}, LAYERS, "src/agent/stray: folder is in no layer"),
            ("an include of a folder in no layer",
             {"high/nested/high.cpp": '#include "agent/gone/gone.hpp"\n'}, LAYERS,
             "high includes gone, which is in no layer"),
            ("an allow line nothing needs",
             {"peer/peer.cpp": ""}, LAYERS,
             "no include of mid from peer is left; drop the allow line"),
            ("an allow line across layers",
             {}, LAYERS + "allow high -> low: not one layer\n",
             "high and low are not in one layer"),
            ("a folder in two layers",
             {}, LAYERS.replace("high\n", "high low\n", 1), "low is in two layers"),
        ]
        for name, change, layers, expected in cases:
            with self.subTest(name):
                code, out = run({**CLEAN, **change}, layers=layers)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_readme_must_list_the_same_layers(self):
        for name, readme in [
            ("a folder missing", README.replace("`mid/`, ", "")),
            ("layers out of order", README.replace("ground", "x").replace("top", "ground")),
            ("no layer lines", "# nothing here\n"),
        ]:
            with self.subTest(name):
                code, out = run(CLEAN, readme=readme)
                self.assertEqual(code, 1, out)
                self.assertIn("the layer list has", out)

    def test_the_tree_itself_passes(self):
        done = subprocess.run([sys.executable, SCRIPT, "--root", SOURCE],
                              capture_output=True, text=True, check=False)
        self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    unittest.main()
