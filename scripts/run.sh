#!/usr/bin/env bash
# Set-up, build the optimised program (and the sample writer warpgen) and run it on the simulated rig
# (the built-in one unless MARLIX_RIG names a rig file).
# With a display the dialog opens; without one it runs on Qt's offscreen platform, where only a command line
# that ends the program ("/O:close" or a list ending in "close") makes sense, so that is used when none is given
# (also on a virtual X server, where nobody watches either).
# Standard output is the program's alone (set-up, build and this script's notes go to stderr), so that a reader of
# the log that stops early (| head -1) neither breaks the build nor changes the exit code, which is the program's.
set -euo pipefail
# A relative rig file is the caller's, named from the folder the script was started in.
if [ -n "${MARLIX_RIG:-}" ] && [ "${MARLIX_RIG#/}" = "$MARLIX_RIG" ]; then
  export MARLIX_RIG="$PWD/$MARLIX_RIG"
fi
cd "$(dirname "$0")/.."
source scripts/jobs.sh

{
  bash scripts/setup.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$JOBS" --target marlix warpgen
} >&2

no_display=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  no_display=1
  export QT_QPA_PLATFORM=offscreen
fi
# An X display on a local virtual X server (xvfb-run), which names its process in /tmp/.X<n>-lock.
on_local_xvfb() {
  local n pid
  n=${DISPLAY:-}
  [ "${n#:}" != "$n" ] || return 1
  n=${n#:}
  n=${n%%.*}
  pid=$(tr -d ' \n' 2>/dev/null <"/tmp/.X${n}-lock") || return 1
  [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ]
}
# A scripted run, or one nobody can see (no display at all, or a local virtual X server): the log pane's items
# (the live configuration report first) also go to standard output, so the caller reads what the run did.
if [ $# -gt 0 ]; then
  export MARLIX_LOG_STDOUT=${MARLIX_LOG_STDOUT:-1}
elif [ "$no_display" -eq 1 ] || on_local_xvfb; then
  export MARLIX_LOG_STDOUT=${MARLIX_LOG_STDOUT:-1}
  echo "No display anybody watches: one run of the dialog with /O:close; its log follows." >&2
  set -- "/O:close"
fi
set +e
build/release/app/marlix "$@"
rc=$?
echo "marlix ended with exit code $rc" >&2
exit $rc
