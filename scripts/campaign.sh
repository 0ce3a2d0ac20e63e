#!/usr/bin/env bash
# The full reliability campaign: every scenario family across 10,000
# scenario seeds, then the low-resources sweep (every allocation site and
# every port request failed in turn, at every point a run reaches it) over
# the first 100 scenario seeds of every family. Prints seeds per second per
# family and the command that replays each failure; exits non-zero on any.
# SEEDS and SWEEP_SEEDS choose other ranges, JOBS the worker processes.
set -euo pipefail
cd "$(dirname "$0")/.."

SEEDS=${SEEDS:-1-10000}
SWEEP_SEEDS=${SWEEP_SEEDS:-1-100}
JOBS=${JOBS:-$(nproc)}

scripts/install-deps.sh
cmake --preset host
cmake --build --preset host --target mousestress

status=0
build/bin/mousestress --seeds "$SEEDS" --jobs "$JOBS" || status=1
build/bin/mousestress --low-resources --seeds "$SWEEP_SEEDS" --jobs "$JOBS" || status=1
exit $status
