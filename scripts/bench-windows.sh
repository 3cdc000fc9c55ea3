#!/usr/bin/env bash
# Builds the Windows agent and measures it idle under wine64, in a fresh Wine prefix (removed
# afterwards). Usage: scripts/bench-windows.sh [BUILD_DIR] [--idle-seconds N]
set -euo pipefail
cd "$(dirname "$0")/.."
# The tray icon's window needs an X display: a virtual one.
[ -n "${DISPLAY:-}" ] || [ -n "${KORVAT_IN_XVFB:-}" ] || ! command -v xvfb-run >/dev/null 2>&1 ||
  KORVAT_IN_XVFB=1 exec xvfb-run -a "$0" "$@"
build="${1:-build-windows}"
shift || true
scripts/configure-windows.sh "$build" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target korvat_windows_idle_bench
export WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/korvat-wine-bench.XXXXXX")"
trap '/usr/lib/wine/wineserver64 -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
scripts/wine-run.sh cmd /c exit >/dev/null 2>&1 || true
# Wine's own start-up (its services, the desktop) settles before the agent is measured.
sleep 5
scripts/wine-run.sh "$build/bench/korvat_windows_idle_bench.exe" "$@"
