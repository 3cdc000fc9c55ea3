#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12.
# Idempotent: packages already present are not installed again.
#   --windows  also the cross toolchain, Wine and the Windows-only dependencies (built from
#              Debian's source packages by scripts/build-windows-deps.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
windows=0
[ "${1:-}" = "--windows" ] && windows=1

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libzstd-dev libmimalloc-dev libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev
  libcpp-httplib-dev libcli11-dev libzip-dev libsodium-dev libssl-dev libsystemd-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-cbor2 dbus-daemon zip openssl chromium
)
if [ "$windows" = 1 ]; then
  PACKAGES+=(g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev dpkg-dev xvfb xauth osslsigncode)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from another packaging that bundles npm; only ask apt when there is none.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  cmd="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run as root:" >&2
    echo "  $cmd" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Independent readers used by the tests (DuckDB for Parquet, a browser driver for the page).
if [ ! -d tests/readers/node_modules/@duckdb/node-api ] || [ ! -d tests/readers/node_modules/playwright-core ] || [ tests/readers/package.json -nt tests/readers/node_modules ]; then
  (cd tests/readers && npm install --no-audit --no-fund --loglevel=error)
  touch tests/readers/node_modules
fi

if [ "$windows" = 1 ]; then
  scripts/build-windows-deps.sh >/dev/null
fi
