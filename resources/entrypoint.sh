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

say() { printf 'sandbox-entrypoint: %s\n' "$*" >&2; }

# The sandbox user works as the desktop user who made the sandbox
# (SANDBOX_UID and SANDBOX_GID, set when the container is created): a bind
# mount shows the host's numeric owners, so only then are that user's private
# folders readable inside and what ubuntu makes there the user's. Without the
# ids (a root run) nothing changes.
#
# Each id is taken on its own. A uid that another account of the image already
# has (root's 0, nobody's 65534) is not taken: two accounts of one uid would
# own each other's files, so ubuntu keeps its uid. A gid that another group
# already has (root's 0, users' 100) makes that group ubuntu's primary group,
# as it is the desktop user's on the host, and the group "ubuntu" keeps its own
# id; any other gid becomes the group "ubuntu"'s.
#
# The files of the home volume follow the new ids before the account files
# change, and /etc/passwd is written last: a start stopped half-way still finds
# the old ids there and does the rest, as many times as it takes. What is
# mounted below the home (shared folders, other volumes) belongs to its owners
# and is never changed.

# A decimal id from the environment, leading zeros dropped; fails for anything
# else and for 4294967295 and up, which no account can have.
parse_id() {
  local v=$1
  case $v in '' | *[!0-9]*) return 1 ;; esac
  v=${v#"${v%%[!0]*}"}
  v=${v:-0}
  [ ${#v} -le 10 ] && [ "$v" -le 4294967294 ] || return 1
  printf '%s' "$v"
}

# find(1) arguments that prune every mount point below the home. The engine
# may give a bind mount the home volume's own device, so -xdev alone would
# not stop at it.
below_home_mounts=()
glob_quoted() {
  local s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in '[' | ']' | '*' | '?' | '\') out+="\\$c" ;; *) out+=$c ;; esac
  done
  printf '%s' "$out"
}
find_mounts_below_home() {
  local mp
  below_home_mounts=()
  while read -r _ _ _ _ mp _; do
    # mountinfo writes a space, tab, line feed or backslash as \ooo.
    mp=$(printf '%b' "${mp//\\/\\0}" && printf x)
    mp=${mp%x}
    case $mp in /home/ubuntu/?*) below_home_mounts+=(-path "$(glob_quoted "$mp")" -prune -o) ;; esac
  done </proc/self/mountinfo
}

# The files under $1 (itself included) that have the old uid $2 get the new
# uid $3, those with the old gid $4 the new gid $5; links are changed, not
# followed, and nothing mounted below the home is entered.
change_owners() {
  if [ "$2" != "$3" ]; then
    find "$1" -xdev "${below_home_mounts[@]}" -uid "$2" -exec chown -h "$3" {} +
  fi
  if [ "$4" != "$5" ]; then
    find "$1" -xdev "${below_home_mounts[@]}" -gid "$4" -exec chgrp -h "$5" {} +
  fi
}

# Replaces an account file by the output of awk over it, in one rename.
rewrite_account_file() {
  local file=$1
  shift
  awk "$@" "$file" >"$file.new"
  chmod --reference="$file" "$file.new"
  sync "$file.new"
  mv -f "$file.new" "$file"
}

# Name of the first account (group) other than ubuntu with that id in the
# passwd (group) file; empty when there is none.
other_holder() {
  awk -F: -v id="$2" '$1 != "ubuntu" && $3 == id { print $1; exit }' "$1"
}

remap_sandbox_user() {
  local want_uid="" want_gid="" old_uid old_gid new_uid new_gid holder group_holder=""
  if [ -n "${SANDBOX_UID:-}" ] && ! want_uid=$(parse_id "$SANDBOX_UID"); then
    say "SANDBOX_UID=$SANDBOX_UID is no uid; ubuntu keeps its uid"
    want_uid=""
  fi
  if [ -n "${SANDBOX_GID:-}" ] && ! want_gid=$(parse_id "$SANDBOX_GID"); then
    say "SANDBOX_GID=$SANDBOX_GID is no gid; ubuntu keeps its group"
    want_gid=""
  fi
  [ -n "$want_uid$want_gid" ] || return 0
  old_uid=$(awk -F: '$1 == "ubuntu" { print $3; exit }' /etc/passwd)
  old_gid=$(awk -F: '$1 == "ubuntu" { print $4; exit }' /etc/passwd)
  new_uid=$old_uid
  new_gid=$old_gid
  if [ -n "$want_uid" ] && [ "$want_uid" != "$old_uid" ]; then
    holder=$(other_holder /etc/passwd "$want_uid")
    if [ -n "$holder" ]; then
      say "uid $want_uid is the account $holder's in this image; ubuntu keeps uid $old_uid"
    else
      new_uid=$want_uid
    fi
  fi
  if [ -n "$want_gid" ]; then
    new_gid=$want_gid
    group_holder=$(other_holder /etc/group "$want_gid")
  fi
  [ "$new_uid" != "$old_uid" ] || [ "$new_gid" != "$old_gid" ] || return 0

  find_mounts_below_home
  change_owners /home/ubuntu "$old_uid" "$new_uid" "$old_gid" "$new_gid"
  if [ -n "$group_holder" ]; then
    say "gid $new_gid is the group $group_holder's in this image; it becomes ubuntu's primary group"
  else
    rewrite_account_file /etc/group -F: -v OFS=: -v g="$new_gid" '$1 == "ubuntu" { $3 = g } 1'
  fi
  rewrite_account_file /etc/passwd -F: -v OFS=: -v u="$new_uid" -v g="$new_gid" '$1 == "ubuntu" { $3 = u; $4 = g } 1'
  # A key pushed while the files changed owners was given the old ids.
  if [ -d /home/ubuntu/.ssh ]; then
    change_owners /home/ubuntu/.ssh "$old_uid" "$new_uid" "$old_gid" "$new_gid"
  fi
}
remap_sandbox_user

# The home volume may be fresh or restored from elsewhere: the user must own it.
install -d -m 755 /home/ubuntu
chown "$(id -u ubuntu):$(id -g ubuntu)" /home/ubuntu

# A home that lost its authorized_keys gets the last injected key back.
if [ -s /root/inbox/authorized_keys ] && [ ! -s /home/ubuntu/.ssh/authorized_keys ]; then
  [ -d /home/ubuntu/.ssh ] || install -d -m 700 -o ubuntu -g "$(id -g ubuntu)" /home/ubuntu/.ssh
  install -m 600 -o ubuntu -g "$(id -g ubuntu)" /root/inbox/authorized_keys /home/ubuntu/.ssh/authorized_keys
fi

install -d -m 755 /run/sshd
/usr/sbin/sshd -t -f "$CONFIG"
exec /usr/sbin/sshd -D -e -f "$CONFIG"
