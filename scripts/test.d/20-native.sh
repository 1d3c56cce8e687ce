# Native unit and integration tests, in the dev build.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
scripts/build dev
ctest --preset dev
