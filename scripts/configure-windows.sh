#!/usr/bin/env bash
# Configures the Windows cross build in BUILD_DIR for the suite and the benchmark under Wine:
# optimized as the agent is, without debug information (that is most of the cross build's time).
# CMAKE_FLAGS adds options. Usage: scripts/configure-windows.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
deps="$(scripts/build-windows-deps.sh)"
cmake -S . -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DKORVAT_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  ${CMAKE_FLAGS:-}
