#!/usr/bin/env bash
# The window program's resident memory over 50 recognitions of a 3.3 MB screenshot
# (bench/window_memory_bench.cpp) under Xvfb, for the whole process tree (the program, its web
# and network processes): the program's own page beside a bare page that sends the same
# screenshots through the bridge and keeps nothing (the reference), in turn, ROUNDS times each on
# one display. Prints the medians of every counter per run kind: once the pages have settled
# ("start"), after the n-th recognition, and after the windows have rested for 15 s.
# SENDS=1 adds the program's page sending the screenshots as the bare page does, with no preview.
# ALLOCATORS=1 adds the bare page with glibc's allocator defaults (a neutral tunable given, so the
# program leaves them) and with MALLOC_ARENA_MAX=1.
#   bench/window_memory.sh <window_memory_bench>
# With a second bench program (another build's, for a before and after), its program's page runs
# in each round too, the two builds taking turns at going first:
#   bench/window_memory.sh <window_memory_bench> <other build's window_memory_bench>
set -euo pipefail

[ $# -eq 1 ] || [ $# -eq 2 ] || { echo "usage: $0 <window_memory_bench> [<other window_memory_bench>]" >&2; exit 2; }
rounds=${ROUNDS:-3}

# shellcheck source=bench/xvfb.sh
source "$(dirname "$0")/xvfb.sh"

# "<program> <settings>" per run kind.
kinds=("$1 KESTROVA_BENCH_PAGE=program")
[ $# -eq 2 ] && kinds+=("$2 KESTROVA_BENCH_PAGE=program")
kinds+=("$1 KESTROVA_BENCH_PAGE=bare")
[ "${SENDS:-0}" = 1 ] && kinds+=("$1 KESTROVA_BENCH_PAGE=program-bare")
if [ "${ALLOCATORS:-0}" = 1 ]; then
  kinds+=("$1 KESTROVA_BENCH_PAGE=bare GLIBC_TUNABLES=glibc.malloc.perturb=0" "$1 KESTROVA_BENCH_PAGE=bare MALLOC_ARENA_MAX=1")
fi
for round in $(seq 1 "$rounds"); do
  order=("${!kinds[@]}")
  # Each round the two builds' pages take turns at going first.
  if [ $# -eq 2 ] && [ $((round % 2)) = 0 ]; then order=(1 0 "${order[@]:2}"); fi
  for index in "${order[@]}"; do
    read -r program settings <<<"${kinds[$index]}"
    # shellcheck disable=SC2086
    env $settings ASAN_OPTIONS=detect_leaks=0 KESTROVA_LOG=error "$program" \
      --benchmark_out="$tmp/run-$index-$round.json" --benchmark_out_format=json >/dev/null 2>>"$tmp/stderr.log" ||
      { cat "$tmp/stderr.log" >&2; exit 1; }
  done
done

printf '%s\n' "${kinds[@]}" >"$tmp/kinds"
python3 - "$tmp" "$rounds" <<'PY'
import json, re, statistics, sys
folder, rounds = sys.argv[1], int(sys.argv[2])
kinds = open(f"{folder}/kinds").read().splitlines()
print(f"VmRSS in MiB at the start, after the n-th recognition and rested; VmHWM of the tree at the end (medians of {rounds} runs):")
for index, kind_line in enumerate(kinds):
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
    print(f"  {label} ({kind_line.split()[0]}):")
    median = lambda key: statistics.median(counters[key])
    for kind in ("main", "web", "network", "tree"):
        calls = sorted(int(re.findall(r"\d+", k)[0]) for k in counters if k.startswith(kind + "_after_"))
        row = ", ".join(f"{n}: {median(f'{kind}_after_{n}_MiB'):.0f}" for n in calls)
        if f"{kind}_start_MiB" in counters:
            row = f"start: {median(f'{kind}_start_MiB'):.0f}, " + row
        if f"{kind}_rested_MiB" in counters:
            row += f", rested 15 s: {median(f'{kind}_rested_MiB'):.0f}"
        print(f"    {kind:>8} {row}")
    if "web_start_MiB" in counters and "web_rested_MiB" in counters:
        ratios = [r / s for r, s in zip(counters["web_rested_MiB"], counters["web_start_MiB"])]
        print(f"    web process rested / start: {statistics.median(ratios):.2f}")
    if "tree_hwm_MiB" in counters:
        print(f"    tree VmHWM {median('tree_hwm_MiB'):.0f}")
PY
