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

echo "== end-to-end: a scripted run applies a sample warp and blend map to the built-in rig"
e2e=$(mktemp -d)
cp platform/nvapi/rigs/example-2x2.json "$e2e/rig.json"
build/default/tools/warpgen/warpgen sample --rows 2 --cols 2 --overlap-x 200 --overlap-y 100 --display-id 4097 "$e2e/wall"
set +e
MARLIX_RIG="$e2e/rig.json" MARLIX_LOG_STDOUT=1 build/default/app/marlix "/D:$e2e/" "/V:$e2e/wall.wpx" "/V:$e2e/wall.bmp" \
  "/W:0" "/O:apply all, close" > "$e2e/log.txt" 2>&1
rc=$?
set -e
if [ $rc -ne 0 ] || ! grep -q "ApplyWarpMap() was successful." "$e2e/log.txt" \
   || ! grep -q '"numVertices"' "$e2e/rig.json"; then
  echo "end-to-end run failed (exit code $rc):"; cat "$e2e/log.txt"; exit 1
fi
rm -rf "$e2e"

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
