#!/usr/bin/env bash
# Set-up, build the optimised program (and the sample writer warpgen) and run it on the simulated rig
# (the built-in one unless MARLIX_RIG names a rig file).
# With a display somebody watches the dialog opens; without one it runs on Qt's offscreen platform, where only a
# command line that ends the program ("/O:close" or a list ending in "close") makes sense, so that is used when none
# is given (also on a virtual X server or a headless compositor, where nobody watches either).
# Standard output is the program's alone (set-up, build and this script's notes go to stderr), so that a reader of
# the log that stops early (| head -1) neither breaks the build nor changes the exit code, which is the program's.
# A TERM, INT or HUP sent to this script is passed on to the program, and the script still ends when the program
# does, with its exit code.
set -euo pipefail
# A closed standard descriptor (a cron job, a daemon) is put on /dev/null before anything writes: a note written to
# a closed one would fail the script under set -e. bash itself may have opened this script on the free number (for
# reading only), which counts as closed too. Standard error first, unredirected: its own test must not change it.
{ : 3>&2; } || exec 2>/dev/null
[ ! "/proc/$$/fd/2" -ef "$0" ] || exec 2>/dev/null
for fd in 0 1; do
  if ! { : 3>&"$fd"; } 2>/dev/null || [ "/proc/$$/fd/$fd" -ef "$0" ]; then
    eval "exec $fd<>/dev/null"
  fi
done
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
# The program runs in the background so that a signal to this script alone reaches it: a script waits for a command
# in the foreground before it takes any signal, and ended by one it would leave the program running on. Such a
# command ignores INT and QUIT (a script has no job control) and reads /dev/null; env and the redirection undo that,
# except for a signal that this script was started with ignored (a background job of another script): it stays so.
defaults=
for signal in INT QUIT; do
  [ -n "$(trap -p "$signal")" ] || defaults+=${defaults:+,}$signal
done
pid=
pending=
forward()
{
  signalled=1
  if [ -n "$pid" ]; then kill -s "$1" "$pid" 2>/dev/null; else pending=$1; fi
}
trap 'forward TERM' TERM
trap 'forward INT' INT
trap 'forward HUP' HUP
env ${defaults:+"--default-signal=$defaults"} build/release/app/marlix "$@" <&0 &
pid=$!
[ -z "$pending" ] || kill -s "$pending" "$pid" 2>/dev/null
# A signal that comes in ends the wait, not the program: wait again until the program has ended.
while :; do
  signalled=
  wait "$pid"
  rc=$?
  [ -n "$signalled" ] || break
done
echo "marlix ended with exit code $rc" >&2
exit $rc
