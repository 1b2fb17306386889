#!/bin/bash
# Main process of a sandbox: host keys on first start, then sshd in the foreground.
set -eu

KEYS=/etc/ssh/host_keys
CONFIG=/etc/ssh/sandbox_sshd_config

# The host keys live in a volume of their own: made once, when the sandbox is
# new, and reused by every later container of the sandbox (a rebuild mounts
# the same volume). A half-written pair is made again.
install -d -m 755 "$KEYS"
for type in ed25519 ecdsa; do
  key="$KEYS/ssh_host_${type}_key"
  if [ ! -s "$key" ] || [ ! -s "$key.pub" ]; then
    rm -f "$key" "$key.pub"
    ssh-keygen -q -t "$type" -N '' -C "" -f "$key"
  fi
  chmod 600 "$key"
  chmod 644 "$key.pub"
done

# The sandbox user works as the desktop user who made the sandbox
# (SANDBOX_UID and SANDBOX_GID, set when the container is created): a bind
# mount shows the host's numeric owners, so only then are that user's private
# folders readable inside and what ubuntu makes there the user's. The files of
# the home volume follow the new ids; folders mounted below the home (shared
# folders) are never touched. Without the two ids (a root run) nothing changes.
remapped=""
remap_sandbox_user() {
  local uid=${SANDBOX_UID:-} gid=${SANDBOX_GID:-} old_uid old_gid mp
  case $uid in '' | *[!0-9]*) return 0 ;; esac
  case $gid in '' | *[!0-9]*) return 0 ;; esac
  [ "$uid" -gt 0 ] && [ "$gid" -gt 0 ] || return 0
  old_uid=$(id -u ubuntu)
  old_gid=$(id -g ubuntu)
  [ "$old_uid" = "$uid" ] && [ "$old_gid" = "$gid" ] && return 0
  # The account files are edited directly: usermod would also change the owner
  # of whatever is mounted below the home, the user's shared folders included.
  awk -F: -v OFS=: -v u="$uid" -v g="$gid" '$1 == "ubuntu" { $3 = u; $4 = g } 1' /etc/passwd >/etc/passwd.new
  awk -F: -v OFS=: -v g="$gid" '$1 == "ubuntu" { $3 = g } 1' /etc/group >/etc/group.new
  chmod 644 /etc/passwd.new /etc/group.new
  mv /etc/passwd.new /etc/passwd
  mv /etc/group.new /etc/group
  local prune=()
  while read -r _ _ _ _ mp _; do
    mp=$(printf '%b' "$mp")  # mountinfo writes a space as \040
    case $mp in
      /home/ubuntu/*) prune+=(-path "$(printf '%s' "$mp" | sed 's/[][*?\\]/\\&/g')" -prune -o) ;;
    esac
  done </proc/self/mountinfo
  find /home/ubuntu "${prune[@]}" -uid "$old_uid" -exec chown -h "$uid" {} +
  find /home/ubuntu "${prune[@]}" -gid "$old_gid" -exec chgrp -h "$gid" {} +
  remapped=1
}
remap_sandbox_user

# The home volume may be fresh or restored from elsewhere: the user must own it.
install -d -m 755 /home/ubuntu
chown ubuntu:ubuntu /home/ubuntu

# A home that lost its authorized_keys gets the last injected key back.
if [ -s /root/inbox/authorized_keys ] && [ ! -s /home/ubuntu/.ssh/authorized_keys ]; then
  install -d -m 700 -o ubuntu -g ubuntu /home/ubuntu/.ssh
  install -m 600 -o ubuntu -g ubuntu /root/inbox/authorized_keys /home/ubuntu/.ssh/authorized_keys
fi

# A key pushed while the ids changed may still carry the old ones.
if [ -n "$remapped" ] && [ -d /home/ubuntu/.ssh ]; then
  chown -R ubuntu:ubuntu /home/ubuntu/.ssh
fi

install -d -m 755 /run/sshd
/usr/sbin/sshd -t -f "$CONFIG"
exec /usr/sbin/sshd -D -e -f "$CONFIG"
