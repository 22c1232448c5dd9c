#!/usr/bin/env bash
# readme_walk.sh [README]: runs the README's commands in the order written, as a newcomer on a clone where only
# `bash scripts/run.sh` has run, and fails when one ends with an exit code other than 0, prints nothing, or does not
# print what the README shows for it.
#
# The commands are the ```sh blocks; a block whose first line holds "not run by the README check" is skipped
# (the test command itself, clean-up, set-up removal). A ```text block right after a ```sh block is what the
# commands print (standard output and standard error together): each of its lines must be found among the lines
# printed, in its order; "..." stands for any text within a line, and a line of "..." alone for lines left out.
# Trailing blanks do not count.
#
# Every block runs in a fresh bash from the repository's folder, with a private HOME (so the built-in rig's
# state, the settings and files under ~ are new) and no display (so nothing waits for a person).
set -u
cd "$(dirname "$0")/../.." || exit 1
readme=${1:-README.md}
skipMark="not run by the README check"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

# The fenced blocks of the README: kinds[i] is the info word (sh, text, ...), bodies[i] the lines.
kinds=()
bodies=()
inBlock=0
body=""
while IFS= read -r line || [ -n "$line" ]; do
  if [ $inBlock -eq 0 ]; then
    if [[ $line =~ ^\`\`\`([A-Za-z0-9_-]*) ]]; then
      inBlock=1
      kinds+=("${BASH_REMATCH[1]}")
      body=""
    fi
  elif [[ $line =~ ^\`\`\`[[:space:]]*$ ]]; then
    inBlock=0
    bodies+=("$body")
  else
    body+="$line"$'\n'
  fi
done <"$readme"
if [ $inBlock -ne 0 ]; then
  echo "FAIL: $readme: a fenced block is not closed"
  exit 1
fi

# Lines of "printed" (a file) must hold the expected lines (a text) in order.
shows()
{
  local printed=$1 expected=$2 want pat got
  local -a out
  mapfile -t out <"$printed"
  local i=0
  while IFS= read -r want; do
    want=${want%"${want##*[![:space:]]}"}
    [ -z "$want" ] || [ "$want" = "..." ] && continue
    pat=${want//\\/\\\\}
    pat=${pat//\*/\\*}
    pat=${pat//\?/\\?}
    pat=${pat//\[/\\[}
    pat=${pat//.../*}
    while [ $i -lt ${#out[@]} ]; do
      got=${out[$i]%"${out[$i]##*[![:space:]]}"}
      i=$((i + 1))
      # shellcheck disable=SC2053
      [[ $got == $pat ]] && continue 2
    done
    echo "  not printed (in this order): $want"
    return 1
  done <<<"$expected"
  return 0
}

ran=0
failed=0
for ((b = 0; b < ${#kinds[@]}; ++b)); do
  [ "${kinds[$b]}" = sh ] || continue
  commands=${bodies[$b]}
  first=${commands%%$'\n'*}
  if [[ $first == *"$skipMark"* ]]; then
    echo "-- skipped: $first"
    continue
  fi
  expected=""
  if [ $((b + 1)) -lt ${#kinds[@]} ] && [ "${kinds[$((b + 1))]}" = text ]; then
    expected=${bodies[$((b + 1))]}
  fi
  echo "-- $first$([ "$commands" = "$first"$'\n' ] || echo " ...")"
  printed="$home/.printed"
  env -i PATH="$PATH" HOME="$home" USER="${USER:-root}" LANG=C.UTF-8 TERM=dumb \
    ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL"} \
    timeout 600 bash -euo pipefail -c "$commands" </dev/null >"$printed" 2>&1
  rc=$?
  ran=$((ran + 1))
  why=""
  if [ $rc -ne 0 ]; then
    why="exit code $rc"
  elif ! grep -q '[^[:space:]]' "$printed"; then
    why="it printed nothing"
  elif [ -n "$expected" ] && ! shows "$printed" "$expected"; then
    why="it did not print what the README shows"
  fi
  if [ -n "$why" ]; then
    failed=$((failed + 1))
    echo "FAIL: $why; the commands:"
    printf '%s' "$commands" | sed 's/^/  | /'
    echo "  what they printed:"
    sed 's/^/  > /' "$printed"
  fi
done

if [ $ran -eq 0 ]; then
  echo "FAIL: $readme shows no command to run"
  exit 1
fi
if [ $failed -ne 0 ]; then
  echo "FAIL: $failed of the $ran command blocks of $readme"
  exit 1
fi
echo "ok: the $ran command blocks of $readme, in order"
