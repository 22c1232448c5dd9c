#!/usr/bin/env bash
# script_signals.sh SOURCE WARPGEN RIG: scripts/run.sh of the tree SOURCE (which builds the optimised program) on a
# copy of RIG with the 2 x 2 sample of WARPGEN, offscreen.
# - TERM, INT and HUP sent to run.sh alone while the apply waits between its changes: the program ends too, run.sh
#   ends with the program's exit code (128 + the signal) and its last line, and the rig does not change after.
# - Standard error closed, and all three standard descriptors closed: the apply runs, and run.sh's exit code is the
#   program's (0 with the sample, 1 with a missing file).
set -u
source=$1
warpgen=$2
rig=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

fail()
{
  echo "FAIL: $*"
  for f in out err; do
    [ -f "$dir/$f.txt" ] && { echo "--- $f:"; tail -n 20 "$dir/$f.txt"; }
  done
  failures=$((failures + 1))
}

"$warpgen" sample --rows 2 --cols 2 --overlap-x 200 --overlap-y 100 --display-id 4097 "$dir/wall" >/dev/null ||
  { echo "FAIL: warpgen sample ended with exit code $?"; exit 1; }
run=(env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET MARLIX_RIG="$dir/rig.json" XDG_STATE_HOME="$dir/state"
     bash "$source/scripts/run.sh" "/D:$dir/")
sum() { md5sum <"$dir/rig.json"; }

# One change in a second: the signal comes while the program waits between two of them.
for signal in TERM INT HUP; do
  cp "$rig" "$dir/rig.json"
  rm -f "$dir/out.txt" "$dir/err.txt"
  # As from a terminal: a background job of this script would start with INT ignored.
  env --default-signal=INT "${run[@]}" "/V:$dir/wall.wpx" "/V:$dir/wall.bmp" "/W:1000" "/O:apply all, close" >"$dir/out.txt" \
    2>"$dir/err.txt" &
  script=$!
  program=
  for ((i = 0; i < 600; ++i)); do
    [ -n "$program" ] || program=$(pgrep -P "$script" -x marlix)
    [ -n "$program" ] && grep -q '^Information: Blending texture set for ID: "4097"' "$dir/out.txt" && break
    kill -0 "$script" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$program" ] || { fail "$signal: the program did not start"; wait "$script"; continue; }
  kill -s "$signal" "$script"
  wait "$script"
  rc=$?
  ended=$(sum)
  expected=$((128 + $(kill -l "$signal")))
  [ "$rc" -eq "$expected" ] || fail "$signal: run.sh ended with exit code $rc, expected $expected"
  [ "$(tail -n 1 "$dir/err.txt")" = "marlix ended with exit code $expected" ] ||
    fail "$signal: the last line on stderr is \"$(tail -n 1 "$dir/err.txt")\""
  sleep 3
  [ ! -d "/proc/$program" ] || [ "$(cat "/proc/$program/comm" 2>/dev/null)" != marlix ] ||
    { fail "$signal: the program runs on after run.sh ended"; kill "$program"; }
  [ "$(sum)" = "$ended" ] || fail "$signal: the rig changed after run.sh ended"
  ! grep -q 'ApplyWarpMap() was successful' "$dir/out.txt" || fail "$signal: the apply went on to its end"
  echo "ok: $signal to run.sh: exit code $rc, the program ended with it"
done

# closed (stderr, or all of stdin, stdout and stderr), files, expected exit code
cases=("stderr wall 0" "all wall 0" "all missing 1")
for c in "${cases[@]}"; do
  read -r closed files expected <<<"$c"
  cp "$rig" "$dir/rig.json"
  if [ "$files" = wall ]; then
    args=("/V:$dir/wall.wpx" "/V:$dir/wall.bmp" "/W:0" "/O:apply all, close")
  else
    args=("/V:$dir/missing.wpx" "/W:0" "/O:apply all, close")
  fi
  if [ "$closed" = stderr ]; then
    "${run[@]}" "${args[@]}" >"$dir/out.txt" 2>&-
  else
    "${run[@]}" "${args[@]}" <&- >&- 2>&-
  fi
  rc=$?
  [ "$rc" -eq "$expected" ] || fail "run.sh with $closed closed, $files: exit code $rc, expected $expected"
  vertices=$(grep -c '"numVertices"' "$dir/rig.json")
  if [ "$expected" -eq 0 ]; then
    [ "$vertices" -eq 4 ] || fail "run.sh with $closed closed: the rig holds $vertices warps, expected 4"
  else
    cmp -s "$rig" "$dir/rig.json" || fail "run.sh with $closed closed, $files: the rig changed"
  fi
  echo "ok: run.sh with $closed closed, $files: exit code $rc"
done
[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
