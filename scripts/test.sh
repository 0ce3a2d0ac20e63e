#!/usr/bin/env bash
# The whole test suite: host tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the shipped package built and checked.
#
# The package is built first: the image tests of both host builds run its
# i386 images on an emulated processor against the host build, and fail
# (rather than skip) when an image is missing.
#
# Every suite runs under seeded preemption, each under at least two seeds:
# the host tests under seeds 1 and 2, the sanitizer tests under seed 3. The
# fuzz targets are the same binaries in both builds, and the short stress
# campaign draws schedule seeds of its own, so both run once in each build.
# HOST_SEEDS and SANITIZE_SEED choose others. A failed test prints its seed
# and the command that replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

HOST_SEEDS=${HOST_SEEDS:-"1 2"}
SANITIZE_SEED=${SANITIZE_SEED:-3}

scripts/install-deps.sh
export PACKAGE_IMAGES_REQUIRED=1

# The shipped package: every image is finished and checked as it links
# (headers, checksum, sections, imports, resources, Pentium instructions),
# dist/ is laid out and the INF files are checked against it.
cmake --preset windows
cmake --build --preset windows

# run_tests PRESET SEED [CTEST ARGUMENTS...]
run_tests() {
  local preset=$1 seed=$2
  shift 2
  echo "ctest --preset $preset $* with SIM_SEED=$seed"
  if ! SIM_SEED=$seed ctest --preset "$preset" -j 2 "$@"; then
    echo "FAILED under SIM_SEED=$seed; replay with: SIM_SEED=$seed ctest --preset $preset --rerun-failed" >&2
    return 1
  fi
}

cmake --preset host
cmake --build --preset host
first=1
for seed in $HOST_SEEDS; do
  if [ $first -eq 1 ]; then run_tests host "$seed"; else run_tests host "$seed" -LE "fuzz|stress"; fi
  first=0
done

cmake --preset sanitize
cmake --build --preset sanitize
run_tests sanitize "$SANITIZE_SEED"

# The package's own tests.
ctest --preset windows
cat dist/MANIFEST
echo "i386 Windows package in dist/: OK"
