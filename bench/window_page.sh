#!/usr/bin/env bash
# The program's page in its window under Xvfb (bench/window_page_bench.cpp): a 49-number bet
# pressed in the page beside the same 49 bare bridge round trips, interleaved, REPETITIONS times.
#   bench/window_page.sh <window_page_bench>
# With a second bench program (another build's, for a before and after), the two run in turn,
# ROUNDS times (default 5), each run REPETITIONS times (default 3), and the medians of every
# repetition are printed per build:
#   bench/window_page.sh <window_page_bench> <other build's window_page_bench>
set -euo pipefail

[ $# -eq 1 ] || [ $# -eq 2 ] || { echo "usage: $0 <window_page_bench> [<other window_page_bench>]" >&2; exit 2; }

# shellcheck source=bench/xvfb.sh
source "$(dirname "$0")/xvfb.sh"

if [ $# -eq 1 ]; then
  KESTROVA_LOG=error "$1" --benchmark_repetitions="${REPETITIONS:-15}" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
  exit
fi

programs=("$1" "$2")
for round in $(seq 1 "${ROUNDS:-5}"); do
  # Each round the other one goes first.
  for i in $(( round % 2 )) $(( (round + 1) % 2 )); do
    KESTROVA_LOG=error "${programs[$i]}" --benchmark_repetitions="${REPETITIONS:-3}" \
      --benchmark_enable_random_interleaving=true --benchmark_format=json \
      --benchmark_out_format=json --benchmark_out="$tmp/run-$round-$i.json" >/dev/null
  done
done
python3 - "$tmp" "${programs[@]}" <<'PY'
import glob, json, statistics, sys
tmp, programs = sys.argv[1], sys.argv[2:]
for i, program in enumerate(programs):
    times = {}
    for path in sorted(glob.glob(f"{tmp}/run-*-{i}.json")):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            times.setdefault(b["run_name"], []).append(b["real_time"])
            if "drawn_ms" in b:
                times.setdefault(b["run_name"] + " (drawn)", []).append(b["drawn_ms"])
    print(program)
    for name, values in times.items():
        print(f"  {name}: median {statistics.median(values):.1f} ms of {len(values)}")
PY
