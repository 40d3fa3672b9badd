#!/usr/bin/env bash
# The window thread's hand-over of screenshot payloads (bench/window_handover_bench.cpp) under
# Xvfb. Several builds' programs run in turn, ROUNDS times each (REPETITIONS repetitions of 12
# hand-overs in every run), so a before/after shares one display and the same load; the medians
# over all repetitions are printed per program and size.
#   bench/window_handover.sh <window_handover_bench> [<another build's window_handover_bench> ...]
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 <window_handover_bench> [...]" >&2; exit 2; }
rounds=${ROUNDS:-5}

# shellcheck source=bench/xvfb.sh
source "$(dirname "$0")/xvfb.sh"

for round in $(seq 1 "$rounds"); do
  index=0
  for program in "$@"; do
    index=$((index + 1))
    ASAN_OPTIONS=detect_leaks=0 "$program" --benchmark_repetitions="${REPETITIONS:-3}" \
      --benchmark_out="$tmp/run-$index-$round.json" --benchmark_out_format=json >/dev/null
  done
done

python3 - "$tmp" "$rounds" "$@" <<'EOF'
import json, statistics, sys
folder, rounds, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
for index, program in enumerate(programs, 1):
    times, cpus = {}, {}
    for round in range(1, rounds + 1):
        with open(f"{folder}/run-{index}-{round}.json") as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("run_type", "iteration") != "iteration":
                    continue
                name = b["run_name"].split("/")[0].removeprefix("BM_") + " " + b["label"]
                times.setdefault(name, []).append(b["real_time"])
                cpus.setdefault(name, []).append(b["cpu_time"])
    print(program)
    for label in times:
        print(f"  {label:>32}: longest GTK-thread stall median {statistics.median(times[label]):8.2f} ms,"
              f" GTK-thread CPU median {statistics.median(cpus[label]):8.2f} ms  ({len(times[label])} runs)")
EOF
