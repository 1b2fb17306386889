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
_engine_bridge_fd=""  # the lock that holds that bridge for this run
_engine_root_fd=""    # the lock on the shared data roots, when this run has them
_engine_private_root=""  # a data root of this run's own, removed at engine_down
# Locks machine-wide across users and test runs; the folder is world-writable.
TARNOW_ENGINE_LOCK_DIR=${TARNOW_ENGINE_LOCK_DIR:-/run/lock}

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
  # One run builds it; another that needs it meanwhile waits for that one.
  local lock="$TARNOW_ENGINE_LOCK_DIR/tarnow-test-tarball.lock" fd rc
  [ -e "$lock" ] || { : >>"$lock" && chmod 666 "$lock"; } 2>/dev/null
  [ -r "$lock" ] || return 1
  exec {fd}<"$lock" || return 1
  flock "$fd"
  _engine_build_tarball
  rc=$?
  exec {fd}<&-
  return $rc
}

_engine_build_tarball() {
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

# Takes the lock file NAME in the lock folder without waiting and keeps it
# open in this shell for the run's life, its descriptor in the variable VAR.
# Fails when another run holds it. (Not in a command substitution: the
# descriptor would close with the subshell.)
_engine_take_lock() {
  local _lock_file="$TARNOW_ENGINE_LOCK_DIR/tarnow-test-$1.lock" _lock_fd
  [ -e "$_lock_file" ] || { : >>"$_lock_file" && chmod 666 "$_lock_file"; } 2>/dev/null
  [ -r "$_lock_file" ] || return 1
  exec {_lock_fd}<"$_lock_file" || return 1
  if ! flock -n "$_lock_fd"; then
    exec {_lock_fd}<&-
    return 1
  fi
  printf -v "$2" '%s' "$_lock_fd"
}

_engine_drop_lock() {
  [ -n "$1" ] && eval "exec $1<&-"
  return 0
}

# Whether a running dockerd, of any user or run, was started with the option
# (--bridge, -b, --data-root) set to VALUE, as "--opt VALUE" or "--opt=VALUE".
_engine_dockerd_names() {
  local value=$1 pid
  shift
  for pid in $(pgrep -x dockerd 2>/dev/null); do
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | awk -v value="$value" -v opts="$*" '
      BEGIN { n = split(opts, o, " "); for (i = 1; i <= n; i++) want[o[i]] = 1 }
      next_is { if ($0 == value) found = 1; next_is = 0; next }
      ($0 in want) { next_is = 1; next }
      { eq = index($0, "="); if (eq && (substr($0, 1, eq - 1) in want) && substr($0, eq + 1) == value) found = 1 }
      END { exit !found }' && return 0
  done
  return 1
}

# A bridge is busy when another run holds its lock, a running dockerd names
# it, or something is attached to it (a daemon that was killed leaves its
# containers' interfaces there).
_engine_bridge_attached() {
  [ -d "/sys/class/net/$1/brif" ] && [ -n "$(ls -A "/sys/class/net/$1/brif" 2>/dev/null)" ]
}

# Takes the first of our test bridges that no other run is using, each on a
# subnet of its own, so that two test runs at once do not share addresses.
# Its lock is held until engine_down, so that a second run started before
# this one's daemon is up does not take it too.
_engine_own_bridge() {
  local n name fd
  for n in $(seq 0 15); do
    name=tarnowtest$n
    _engine_take_lock "bridge-$name" fd || continue
    if _engine_dockerd_names "$name" --bridge -b || _engine_bridge_attached "$name"; then
      _engine_drop_lock "$fd"
      continue
    fi
    if ip link show "$name" >/dev/null 2>&1; then
      _engine_sudo ip addr flush dev "$name" 2>/dev/null || true
      _engine_sudo ip addr replace "172.31.$((254 - n)).1/24" dev "$name" || { _engine_drop_lock "$fd"; continue; }
    elif ! { _engine_sudo ip link add "$name" type bridge &&
             _engine_sudo ip addr add "172.31.$((254 - n)).1/24" dev "$name"; }; then
      _engine_sudo ip link delete "$name" 2>/dev/null || true
      _engine_drop_lock "$fd"
      continue
    fi
    _engine_sudo ip link set "$name" up || { _engine_drop_lock "$fd"; continue; }
    _engine_bridge=$name
    _engine_bridge_fd=$fd
    return 0
  done
  _engine_log "no free test bridge; dockerd takes its default one"
  return 1
}

# The engines' data: the shared folders under TARNOW_TEST_DIR (kept between
# runs, so that images built once stay) when no other run has them, else
# folders of this run's own, removed at engine_down. Sets _engine_docker_root.
_engine_docker_root=""
_engine_data_root() {
  local shared="$TARNOW_TEST_DIR/docker" fd
  _engine_sudo mkdir -p "$TARNOW_TEST_DIR"
  # A run that went to folders of its own stays there, also once the other
  # run has ended.
  if [ -z "$_engine_root_fd" ] && [ -z "$_engine_private_root" ] && _engine_take_lock data-root fd; then
    if _engine_dockerd_names "$shared" --data-root; then
      _engine_drop_lock "$fd"
    else
      _engine_root_fd=$fd
    fi
  fi
  if [ -n "$_engine_root_fd" ]; then
    _engine_docker_root=$shared
    return 0
  fi
  if [ -z "$_engine_private_root" ]; then
    _engine_private_root=$(_engine_sudo mktemp -d "$TARNOW_TEST_DIR/run.XXXXXX") || return 1
    _engine_log "another test run has $TARNOW_TEST_DIR; this run's engines keep their data in $_engine_private_root"
  fi
  _engine_docker_root=$_engine_private_root/docker
}

_engine_start_dockerd() {
  command -v dockerd >/dev/null 2>&1 || { _engine_log "no dockerd on this machine"; return 1; }
  _engine_run_dir=$(mktemp -d /run/tarnow-engine.XXXXXX 2>/dev/null || mktemp -d /tmp/tarnow-engine.XXXXXX)
  # The tests that run as a desktop user reach the socket through the docker
  # group (the socket's own mode); its folder must let them pass.
  chmod 755 "$_engine_run_dir"
  local sock="$_engine_run_dir/docker.sock" args=() root
  # Where the run's daemon keeps its data and the folders the tests' daemon
  # is named after are taken first, so that a second run never shares them.
  _engine_data_root || return 1
  root=$_engine_docker_root
  _engine_sudo mkdir -p "$root"
  # docker0 may belong to another daemon, seen here or not (a test run in its
  # own process namespace shares the network with the machine's daemon), may
  # be taken by one started later, or still hold the interfaces of containers
  # whose daemon was killed: a second daemon on it hands out their addresses
  # again, and its port forwards then reach the wrong container. The run's
  # daemon gets a bridge of its own.
  if command -v ip >/dev/null 2>&1; then
    _engine_own_bridge && args+=(--bridge "$_engine_bridge")
  fi
  _engine_log "starting dockerd on unix://$sock"
  local as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  # The daemon does not inherit the run's locks: what it starts may outlive
  # it, and a daemon left behind is seen by its arguments instead.
  local closed=""
  [ -n "$_engine_bridge_fd" ] && closed+=" $_engine_bridge_fd<&-"
  [ -n "$_engine_root_fd" ] && closed+=" $_engine_root_fd<&-"
  eval '"${as_root[@]}" dockerd --data-root "$root" --exec-root "$_engine_run_dir/exec" \
    --pidfile "$_engine_run_dir/dockerd.pid" --host "unix://$sock" "${args[@]}" \
    >"$_engine_run_dir/dockerd.log" 2>&1'"$closed"' &' 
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
  # Rootful Podman keeps its containers in the machine's storage, which a
  # second run at once would share: such a run gets storage of its own.
  if [ -z "${CONTAINERS_STORAGE_CONF:-}" ] && _engine_data_root && [ -n "$_engine_private_root" ]; then
    printf '[storage]\ndriver = "overlay"\ngraphroot = "%s"\nrunroot = "%s"\n' \
      "$_engine_private_root/podman" "$_engine_private_root/podman-run" |
      _engine_sudo tee "$_engine_private_root/storage.conf" >/dev/null
    export CONTAINERS_STORAGE_CONF="$_engine_private_root/storage.conf"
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
  if [ -n "$_engine_private_root" ]; then
    if [ "${CONTAINERS_STORAGE_CONF:-}" = "$_engine_private_root/storage.conf" ] && command -v podman >/dev/null 2>&1; then
      timeout 120 podman rm -a -f -t 0 >/dev/null 2>&1 || true
      unset CONTAINERS_STORAGE_CONF
    fi
    # Whatever the engines left mounted below it goes first, deepest first.
    awk -v root="$_engine_private_root/" 'index($2, root) == 1 { print $2 }' /proc/self/mounts | sort -r |
      while IFS= read -r m; do _engine_sudo umount -l "$m" 2>/dev/null || true; done
    _engine_sudo rm -rf "$_engine_private_root" || _engine_log "could not remove $_engine_private_root"
    _engine_private_root=""
  fi
  _engine_drop_lock "$_engine_bridge_fd"
  _engine_drop_lock "$_engine_root_fd"
  _engine_bridge_fd=""
  _engine_root_fd=""
  return 0
}
