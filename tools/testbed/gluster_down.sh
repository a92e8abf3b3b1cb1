#!/usr/bin/env bash
# Takes down the bed that gluster_up.sh brought up in STATE_DIR: both mounts, the volume,
# the brick. glusterd goes too when a bed started it and no other bed still uses it.
#
#   gluster_down.sh STATE_DIR
set -euo pipefail

state=${1:?usage: gluster_down.sh STATE_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/gluster_common.sh"

[ -f "$state/volume" ] || exit 0   # nothing is up (or the bed could not exist here)
state=$(cd "$state" && pwd)
volume=$(cat "$state/volume")

take_registry_lock
teardown_volume "$volume" "$state"

if ! ls "$registry"/talwyn-* >/dev/null 2>&1 && [ -f "$registry/glusterd.ours" ]; then
  pid=$(cat "$registry/glusterd.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    wait_until "glusterd to stop" 30 sh -c "! kill -0 $pid 2>/dev/null"
  fi
  rm -f "$registry/glusterd.ours" "$registry/glusterd.pid"
fi
echo "test bed: volume $volume taken down"
