# The desktop program itself under Xvfb, driven through WebKitWebDriver: window, embedded
# page, bridge and its origin rules, restart and exit code, the development-server window
# (in a network namespace of its own, as root) and the installation. No device and no
# discovery.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
cmake --preset dev >/dev/null
cmake --build --preset dev --target kestrum
# The window made for the development server (which scripts/dev starts in the tests) and a
# release build, whose origin rules the tests hold against each other. The release is the
# plain CMake build that packagers make, every target one source at a time, where any
# compiler warning fails the build.
cmake --preset devserver >/dev/null
cmake --build --preset devserver --target kestrum
cmake --preset plain >/dev/null
cmake --build --preset plain
if [ -f build/index.html ]; then page_dir=build; else page_dir=out/dev/placeholder-page; fi
# The same sources build the same page, so building the page and the program again relinks
# nothing and leaves the program untouched; scripts/build does not even build the page again.
if [ "$page_dir" = build ]; then
  built=$(stat -c %y out/plain/kestrum)
  scripts/page npm run --silent build >/dev/null
  cmake --build --preset plain --target kestrum >/dev/null
  if [ "$(stat -c %y out/plain/kestrum)" != "$built" ]; then
    echo "building again with nothing changed rewrote out/plain/kestrum" >&2
    exit 1
  fi
  scripts/build-page >/dev/null
  page=$(stat -c %y build/index.html)
  scripts/build plain kestrum >/dev/null
  if [ "$(stat -c %y build/index.html)" != "$page" ] || [ "$(stat -c %y out/plain/kestrum)" != "$built" ]; then
    echo "scripts/build with nothing changed built the page again or rewrote out/plain/kestrum" >&2
    exit 1
  fi
  echo "building again with nothing changed left build/index.html and out/plain/kestrum untouched"
fi
KESTRUM_PROGRAM=out/dev/kestrum KESTRUM_RELEASE_PROGRAM=out/plain/kestrum KESTRUM_PAGE_DIR="$page_dir" \
  KESTRUM_ARTIFACTS="$root/test-artifacts" \
  timeout 600 /usr/bin/python3 -m unittest -v tests/e2e/test_shell.py
