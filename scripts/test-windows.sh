#!/usr/bin/env bash
# Builds the Windows agent and its test suite and runs the suite under wine64 in a fresh Wine
# prefix (removed afterwards). Usage: scripts/test-windows.sh [BUILD_DIR] [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
# Wine makes windows (the tray icon's) only on an X display: give it a virtual one.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1 && [ -z "${KORVAT_IN_XVFB:-}" ]; then
  KORVAT_IN_XVFB=1 exec xvfb-run -a "$0" "$@"
fi
build="${1:-build-windows}"
shift || true
scripts/configure-windows.sh "$build"
export WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/korvat-wine.XXXXXX")"
export WINEDEBUG=-all
wineserver=/usr/lib/wine/wineserver64
wine_stop() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
}
trap 'wine_stop; rm -rf "$WINEPREFIX"' EXIT
# Wine's background processes (wineserver, services.exe and the services it starts, explorer.exe
# for the desktop) hold the output pipe of the program that started them until they exit, and ctest
# counts a test as running until its pipe closes: started here, with their output elsewhere, and
# kept until the last test has run (a persistent wineserver, a program that holds the desktop),
# they are in no test's time. The first start of a prefix also sets it up.
"$wineserver" -p </dev/null >/dev/null 2>&1
scripts/wine-run.sh cmd /c exit </dev/null >/dev/null 2>&1 || true
cmake --build "$build" -j "${JOBS:-$(nproc)}"
desktop_ready="$WINEPREFIX/desktop-ready"
scripts/wine-run.sh "$build/tests/korvat_wine_desktop.exe" "$desktop_ready" </dev/null >/dev/null 2>&1 &
for _ in $(seq 600); do [ -e "$desktop_ready" ] && break; sleep 0.1; done
[ -e "$desktop_ready" ] || echo "test-windows: Wine's desktop did not come up; the first test that opens a window starts it"
# Wine's scheduling on a loaded machine can starve a timing-dependent case once; a case must fail
# twice in a row to fail the run (the Linux suite runs every case once, natively). Each case that
# needed its second try is named at the end, so a flaky one is seen.
log="$build/wine-ctest.log"
status=0
(cd "$build" && ctest --output-on-failure --repeat until-pass:2 -j "${JOBS:-$(nproc)}" "$@") 2>&1 |
  tee "$log" || status=$?
wine_stop
awk '
  match($0, /Test +#[0-9]+: [^ ]+ /) {
    name = substr($0, RSTART, RLENGTH); sub(/^Test +#[0-9]+: /, "", name); sub(/ $/, "", name)
    if ($0 ~ /\*\*\*/) { if (!(name in failed)) order[++n] = name; failed[name] = 1 }
    else if ($0 ~ / Passed /) passed[name] = 1
  }
  END {
    for (i = 1; i <= n; ++i) if (order[i] in passed) retried[++r] = order[i]
    if (r == 0) exit
    printf "\n%d test(s) failed their first try and passed the second:\n", r
    for (i = 1; i <= r; ++i) printf "\t%s\n", retried[i]
  }' "$log"
exit "$status"
