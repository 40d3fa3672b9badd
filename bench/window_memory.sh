#!/usr/bin/env bash
# The window program's resident memory over 30 recognitions of a 3.3 MB screenshot
# (bench/window_memory_bench.cpp) under Xvfb, for the whole process tree (the program, its web
# and network processes): the program's own page beside a bare page that sends the same
# screenshots through the bridge and keeps nothing (the reference), in turn, ROUNDS times each on
# one display; prints the medians of every counter per run kind, the last after the windows have
# rested for 15 s. ALLOCATORS=1 adds the bare page
# with glibc's allocator defaults (a neutral tunable given, so the program leaves them) and with
# MALLOC_ARENA_MAX=1.
#   bench/window_memory.sh <window_memory_bench>
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 <window_memory_bench>" >&2; exit 2; }
program=$1
rounds=${ROUNDS:-3}

# shellcheck source=bench/xvfb.sh
source "$(dirname "$0")/xvfb.sh"

settings=("KESTROVA_BENCH_PAGE=program" "KESTROVA_BENCH_PAGE=bare")
if [ "${ALLOCATORS:-0}" = 1 ]; then
  settings+=("KESTROVA_BENCH_PAGE=bare GLIBC_TUNABLES=glibc.malloc.perturb=0" "KESTROVA_BENCH_PAGE=bare MALLOC_ARENA_MAX=1")
fi
for round in $(seq 1 "$rounds"); do
  for index in "${!settings[@]}"; do
    # shellcheck disable=SC2086
    env ${settings[$index]} ASAN_OPTIONS=detect_leaks=0 KESTROVA_LOG=error "$program" \
      --benchmark_out="$tmp/run-$index-$round.json" --benchmark_out_format=json >/dev/null 2>>"$tmp/stderr.log" ||
      { cat "$tmp/stderr.log" >&2; exit 1; }
  done
done

python3 - "$tmp" "$rounds" "${#settings[@]}" <<'PY'
import json, re, statistics, sys
folder, rounds, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
print(f"VmRSS in MiB after the n-th recognition, VmHWM of the tree at the end (medians of {rounds} runs):")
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
    print(f"  {label}:")
    for kind in ("main", "web", "network", "tree"):
        calls = sorted(int(re.findall(r"\d+", k)[0]) for k in counters if k.startswith(kind + "_after_"))
        row = ", ".join(f"{n}: {statistics.median(counters[f'{kind}_after_{n}_MiB']):.0f}" for n in calls)
        rested = counters.get(f"{kind}_rested_MiB")
        if rested:
            row += f", rested 15 s: {statistics.median(rested):.0f}"
        print(f"    {kind:>8} {row}")
    if "tree_hwm_MiB" in counters:
        print(f"    tree VmHWM {statistics.median(counters['tree_hwm_MiB']):.0f}")
PY
