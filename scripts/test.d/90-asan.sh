# The same native tests under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
tests/support/native_tests.sh asan
