#!/usr/bin/env bash
# Remakes the README's picture of the main dialog, docs/marlix-dialog.png (or the file named as the argument):
# template 102 as the dialog framework builds it, drawn offscreen by tools/templateview, so no display is needed.
# Prints the file and its size in pixels.
set -euo pipefail
out=${1:-}
if [ -n "$out" ] && [ "${out#/}" = "$out" ]; then
  out="$PWD/$out"
fi
cd "$(dirname "$0")/.."
out=${out:-$PWD/docs/marlix-dialog.png}
source scripts/jobs.sh

{
  bash scripts/setup.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$JOBS" --target templateview
} >&2

mkdir -p "$(dirname "$out")"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
if ! env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen build/release/tools/templateview/templateview 102 \
  "$out" >/dev/null 2>"$err"; then
  cat "$err" >&2
  exit 1
fi
# Width and height: the first two big-endian words after the PNG signature and the IHDR chunk head.
read -r w1 w2 w3 w4 h1 h2 h3 h4 < <(od -An -tu1 -j16 -N8 "$out")
echo "$out: $(((w1 << 24) | (w2 << 16) | (w3 << 8) | w4)) x $(((h1 << 24) | (h2 << 16) | (h3 << 8) | h4)) pixels"
