#!/bin/sh
# Starts the installed application: its folder's bin/ (our `open`) goes in
# front of PATH, then the program replaces this shell.
here=$(dirname "$(readlink -f "$0")")
app="$here/../lib/tarnow-belfry"
PATH="$app/bin:$PATH"
export PATH
exec "$app/tarnow-belfry" "$@"
