#!/usr/bin/env bash
# file_limits.sh MARLIX WARPGEN RIG: offscreen runs under limits of the file size (ulimit -f 4: 4 KiB) and of open
# files (ulimit -n 8), on a copy of RIG with the 2 x 2 sample of WARPGEN and a settings file of 10 KB. No run dies by
# a signal; each ends with the exit code and the line its case tells, and leaves the rig and settings files byte for
# byte as they were (the settings file unless the run saved it), with no temporary file beside them.
# - A save past the file-size limit fails with its reason ("File too large"): the rig's write-back fails every
#   display of the apply (exit code 1), the settings file is not replaced (said on stderr).
# - Too few open files: one end line and exit code 1 before anything is read or saved; a soft limit that is low
#   is raised to the hard one and the run goes on.
set -u
marlix=$1
warpgen=$2
rig=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

fail()
{
  echo "FAIL: $*"
  echo "--- stderr:"
  cat "$dir/err.txt"
  failures=$((failures + 1))
}

"$warpgen" sample --rows 2 --cols 2 --overlap-x 200 --overlap-y 100 --display-id 4097 "$dir/wall" >/dev/null ||
  { echo "FAIL: warpgen sample ended with exit code $?"; exit 1; }
mkdir "$dir/run"
awk 'BEGIN { print "[pad]"; for (i = 0; i < 100; ++i) printf "value%07d=%087d\n", i, i }' >"$dir/settings.ini"
endLine='^marlix: the run ends: only 8 open files are allowed \(ulimit -n\), at least [0-9]+ are needed; nothing more is saved$'

# limit, operations, expected exit code, a line stderr must hold (extended regular expression; none: the report
# on stdout), whether the settings file stays as it was (a run that saves it adds the program's own keys)
cases=(
  "-f 4|apply all, close|1|^nvapi-sim: could not write the rig file .*: File too large; the change is not kept$|kept"
  "-f 4|close|0|^marlix: the settings could not be written to .*: File too large$|kept"
  "-n 8|apply all, close|1|$endLine|kept"
  "-Sn 8|close|0||saved"
)
for c in "${cases[@]}"; do
  IFS='|' read -r limit operations expected line settings <<<"$c"
  cp "$rig" "$dir/run/rig.json"
  cp "$dir/settings.ini" "$dir/run/marlix.ini"
  # Both streams through pipes: a file they were written to would be held to the limit too.
  (
    env QT_QPA_PLATFORM=offscreen MARLIX_LOG_STDOUT=1 MARLIX_RIG="$dir/run/rig.json" XDG_STATE_HOME="$dir/state" \
      timeout -k 5 120 bash -c 'ulimit $1 || exit 99; shift; exec "$@"' limit "$limit" "$marlix" "/D:$dir/run/" \
      "/V:$dir/wall.wpx" "/V:$dir/wall.bmp" "/W:0" "/O:$operations" 2> >(cat >"$dir/err.txt") | cat >"$dir/out.txt"
    exit "${PIPESTATUS[0]}"
  )
  rc=$?
  wait # for the stderr reader
  before=$failures
  what="ulimit $limit, /O:$operations"
  [ "$rc" -eq "$expected" ] || fail "$what: exit code $rc, expected $expected"
  if [ -n "$line" ]; then
    grep -Eq "$line" "$dir/err.txt" || fail "$what: stderr does not say why"
  else
    grep -q "Desktop Configuration from:" "$dir/out.txt" || fail "$what: no report"
  fi
  if [ "$limit" = "-n 8" ]; then
    [ "$(grep -c . "$dir/err.txt")" -eq 1 ] || fail "$what: more than the end line on stderr"
  fi
  cmp -s "$rig" "$dir/run/rig.json" || fail "$what: the rig file changed"
  [ "$settings" = saved ] || cmp -s "$dir/settings.ini" "$dir/run/marlix.ini" || fail "$what: the settings file changed"
  leftover=$(find "$dir/run" -name '.marlix-save-*' | head -n 1)
  [ -z "$leftover" ] || fail "$what: a temporary file is left: $leftover"
  [ "$failures" -ne "$before" ] || echo "ok: $what: exit code $rc${line:+, $(grep -Em1 "$line" "$dir/err.txt")}"
done
[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
