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
# only what it started. Where the run requires the engines (.ci/run, CI=true)
# a missing engine or base image ends it here, and a skipped engine or window
# test fails it below; a developer's own run skips them with a line saying why.
if [ -f "$root/scripts/engine.sh" ]; then
  # shellcheck source=engine.sh
  source "$root/scripts/engine.sh"
  trap engine_down EXIT
  engine_up
fi

cd "$BUILD_DIR"
log="$ARTIFACTS_DIR/ctest.log"
status=0
ctest --output-on-failure --timeout 900 -j"${TEST_JOBS:-4}" "$@" 2>&1 | tee "$log" || status=$?
if [ "$status" -eq 0 ] && declare -F engine_check_skips >/dev/null; then
  engine_check_skips "$log" "$BUILD_DIR" || status=1
fi
exit "$status"
