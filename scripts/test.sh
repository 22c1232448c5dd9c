#!/usr/bin/env bash
# Set-up, build and the whole test suite: the default build, then the sanitizer build,
# then every fuzz target for a bounded time. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

export QT_QPA_PLATFORM=offscreen
JOBS=$(nproc)
FUZZ_SECONDS=${MARLIX_FUZZ_SECONDS:-60}

echo "== default build"
cmake --preset default
cmake --build --preset default -j "$JOBS"
ctest --preset default -j "$JOBS"

echo "== sanitizer build"
cmake --preset sanitize
cmake --build --preset sanitize -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset sanitize -j "$JOBS"

echo "== fuzz targets (${FUZZ_SECONDS}s each)"
cmake --preset fuzz
fuzz_targets=$(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ -n "$fuzz_targets" ]; then
  # shellcheck disable=SC2086
  cmake --build build/fuzz -j "$JOBS" --target $fuzz_targets
fi
shopt -s nullglob
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f"); name=${name#fuzz_}
  corpus=$(mktemp -d)
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  echo "-- fuzz $name"
  ASAN_OPTIONS=detect_leaks=1 "$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$corpus/" "$corpus" || { echo "fuzz target $name found a fault; inputs kept in $corpus"; exit 1; }
  rm -rf "$corpus"
done
echo "== all passed"
