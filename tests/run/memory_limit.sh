#!/usr/bin/env bash
# memory_limit.sh MARLIX RIG FIRST LAST STEP [NAMES]: offscreen runs with /O:close under an address-space
# limit (ulimit -v, KB) of FIRST, FIRST + STEP, ... LAST, each in five cases: a copy of RIG, two valid rigs of
# 60 MB (RIG with NAMES stand-in file names, 2.2 million fill it, and blanks for the rest; RIG with 60 million
# blanks), the built-in rig in a new state folder, and RIG with a settings file of 60 MB (a section of 600000
# values besides the program's own). Every run must end by itself with exit code 0 (with the
# configuration report) or 1 with the one end line "marlix: the run ends: ...; nothing more is saved", never a
# refused rig or an abort, and leave the rig, state and settings files as they were. Prints a table of the
# runs and the count of each outcome.
set -u
marlix=$1
rig=$2
first=$3
last=$4
step=$5
names=${6:-2200000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

fail()
{
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# pad FILE BYTES: FILE (a JSON object) with blanks after its first brace until it holds BYTES, on stdout.
pad()
{
  [ "$(head -c 1 "$1")" = "{" ] || { echo "FAIL: $1 does not begin with a brace" >&2; return 1; }
  local blanks=$(($2 - $(stat -c %s "$1")))
  printf '{'
  [ "$blanks" -le 0 ] || head -c "$blanks" /dev/zero | tr '\0' ' '
  tail -c +2 "$1"
}
# The big rig: RIG with a "platform": {"files": [...]} key of NAMES short names (27 bytes each), padded.
cp "$rig" "$dir/example.json"
awk -v n="$names" '
  { text = text $0 "\n" }
  END {
    sub(/}[ \t\n]*$/, "", text)
    printf "%s,\n  \"platform\": { \"files\": [\n", text
    for (i = 0; i < n; ++i)
      printf "    \"/opt/pad/%010d\"%s\n", i, (i + 1 < n ? "," : "")
    printf "  ] }\n}\n"
  }' "$rig" >"$dir/names.json"
pad "$dir/names.json" 60000000 >"$dir/big.json" || exit 1
rm "$dir/names.json"
pad "$rig" 60000000 >"$dir/padded.json" || exit 1
cp "$rig" "$dir/settings.json"
for name in big padded; do
  bytes=$(stat -c %s "$dir/$name.json")
  [ "$bytes" -gt 59000000 ] && [ "$bytes" -lt 67108864 ] || { echo "FAIL: the $name rig holds $bytes bytes"; exit 1; }
done

# run NAME LIMIT: one run of the case NAME in a folder of its own; sets rc and line.
run()
{
  local name=$1 limit=$2 d="$dir/$1"
  local -a env=(QT_QPA_PLATFORM=offscreen MARLIX_LOG_STDOUT=1)
  if [ "$name" = builtin ]; then
    env+=(XDG_STATE_HOME="$d/state")
  else
    env+=(MARLIX_RIG="$d/rig.json" XDG_STATE_HOME="$d/state")
  fi
  # The subshell keeps the shell's own note of an abort out of the table.
  (env "${env[@]}" timeout -k 5 60 bash -c '[ "$1" = none ] || ulimit -v "$1" || exit 99; shift; exec "$@"' \
    limit "$limit" "$marlix" "/D:$d/" "/O:close" >"$d/out.txt" 2>"$d/err.txt") 2>/dev/null
  rc=$?
  line=$(grep -m1 -E '^marlix: the run ends: |terminate called|rig refused|bad_alloc|error while loading' "$d/err.txt")
  [ -n "$line" ] || line=$(tail -n1 "$d/err.txt")
  [ -n "$line" ] || { [ "$rc" -ne 0 ] || line="(the report on stdout)"; }
}

cases=(example big padded builtin settings)
# The files each run must leave as they were: made by one run without a limit.
for name in "${cases[@]}"; do
  mkdir -p "$dir/$name"
  [ "$name" = builtin ] || cp "$dir/$name.json" "$dir/$name/rig.json"
  if [ "$name" = settings ]; then
    awk 'BEGIN { print "[pad]"; for (i = 0; i < 600000; ++i) printf "value%07d=%087d\n", i, i }' >"$dir/$name/marlix.ini"
  fi
  run "$name" none
  [ "$rc" -eq 0 ] || { fail "$name without a limit: exit code $rc: $(cat "$dir/$name/err.txt")"; continue; }
  cp "$dir/$name/marlix.ini" "$dir/$name.ini"
  [ "$name" = builtin ] && cp "$dir/$name/state/marlix/rig.json" "$dir/builtin.json"
done
bytes=$(stat -c %s "$dir/settings.ini")
[ "$bytes" -gt 59000000 ] && [ "$bytes" -lt 67108864 ] || fail "the settings file holds $bytes bytes after a run"
[ "$failures" -eq 0 ] || exit 1

declare -A outcomes
printf '%-8s %-8s %-4s %s\n' "limit" "case" "exit" "line"
for ((limit = first; limit <= last; limit += step)); do
  for name in "${cases[@]}"; do
    d="$dir/$name"
    # The built-in rig's state file is made by the run itself (first use); the others are there.
    [ "$name" = builtin ] && rm -rf "$d/state"
    run "$name" "$limit"
    printf '%-8s %-8s %-4s %s\n' "$limit" "$name" "$rc" "$line"
    case "$rc" in
      0)
        grep -qF "Desktop Configuration from:" "$d/out.txt" || fail "$limit $name: exit code 0 without the report"
        outcome="0 report" ;;
      1)
        n=$(grep -c '^marlix: the run ends: .*; nothing more is saved$' "$d/err.txt")
        [ "$n" -eq 1 ] || fail "$limit $name: exit code 1 with $n end lines"
        outcome="1 $(sed -n 's/^marlix: the run ends: \(.*\); nothing more is saved$/\1/p' "$d/err.txt" | head -n1)" ;;
      *)
        fail "$limit $name: exit code $rc"
        outcome="$rc" ;;
    esac
    outcomes["$outcome"]=$((${outcomes["$outcome"]:-0} + 1))
    if grep -qE 'terminate called|rig refused|bad rig|bad_alloc' "$d/err.txt"; then
      fail "$limit $name: $(grep -m1 -E 'terminate called|rig refused|bad rig|bad_alloc' "$d/err.txt")"
    fi
    if [ "$name" = builtin ]; then
      [ ! -e "$d/state/marlix/rig.json" ] || cmp -s "$d/state/marlix/rig.json" "$dir/builtin.json" ||
        fail "$limit $name: the state file changed"
    else
      cmp -s "$d/rig.json" "$dir/$name.json" || fail "$limit $name: the rig file changed"
    fi
    cmp -s "$d/marlix.ini" "$dir/$name.ini" || fail "$limit $name: the settings file changed"
  done
done
echo "outcomes:"
for outcome in "${!outcomes[@]}"; do
  printf '  %4d  exit %s\n' "${outcomes[$outcome]}" "$outcome"
done | sort -k3
[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "ok: every run ended with exit code 0 or 1 and its line, the files as they were"
