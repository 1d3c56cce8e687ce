# The same native tests under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$KESTRUM_ROOT"
scripts/build asan
ctest --preset asan
