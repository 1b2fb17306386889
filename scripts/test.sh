#!/usr/bin/env bash
# Installs what is needed, starts a container engine of the test run's own,
# builds and runs every test (unit, engine, window), and the unit and
# fake-engine tests again in sanitized builds. Test artefacts (screenshots,
# logs) go to $ARTIFACTS_DIR, by default build/artifacts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build}
export ARTIFACTS_DIR=${ARTIFACTS_DIR:-$BUILD_DIR/artifacts}

"$root/scripts/setup.sh"
TARNOW_TEST_SETTINGS=ON "$root/scripts/build.sh"
mkdir -p "$ARTIFACTS_DIR"

# The unit and fake-engine tests once more under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer (scripts/sanitizers.sh,
# build folders of their own with this build's settings). They need no engine,
# so they build and run in the background while the engine starts and the
# tests below run; any report or failure there fails this run. A run given
# ctest arguments leaves them out unless TARNOW_SANITIZERS=1.
sanitizers_pid=""
sanitizers_log="$ARTIFACTS_DIR/sanitizers.log"
if [ $# -eq 0 ] || [ "${TARNOW_SANITIZERS:-}" = 1 ]; then
  # A session of its own, so that an early exit ends its whole process group.
  setsid -w "$root/scripts/sanitizers.sh" >"$sanitizers_log" 2>&1 &
  sanitizers_pid=$!
fi
stop_sanitizers() {
  if [ -n "$sanitizers_pid" ]; then
    kill -TERM -- "-$sanitizers_pid" 2>/dev/null || true
    wait "$sanitizers_pid" 2>/dev/null || true
    sanitizers_pid=""
  fi
}
trap stop_sanitizers EXIT

# The engine script exports DOCKER_HOST and friends for the tests and stops
# only what it started. Where the run requires the engines (.ci/run, CI=true)
# a missing engine or base image ends it here, and a skipped engine or window
# test fails it below; a developer's own run skips them with a line saying why.
if [ -f "$root/scripts/engine.sh" ]; then
  # shellcheck source=engine.sh
  source "$root/scripts/engine.sh"
  trap 'stop_sanitizers; engine_down' EXIT
  engine_up
fi

cd "$BUILD_DIR"
log="$ARTIFACTS_DIR/ctest.log"
status=0
ctest --output-on-failure --timeout 900 -j"${TEST_JOBS:-4}" "$@" 2>&1 | tee "$log" || status=$?
if [ "$status" -eq 0 ] && declare -F engine_check_skips >/dev/null; then
  engine_check_skips "$log" "$BUILD_DIR" || status=1
fi
if [ -n "$sanitizers_pid" ]; then
  echo "test: the sanitizer builds' tests ($sanitizers_log):"
  sanitizers_status=0
  wait "$sanitizers_pid" || sanitizers_status=$?
  sanitizers_pid=""
  cat "$sanitizers_log"
  [ "$sanitizers_status" -eq 0 ] || status=1
fi
exit "$status"
