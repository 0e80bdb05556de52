#!/usr/bin/env python3
"""Lists the cases the last ctest run skipped, each with why, from the run's log: CTest's summary
names them without a reason, which otherwise shows only under `ctest -V`. Prints nothing when no
case was skipped.

usage: skipped_tests.py BUILD_DIR   (reads BUILD_DIR/Testing/Temporary/LastTest.log)
"""

import os
import re
import sys

SECTION = re.compile(r"^\d+/\d+ Testing: (.*)$", re.M)
LAUNCHER = "kelvo_reaping_launcher: "


def reason_of(output):
    """GoogleTest's skip message, else the last line the case printed."""
    lines = output.splitlines()
    for at, line in enumerate(lines):
        if not line.endswith(": Skipped"):
            continue
        message = []
        for inner in lines[at + 1:]:
            if inner.startswith("[  SKIPPED ]"):
                break
            message.append(inner.strip())
        text = " ".join(part for part in message if part)
        if text:
            return text
    shown = [line.strip() for line in lines
             if line.strip() and not line.startswith(LAUNCHER)]
    return shown[-1] if shown else "(it printed no reason)"


def skipped_cases(log_text):
    """(name, reason) of each skipped case, and the launcher's warnings seen, in order."""
    cases, warnings = [], []
    starts = list(SECTION.finditer(log_text))
    for index, start in enumerate(starts):
        end = starts[index + 1].start() if index + 1 < len(starts) else len(log_text)
        section = log_text[start.end():end]
        output_end = section.find("<end of output>")
        if output_end < 0:
            continue
        verdict = section[output_end:]
        if "Skip regular expression found" not in verdict and "SKIP_RETURN_CODE" not in verdict:
            continue
        output = section[:output_end]
        rule = "\n" + "-" * 58 + "\n"
        marker = output.find(rule)
        if marker >= 0:
            output = output[marker + len(rule):]
        for line in output.splitlines():
            if line.startswith(LAUNCHER) and line not in warnings:
                warnings.append(line)
        cases.append((start.group(1).strip(), reason_of(output)))
    return cases, warnings


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    log = os.path.join(sys.argv[1], "Testing", "Temporary", "LastTest.log")
    try:
        with open(log, encoding="utf-8", errors="replace") as file:
            text = file.read()
    except FileNotFoundError:
        return 0
    cases, warnings = skipped_cases(text)
    if not cases:
        return 0
    print("%d skipped, and why:" % len(cases))
    for name, reason in cases:
        print("  %s: %s" % (name, reason))
    for warning in warnings:
        print(warning)
    return 0


if __name__ == "__main__":
    sys.exit(main())
