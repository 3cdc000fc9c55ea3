#!/usr/bin/env bash
# Builds the Windows agent and measures it idle under wine64, in a fresh Wine prefix (removed
# afterwards). Usage: scripts/bench-windows.sh [BUILD_DIR] [--idle-seconds N]
set -euo pipefail
cd "$(dirname "$0")/.."
# The tray icon's window needs an X display: a virtual one.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1 && [ -z "${KORVAT_IN_XVFB:-}" ]; then
  KORVAT_IN_XVFB=1 exec xvfb-run -a "$0" "$@"
fi
build="${1:-build-windows}"
shift || true
deps="$(scripts/build-windows-deps.sh)"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DKORVAT_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target korvat_windows_idle_bench
export WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/korvat-wine-bench.XXXXXX")"
trap '/usr/lib/wine/wineserver64 -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
scripts/wine-run.sh cmd /c exit >/dev/null 2>&1 || true
# Wine's own start-up (its services, the desktop) settles before the agent is measured.
sleep 5
scripts/wine-run.sh "$build/bench/korvat_windows_idle_bench.exe" "$@"
