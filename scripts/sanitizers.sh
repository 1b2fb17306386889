#!/usr/bin/env bash
# Builds the unit tests and the fake-engine tests once with AddressSanitizer
# and UndefinedBehaviorSanitizer and once with ThreadSanitizer, and runs them.
# Each build has a folder of its own, $BUILD_DIR/sanitize-address and
# $BUILD_DIR/sanitize-thread, configured with the ordinary build's settings
# (its build type and TARNOW_* cache values), and builds only those tests.
# Every report a sanitized program makes, a test's own or a child's whose
# failure the test expected, is written to that build's reports/ and fails the
# run; so does a failing test. One kind's tests run while the next one builds.
#   scripts/sanitizers.sh [address|thread]...   (both by default)
# SANITIZER_SHARDS: processes each test program is split into (nproc).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
shards=${SANITIZER_SHARDS:-$(nproc)}
kinds=("$@")
((${#kinds[@]})) || kinds=(address thread)

# The programs the tests run: the unit tests (with the shell's pure helpers)
# and the binaries that hold the fake-engine tests, with the fake engine.
targets=(tarnow_tests window_helpers_test tarnow_engine_tests tarnow_sandbox_rebuild_tests fake-engine)

# The ordinary build's settings, so that both builds test the same program.
settings=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DTARNOW_TEST_SETTINGS=${TARNOW_TEST_SETTINGS:-OFF}")
if [ -f "$build/CMakeCache.txt" ]; then
  settings=()
  while IFS= read -r line; do
    case $line in
      TARNOW_SANITIZE:*) ;;
      CMAKE_BUILD_TYPE:* | TARNOW_*:*) settings+=("-D$line") ;;
    esac
  done < <(cmake -N -L "$build" 2>/dev/null)
fi

# The test processes of a test_kind: ended with it, since timeout puts each
# in a process group of its own, out of reach of a signal to ours.
pids=()
end_tests() { if ((${#pids[@]})); then kill -TERM "${pids[@]}" 2>/dev/null || true; fi; }

flags_of() {
  case $1 in
    address) echo address,undefined ;;
    thread) echo thread ;;
    *) echo "sanitizers: unknown kind '$1' (address or thread)" >&2; return 2 ;;
  esac
}

# Configures and builds one kind in $build/sanitize-KIND; the build's output
# is shown only when it fails. The compilers run niced: tests running beside
# them (the previous kind's, the ordinary ones) keep to their time limits.
build_kind() {
  local kind=$1 flags dir
  flags=$(flags_of "$kind") || return 2
  dir=$build/sanitize-$kind
  mkdir -p "$dir"
  local began=$SECONDS
  if ! { cmake -S "$root" -B "$dir" -G Ninja "${settings[@]}" -DTARNOW_SANITIZE="$flags" &&
    nice -n 10 cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"; } >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    echo "sanitizers: $flags: FAILED to build in $dir"
    return 1
  fi
  echo "sanitizers: $flags: built in $((SECONDS - began)) s"
}

# Runs one built kind's tests and looks for reports. Ends with one summary
# line. Run in a subshell of its own (its traps are its own).
test_kind() {
  trap 'end_tests; exit 143' TERM INT
  trap end_tests EXIT
  local kind=$1 flags dir reports status=0 began=$SECONDS
  flags=$(flags_of "$kind") || return 2
  dir=$build/sanitize-$kind
  reports=$dir/reports
  rm -rf "$reports"
  mkdir -p "$reports"

  # Stop at the first report; one file per reporting process (pid suffix).
  local common="halt_on_error=1:log_path=$reports/report"
  export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
  export UBSAN_OPTIONS="$common:print_stacktrace=1"
  export TSAN_OPTIONS="$common:second_deadlock_stack=1"

  # Each test program runs whole in a few processes (gtest's shards) rather
  # than one process a test as ctest does: a sanitized program takes most of a
  # second to start, and the unit tests alone are some three hundred.
  local -a names=()
  pids=()
  launch() {  # NAME DIR PROGRAM [ARGS...]: in DIR, output to logs/NAME.log
    local name=$1 wd=$2
    shift 2
    (cd "$wd" && exec timeout --kill-after=10 900 "$@" --gtest_brief=1) >"$logs/$name.log" 2>&1 &
    names+=("$name")
    pids+=($!)
  }
  local logs=$dir/logs k
  rm -rf "$logs"
  mkdir -p "$logs"
  for ((k = 0; k < shards; k++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$k launch "unit-$k" "$dir" ./tarnow_tests
  done
  launch window-helpers "$dir/tests/window" ./window_helpers_test
  # The engine binaries' fake-engine tests; their real-engine tests run in
  # the ordinary build only.
  launch fake-engine-queries "$dir/tests/engine" ./tarnow_engine_tests --gtest_filter='FakeEngine.*'
  launch fake-engine-rebuilds "$dir/tests/sandbox_rebuild" ./tarnow_sandbox_rebuild_tests --gtest_filter='FakeEngine.*'
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS

  local i rc
  for i in "${!names[@]}"; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    if [ "$rc" -ne 0 ]; then
      echo "sanitizers: $flags: ${names[$i]} failed (exit $rc):"
      cat "$logs/${names[$i]}.log"
      status=1
    fi
  done
  pids=()

  local found
  found=$(find "$reports" -type f -name 'report*' | sort)
  if [ -n "$found" ]; then
    while IFS= read -r f; do
      echo "sanitizers: $flags: report in $f:"
      cat "$f"
    done <<<"$found"
    status=1
  fi
  local passed
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$logs"/*.log | awk '{n += $1} END {print n + 0}')
  if [ "$status" -eq 0 ]; then
    echo "sanitizers: $flags: all $passed tests passed in $((SECONDS - began)) s, no report"
  else
    echo "sanitizers: $flags: FAILED (failing tests or reports above)"
  fi
  return "$status"
}

# Each kind's tests run while the next kind builds (they wait on processes
# and time-outs more than they compute); their output follows in order.
overall=0 previous_pid="" previous_out=""
trap 'if [ -n "$previous_pid" ]; then kill -TERM "$previous_pid" 2>/dev/null; wait "$previous_pid"; fi; exit 143' TERM INT
finish_previous() {
  [ -n "$previous_pid" ] || return 0
  wait "$previous_pid" || overall=1
  cat "$previous_out"
  rm -f "$previous_out"
  previous_pid=""
}
for kind in "${kinds[@]}"; do
  if build_kind "$kind"; then
    finish_previous
    previous_out=$(mktemp)
    test_kind "$kind" >"$previous_out" 2>&1 &
    previous_pid=$!
  else
    overall=1
  fi
done
finish_previous
exit "$overall"
