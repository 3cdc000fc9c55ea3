#!/usr/bin/env bash
# Installs what is missing on Debian 12. Idempotent: packages already present are not installed again.
#   (no option)  what the agent's build needs: the compiler, CMake, Ninja and the libraries it links
#   --test       also what the tests and benchmarks need: GoogleTest, Google Benchmark, cpp-httplib
#                (the mock service), the test tools and the Node.js readers (DuckDB, playwright-core)
#   --windows    also the test needs, the cross toolchain, Wine and the Windows-only dependencies
#                (built from Debian's source packages by scripts/build-windows-deps.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
tests=0
windows=0
case "${1:-}" in
  "") ;;
  --test) tests=1 ;;
  --windows) tests=1; windows=1 ;;
  *) echo "usage: $0 [--test | --windows]" >&2; exit 2 ;;
esac

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libzstd-dev libmimalloc-dev libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev
  libcli11-dev libzip-dev libsodium-dev libssl-dev libsystemd-dev
)
if [ "$tests" = 1 ]; then
  PACKAGES+=(libcpp-httplib-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
             python3 python3-cbor2 dbus-daemon zip openssl chromium)
fi
if [ "$windows" = 1 ]; then
  PACKAGES+=(g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev dpkg-dev xvfb xauth osslsigncode)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from another packaging that bundles npm; only ask apt when there is none.
if [ "$tests" = 1 ]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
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
if [ "$tests" = 1 ] && { [ ! -d tests/readers/node_modules/@duckdb/node-api ] || [ ! -d tests/readers/node_modules/playwright-core ] || [ tests/readers/package.json -nt tests/readers/node_modules ]; }; then
  (cd tests/readers && npm install --no-audit --no-fund --loglevel=error)
  touch tests/readers/node_modules
fi

if [ "$windows" = 1 ]; then
  scripts/build-windows-deps.sh >/dev/null
fi
