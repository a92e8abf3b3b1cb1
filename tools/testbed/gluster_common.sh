# Shared by gluster_up.sh and gluster_down.sh: the registry of live beds in
# /run/talwyn-testbed (one entry per volume: the pid of the run that owns it and its state
# directory), its lock, and the taking down of one volume.
registry=/run/talwyn-testbed
PATH=$PATH:/usr/sbin:/sbin

fail() {
  echo "test bed: $*" >&2
  exit 1
}

take_registry_lock() {
  mkdir -p "$registry"
  exec 9>"$registry/lock"
  flock -w 300 9 || fail "another run holds $registry/lock"
}

glusterd_answers() {
  gluster --mode=script --timeout=10 volume list >/dev/null 2>&1
}

# wait_until WHAT SECONDS COMMAND...: polls the command every 0.1 s.
wait_until() {
  local what=$1 seconds=$2
  shift 2
  local tries=$((seconds * 10))
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "gave up waiting for $what"
    sleep 0.1
  done
}

run_gluster() {
  local out
  out=$(gluster --mode=script "$@" 2>&1) || fail "gluster $*: $out"
}

# Unmounts every mount of the volume, stops and deletes it, and removes what the bed made
# in its state directory (when known).
teardown_volume() {
  local volume=$1 state=${2:-}
  local mounts
  mounts=$(awk -v v="/$volume" '$3 ~ /^fuse\.glusterfs/ && substr($1, length($1) - length(v) + 1) == v { print $2 }' /proc/mounts)
  for dir in $mounts; do
    umount "$dir" 2>/dev/null || umount -l "$dir" || true
  done
  if gluster --mode=script volume info "$volume" >/dev/null 2>&1; then
    gluster --mode=script volume stop "$volume" force >/dev/null 2>&1 || true
    run_gluster volume delete "$volume"
  fi
  if [ -n "$state" ] && [ -d "$state" ]; then
    rm -rf "$state/brick" "$state/first" "$state/second" "$state/mounts" "$state/volume"
  fi
  rm -f "$registry/$volume"
}

# Beds whose run is gone (killed before its clean-up), and volumes of ours that no live
# run knows of (left by a machine that stopped).
remove_dead_beds() {
  local entry owner state volume
  for entry in "$registry"/talwyn-*; do
    [ -f "$entry" ] || continue
    owner=$(sed -n 's/^owner=//p' "$entry")
    state=$(sed -n 's/^state=//p' "$entry")
    if [ -z "$owner" ] || ! kill -0 "$owner" 2>/dev/null; then
      teardown_volume "$(basename "$entry")" "$state"
    fi
  done
  for volume in $(gluster --mode=script volume list 2>/dev/null | grep '^talwyn-' || true); do
    [ -f "$registry/$volume" ] || teardown_volume "$volume"
  done
}
