#!/usr/bin/env bash
# apply_sample.sh MARLIX WARPGEN RIG: a scripted offscreen run applies a sample warp and blend map (written by
# WARPGEN) to a copy of RIG, settings in a temporary /D folder. The run must end with exit code 0, its log must
# tell the warp map was applied and the rig file must hold the warp's vertices.
set -u
marlix=$1
warpgen=$2
rig=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$rig" "$dir/rig.json"

fail()
{
  echo "FAIL: $*"
  echo "--- output of $marlix:"
  cat "$dir/log.txt"
  exit 1
}
"$warpgen" sample --rows 2 --cols 2 --overlap-x 200 --overlap-y 100 --display-id 4097 "$dir/wall" ||
  { echo "FAIL: warpgen sample ended with exit code $?"; exit 1; }
QT_QPA_PLATFORM=offscreen MARLIX_RIG="$dir/rig.json" MARLIX_LOG_STDOUT=1 timeout 300 "$marlix" "/D:$dir/" \
  "/V:$dir/wall.wpx" "/V:$dir/wall.bmp" "/W:0" "/O:apply all, close" >"$dir/log.txt" 2>&1
rc=$?

[ "$rc" -eq 0 ] || fail "exit code $rc, expected 0"
grep -q "ApplyWarpMap() was successful." "$dir/log.txt" || fail "the log does not tell the warp map was applied"
grep -q '"numVertices"' "$dir/rig.json" || fail "the rig file holds no warp vertices"
echo "ok: exit code 0, the sample warp and blend map applied to $rig"
