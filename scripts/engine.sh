# The container engine for a test run. Sourced by scripts/test.sh; defines
#   engine_up    use the Docker engine that answers on DOCKER_HOST (or the
#                default socket), else start a dockerd of this run's own and
#                export DOCKER_HOST; make sure the base image ubuntu:24.04 is
#                there (imported from a cached Debian root tarball); set up
#                Podman too where it runs here (exports TARNOW_TEST_PODMAN=1
#                and CONTAINERS_CONF). Where the run requires the
#                engines (engine_required) anything missing fails it;
#                elsewhere a line says which tests will skip.
#   engine_down  stop only what engine_up started.
#   engine_check_skips LOG [BUILD]  fails a run that requires the engines
#                when its ctest log shows a skipped engine or window test.
# Safe to call again: a second engine_up reuses what the first one set up.

TARNOW_TEST_DIR=${TARNOW_TEST_DIR:-/var/lib/tarnow-test}
TARNOW_BASE_IMAGE=${TARNOW_BASE_IMAGE:-ubuntu:24.04}
TARNOW_BASE_TARBALL=${TARNOW_BASE_TARBALL:-/var/cache/tarnow-test/bookworm-minbase.tar}
TARNOW_DEBIAN_SUITE=${TARNOW_DEBIAN_SUITE:-bookworm}
_engine_pid=""        # the dockerd this script started, if any
_engine_run_dir=""    # its exec root, socket and pid file
_engine_bridge=""     # the bridge made for it, if any

_engine_log() { echo "engine: $*" >&2; }

# A run that must not skip engine tests: .ci/run sets TARNOW_REQUIRE_ENGINES=1,
# and CI=true means the same. A developer's own run may go on without engines.
engine_required() {
  [ "${TARNOW_REQUIRE_ENGINES:-}" = 1 ] || [ "${CI:-}" = true ]
}

# Reports that something the engine tests need is missing: in a run that
# requires the engines this is a failure (status 1), else a line saying what
# will skip (status 0).
_engine_missing() {
  if engine_required; then
    _engine_log "$1; this run requires it"
    return 1
  fi
  _engine_log "$1; $2"
  return 0
}

# The Debian mirror apt on this machine is configured with for the suite
# (TARNOW_DEBIAN_SUITE): the first URI of a "deb" entry that lists it, from the
# deb822 sources (debian.sources) first, then the one-line sources.list.
# Prints nothing and fails when apt knows none.
engine_apt_mirror() {
  local sources=${1:-/etc/apt/sources.list.d/debian.sources} list=${2:-/etc/apt/sources.list}
  local suite=$TARNOW_DEBIAN_SUITE uri=""
  if [ -r "$sources" ]; then
    uri=$(awk -v suite="$suite" '
      function flush() {
        if (!found && deb && has_suite && !off && uri != "") { print uri; found = 1 }
        deb = 0; has_suite = 0; off = 0; uri = ""; key = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        if ($0 !~ /^[ \t]/) { key = tolower($1); sub(/:.*$/, "", key); sub(/^[^:]*:/, ""); }
        for (i = 1; i <= NF; i++) {
          if (key == "types" && $i == "deb") deb = 1
          if (key == "suites" && $i == suite) has_suite = 1
          if (key == "uris" && uri == "") uri = $i
          if (key == "enabled" && tolower($i) == "no") off = 1
        }
      }
      END { flush() }' "$sources")
  fi
  if [ -z "$uri" ] && [ -r "$list" ]; then
    uri=$(awk -v suite="$suite" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if (i + 1 <= NF && $(i + 1) == suite) { print $i; exit }
      }' "$list")
  fi
  [ -n "$uri" ] || return 1
  printf '%s\n' "$uri"
}

_engine_answers() {
  timeout 15 docker version --format '{{.Server.Version}}' >/dev/null 2>&1
}

_engine_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The Debian root file system the tests' base image is made from; built once
# per machine and kept.
_engine_tarball() {
  [ -s "$TARNOW_BASE_TARBALL" ] && return 0
  local mirror=${TARNOW_DEBIAN_MIRROR:-}
  if [ -z "$mirror" ] && ! mirror=$(engine_apt_mirror); then
    _engine_log "apt has no Debian mirror for $TARNOW_DEBIAN_SUITE (debian.sources or sources.list); set TARNOW_DEBIAN_MIRROR"
    return 1
  fi
  _engine_log "building $TARNOW_BASE_TARBALL with debootstrap from $mirror (once per machine)"
  local dir
  dir=$(mktemp -d /var/tmp/tarnow-rootfs.XXXXXX)
  _engine_sudo mkdir -p "$(dirname "$TARNOW_BASE_TARBALL")"
  if ! _engine_sudo debootstrap --variant=minbase --include=openssh-server,bash,ca-certificates,sudo \
      "$TARNOW_DEBIAN_SUITE" "$dir" "$mirror" >"$dir.log" 2>&1; then
    _engine_log "debootstrap failed; see $dir.log"
    _engine_sudo rm -rf "$dir"
    return 1
  fi
  _engine_sudo tar -C "$dir" -cf "$TARNOW_BASE_TARBALL.tmp" . &&
    _engine_sudo mv "$TARNOW_BASE_TARBALL.tmp" "$TARNOW_BASE_TARBALL"
  local rc=$?
  _engine_sudo rm -rf "$dir" "$dir.log"
  return $rc
}

# A bridge that exists and has interfaces attached is some daemon's.
_engine_bridge_busy() {
  [ -d "/sys/class/net/$1/brif" ] && [ -n "$(ls -A "/sys/class/net/$1/brif" 2>/dev/null)" ]
}

# Takes the first of our test bridges that no other run is using, each on a
# subnet of its own, so that two test runs at once do not share addresses.
_engine_own_bridge() {
  local n name
  for n in $(seq 0 15); do
    name=tarnowtest$n
    if ip link show "$name" >/dev/null 2>&1; then
      _engine_bridge_busy "$name" && continue
      _engine_sudo ip addr replace "172.31.$((254 - n)).1/24" dev "$name" || continue
    elif ! { _engine_sudo ip link add "$name" type bridge &&
             _engine_sudo ip addr add "172.31.$((254 - n)).1/24" dev "$name"; }; then
      _engine_sudo ip link delete "$name" 2>/dev/null || true
      continue
    fi
    _engine_sudo ip link set "$name" up || continue
    _engine_bridge=$name
    return 0
  done
  _engine_log "no free test bridge; dockerd takes its default one"
  return 1
}

_engine_start_dockerd() {
  command -v dockerd >/dev/null 2>&1 || { _engine_log "no dockerd on this machine"; return 1; }
  _engine_run_dir=$(mktemp -d /run/tarnow-engine.XXXXXX 2>/dev/null || mktemp -d /tmp/tarnow-engine.XXXXXX)
  # The tests that run as a desktop user reach the socket through the docker
  # group (the socket's own mode); its folder must let them pass.
  chmod 755 "$_engine_run_dir"
  local sock="$_engine_run_dir/docker.sock" args=()
  _engine_sudo mkdir -p "$TARNOW_TEST_DIR/docker"
  # docker0 may belong to another daemon, seen here or not (a test run in its
  # own process namespace shares the network with the machine's daemon), or
  # still hold the interfaces of containers whose daemon was killed: a second
  # daemon on it hands out their addresses again, and its port forwards then
  # reach the wrong container. Such a run gets a bridge of its own.
  if command -v ip >/dev/null 2>&1 && { pgrep -x dockerd >/dev/null 2>&1 || _engine_bridge_busy docker0; }; then
    _engine_own_bridge && args+=(--bridge "$_engine_bridge")
  fi
  _engine_log "starting dockerd on unix://$sock"
  local as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" dockerd --data-root "$TARNOW_TEST_DIR/docker" --exec-root "$_engine_run_dir/exec" \
    --pidfile "$_engine_run_dir/dockerd.pid" --host "unix://$sock" "${args[@]}" \
    >"$_engine_run_dir/dockerd.log" 2>&1 &
  _engine_pid=$!
  export DOCKER_HOST="unix://$sock"
  for _ in $(seq 1 120); do
    if _engine_answers; then
      # Our own daemon: what an earlier run left behind is removed.
      docker ps -aq --filter label=us.halvorix.tarnow=1 2>/dev/null | xargs -r docker rm -f >/dev/null 2>&1 || true
      docker volume ls -q 2>/dev/null | grep -E '^(tb|tarnow)' | xargs -r docker volume rm -f >/dev/null 2>&1 || true
      return 0
    fi
    kill -0 "$_engine_pid" 2>/dev/null || break
    sleep 0.5
  done
  _engine_log "dockerd did not answer; its log: $_engine_run_dir/dockerd.log"
  tail -n 20 "$_engine_run_dir/dockerd.log" >&2 || true
  return 1
}

_engine_podman_up() {
  command -v podman >/dev/null 2>&1 || { _engine_missing "no podman on this machine" "its tests will skip"; return; }
  if [ -z "${CONTAINERS_CONF:-}" ]; then
    # Rootful containers start here only with the open-file and process limits made explicit.
    _engine_sudo mkdir -p "$TARNOW_TEST_DIR"
    printf '[containers]\ndefault_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]\n' |
      _engine_sudo tee "$TARNOW_TEST_DIR/containers.conf" >/dev/null
    export CONTAINERS_CONF="$TARNOW_TEST_DIR/containers.conf"
  fi
  if ! timeout 60 podman info >/dev/null 2>&1; then
    _engine_missing "podman does not run here" "its tests will skip"
    return
  fi
  if ! timeout 30 podman image exists "$TARNOW_BASE_IMAGE" 2>/dev/null; then
    _engine_log "importing $TARNOW_BASE_IMAGE into podman"
    if ! { _engine_tarball && timeout 600 podman import "$TARNOW_BASE_TARBALL" "$TARNOW_BASE_IMAGE" >/dev/null; }; then
      _engine_missing "podman has no $TARNOW_BASE_IMAGE (import failed)" "its tests will skip"
      return
    fi
  fi
  export TARNOW_TEST_PODMAN=1
}

engine_up() {
  if [ -n "${TARNOW_ENGINE_UP:-}" ] && _engine_answers; then return 0; fi
  if ! _engine_answers && ! _engine_start_dockerd; then
    _engine_missing "no Docker engine" "the engine tests will skip"
    return
  fi
  _engine_log "Docker $(docker version --format '{{.Server.Version}}' 2>/dev/null) on ${DOCKER_HOST:-the default socket}"
  if ! docker image inspect "$TARNOW_BASE_IMAGE" >/dev/null 2>&1; then
    if _engine_tarball; then
      _engine_log "importing $TARNOW_BASE_IMAGE from $TARNOW_BASE_TARBALL"
      docker import "$TARNOW_BASE_TARBALL" "$TARNOW_BASE_IMAGE" >/dev/null || _engine_log "docker import failed"
    fi
    if ! docker image inspect "$TARNOW_BASE_IMAGE" >/dev/null 2>&1; then
      _engine_missing "Docker has no base image $TARNOW_BASE_IMAGE" "the engine tests will skip" || return
    fi
  fi
  _engine_podman_up || return
  export TARNOW_ENGINE_UP=1
}

# Reads a ctest log: in a run that requires the engines, an engine or window
# test that ctest reports as skipped is a failure (status 1, each one named).
engine_check_skips() {
  local log=$1 build=${2:-.} skipped wanted bad=""
  engine_required || return 0
  skipped=$(sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
  [ -n "$skipped" ] || return 0
  wanted=$(cd "$build" && ctest -N -L 'engine|window' | sed -n 's/^[[:space:]]*Test[[:space:]]*#[0-9]*: //p')
  while IFS= read -r t; do
    [ -n "$t" ] || continue
    if printf '%s\n' "$wanted" | grep -qxF -- "$t"; then
      _engine_log "skipped, and this run requires the engines: $t"
      bad=1
    fi
  done <<<"$skipped"
  [ -z "$bad" ]
}

engine_down() {
  if [ -n "$_engine_pid" ]; then
    _engine_log "stopping the dockerd this run started"
    local pid="$_engine_pid"
    # The daemon's own pid (the one started may be sudo's).
    [ -s "$_engine_run_dir/dockerd.pid" ] && pid=$(cat "$_engine_run_dir/dockerd.pid")
    _engine_sudo kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 40); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.5
    done
    if kill -0 "$pid" 2>/dev/null; then _engine_sudo kill -9 "$pid" 2>/dev/null || true; fi
    wait "$_engine_pid" 2>/dev/null || true
    _engine_pid=""
    unset DOCKER_HOST TARNOW_ENGINE_UP
  fi
  if [ -n "$_engine_bridge" ]; then
    _engine_sudo ip link delete "$_engine_bridge" 2>/dev/null || true
    _engine_bridge=""
  fi
  if [ -n "$_engine_run_dir" ]; then
    _engine_sudo rm -rf "$_engine_run_dir"
    _engine_run_dir=""
  fi
  return 0
}
