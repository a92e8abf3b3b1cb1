#!/usr/bin/env bash
# The shared-directory test bed: a one-brick GlusterFS volume of this run's own, mounted
# twice (two FUSE clients, as two machines have), with GlusterFS's client caches off and the
# kernel page cache of the mounts left on.
#
#   gluster_up.sh STATE_DIR
#
# STATE_DIR receives the brick, the mount points first/ and second/, and the file "mounts":
#   first=PATH  second=PATH  server=PATH (the brick: what the server holds)  volume=NAME
# Without root or /dev/fuse the bed cannot exist here: the script says why and succeeds,
# and the tests that need it skip. Anything else that goes wrong fails.
#
# Several runs may share the machine: each makes its own volume, and glusterd is started
# only when none answers. Runs serialise on a lock in /run/talwyn-testbed, where each live
# bed leaves an entry; gluster_down.sh stops glusterd when the bed that started it (or a
# later one) is the last to go. Beds of runs that died are taken down by the next run.
set -euo pipefail

state=${1:?usage: gluster_up.sh STATE_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/gluster_common.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "test bed: not root, the two-mount tests will skip"
  exit 0
fi
if [ ! -c /dev/fuse ]; then
  echo "test bed: no /dev/fuse, the two-mount tests will skip"
  exit 0
fi
for tool in glusterd gluster mount.glusterfs; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing: install glusterfs-server and glusterfs-client (.ci/run does)"
done

mkdir -p "$state"
state=$(cd "$state" && pwd)
if [ -f "$state/volume" ]; then
  # A bed this build left up (a run that was stopped): take it down first.
  "$here/gluster_down.sh" "$state"
fi

take_registry_lock

if ! glusterd_answers; then
  rm -f "$registry/glusterd.ours"
  glusterd -p "$registry/glusterd.pid" 9>&- || fail "glusterd did not start"
  touch "$registry/glusterd.ours"
  wait_until "glusterd to answer" 30 glusterd_answers
fi
remove_dead_beds

# glusterd names bricks by a host name that resolves to this machine (never localhost).
host=$(hostname)
if ! getent hosts "$host" >/dev/null; then
  host=$(hostname -I 2>/dev/null | awk '{ print $1 }')
  [ -n "$host" ] || fail "$(hostname) does not resolve and this machine has no address"
fi
volume="talwyn-$$-$(date +%s%N | tail -c 7)"
brick="$state/brick"
first="$state/first"
second="$state/second"
for dir in "$first" "$second"; do
  if mountpoint -q "$dir"; then umount "$dir" || umount -l "$dir"; fi
done
rm -rf "$brick" "$first" "$second"
mkdir -p "$brick" "$first" "$second"
printf 'owner=%s\nstate=%s\n' "$PPID" "$state" >"$registry/$volume"
echo "$volume" >"$state/volume"

run_gluster volume create "$volume" "$host:$brick" force
options=()
for translator in write-behind io-cache read-ahead quick-read stat-prefetch open-behind \
                  readdir-ahead flush-behind; do
  options+=("performance.$translator" off)
done
run_gluster volume set "$volume" "${options[@]}"
run_gluster volume start "$volume"
for dir in "$first" "$second"; do
  mount -t glusterfs -o log-level=WARNING "$host:/$volume" "$dir" 9>&- ||
    fail "mounting $volume on $dir failed"
done
for dir in "$first" "$second"; do
  [ "$(stat -f -c %T "$dir")" = fuseblk ] || [ "$(stat -f -c %t "$dir")" = 65735546 ] ||
    fail "$dir is not a FUSE mount"
done
# Both mounts must show one directory.
probe="probe.$$"
echo "$volume" >"$first/$probe"
wait_until "the second mount to see the first one's file" 10 \
  sh -c "grep -qx '$volume' '$second/$probe' 2>/dev/null"
rm -f "$first/$probe"

printf 'first=%s\nsecond=%s\nserver=%s\nvolume=%s\n' "$first" "$second" "$brick" "$volume" \
  >"$state/mounts.new"
mv "$state/mounts.new" "$state/mounts"
echo "test bed: volume $volume on $first and $second"
