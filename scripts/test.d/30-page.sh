#!/usr/bin/env bash
# The page: component tests (Vitest), then the built page in headless Chromium with a stub
# bridge; screenshots go to test-artifacts/page/.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root/ui"
npm test
npm run --silent build
node tests/browser/run.mjs
node tests/browser/transfer-tab.mjs
