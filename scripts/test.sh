#!/usr/bin/env bash
# Set-up, build and the whole test suite: the default build with all its tests, the optimised (release)
# program with its run checks and scripts/run.sh, then the sanitizer build, then every fuzz target for a
# bounded time. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

export QT_QPA_PLATFORM=offscreen
source scripts/jobs.sh
FUZZ_SECONDS=${MARLIX_FUZZ_SECONDS:-60}

# The README's first command offscreen, as a user runs it: the report once and exit code 0, also when the reader of
# its output stops after the first line (the run goes on; the exit code stays the program's).
run_script()
{
  local dir rc rcHead rcRel rcX rcXs rcGone
  echo "== scripts/run.sh without arguments, read whole and read by head -1; a relative MARLIX_RIG; under xvfb-run;" \
    "with displays that cannot be reached"
  dir=$(mktemp -d)
  set +e
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_STATE_HOME="$dir" timeout 300 bash scripts/run.sh > "$dir/out.txt" 2> "$dir/err.txt"
  rc=$?
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_STATE_HOME="$dir" timeout 300 bash scripts/run.sh 2>> "$dir/err.txt" |
    head -1 > "$dir/first.txt"
  rcHead=${PIPESTATUS[0]}
  # A relative MARLIX_RIG names a file of the caller's folder.
  cp platform/nvapi/rigs/wall-3x2-2gpu.json "$dir/rig.json"
  (script=$PWD/scripts/run.sh; cd "$dir" && env -u DISPLAY -u WAYLAND_DISPLAY MARLIX_RIG=rig.json timeout 300 bash "$script" \
     "/D:$dir/" "/O:close" > "$dir/rel.txt" 2>> "$dir/err.txt")
  rcRel=$?
  # On a virtual X server nobody watches either: one run that closes, and a scripted run's log on stdout.
  env -u WAYLAND_DISPLAY XDG_STATE_HOME="$dir" timeout 300 xvfb-run -a bash scripts/run.sh > "$dir/x.txt" 2>> "$dir/err.txt"
  rcX=$?
  env -u WAYLAND_DISPLAY XDG_STATE_HOME="$dir" timeout 300 xvfb-run -a bash scripts/run.sh "/O:bogus, close" \
    > "$dir/xs.txt" 2>> "$dir/err.txt"
  rcXs=$?
  # Displays left over from a closed session are no display: the same one run, its log on stdout.
  env -u DISPLAY -u WAYLAND_DISPLAY DISPLAY=:987654 WAYLAND_DISPLAY=nowhere XDG_STATE_HOME="$dir" timeout 300 \
    bash scripts/run.sh > "$dir/gone.txt" 2>> "$dir/err.txt"
  rcGone=$?
  set -e
  if [ $rc -ne 0 ] || [ "$(grep -c "Desktop Configuration from:" "$dir/out.txt")" -ne 1 ] || grep -q "^setup:" "$dir/out.txt" \
     || [ "$rcHead" -ne 0 ] || [ "$(cat "$dir/first.txt")" != "NV API was initialized" ] \
     || [ "$rcRel" -ne 0 ] || ! grep -q 'ID: "12547"' "$dir/rel.txt" \
     || [ "$rcX" -ne 0 ] || [ "$(grep -c "Desktop Configuration from:" "$dir/x.txt")" -ne 1 ] \
     || [ "$rcXs" -ne 0 ] || ! grep -q "Desktop Configuration from:" "$dir/xs.txt" \
     || [ "$rcGone" -ne 0 ] || [ "$(grep -c "Desktop Configuration from:" "$dir/gone.txt")" -ne 1 ]; then
    echo "scripts/run.sh failed (exit code $rc; read by head -1: exit code $rcHead, \"$(cat "$dir/first.txt")\";" \
      "with a relative MARLIX_RIG: exit code $rcRel; under xvfb-run: exit codes $rcX and $rcXs;" \
      "with displays that cannot be reached: exit code $rcGone):"
    cat "$dir/out.txt" "$dir/rel.txt" "$dir/x.txt" "$dir/xs.txt" "$dir/gone.txt" "$dir/err.txt"; exit 1
  fi
  rm -rf "$dir"
}

echo "== default build"
cmake --preset default
cmake --build --preset default -j "$JOBS"
ctest --preset default -j "$JOBS"

echo "== release build: the optimised program users run"
cmake --preset release
cmake --build --preset release -j "$JOBS" --target marlix warpgen display_fixture
ctest --preset release -R '^run_'
run_script
echo "== the README's commands, in order"
bash tests/run/readme_walk.sh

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
  # The mesh builder's hostile parts (up to 256 x 256 pixels) take seconds in this build; a cost
  # growing with the square of their pixels takes minutes.
  per_input=10; [ "$name" = mesh_builder ] && per_input=25
  ASAN_OPTIONS=detect_leaks=1 "$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -timeout="$per_input" -artifact_prefix="$corpus/" "$corpus" || { echo "fuzz target $name found a fault; inputs kept in $corpus"; exit 1; }
  rm -rf "$corpus"
done
echo "== all passed"
