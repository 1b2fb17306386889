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

# The home volume may be fresh or restored from elsewhere: the user must own it.
install -d -m 755 /home/ubuntu
chown ubuntu:ubuntu /home/ubuntu

# A home that lost its authorized_keys gets the last injected key back.
if [ -s /root/inbox/authorized_keys ] && [ ! -s /home/ubuntu/.ssh/authorized_keys ]; then
  install -d -m 700 -o ubuntu -g ubuntu /home/ubuntu/.ssh
  install -m 600 -o ubuntu -g ubuntu /root/inbox/authorized_keys /home/ubuntu/.ssh/authorized_keys
fi

install -d -m 755 /run/sshd
/usr/sbin/sshd -t -f "$CONFIG"
exec /usr/sbin/sshd -D -e -f "$CONFIG"
