#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
# TARNOW_TEST_SETTINGS=ON (scripts/test.sh) lets the update tests point the
# updater at their own server; every other build ignores those settings.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNOW_TEST_SETTINGS="${TARNOW_TEST_SETTINGS:-OFF}" >/dev/null
cmake --build "$build" -j"$(nproc)"
