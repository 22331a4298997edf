#!/usr/bin/env bash
# CTest entry of the auth conformance check: the dev backend driven by the official SDK.
# Exits 77 (skipped) with the reason when Node.js or the pinned SDK is not installed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: Node.js is not installed (scripts/setup installs it)"
  exit 77
fi
if [ ! -d "$here/node_modules/@supabase/auth-js" ]; then
  echo "SKIP: the SDK is not installed (run: npm ci --prefix tools/auth-conformance)"
  exit 77
fi
cd "$here"
exec node conformance.mjs "$root/devbackend/merlon_devbackend.py" "$root/devbackend/seed_users.json"
