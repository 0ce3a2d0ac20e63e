#!/usr/bin/env bash
# Executions per second of each fuzz target: its seed corpus, then libFuzzer's
# own inputs with seed 1 until RUNS inputs in all, into a scratch folder that
# starts empty. Prints the executions per second of wall time and per second
# of CPU time the process used (user and system), which other work on the
# machine changes less, and how long 10 million executions take on one core
# at that rate. (libFuzzer's own exec/s divides by whole seconds, so a run of
# under a second would show 0.) Each target runs REPEAT times (default 3) and
# the fastest run counts: the same inputs each time, so a slower run is one
# that shared its core.
#
#   bench/fuzz_rates.sh [TARGET...]      (default: every target)
#   RUNS=5000 REPEAT=5 bench/fuzz_rates.sh ps2_stream
#
# Build the targets first: cmake --build --preset host --target fuzzers
# (FUZZ_BIN names another folder of them, to compare two builds).
set -euo pipefail
cd "$(dirname "$0")/.."

root=$(pwd)
bin=${FUZZ_BIN:-build/fuzz/harness/bin}
bin=$(cd "$bin" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(three_byte ballpoint wheel c_series five_byte launcher_command mousesim_script mousesim_registry
           serial_internal auxhook_requests serial_wmi serial_registry ps2_stream)
fi

# Inputs per target: enough for some seconds of each.
default_runs() {
  case $1 in
    three_byte | ballpoint | wheel | c_series | five_byte) echo 20000 ;;
    launcher_command | mousesim_script | mousesim_registry) echo 200000 ;;
    *) echo 3000 ;;
  esac
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf '%-20s %8s %11s %10s %14s\n' target runs wall-exec/s cpu-exec/s "10M on 1 core"
for target in "${targets[@]}"; do
  fuzzer=$bin/fuzz_$target
  if [ ! -x "$fuzzer" ]; then
    echo "$fuzzer: not built" >&2
    continue
  fi
  runs=${RUNS:-$(default_runs "$target")}
  extra=()
  case $target in three_byte | ballpoint | wheel | c_series | five_byte) extra=(-max_len=64) ;; esac
  best_cpu=""
  for ((i = 0; i < ${REPEAT:-3}; ++i)); do
    rm -rf "$scratch/corpus" && mkdir -p "$scratch/corpus"
    (cd "$scratch" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
       /usr/bin/time -f '%U %S %e' -o "$scratch/cpu" \
       "$fuzzer" -runs="$runs" -seed=1 -print_final_stats=1 "${extra[@]}" \
       "$scratch/corpus" "$root/fuzz/corpus/$target" >"$scratch/log" 2>&1) || {
      echo "$target: failed, see its log:" >&2
      tail -20 "$scratch/log" >&2
      continue 2
    }
    cpu=$(awk '{print $1 + $2}' "$scratch/cpu")
    if [ -z "$best_cpu" ] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then
      best_cpu=$cpu
      execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/log")
      wall=$(awk '{print $3}' "$scratch/cpu")
    fi
  done
  awk -v t="$target" -v n="$execs" -v w="$wall" -v cpu="$best_cpu" 'BEGIN {
    rate = cpu > 0 ? n / cpu : 0
    wallRate = w > 0 ? n / w : 0
    hours = rate > 0 ? 1e7 / rate / 3600 : 0
    printf "%-20s %8d %11.0f %10.0f ", t, n, wallRate, rate
    if (hours < 1) printf "%10.0f min\n", hours * 60
    else printf "%12.1f h\n", hours
  }'
done
