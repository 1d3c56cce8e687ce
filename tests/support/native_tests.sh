#!/usr/bin/env bash
# Builds one preset and runs its native tests with CTest, which counts each GoogleTest
# runner as one test; the runners' own reports then give the last line, which counts the
# tests they ran. Usage: native_tests.sh PRESET (from the tree's root).
set -euo pipefail
preset=$1
scripts/build "$preset"
results="$PWD/out/$preset/test-results"
rm -rf "$results"
status=0
GTEST_OUTPUT="xml:$results/" ctest --preset "$preset" || status=$?
/usr/bin/python3 tests/support/gtest_summary.py "$results"
exit "$status"
