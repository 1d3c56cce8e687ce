#!/usr/bin/env bash
# The real program end to end: under Xvfb, driven through WebKitWebDriver, against the
# substitute device, inside two network namespaces made for the run (the program, Xvfb and
# the driver in the test side, the device in the other). Needs root; skips cleanly
# otherwise. Screenshots go to test-artifacts/e2e/. Takes about a minute.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
if [ "$(id -u)" -ne 0 ]; then
  echo "end-to-end tests: skipped (needs root for network namespaces)"
  exit 0
fi
if [ ! -f build/index.html ]; then
  echo "end-to-end tests: skipped (the page is not built; the page layer builds it)"
  exit 0
fi
# The page is embedded at build time, so the program is rebuilt after the page layer.
cmake --preset dev >/dev/null
cmake --build --preset dev --target kestrum >/dev/null

# The namespaces carry this tag, so that whatever a killed run leaves behind is removed here.
tag="e2e-$$"
cleanup() {
  for ns in "khost-$tag" "kdev-$tag"; do
    ip netns list | grep -qw "$ns" || continue
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}
trap cleanup EXIT

KESTRUM_ROOT="$root" KESTRUM_PROGRAM=out/dev/kestrum KESTRUM_NETNS_TAG="$tag" \
  KESTRUM_ARTIFACTS="$root/test-artifacts" \
  timeout --signal=TERM --kill-after=20 480 /usr/bin/python3 -m unittest -v tests/e2e/test_device_flows.py
