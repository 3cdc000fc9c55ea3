#!/usr/bin/env bash
# The test readers' install on a machine with no route to the npm registry (a network namespace
# with only loopback): a fresh tree whose npm cache is warm installs them; with an empty cache the
# install fails within its bound and says what to check. The warm cache is npm's own, which the
# suite's set-up filled when it installed tests/readers.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if unshare -n true 2>/dev/null; then
  offline=(unshare -n)
elif unshare -rn true 2>/dev/null; then
  offline=(unshare -rn)
else
  echo "skipped: no network namespace can be made here (unshare -n)"
  exit 77
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/korvat-readers-test.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A fresh tree: only what the readers' install reads.
fresh_tree() {
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree/scripts" "$tmp/tree/tests/readers"
  cp "$root/scripts/setup.sh" "$tmp/tree/scripts/"
  cp "$root/tests/readers/package.json" "$root/tests/readers/package-lock.json" "$tmp/tree/tests/readers/"
}
# offline_setup SECONDS: scripts/setup.sh --test with no network; 124 when it ran out of time
offline_setup() {
  local status=0
  timeout "$1" "${offline[@]}" "$tmp/tree/scripts/setup.sh" --test >"$tmp/out" 2>"$tmp/err" || status=$?
  return "$status"
}
announce="Installing the test readers in tests/readers (DuckDB, playwright-core) with npm"

echo "case: a warm cache installs the readers with no network"
fresh_tree
status=0
offline_setup 60 || status=$?
[ "$status" = 0 ] || fail "setup.sh --test exited $status: $(cat "$tmp/err")"
grep -qF "$announce" "$tmp/err" || fail "the install was not announced: $(cat "$tmp/err")"
(cd "$tmp/tree/tests/readers" && node -e "require('@duckdb/node-api'); require('playwright-core')") ||
  fail "the installed readers do not load"
offline_setup 60 || fail "a second set-up failed: $(cat "$tmp/err")"
! grep -qF "$announce" "$tmp/err" || fail "a second set-up installed the readers again"

echo "case: an empty cache fails within the bound, naming npm's registry"
fresh_tree
status=0
npm_config_cache="$tmp/empty-cache" offline_setup 240 || status=$?
[ "$status" != 124 ] || fail "the install did not end within 240 s"
[ "$status" != 0 ] || fail "setup.sh --test succeeded with no network and no cache"
grep -qF "npm could not install the test readers from its registry" "$tmp/err" ||
  fail "the failure did not say what to check: $(cat "$tmp/err")"
grep -qF "npm config set registry" "$tmp/err" || fail "the failure did not name the registry setting"
# An install that failed is tried again next time.
npm_config_cache="$tmp/empty-cache" offline_setup 240 && fail "a second set-up took the failed install for done"
grep -qF "$announce" "$tmp/err" || fail "a second set-up did not try the install again"
echo "passed"
