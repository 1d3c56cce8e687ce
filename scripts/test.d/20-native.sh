# Native unit and integration tests, in the dev build.
set -euo pipefail
cd "$KESTRUM_ROOT"
scripts/build dev
ctest --preset dev
