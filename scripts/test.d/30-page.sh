#!/usr/bin/env bash
# The page: component tests (Vitest), then the built page in headless Chromium with a stub
# bridge; screenshots go to test-artifacts/page/.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
page="$root/scripts/page"
"$page" npx prettier --check . >/dev/null || { "$page" npx prettier --list-different .; exit 1; }
"$page" npm run --silent check
"$page" npm test
"$root/scripts/build-page"
"$page" node tests/browser/run.mjs
"$page" node tests/browser/transfer-tab.mjs
