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

# A display counts only when it can be reached: one left over from a closed session (common in terminal
# multiplexers) is no display. Wayland: the socket its client library would use. X: the local socket, or the
# server's TCP port for host:n.
wayland_reachable() {
  local name=${WAYLAND_DISPLAY:-}
  [ -n "$name" ] || return 1
  if [ "${name#/}" = "$name" ]; then
    [ -n "${XDG_RUNTIME_DIR:-}" ] || return 1
    name=$XDG_RUNTIME_DIR/$name
  fi
  [ -S "$name" ]
}
x_reachable() {
  local host n
  [ -n "${DISPLAY:-}" ] || return 1
  case "$DISPLAY" in *:*) ;; *) return 1 ;; esac
  host=${DISPLAY%:*}
  n=${DISPLAY##*:}
  n=${n%%.*}
  case "$n" in '' | *[!0-9]*) return 1 ;; esac
  if [ -z "$host" ] || [ "$host" = unix ]; then
    [ -S "/tmp/.X11-unix/X$n" ]
  else
    timeout 2 bash -c 'exec 3<>"/dev/tcp/$1/$2"' _ "$host" $((6000 + n)) 2>/dev/null
  fi
}
no_display=0
if ! wayland_reachable && ! x_reachable; then
  no_display=1
  for name in "${WAYLAND_DISPLAY:-}" "${DISPLAY:-}"; do
    [ -z "$name" ] || echo "The display \"$name\" cannot be reached: it counts as no display." >&2
  done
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
