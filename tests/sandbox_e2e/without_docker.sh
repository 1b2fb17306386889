#!/bin/sh
# Runs a command as on a machine without a docker program, so that the
# application selects Podman: in a private mount namespace, /dev/null (not a
# regular file) is bound over every docker program the selection could find.
# Needs root; elsewhere the command runs as it is and sees the machine's docker.
[ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null || exec "$@"
exec unshare -m --propagation private sh -c '
  for dir in /usr/local/bin /opt/homebrew/bin /usr/bin /opt/podman/bin $(printf "%s" "$PATH" | tr ":" " "); do
    if [ -f "$dir/docker" ]; then mount --bind /dev/null "$dir/docker" || exit 1; fi
  done
  exec "$@"' sh "$@"
