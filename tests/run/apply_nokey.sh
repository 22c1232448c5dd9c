#!/usr/bin/env bash
# apply_nokey.sh MARLIX WARPGEN RIG WIDTH HEIGHT OVERLAP_X OVERLAP_Y [CASES]: a scripted offscreen run of
# "/O:apply warp, close" with the enciphered 2 x 2 sample of WIDTH x HEIGHT parts (written by WARPGEN) on a copy of
# RIG, a 2 x 2 grid of 1920 x 1080 displays (shrunk to WIDTH x HEIGHT when they differ), with no key that fits: for
# the case "none" no key file at all, for "refused" a key file that others may read, for "other" a usable key file
# with another master key than the sample's. CASES: any of them, comma-separated (default "none"). Each run must end
# by itself, say once in its log that the enciphered data are used as stored and why, and end with the result and
# the exit code its log tells: 0 when a display got its warp, 1 with "ApplyWarpMap() failed." when none did.
set -u
marlix=$1
warpgen=$2
rig=$3
width=$4
height=$5
overlapX=$6
overlapY=$7
cases=${8:-none}
limit=${MARLIX_NOKEY_SECONDS:-110}
master=00112233445566778899aabbccddeeff
iv=0f0e0d0c0b0a09080706050403020100

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

fail()
{
  echo "FAIL: $*"
  if [ -f "$dir/log.txt" ]; then
    echo "--- output of $marlix:"
    cat "$dir/log.txt"
  fi
  exit 1
}

# A key file beside the program would be used: this check is about having none.
[ -e "$(dirname "$marlix")/marlix.keys" ] && fail "a key file is installed beside $marlix"

cp "$rig" "$dir/rig.json"
if [ "$width" != 1920 ] || [ "$height" != 1080 ] || [ "$overlapX" != 200 ] || [ "$overlapY" != 100 ]; then
  sed -e "s/\"width\": 1920, \"height\": 1080/\"width\": $width, \"height\": $height/" \
      -e "s/\"overlapX\": 200/\"overlapX\": $overlapX/g" -e "s/\"overlapY\": 100/\"overlapY\": $overlapY/g" \
      -e "s/\"width\": 3640, \"height\": 2060/\"width\": $((2 * width - overlapX)), \"height\": $((2 * height - overlapY))/" \
      -e "s/\"edidName\": \"SIM-DP24\" }/\"edidName\": \"SIM-DP24\", \"timing\": { \"w\": $width, \"h\": $height, \"rrx1k\": 60000 } }/" \
      "$rig" > "$dir/rig.json"
  [ "$(grep -c "\"w\": $width, \"h\": $height" "$dir/rig.json")" -eq 4 ] &&
    grep -q "\"width\": $((2 * width - overlapX)), \"height\": $((2 * height - overlapY))" "$dir/rig.json" ||
    fail "$rig is not the 2 x 2 rig of 1920 x 1080 displays this check shrinks"
fi

"$warpgen" sample --rows 2 --cols 2 --cell-width "$width" --cell-height "$height" --overlap-x "$overlapX" \
  --overlap-y "$overlapY" --display-id 4097 --master "$master" --iv "$iv" "$dir/wall" > /dev/null ||
  fail "warpgen sample ended with exit code $?"

noKey="WARNING: The warp data of \"$dir/wall.wpx\" are enciphered and used as stored, because no usable key is installed."
otherKey="WARNING: The warp data of \"$dir/wall.wpx\" are enciphered for another key than the installed one and used as stored."
for case in ${cases//,/ }; do
  rm -rf "$dir/config"
  mkdir -p "$dir/config/marlix"
  warning=$noKey
  case $case in
    none) ;;
    refused)
      printf 'masterKey=%s\niv=%s\n' "$master" "$iv" > "$dir/config/marlix/keys"
      chmod 644 "$dir/config/marlix/keys" ;;
    other)
      # The sample's key with its last digit changed: a usable key, but not the one the sample was written for.
      printf 'masterKey=%s\niv=%s\n' "${master%?}0" "$iv" > "$dir/config/marlix/keys"
      chmod 600 "$dir/config/marlix/keys"
      warning=$otherKey ;;
    *) fail "unknown case $case" ;;
  esac
  start=$(date +%s%N)
  HOME="$dir" XDG_CONFIG_HOME="$dir/config" QT_QPA_PLATFORM=offscreen MARLIX_RIG="$dir/rig.json" MARLIX_LOG_STDOUT=1 \
    timeout "$limit" "$marlix" "/D:$dir/" "/V:$dir/wall.wpx" "/W:0" "/O:apply warp, close" > "$dir/log.txt" 2> "$dir/err.txt"
  rc=$?
  ms=$((($(date +%s%N) - start) / 1000000))
  seconds=$((ms / 1000)).$(printf %03d $((ms % 1000)))
  cat "$dir/err.txt" >> "$dir/log.txt"

  [ "$rc" -eq 124 ] && fail "$case: the run did not end by itself within $limit s"
  [ "$(grep -cxF "$warning" <(tr -d '\r' < "$dir/log.txt"))" -eq 1 ] ||
    fail "$case: the log does not tell once that the enciphered data are used as stored, and why"
  [ "$(grep -c '^WARNING: The warp data of ' "$dir/log.txt")" -eq 1 ] || fail "$case: more than one warning on the file"
  grep -qi "$master\|${master%?}0" "$dir/log.txt" && fail "$case: the log shows the key"
  if [ "$case" = refused ]; then
    grep -q "refusing the key file $dir/config/marlix/keys" "$dir/err.txt" || fail "$case: no note on the refused key file"
  fi
  if grep -q 'Information: Warping texture set for ID' "$dir/log.txt"; then
    [ "$rc" -eq 0 ] || fail "$case: a display got its warp, but the exit code is $rc"
  else
    [ "$rc" -eq 1 ] || fail "$case: no display got its warp, but the exit code is $rc"
    grep -q '^             ApplyWarpMap() failed\.' "$dir/log.txt" || fail "$case: no display got its warp, yet no failed result"
    grep -q 'ApplyWarpMap() was successful' "$dir/log.txt" && fail "$case: no display got its warp, yet its result says successful"
    grep -q '^ERROR: No display got its warp map\.' "$dir/log.txt" || fail "$case: exit code 1 without its reason"
  fi
  result=$(grep -o 'ApplyWarpMap() [a-z ]*\.' "$dir/log.txt" | tail -1)
  echo "ok: $case: ${width} x ${height} parts, \"$result\", exit code $rc after $seconds s, the warning in the log"
done
