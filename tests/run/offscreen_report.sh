#!/usr/bin/env bash
# offscreen_report.sh MARLIX RIG: one offscreen run with /O:close on a copy of RIG, settings in a temporary
# /D folder. The run must end with exit code 0 and its log must hold the live configuration report of RIG, once.
set -u
marlix=$1
rig=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$rig" "$dir/rig.json"

QT_QPA_PLATFORM=offscreen MARLIX_LOG_STDOUT=1 MARLIX_RIG="$dir/rig.json" \
  timeout 60 "$marlix" "/D:$dir/" "/O:close" >"$dir/out.txt" 2>&1
rc=$?

fail()
{
  echo "FAIL: $*"
  echo "--- output of $marlix:"
  cat "$dir/out.txt"
  exit 1
}
[ "$rc" -eq 0 ] || fail "exit code $rc, expected 0"
# The last display of the rig's 3x2 grid: the report is the one of the named rig.
for text in "NV API was initialized" "Desktop Configuration from:" 'ID: "12547"'; do
  grep -qF -- "$text" "$dir/out.txt" || fail "the log lacks \"$text\""
done
n=$(grep -cF "Desktop Configuration from:" "$dir/out.txt")
[ "$n" -eq 1 ] || fail "the configuration report is shown $n times"
[ -f "$dir/marlix.ini" ] || fail "no settings file in the /D folder"
echo "ok: exit code 0, report of $rig shown once"
