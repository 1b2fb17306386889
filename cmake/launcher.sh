#!/bin/sh
# Starts the installed application: its folder's bin/ (our `open`) goes in
# front of PATH, then the program replaces this shell.
#
# Where the file system has no atomic exchange, an update moves the installed
# folder aside into its staging folder and then the new one into its place; a
# crash between the two moves leaves no folder here. Before the program runs,
# such a folder is put back from the staging folder: the new version when the
# update marked it whole and on the disk, else the old one. Only a staging
# folder that the updater made is used (its name, its owner file and its
# lock, this user's, no links), under the lock that installs take, so that
# no install running now is cut across. The updater's own clean-up removes
# what is left at its next install.
here=$(dirname "$(readlink -f "$0")")
app="$(dirname "$here")/lib/tarnow-belfry"

say() { printf '[launcher] %s\n' "$*" >&2; }

# An application folder: a folder, no link, with the marker and the program.
whole_folder() {
  [ -d "$1" ] && [ ! -L "$1" ] && [ -f "$1/tarnow-belfry.app-folder" ] && [ ! -L "$1/tarnow-belfry.app-folder" ] &&
    [ -f "$1/tarnow-belfry" ] && [ ! -L "$1/tarnow-belfry" ] && [ -x "$1/tarnow-belfry" ]
}

# The first line of $1 is exactly $2 (the file a regular one, no link).
first_line_is() {
  [ -f "$1" ] && [ ! -L "$1" ] && [ "$(head -n 1 "$1")" = "$2" ]
}

marker_version() { sed -n 's/^version: //p' "$1/tarnow-belfry.app-folder" | head -n 1; }

# Puts the folder back from the staging folder $1, whose owner file is open on
# fd 8, holding that file's lock as its install did, so that an install's
# clean-up leaves the folder alone meanwhile; fails when there is nothing to
# put back.
put_back_from() {
  # Its install still runs (it holds the lock): not ours to touch.
  flock -n 8 || return 1
  from=
  if whole_folder "$1/new" && first_line_is "$1/ready" "tarnow-belfry update: new/ is whole and on the disk"; then
    from="$1/new"
  elif whole_folder "$1/old"; then
    from="$1/old"
  fi
  [ -n "$from" ] || return 1
  if mv -T -- "$from" "$app"; then
    sync "$lib" 2>/dev/null
    say "an update was cut short with no application folder in place:" \
      "put back version $(marker_version "$app") from $from"
  else
    say "$app is missing; could not put back $from"
  fi
}

# From the staging folders beside the missing folder, the first that holds a
# folder to put back; the installs' lock held (fd 9).
put_back_locked() {
  for staging in "$lib"/.tarnow-belfry.update-??????; do
    [ -d "$staging" ] && [ ! -L "$staging" ] && [ -O "$staging" ] || continue
    first_line_is "$staging/owner" "tarnow-belfry update staging folder" || continue
    { put_back_from "$staging"; } 8<"$staging/owner" && return
  done
  say "$app is missing, and no update's staging folder beside it holds a whole application folder"
}

# The installs' lock (fd 9), taken as they take it: its holder removes the
# file before letting go, so a file that is gone or replaced once locked is
# taken again.
with_lock() {
  retry=
  if ! flock -w 60 9; then
    say "$app is missing, and an update holds $lock: not putting a folder back"
    return
  fi
  if [ "$(stat -L -c %d:%i /dev/fd/9)" != "$(stat -c %d:%i "$lock" 2>/dev/null)" ]; then
    retry=1
    return
  fi
  # Another start may have put it back meanwhile.
  [ -e "$app" ] || [ -L "$app" ] || put_back_locked
  rm -f "$lock"
}

put_back() {
  lib=$(dirname "$app")
  lock="$lib/.tarnow-belfry.install-lock"
  retry=1
  while [ -n "$retry" ]; do
    if [ -L "$lock" ]; then
      say "$app is missing, and $lock is a link: not putting a folder back"
      return
    fi
    retry=
    { with_lock; } 9<>"$lock" || say "$app is missing, and $lock cannot be opened"
  done
}

if [ ! -e "$app" ] && [ ! -L "$app" ]; then
  put_back
fi
PATH="$app/bin:$PATH"
export PATH
exec "$app/tarnow-belfry" "$@"
