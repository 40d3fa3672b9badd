#!/usr/bin/env bash
# The window program's resident memory over 30 screenshots of 10 MiB (bench/window_memory_bench.cpp)
# under Xvfb, with the allocator as the program sets it, with glibc's defaults (a neutral tunable
# given, so the program leaves them) and with one arena (the reference), in turn, ROUNDS times
# each on one display; prints the medians of every counter per setting.
#   bench/window_memory.sh <window_memory_bench>
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 <window_memory_bench>" >&2; exit 2; }
program=$1
rounds=${ROUNDS:-3}

# shellcheck source=bench/xvfb.sh
source "$(dirname "$0")/xvfb.sh"

settings=("" "GLIBC_TUNABLES=glibc.malloc.perturb=0" "MALLOC_ARENA_MAX=1")
for round in $(seq 1 "$rounds"); do
  for index in "${!settings[@]}"; do
    # shellcheck disable=SC2086
    env ${settings[$index]} ASAN_OPTIONS=detect_leaks=0 KESTROVA_LOG=error "$program" \
      --benchmark_out="$tmp/run-$index-$round.json" --benchmark_out_format=json >/dev/null 2>>"$tmp/stderr.log" ||
      { cat "$tmp/stderr.log" >&2; exit 1; }
  done
done

python3 - "$tmp" "$rounds" "${#settings[@]}" <<'PY'
import json, statistics, sys
folder, rounds, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for index in range(count):
    counters, label = {}, ""
    for round in range(1, rounds + 1):
        with open(f"{folder}/run-{index}-{round}.json") as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("error_occurred"):
                    print(f"  error: {b.get('error_message')}")
                    continue
                label = b.get("label", "")
                for key, value in b.items():
                    if key.endswith("_MiB"):
                        counters.setdefault(key, []).append(value)
    medians = ", ".join(f"{key} {statistics.median(values):.1f}" for key, values in sorted(counters.items()))
    print(f"{label:>22}: {medians}  (medians of {rounds} runs)")
PY
