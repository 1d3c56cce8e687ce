#!/usr/bin/env bash
# The page: component tests (Vitest), then the built page in headless Chromium with a stub
# bridge; screenshots go to test-artifacts/page/.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root/ui"
npx prettier --check . >/dev/null || { npx prettier --list-different .; exit 1; }
npm run --silent check
npm test
[ "${KESTRUM_PAGE_BUILT:-0}" = 1 ] || npm run --silent build
node tests/browser/run.mjs
node tests/browser/transfer-tab.mjs
