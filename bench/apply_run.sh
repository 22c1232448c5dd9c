#!/usr/bin/env bash
# The whole command-line run "apply all, close" of the optimised program on the six-projector
# wall (platform/nvapi/rigs/wall-3x2-2gpu.json; 3 x 2 displays of 1920 x 1200, overlaps 320 and
# 240) with the sample `warpgen sample` writes for it (221 MB warp map, 41 MB bitmap):
# elapsed time (best of the runs) and peak resident memory (largest of the runs), then the warp
# and intensity checksums the simulated driver wrote into the rig file, against the values the
# run has always given.
#
#   bench/apply_run.sh [runs]        (default 3)
#
# Builds build/release's marlix and warpgen first (only what changed). The sample is kept in
# ${TMPDIR:-/tmp}/marlix-apply-run and reused; every run gets a fresh copy of the rig (the
# driver writes its state back into the file). Exit code 0 when every run ended with 0 and the
# checksums agree, else 1.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RUNS=${1:-3}
WORK=${TMPDIR:-/tmp}/marlix-apply-run
BIN=$ROOT/build/release/app/marlix
WARPGEN=$ROOT/build/release/tools/warpgen/warpgen

# display: warp vertices and checksum, intensity width, height and checksum
EXPECTED="0x3001 3174 0xDC864C7A 1920 1200 0x3E87BEBA
0x3002 3174 0xB0401AEF 1920 1200 0x26FD042D
0x3003 3174 0x9A29333A 1920 1200 0x3149FCBE
0x3101 3174 0x9E060BF0 1920 1200 0xD5E8606E
0x3102 3174 0x5224C68D 1920 1200 0x35F8784D
0x3103 3174 0xD431E4D0 1920 1200 0xF573E7D2"

# Always brought up to date (a no-op when nothing changed), so the times are those of the sources.
if ! built=$(cd "$ROOT" && { [ -f build/release/build.ninja ] || cmake --preset release; } &&
  cmake --build --preset release -j 4 --target marlix warpgen 2>&1); then
  echo "$built" >&2
  echo "apply_run: the release build failed" >&2
  exit 1
fi

mkdir -p "$WORK"
if [ "$(stat -c %s "$WORK/s.wpx" 2>/dev/null || echo 0)" != 221190040 ] ||
   [ "$(stat -c %s "$WORK/s.bmp" 2>/dev/null || echo 0)" != 41472054 ]; then
  echo "apply_run: writing the sample into $WORK"
  timeout 300 "$WARPGEN" sample --rows 2 --cols 3 --cell-width 1920 --cell-height 1200 \
    --overlap-x 320 --overlap-y 240 --display-id 12289 "$WORK/s"
fi

# Runs the program once; prints "<elapsed seconds> <peak RSS in KB> <exit code>".
measure() {
  if [ -x /usr/bin/time ]; then
    local rc=0
    /usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$@" >"$WORK/out.txt" 2>"$WORK/err.txt" || rc=$?
    echo "$(tail -n 1 "$WORK/time.txt") $rc"
  elif command -v python3 >/dev/null; then
    python3 - "$WORK" "$@" <<'EOF'
import resource, subprocess, sys, time
work, cmd = sys.argv[1], sys.argv[2:]
with open(work + "/out.txt", "wb") as out, open(work + "/err.txt", "wb") as err:
    start = time.monotonic()
    rc = subprocess.call(cmd, stdout=out, stderr=err)
    elapsed = time.monotonic() - start
print("%.2f %d %d" % (elapsed, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, rc))
EOF
  else
    echo "apply_run: needs /usr/bin/time or python3 to measure the peak memory" >&2
    exit 1
  fi
}

best=""
peak=0
failed=0
for i in $(seq 1 "$RUNS"); do
  cp "$ROOT/platform/nvapi/rigs/wall-3x2-2gpu.json" "$WORK/rig.json"
  rm -f "$WORK"/*.log
  read -r secs kb rc < <(measure env QT_QPA_PLATFORM=offscreen MARLIX_RIG="$WORK/rig.json" MARLIX_LOG_STDOUT=1 \
    timeout 60 "$BIN" "/D:$WORK/" "/V:$WORK/s.wpx" "/V:$WORK/s.bmp" "/W:0" "/O:apply all, close")
  echo "run $i: ${secs} s, ${kb} KB peak, exit code $rc"
  [ "$rc" = 0 ] || failed=1
  if [ -z "$best" ] || awk -v a="$secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$secs; fi
  [ "$kb" -gt "$peak" ] && peak=$kb
done
echo "apply all, close: best ${best} s of ${RUNS}, peak resident memory $((peak / 1024)) MB"

# The rig as the last run left it: per display its id, then the warp and intensity blocks.
got=$(awk '
  /"id": "0x/        { gsub(/[",]/, "", $2); id = $2 }
  /"warp": \{/       { block = "warp" }
  /"intensity": \{/  { block = "intensity" }
  /"numVertices":/   { gsub(/,/, "", $2); nv = $2 }
  /"width":/         { if (block == "intensity") { gsub(/,/, "", $2); w = $2 } }
  /"height":/        { if (block == "intensity") { gsub(/,/, "", $2); h = $2 } }
  /"checksum":/      { gsub(/[",]/, "", $2); if (block == "warp") wc = $2; else { print id, nv, wc, w, h, $2; block = "" } }
' "$WORK/rig.json")
if [ "$got" = "$EXPECTED" ]; then
  echo "checksums: as expected"
else
  echo "checksums differ; expected:"
  echo "$EXPECTED"
  echo "got:"
  echo "$got"
  failed=1
fi
exit $failed
