#!/usr/bin/env bash
# Set-up, build the optimised program (and the sample writer warpgen) and run it on the simulated rig
# (the built-in one unless MARLIX_RIG names a rig file).
# With a display the dialog opens; without one it runs on Qt's offscreen platform, where only a command line
# that ends the program ("/O:close" or a list ending in "close") makes sense, so that is used when none is given.
# Standard output is the program's alone (set-up, build and this script's notes go to stderr), so that a reader of
# the log that stops early (| head -1) neither breaks the build nor changes the exit code, which is the program's.
set -euo pipefail
# A relative rig file is the caller's, named from the folder the script was started in.
if [ -n "${MARLIX_RIG:-}" ] && [ "${MARLIX_RIG#/}" = "$MARLIX_RIG" ]; then
  export MARLIX_RIG="$PWD/$MARLIX_RIG"
fi
cd "$(dirname "$0")/.."

{
  bash scripts/setup.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target marlix warpgen
} >&2

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
  # Nobody sees the log pane offscreen: copy its items (the live configuration report first) to standard output.
  export MARLIX_LOG_STDOUT=${MARLIX_LOG_STDOUT:-1}
  if [ $# -eq 0 ]; then
    echo "No display: one offscreen run of the dialog with /O:close; its log follows." >&2
    set +e
    build/release/app/marlix "/O:close"
    rc=$?
    echo "marlix ended with exit code $rc" >&2
    exit $rc
  fi
fi
exec build/release/app/marlix "$@"
