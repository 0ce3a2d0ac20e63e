#!/usr/bin/env bash
# The main job: builds the simulated platform and runs the simulated PC (a
# serial wheel mouse and a PS/2 mouse, their drivers loaded through Plug and
# Play and judged by the verifier).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake --preset host >/dev/null
cmake --build --preset host
build/bin/mousesim run
