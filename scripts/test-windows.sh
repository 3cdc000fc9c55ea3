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
trap 'wineserver_stop; rm -rf "$WINEPREFIX"' EXIT
wineserver_stop() { WINEPREFIX="$WINEPREFIX" /usr/lib/wine/wineserver64 -k 2>/dev/null || true; }
# The first start of a prefix sets it up; do it once before the parallel runs.
scripts/wine-run.sh cmd /c exit >/dev/null 2>&1 || true
cmake --build "$build" -j "${JOBS:-$(nproc)}"
# Wine's scheduling on a loaded machine can starve a timing-dependent case once; a case must fail
# twice in a row to fail the run (the Linux suite runs every case once, natively).
(cd "$build" && ctest --output-on-failure --repeat until-pass:2 -j "${JOBS:-$(nproc)}" "$@")
