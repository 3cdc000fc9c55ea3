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

# Independent readers used by the tests (DuckDB for Parquet, a browser driver for the page), at the
# versions package-lock.json fixes. The stamp is written only after an install that succeeded, so an
# interrupted one is redone. A warm npm cache is used without asking the registry; a registry that
# cannot be reached fails within about two minutes (npm's defaults retry each package for 70 s and
# wait up to five minutes on a connection).
readers=tests/readers
if [ "$tests" = 1 ] && ! cmp -s "$readers/package-lock.json" "$readers/node_modules/.korvat-installed-lock"; then
  echo "Installing the test readers in $readers (DuckDB, playwright-core) with npm" >&2
  if ! (cd "$readers" && timeout 150 npm ci --prefer-offline --no-audit --no-fund --loglevel=error \
          --fetch-timeout=20000 --fetch-retries=2 --fetch-retry-mintimeout=2000 --fetch-retry-maxtimeout=10000); then
    registry="$(cd "$readers" && npm config get registry 2>/dev/null || true)"
    echo "npm could not install the test readers from its registry (${registry:-unknown}). Check that this" \
         "machine reaches it, or set npm's registry (npm config set registry URL) or https-proxy to one it" \
         "reaches; an npm cache that already holds the packages (npm config get cache) needs no network." >&2
    exit 1
  fi
  cp "$readers/package-lock.json" "$readers/node_modules/.korvat-installed-lock"
fi

if [ "$windows" = 1 ]; then
  scripts/build-windows-deps.sh >/dev/null
fi
