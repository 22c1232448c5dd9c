#!/usr/bin/env bash
# Set-up, build the optimised program (and the sample writer warpgen) and run it on the simulated rig
# (the built-in one unless MARLIX_RIG names a rig file).
# With a display somebody watches the dialog opens; without one it runs on Qt's offscreen platform, where only a
# command line that ends the program ("/O:close" or a list ending in "close") makes sense, so that is used when none
# is given (also on a virtual X server or a headless compositor, where nobody watches either).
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

# Whether anybody watches the display is the program's own judgement, asked of it before the run: it talks to each
# display the environment names (a display left over from a closed session or a server that hangs is none) and
# counts a virtual X server or a headless compositor as one nobody watches. A check that gives no answer counts
# as no display.
verdict=$(MARLIX_DISPLAY_CHECK=1 timeout 30 build/release/app/marlix 2>/dev/null) || verdict=
watched=0
case "$verdict" in
  "watched "*) watched=1 ;;
  "unwatched "*) ;;
  *)
    echo "The display could not be judged: it counts as no display." >&2
    export QT_QPA_PLATFORM=offscreen
    ;;
esac
if [ "$watched" -eq 0 ]; then
  # Nobody can answer a message box or file dialog either: each ends at once as if cancelled, with a line on stderr.
  export MARLIX_UNWATCHED=1
fi
# A scripted run, or one nobody can see: the log pane's items (the live configuration report first) also go to
# standard output, so the caller reads what the run did.
if [ $# -gt 0 ]; then
  export MARLIX_LOG_STDOUT=${MARLIX_LOG_STDOUT:-1}
elif [ "$watched" -eq 0 ]; then
  export MARLIX_LOG_STDOUT=${MARLIX_LOG_STDOUT:-1}
  echo "No display anybody watches: one run of the dialog with /O:close; its log follows." >&2
  set -- "/O:close"
fi
set +e
build/release/app/marlix "$@"
rc=$?
echo "marlix ended with exit code $rc" >&2
exit $rc
