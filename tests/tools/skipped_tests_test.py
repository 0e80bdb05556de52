#!/usr/bin/env python3
"""Runs tests/tools/skipped_tests.py on a ctest log with a passed, a failed and a skipped case."""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("KELVO_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, "tests", "tools", "skipped_tests.py")
RULE = "-" * 58


def section(number, name, output, verdict):
    return "\n".join([
        "%d/3 Testing: %s" % (number, name), "%d/3 Test: %s" % (number, name),
        'Command: "launcher" "%s"' % name, "Directory: /build",
        '"%s" start time: Dec 17 23:16 UTC' % name, "Output:", RULE, output, "<end of output>",
        "Test time =   0.54 sec", RULE, verdict, '"%s" end time: Dec 17 23:16 UTC' % name,
        '"%s" time elapsed: 00:00:00' % name, RULE, ""])


LOG = "Start testing: Dec 17 23:16 UTC\n" + RULE + "\n" + "".join([
    section(1, "Suite.Passes", "[  PASSED  ] 1 test.", "Test Passed."),
    section(2, "Suite.Skips",
            "kelvo_reaping_launcher: no /tmp and network of the test's own (unshare: denied).\n"
            "[ RUN      ] Suite.Skips\n/src/a_test.cpp:95: Skipped\nneeds a host of its own\n"
            "(the launcher's)\n[  SKIPPED ] Suite.Skips (10 ms)",
            "Test Pass Reason:\nSkip regular expression found in output. "
            "Regex=[\\[  SKIPPED \\]]"),
    section(3, "Suite.Fails", "/src/a_test.cpp:12: Skipped\nnot this one", "Test Failed."),
])


class SkippedTests(unittest.TestCase):
    def run_on(self, log):
        with tempfile.TemporaryDirectory() as build:
            if log is not None:
                os.makedirs(os.path.join(build, "Testing", "Temporary"))
                with open(os.path.join(build, "Testing", "Temporary", "LastTest.log"), "w") as f:
                    f.write(log)
            return subprocess.run([sys.executable, SCRIPT, build], capture_output=True,
                                  text=True, check=False)

    def test_each_skipped_case_comes_with_its_reason_and_the_launchers_warning(self):
        done = self.run_on(LOG)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout,
                         "1 skipped, and why:\n"
                         "  Suite.Skips: needs a host of its own (the launcher's)\n"
                         "kelvo_reaping_launcher: no /tmp and network of the test's own "
                         "(unshare: denied).\n")

    def test_a_run_without_skips_or_without_a_log_prints_nothing(self):
        for log in (section(1, "Suite.Passes", "ok", "Test Passed."), None):
            done = self.run_on(log)
            self.assertEqual((done.returncode, done.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
