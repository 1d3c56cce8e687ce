# Native unit and integration tests, in the dev build.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
tests/support/native_tests.sh dev
