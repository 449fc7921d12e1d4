#!/bin/sh
# Debian's restic for the test of a creation killed half-way: while the file "kill-at" lies in
# $KILLED_INIT_DIR, the next "init" runs under strace, which kills restic with SIGKILL at the
# first of the system calls the file names that touches its path ("{calls} {path}", as
# "renameat,renameat2,rename /tmp/x/vault/config"), and the file goes. Every other call is
# restic itself.
set -u
switch="${KILLED_INIT_DIR:?}/kill-at"
for arg in "$@"; do
  if [ "$arg" = init ] && [ -f "$switch" ]; then
    read -r calls path <"$switch"
    rm -f "$switch"
    exec strace -f -qq -o /dev/null -P "$path" -e trace="$calls" -e inject="$calls":signal=KILL /usr/bin/restic "$@"
  fi
done
exec /usr/bin/restic "$@"
