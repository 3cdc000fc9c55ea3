#!/usr/bin/env bash
# Runs a Windows program under wine64 with Wine's own messages off. WINEPREFIX is the caller's
# (scripts/test-windows.sh makes a fresh one per run); without one, a prefix in the build folder.
set -euo pipefail
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX="${TMPDIR:-/tmp}/korvat-wine-$(id -u)"
fi
wine=/usr/lib/wine/wine64
command -v wine64 >/dev/null 2>&1 && wine=wine64
exec "$wine" "$@"
