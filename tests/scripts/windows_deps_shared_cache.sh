#!/usr/bin/env bash
# Builds of the Windows libraries that share a fresh cache folder: two started a few seconds apart
# both succeed and the libraries are built once; a build killed half-way leaves nothing that a later
# build takes for whole. Each case builds the libraries for real (minutes), so the suite runs this
# only when KORVAT_TEST_WINDOWS_DEPS_BUILD=1 is set, on a machine with the cross toolchain.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
script="$root/scripts/build-windows-deps.sh"
if [ "${KORVAT_TEST_WINDOWS_DEPS_BUILD:-}" != 1 ]; then
  echo "skipped: set KORVAT_TEST_WINDOWS_DEPS_BUILD=1 to build the Windows libraries here"
  exit 77
fi
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "skipped: no cross toolchain (scripts/setup.sh --windows installs it)"
  exit 77
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/korvat-deps-test.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# start NAME: a build in a process group of its own, its output in $tmp/NAME.{out,err}
start() {
  setsid "$script" >"$tmp/$1.out" 2>"$tmp/$1.err" &
  pids+=("$!")
  eval "$1_pid=$!"
}
wait_for_line() {  # wait_for_line FILE TEXT PID: until FILE holds TEXT; fails once PID has ended without it
  while ! grep -qF "$2" "$1" 2>/dev/null; do
    kill -0 "$3" 2>/dev/null || grep -qF "$2" "$1" || fail "the build ended without saying '$2': $(cat "$1")"
    sleep 0.1
  done
}
built() { cat "$tmp"/*.err | grep -c "building $1\$" || true; }
whole() {  # whole FOLDER: what an agent build links against is there
  [ -f "$1/.complete" ] || fail "$1 has no .complete"
  for f in lib/libzstd.a lib/libmimalloc-static.a lib/libzip.a lib/libcurl.a lib/libgtest.a lib/libz.a \
           headers/httplib.h headers/fmt/core.h include/curl/curl.h; do
    [ -s "$1/$f" ] || fail "$1/$f is missing"
  done
}

echo "case: two builds a few seconds apart"
export KORVAT_WINDOWS_DEPS_CACHE="$tmp/cache-two"
start first
wait_for_line "$tmp/first.err" "building zstd" "$first_pid"
start second
wait_for_line "$tmp/second.err" "Waiting for another build of the Windows libraries to finish" "$second_pid"
wait "$first_pid" || fail "the first build failed: $(cat "$tmp/first.err")"
wait "$second_pid" || fail "the second build failed: $(cat "$tmp/second.err")"
[ "$(cat "$tmp/first.out")" = "$(cat "$tmp/second.out")" ] || fail "the builds printed different folders"
whole "$(cat "$tmp/first.out")"
for lib in zstd mimalloc libzip curl googletest; do
  [ "$(built "$lib")" = 1 ] || fail "$lib was built $(built "$lib") times"
done
[ "$(grep -c Waiting "$tmp/second.err")" = 1 ] || fail "the waiting build did not say so once"
rm -f "$tmp"/*.out "$tmp"/*.err

echo "case: a build killed half-way, then two more"
export KORVAT_WINDOWS_DEPS_CACHE="$tmp/cache-killed"
start killed
wait_for_line "$tmp/killed.err" "building mimalloc" "$killed_pid"
start after
wait_for_line "$tmp/after.err" "Waiting for another build of the Windows libraries to finish" "$after_pid"
kill -KILL -- -"$killed_pid"
wait "$killed_pid" 2>/dev/null || true
wait "$after_pid" || fail "the build after the killed one failed: $(cat "$tmp/after.err")"
grep -q "building curl" "$tmp/after.err" || fail "the build after the killed one did not build everything"
whole "$(cat "$tmp/after.out")"
start later
wait "$later_pid" || fail "a later build failed: $(cat "$tmp/later.err")"
[ ! -s "$tmp/later.err" ] || fail "a later build did not take the whole folder: $(cat "$tmp/later.err")"
[ "$(cat "$tmp/later.out")" = "$(cat "$tmp/after.out")" ] || fail "a later build printed another folder"
echo "passed"
