# Discovery against the substitute device inside two network namespaces made for the run.
# Needs root (ip netns); skips cleanly otherwise. Takes about a minute.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
if [ "$(id -u)" -ne 0 ]; then
  echo "discovery namespace tests: skipped (needs root)"
  exit 0
fi
# The native layer builds the same tree; this only catches up when run on its own.
cmake --preset dev >/dev/null
cmake --build --preset dev >/dev/null
KESTRUM_BUILD_DIR="$root/out/dev" /usr/bin/python3 tests/netns/discovery_test.py
