#!/usr/bin/env bash
# warpgen_command_line.sh WARPGEN: the sample writer names each file it writes with its size, and refuses an
# unknown option, an option without its value and a bad number with exit code 2 and a message naming the option.
set -u
warpgen=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
fail()
{
  echo "FAIL: $*"
  failed=1
}

# A 2x1 grid of 8x4 parts: 16x4 samples of 16 bytes after the 6040-byte header; a bitmap of 4 rows of 48 bytes
# after its 54-byte header.
out=$("$warpgen" sample --rows 1 --cols 2 --cell-width 8 --cell-height 4 --display-id 7 "$dir/s" 2>&1)
rc=$?
expected="$dir/s.wpx: 7064 bytes
$dir/s.bmp: 246 bytes"
[ "$rc" -eq 0 ] || fail "sample: exit code $rc"
[ "$out" = "$expected" ] || fail "sample printed \"$out\", expected \"$expected\""
[ "$(stat -c %s "$dir/s.wpx" 2>/dev/null)" = 7064 ] || fail "s.wpx is not 7064 bytes"
[ "$(stat -c %s "$dir/s.bmp" 2>/dev/null)" = 246 ] || fail "s.bmp is not 246 bytes"

# Refused command lines: arguments | text the message must hold. Run in an empty folder, where nothing may be
# written (not even a file named after a misread option).
r="$dir/refused"
mkdir "$r"
cd "$r" || exit 1
while IFS='|' read -r args text; do
  # shellcheck disable=SC2086
  msg=$("$warpgen" $args 2>&1 >/dev/null)
  rc=$?
  [ "$rc" -eq 2 ] || fail "warpgen $args: exit code $rc, expected 2"
  case "$msg" in *"$text"*) ;; *) fail "warpgen $args: message \"$msg\" does not name $text" ;; esac
  [ -z "$(ls -A "$r")" ] || fail "warpgen $args wrote $(ls -A "$r")"
  rm -rf "${r:?}"/* "$r"/.[!.]* 2>/dev/null
done <<LIST
sample --rows 1 --colums 2 $r/r|--colums
sample --rows 1 $r/r --cols|--cols
sample $r/r --rows|--rows
sample --rows two $r/r|--rows
sample --cell-width 8x $r/r|--cell-width
bitmap --rows 2 $r/r.bmp|--rows
entry --width 2 --overlap-x 1 $r/r.wpx|--overlap-x
entry --magic|--magic
LIST

# --help, also of each command: exit code 0, a line for each option the command takes, and nothing written.
while IFS='|' read -r command options; do
  # shellcheck disable=SC2086
  out=$("$warpgen" $command --help 2>/dev/null)
  rc=$?
  [ "$rc" -eq 0 ] || fail "warpgen $command --help: exit code $rc, expected 0"
  for o in $options; do
    printf '%s\n' "$out" | grep -qE -- "^  $o [A-Z]" || fail "warpgen $command --help has no line for $o"
  done
  [ -z "$(ls -A "$r")" ] || fail "warpgen $command --help wrote $(ls -A "$r")"
done <<LIST
entry|--magic --header --width --height --monitor --rect --desc --ident --name --master --iv --content
bitmap|--width --height --kind
sample|--rows --cols --cell-width --cell-height --overlap-x --overlap-y --display-id --os-name --rotate-grid --rotate-display --desc --name --master --iv --content
|--magic --kind --rows --rotate-display
seeds|
LIST
printf '%s\n' "$("$warpgen" --help)" | grep -qE "^  seeds +LOADERDIR IDENTDIR" || fail "warpgen --help does not list seeds"

[ "$failed" -eq 0 ] && echo "ok"
exit "$failed"
