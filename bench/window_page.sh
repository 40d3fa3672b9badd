#!/usr/bin/env bash
# The program's page in its window under Xvfb (bench/window_page_bench.cpp): a 49-number bet
# pressed in the page beside the same 49 bare bridge round trips, interleaved, REPETITIONS times.
#   bench/window_page.sh <window_page_bench>
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 <window_page_bench>" >&2; exit 2; }
program=$1

# shellcheck source=bench/xvfb.sh
source "$(dirname "$0")/xvfb.sh"

KESTROVA_LOG=error "$program" --benchmark_repetitions="${REPETITIONS:-15}" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
