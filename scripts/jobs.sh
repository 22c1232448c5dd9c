# shellcheck shell=bash
# Sourced by run.sh and test.sh: JOBS, the number of build and test jobs. CMAKE_BUILD_PARALLEL_LEVEL limits it
# (as it does for cmake --build itself); the default is one job per core.
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
if ! [[ "$JOBS" =~ ^[1-9][0-9]*$ ]]; then
  echo "CMAKE_BUILD_PARALLEL_LEVEL must be a number of jobs above 0, not \"$JOBS\"" >&2
  exit 2
fi
