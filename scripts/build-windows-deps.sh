#!/usr/bin/env bash
# Builds the Windows-only dependencies of the cross build from Debian's own source packages
# (never from downloaded binaries) and prints the folder that holds them.
#   zstd, mimalloc, libzip (+ zlib from libz-mingw-w64-dev), curl with Schannel: static libraries
#   googletest: from Debian's googletest package (/usr/src/googletest)
#   fmt, nlohmann-json, CLI11, cpp-httplib: headers only, in a folder that holds nothing else, so
#   no Linux system header reaches the cross build
# The result is cached outside the clone in $KORVAT_WINDOWS_DEPS_CACHE (default
# /var/cache/korvat-windows-deps), keyed by a hash of this script. Builds of one key share it: one
# builds under a lock on the key while the others wait, then use its result.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${KORVAT_WINDOWS_DEPS_CACHE:-/var/cache/korvat-windows-deps}"
key="$(sha256sum <"$0" | cut -c1-16)"
prefix="$cache/$key"
jobs="${JOBS:-$(nproc)}"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log() { echo "build-windows-deps: $*" >&2; }

# Held until this script exits (a killed build lets go with it). Only .complete says a folder is
# whole, and it is written last, under the lock: a build that died leaves a folder without it, which
# the next build empties and builds again.
mkdir -p "$cache"
exec 9>"$prefix.lock"
if ! flock -n 9; then
  log "Waiting for another build of the Windows libraries to finish"
  flock 9
fi
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# apt-get source needs a deb-src entry for the machine's suite.
if ! apt-get source --print-uris zstd >/dev/null 2>&1; then
  suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  if [ "$(id -u)" -ne 0 ]; then
    echo "No deb-src entry for $suite. Run scripts/setup.sh --windows as root." >&2
    exit 1
  fi
  log "adding a deb-src entry for $suite"
  cat >/etc/apt/sources.list.d/korvat-deb-src.sources <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -qq
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/korvat-windows-deps.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# Installed in place (the libraries' CMake files keep their install path); .complete marks a
# finished build, so an interrupted one is redone.
stage="$prefix"
rm -rf "$stage"
mkdir -p "$stage/include" "$stage/lib" "$stage/headers"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"

fetch() {  # fetch SOURCE_PACKAGE -> prints the unpacked folder
  (cd "$work" && apt-get source -qq --download-only "$1" >/dev/null 2>&1 \
    && dpkg-source --no-check -x "$(ls "$1"_*.dsc | head -1)" "src-$1" >/dev/null 2>&1)
  echo "$work/src-$1"
}

cmake_build() {  # cmake_build NAME SOURCE_DIR [CMAKE ARGS...]
  local name="$1" src="$2"
  shift 2
  log "building $name"
  cmake -S "$src" -B "$work/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DKORVAT_WINDOWS_DEPS="$stage" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$work/$name.log" 2>&1 || { tail -40 "$work/$name.log" >&2; exit 1; }
  cmake --build "$work/build-$name" -j "$jobs" >>"$work/$name.log" 2>&1 \
    && cmake --install "$work/build-$name" >>"$work/$name.log" 2>&1 \
    || { tail -40 "$work/$name.log" >&2; exit 1; }
}

# zlib: Debian's mingw-w64 build of it.
cp /usr/x86_64-w64-mingw32/include/zlib.h /usr/x86_64-w64-mingw32/include/zconf.h "$stage/include/"
cp /usr/x86_64-w64-mingw32/lib/libz.a "$stage/lib/"

zstd_src="$(fetch libzstd)"
cmake_build zstd "$zstd_src/build/cmake" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF \
  -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=ON

mimalloc_src="$(fetch mimalloc)"
cmake_build mimalloc "$mimalloc_src" -DMI_BUILD_SHARED=OFF -DMI_BUILD_STATIC=ON -DMI_BUILD_OBJECT=OFF \
  -DMI_BUILD_TESTS=OFF -DMI_OVERRIDE=OFF -DMI_INSTALL_TOPLEVEL=ON

libzip_src="$(fetch libzip)"
cmake_build libzip "$libzip_src" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
  -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
  -DZLIB_LIBRARY="$stage/lib/libz.a" -DZLIB_INCLUDE_DIR="$stage/include"

curl_src="$(fetch curl)"
cmake_build curl "$curl_src" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBPSL=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_STATICLIB=ON -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
  -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF \
  -DZLIB_LIBRARY="$stage/lib/libz.a" -DZLIB_INCLUDE_DIR="$stage/include"

cmake_build googletest /usr/src/googletest -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF

# Header-only libraries. Debian's cpp-httplib header is split from a shared library, so the
# header-only file comes from its source package.
cp -r /usr/include/fmt /usr/include/nlohmann /usr/include/CLI "$stage/headers/"
httplib_src="$(fetch cpp-httplib)"
cp "$httplib_src/httplib.h" "$stage/headers/"

touch "$prefix/.complete"
log "done: $prefix"
echo "$prefix"
