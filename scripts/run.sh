#!/usr/bin/env bash
# Set-up, build and run the tool on the simulated rig (the built-in one unless MARLIX_RIG names a rig file).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
if [ -f app/main.cpp ]; then
  cmake --build --preset default -j "$(nproc)" --target marlix
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
  exec build/default/app/marlix "$@"
else
  # Until the dialog application lands, the engine's own report of the live configuration.
  cmake --build --preset default -j "$(nproc)" --target rigreport
  exec build/default/tools/rigreport/rigreport "$@"
fi
