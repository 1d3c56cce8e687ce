"""Counts the tests of the GoogleTest runners whose XML reports are in a folder.

CTest counts each runner as one test; this prints what the runners ran, as the layer's
last line: "native tests: 812 passed, 0 failed, 3 skipped (integration, shell, unit)".
A runner that crashed wrote no report and is missing from the list.
Usage: gtest_summary.py DIR
"""

import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def count(report: Path) -> tuple[int, int, int]:
    passed = failed = skipped = 0
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.find("failure") is not None:
            failed += 1
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            skipped += 1
        elif case.get("status", "run") == "run":
            passed += 1
    return passed, failed, skipped


def main() -> int:
    reports = sorted(Path(sys.argv[1]).glob("*.xml"))
    passed, failed, skipped = (sum(column) for column in zip((0, 0, 0), *(count(r) for r in reports)))
    runners = ", ".join(r.stem.removesuffix("_tests") for r in reports)
    print(f"native tests: {passed} passed, {failed} failed, {skipped} skipped ({runners})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
