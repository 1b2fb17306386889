#!/bin/sh
# Runs a command as a desktop user who is not uid 1000 and reaches the engine
# through the docker group: the account TARNOW_DESKTOP_USER (by default
# "tarnow-desktop") is made when it is missing, with the uid
# TARNOW_DESKTOP_UID or else the first one from 1001 up that no account or
# group holds; an account already there is used with the uid it has. The
# tests that need that uid read it from the account. Listing the tests needs
# no account. Not run by root, the command runs as the present user.
case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac
[ "$(id -u)" -eq 0 ] || exec "$@"
user=${TARNOW_DESKTOP_USER:-tarnow-desktop}
# Tests started at once make the account (and the docker group) one at a time.
lock=${TARNOW_ENGINE_LOCK_DIR:-/run/lock}/tarnow-test-desktop-user.lock
exec 9>>"$lock" && flock 9 || { echo "as_desktop_user: cannot take $lock" >&2; exit 1; }
if ! id -u "$user" >/dev/null 2>&1; then
  getent group docker >/dev/null || groupadd --system docker || exit 1
  uid=${TARNOW_DESKTOP_UID:-}
  if [ -z "$uid" ]; then
    uid=1001
    while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
  fi
  useradd --uid "$uid" --user-group --groups docker --create-home --shell /bin/sh "$user" || exit 1
elif ! id -nG "$user" | tr ' ' '\n' | grep -qx docker; then
  usermod -a -G docker "$user" || exit 1
fi
exec 9>&-
as_user() { setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --init-groups "$@"; }
# The engine's socket must be the group's, as the engine's package makes it.
sock=${DOCKER_HOST:-unix:///var/run/docker.sock}
sock=${sock#unix://}
if [ -S "$sock" ] && ! as_user test -r "$sock" -a -w "$sock"; then
  echo "as_desktop_user: $user cannot use the engine's socket $sock (not in its group?)" >&2
  exit 1
fi
if as_user test -x "$1"; then
  as_user "$@"
  exit
fi
# The checkout is out of that user's reach (a folder under /root, say): run a
# copy of the test program, with the image template beside it, from a folder
# the user can read.
here=$(cd "$(dirname "$0")" && pwd)
copy=$(mktemp -d /tmp/tbtest-desktop-XXXXXX) || exit 1
trap 'rm -rf "$copy"' EXIT
prog=$copy/$(basename "$1")
cp "$1" "$prog" && cp -R "$here/../../resources" "$copy/resources" && chmod -R a+rX "$copy" || exit 1
if ! as_user test -x "$prog"; then
  echo "as_desktop_user: $user cannot run $prog" >&2
  exit 1
fi
shift
cd "$copy" || exit 1
export SANDBOX_E2E_SHIPPED_RESOURCES="$copy/resources"
as_user "$prog" "$@"
