#!/bin/sh
# Runs a command as a desktop user who is not uid 1000 and reaches the engine
# through the docker group: the account TARNOW_DESKTOP_USER (by default
# "tarnow-desktop", uid TARNOW_DESKTOP_UID, by default 1001) is made when it
# is missing. Listing the tests needs no account. Not run by root, the command
# runs as the present user.
case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac
[ "$(id -u)" -eq 0 ] || exec "$@"
user=${TARNOW_DESKTOP_USER:-tarnow-desktop}
uid=${TARNOW_DESKTOP_UID:-1001}
if ! id -u "$user" >/dev/null 2>&1; then
  getent group docker >/dev/null || groupadd --system docker || exit 1
  useradd --uid "$uid" --user-group --groups docker --create-home --shell /bin/sh "$user" || exit 1
elif ! id -nG "$user" | tr ' ' '\n' | grep -qx docker; then
  usermod -a -G docker "$user" || exit 1
fi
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
