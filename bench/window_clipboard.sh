#!/usr/bin/env bash
# "从剪贴板粘贴" in the program's own window under Xvfb, with a noise PNG of 30 MB (past what
# recognition takes) and one of 9 MB (within it) served by xclip, and a bet clicked half a second
# after the press. Each run starts the program afresh; with several builds' programs they run in
# turn, ROUNDS times (default 5), each round in another order. Per program and size the medians:
#   read     from the window's start of the read to its outcome (answered, refused or failed)
#   to OCR   from the start of the read to the page's recognition request (9 MB)
#   bet      from the click on 提交下注 to the bet's request reaching the window
#   polls    the longest wait between two draw-status polls of either page (every 2 s at rest)
#            over the 12 s after the press
# and, as a reference, how long xclip itself takes to read the whole image.
#   bench/window_clipboard.sh <kestrova> [<another build's kestrova> ...]
set -uo pipefail

[ $# -ge 1 ] || { echo "usage: $0 <kestrova> [...]" >&2; exit 2; }
rounds=${ROUNDS:-5}
sizes=(30000000 9000000)

bench=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/e2e/window/lib.sh
source "$bench/../tests/e2e/window/lib.sh"
begin_window_test

for size in "${sizes[@]}"; do
  python3 "$window_tests/noise_png.py" "$size" "$tmp/image-$size.png"
done
now() { date -u +%H:%M:%S.%N; }

stop_clipboard() { kill "$owner_pid" 2>/dev/null; wait "$owner_pid" 2>/dev/null; }

# One run of <program>: the log in <run>.log and the times of the presses and clicks, as lines
# "<what> <size> <time>", in <run>.marks.
run_once() {  # <program> <run>
  local program=$1 run=$2 size main_id
  rm -rf "${tmp:?}/home" "${tmp:?}/data"
  mkdir -p "$tmp/data"
  : >"$run.marks"
  start_program "$run.log" "$tmp/home" "$program" KESTROVA_DB_PATH="$tmp/data/k.db" \
    KESTROVA_LOG="kestrova::shell=debug,kestrova=info"
  wait_for_both_pages "$run.log" 0 120 || { echo "# $program: the pages did not start" >&2; return 1; }
  main_id=$(window_id "Kestrova")
  local cell=210
  for size in "${sizes[@]}"; do
    serve_clipboard "$tmp/image-$size.png" || { echo "# xclip did not take the clipboard" >&2; return 1; }
    sleep 10                                                         # the polls' rhythm at rest
    echo "press $size $(now)" >>"$run.marks"
    press_paste
    sleep 0.5
    xdotool mousemove --window "$main_id" "$cell" 255 click 1        # a cell of the grid
    sleep 0.3
    echo "bet $size $(now)" >>"$run.marks"
    xdotool mousemove --window "$main_id" 433 180 click 1            # 提交下注
    sleep 12
    stop_clipboard
    cell=341
  done
  kill "$program_pid" 2>/dev/null
  wait "$program_pid" 2>/dev/null
  program_pid=""
}

for round in $(seq 1 "$rounds"); do
  for size in "${sizes[@]}"; do
    serve_clipboard "$tmp/image-$size.png" || exit 1
    start=$(date +%s.%N)
    xclip -o -selection clipboard -t image/png >/dev/null
    echo "$size $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')" >>"$tmp/xclip.times"
    stop_clipboard
  done
  order=("$@")
  # Each round starts with another program.
  for ((i = 0; i < $#; ++i)); do
    index=$(( (i + round) % $# ))
    run_once "${order[$index]}" "$tmp/run-$index-$round" || exit 1
  done
done

python3 - "$tmp" "$rounds" "$@" <<'PY'
import re, statistics, sys
folder, rounds, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

def seconds(clock):  # "HH:MM:SS.fraction" of the day, UTC
    h, m, s = clock.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)

def lines(path):
    for line in open(path, errors="replace"):
        match = re.match(r"\d{4}-\d\d-\d\dT(\d\d:\d\d:\d\d\.\d+)Z", line)
        if match:
            yield seconds(match.group(1)), line

def first(log, after, pattern):
    return next((t for t, line in log if t >= after and re.search(pattern, line)), None)

xclip = {}
for line in open(f"{folder}/xclip.times"):
    size, took = line.split()
    xclip.setdefault(size, []).append(float(took))

for index, program in enumerate(programs):
    figures = {}
    for round in range(1, rounds + 1):
        run = f"{folder}/run-{index}-{round}"
        log = list(lines(f"{run}.log"))
        marks = {}
        for line in open(f"{run}.marks"):
            what, size, clock = line.split()
            marks[what, size] = seconds(clock[:15])
        for size in sorted({size for _, size in marks}, key=int, reverse=True):
            press, bet = marks["press", size], marks["bet", size]
            began = first(log, press, r"clipboard read window=main")
            ended = first(log, press, r"clipboard (read answered|image refused|read failed) window=main")
            ocr = first(log, press, r"window=main command=cmd_run_ocr")
            placed = first(log, bet, r"window=main command=cmd_place_bet")
            add = lambda name, value: figures.setdefault((size, name), []).append(value)
            if began is not None and ended is not None:
                add("read", ended - began)
            if began is not None and ocr is not None and ocr - began < 12:
                add("to OCR", ocr - began)
            if placed is not None:
                add("bet", placed - bet)
            longest = 0.0
            for page in ("main", "settings"):
                polls = [t for t, line in log
                         if f"window={page} command=cmd_get_draw_status" in line and t <= press + 12]
                before = [t for t in polls if t < press]
                during = ([before[-1]] if before else []) + [t for t in polls if t >= press]
                longest = max([longest] + [b - a for a, b in zip(during, during[1:])])
            add("polls", longest)
    print(program)
    for (size, name), values in sorted(figures.items(), key=lambda item: -int(item[0][0])):
        print(f"  {int(size) / 1e6:.0f} MB {name:>7}: median {statistics.median(values):6.2f} s"
              f"  (least {min(values):.2f}, most {max(values):.2f}, {len(values)} runs)")
for size, values in sorted(xclip.items(), key=lambda item: -int(item[0])):
    print(f"xclip -o of {int(size) / 1e6:.0f} MB: median {statistics.median(values):.2f} s of {len(values)}")
PY
