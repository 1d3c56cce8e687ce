# The set-up and page-build scripts, each in a small tree of its own: the page build is
# skipped only when nothing it is built from changed, and the set-up says what a machine
# without apt needs. Needs neither root nor a built program.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
KESTRUM_ROOT="$root" /usr/bin/python3 -m unittest -v tests/scripts/test_scripts.py
