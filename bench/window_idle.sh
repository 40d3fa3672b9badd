#!/usr/bin/env bash
# The CPU the window uses while nothing happens: the program's window once its grid has settled,
# beside a bare web view (bench/bare_webview) showing the same screen as a static page, once with
# a countdown that changes its text every second as the page's own countdown does (the reference:
# the least a page with that timer can cost) and once with nothing moving. Each start settles for
# SETTLE seconds, then the CPU time (utime + stime) of the process and of its web and network
# processes is read over WINDOW seconds (30 by default: the kernel gives each process's time in
# 10 ms steps, 0.3 ms per second over 30 s); the three run in turn, ROUNDS times, on one Xvfb
# display. Prints the medians in ms of CPU per second of wall time, and the median of each
# round's ratio of a program's tree to the bare view's with the countdown. From a Release build:
#   bench/window_idle.sh build-rel          (ROUNDS, SETTLE, WINDOW; BREACH=1: a bet above the
#                                           balance first, so the breached cells pulse on both)
#   bench/window_idle.sh build-rel other    another build's program measured too, in each round
#                                           (a before and after)
# Before 21:30 Beijing time the program's page counts down; from then until the day's draw is
# stored it shows a fixed text, and only its draw polling remains.
set -euo pipefail

[ $# -eq 1 ] || [ $# -eq 2 ] || { echo "usage: $0 <build folder> [<other build folder>]" >&2; exit 2; }
build=$(cd "$1" && pwd)
other=""
[ $# -eq 2 ] && other=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
rounds=${ROUNDS:-5}
settle=${SETTLE:-12}
window=${WINDOW:-30}

# shellcheck source=bench/xvfb.sh
source "$here/xvfb.sh"

mkdir -p "$tmp/home" "$tmp/data"
export HOME="$tmp/home" NO_COLOR=1 KESTROVA_CLOUD_HTTP_OFFLINE=1
export KESTROVA_DB_PATH="$tmp/data/kestrova.db"
export KESTROVA_DRAW_SOURCES="$here/../tests/fixtures/draw_sources_loopback.json"
export KESTROVA_UPDATER_ENDPOINT="http://127.0.0.1:9/api/v1/updates/latest.json?target={{target}}"
unset KESTROVA_LOG XDG_CACHE_HOME XDG_DATA_HOME XDG_CONFIG_HOME

# The day's session as the program will show it, and the bare view's two pages from it.
"$build/kestrova-harness" --invoke cmd_start_new_session \
  '{"args":{"periodId":"UI-SMOKE-01","balance":"500000.00","rate":"47"}}' |
  python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["value"]["snapshot"]))' >"$tmp/snapshot.json"
if [ "${BREACH:-0}" = 1 ]; then
  args=$(python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(json.dumps({"args":{"sessionId":s["sessionId"],"number":5,"amount":"20000","baseRevision":s["revision"]}}))' "$tmp/snapshot.json")
  "$build/kestrova-harness" --invoke cmd_place_bet "$args" |
    python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["value"]["snapshot"]))' >"$tmp/snapshot.json"
fi
node "$here/window_static_page.mjs" "$tmp/snapshot.json" "$build/frontend/dist" "$tmp/static" >/dev/null
node "$here/window_static_page.mjs" "$tmp/snapshot.json" "$build/frontend/dist" "$tmp/ticking" --countdown >/dev/null

# "<name> <ticks>" for the process and every process below it, by name (comm).
cpu_ticks() {
  python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
parent, comm, ticks = {}, {}, {}
for name in os.listdir('/proc'):
    if not name.isdigit():
        continue
    try:
        with open(f'/proc/{name}/stat') as f:
            line = f.read()
    except OSError:
        continue
    pid = int(name)
    close = line.rfind(')')
    fields = line[close + 2:].split()
    parent[pid] = int(fields[1])
    comm[pid] = line[line.index('(') + 1:close]
    ticks[pid] = int(fields[11]) + int(fields[12])
sums = {}
for pid in ticks:
    up = pid
    while up not in (root, 0, 1) and up in parent:
        up = parent[up]
    if up != root:
        continue
    kind = 'main' if pid == root else 'web' if comm[pid].startswith('WebKitWebProc') else \
        'network' if comm[pid].startswith('WebKitNetwork') else 'other'
    sums[kind] = sums.get(kind, 0) + ticks[pid]
for kind in ('main', 'web', 'network', 'other'):
    print(kind, sums.get(kind, 0))
PY
}

measure() {  # <label> <program> [args…]
  local label=$1
  shift
  "$@" >/dev/null 2>>"$tmp/stderr.log" &
  local pid=$!
  sleep "$settle"
  cpu_ticks "$pid" >"$tmp/before"
  sleep "$window"
  cpu_ticks "$pid" >"$tmp/after"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  paste "$tmp/before" "$tmp/after" | awk -v label="$label" -v hz="$(getconf CLK_TCK)" -v w="$window" \
    '{ printf "%s %s %.2f\n", label, $1, ($4 - $2) * 1000 / hz / w }' >>"$tmp/results"
  sleep 1
}

for _ in $(seq 1 "$rounds"); do
  measure program "$build/kestrova"
  [ -n "$other" ] && measure "other program" "$other/kestrova"
  measure "bare, countdown" "$build/bench/bare_webview" "$tmp/ticking/index.html"
  measure "bare, static" "$build/bench/bare_webview" "$tmp/static/index.html"
done

python3 - "$tmp/results" "$rounds" <<'PY'
import statistics, sys
values = {}
for line in open(sys.argv[1]):
    label, kind, ms = line.rsplit(' ', 2)
    values.setdefault(label, {}).setdefault(kind, []).append(float(ms))
print(f"CPU while idle, ms per second (medians of {sys.argv[2]} runs):")
trees = {}
for label, kinds in values.items():
    trees[label] = [sum(v) for v in zip(*kinds.values())]
    parts = ', '.join(f"{kind} {statistics.median(v):.1f}" for kind, v in kinds.items() if kind != 'other' or max(v) > 0)
    print(f"  {label:>16}: {parts}, tree {statistics.median(trees[label]):.1f}")
for label in ('program', 'other program'):
    if label in trees and all(trees['bare, countdown']):
        ratios = [p / b for p, b in zip(trees[label], trees['bare, countdown'])]
        print(f"  {label:>16} / bare with the countdown: {statistics.median(ratios):.2f}")
PY
