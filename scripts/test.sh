#!/usr/bin/env bash
# Installs what is needed, starts a container engine of the test run's own,
# builds and runs every test (unit, engine, window). Test artefacts
# (screenshots, logs) go to $ARTIFACTS_DIR, by default build/artifacts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build}
export ARTIFACTS_DIR=${ARTIFACTS_DIR:-$BUILD_DIR/artifacts}

"$root/scripts/setup.sh"
TARNOW_TEST_SETTINGS=ON "$root/scripts/build.sh"
mkdir -p "$ARTIFACTS_DIR"

# The engine script exports DOCKER_HOST and friends for the tests and stops
# only what it started.
if [ -f "$root/scripts/engine.sh" ]; then
  # shellcheck source=engine.sh
  source "$root/scripts/engine.sh"
  engine_up
  trap engine_down EXIT
fi

cd "$BUILD_DIR"
ctest --output-on-failure --timeout 900 -j"${TEST_JOBS:-4}" "$@"
