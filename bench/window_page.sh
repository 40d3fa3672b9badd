#!/usr/bin/env bash
# The program's page in its window under Xvfb (bench/window_page_bench.cpp): a 49-number bet
# pressed in the page beside the same 49 bare bridge round trips, interleaved. The bench runs
# ROUNDS times (default 5), each run REPETITIONS times (default 3); prints per build the median of
# every figure over all repetitions, and the median of the repetitions' ratios of the press to the
# bare round trips (wall time):
#   bench/window_page.sh <window_page_bench>
# With a second bench program (another build's, for a before and after), the two run in turn,
# each round the other one first:
#   bench/window_page.sh <window_page_bench> <other build's window_page_bench>
set -euo pipefail

[ $# -eq 1 ] || [ $# -eq 2 ] || { echo "usage: $0 <window_page_bench> [<other window_page_bench>]" >&2; exit 2; }

# shellcheck source=bench/xvfb.sh
source "$(dirname "$0")/xvfb.sh"

programs=("$@")
for round in $(seq 1 "${ROUNDS:-5}"); do
  order=(0)
  if [ $# -eq 2 ]; then order=($(( round % 2 )) $(( (round + 1) % 2 ))); fi
  for i in "${order[@]}"; do
    KESTROVA_LOG=error "${programs[$i]}" --benchmark_repetitions="${REPETITIONS:-3}" \
      --benchmark_enable_random_interleaving=true --benchmark_format=json \
      --benchmark_out_format=json --benchmark_out="$tmp/run-$round-$i.json" >/dev/null
  done
done
python3 - "$tmp" "${programs[@]}" <<'PY'
import glob, json, statistics, sys
tmp, programs = sys.argv[1], sys.argv[2:]
for i, program in enumerate(programs):
    times, ratios = {}, []
    for path in sorted(glob.glob(f"{tmp}/run-*-{i}.json")):
        by_repetition = {}
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            name = b["run_name"].split("/")[0]
            by_repetition.setdefault(b["repetition_index"], {})[name] = b["real_time"]
            times.setdefault(name, []).append(b["real_time"])
            for key, value in b.items():
                if key.endswith("_ms"):
                    times.setdefault(f"{name} ({key[:-3]})", []).append(value)
        ratios += [r["BM_PagePress"] / r["BM_BareBridgeRoundTrips"] for r in by_repetition.values() if len(r) == 2]
    print(program)
    for name, values in times.items():
        print(f"  {name}: median {statistics.median(values):.1f} ms of {len(values)}")
    if ratios:
        print(f"  press / bare round trips: median {statistics.median(ratios):.2f} of {len(ratios)}")
PY
