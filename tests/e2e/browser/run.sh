#!/usr/bin/env bash
# Runs the whole browser suite against build/kestrova-harness in Debian's headless Chromium.
# Exits non-zero when any test fails or the harness is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
harness="${KESTROVA_HARNESS:-$repo/build/kestrova-harness}"

if [ ! -x "$harness" ]; then
  echo "browser suite: harness not found at $harness (build it first)" >&2
  exit 1
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "browser suite: /usr/bin/chromium is missing (scripts/bootstrap installs it)" >&2
  exit 1
fi
if [ ! -d "$repo/frontend/node_modules/playwright-core" ]; then
  echo "browser suite: frontend/node_modules is missing (run npm ci in frontend/)" >&2
  exit 1
fi

export KESTROVA_HARNESS="$harness"
cd "$here"
# Each file starts its own harness and browser; two at a time keeps a small machine responsive.
exec node --test --test-concurrency=2 --test-timeout=180000 ./*.test.mjs
