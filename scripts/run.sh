#!/usr/bin/env bash
# Set-up, build and run the tool on the simulated rig (the built-in one unless MARLIX_RIG names a rig file).
# With a display the dialog opens; without one it runs on Qt's offscreen platform, where only a command line
# that ends the program ("/O:close" or a list ending in "close") makes sense, so that is used when none is given.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target marlix rigreport

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
  # Nobody sees the log pane offscreen: copy its items to standard output.
  export MARLIX_LOG_STDOUT=${MARLIX_LOG_STDOUT:-1}
  if [ $# -eq 0 ]; then
    echo "No display: printing the live configuration, then one offscreen run of the dialog with /O:close."
    build/default/tools/rigreport/rigreport
    set +e
    build/default/app/marlix "/O:close"
    rc=$?
    echo "marlix ended with exit code $rc"
    exit $rc
  fi
fi
exec build/default/app/marlix "$@"
