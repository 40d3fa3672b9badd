#!/usr/bin/env bash
# "从剪贴板粘贴" while the program that owns the clipboard does not answer (stopped by SIGSTOP): the
# window keeps working while the read waits, the main page's polling goes on (the hidden page,
# which shares its web process, polls only once shown) and a bet goes through, and the read gives up within its few seconds with the page's "剪贴板读取失败" message.
#   clipboard_owner_stopped.sh <path to kestrova>
set -uo pipefail

program=${1:?usage: clipboard_owner_stopped.sh <kestrova>}

source "$(dirname "$0")/lib.sh"
begin_window_test

# How long the window's read waits for the owner (CLIPBOARD_READ_WAIT), and the slack a loaded
# machine may add to the window's own timer. Waits for what the program does are guards, not
# measures: a loaded machine may take many times longer than a quiet one.
give_up_seconds=5
slack_seconds=4
guard_seconds=120

log="$tmp/app.log"
db="$tmp/data/k.db"
start_program "$log" "$tmp/home" "$program" KESTROVA_DB_PATH="$db" KESTROVA_LOG="kestrova::shell=debug,kestrova=info"
check "both pages started" wait_for_both_pages "$log"
main_id=$(window_id "Kestrova")

# An image on the clipboard, its owner stopped once it holds the selection.
convert -size 120x40 xc:white -fill black -draw 'rectangle 10,10 50,30' "png:$tmp/clip.png"
check "the image is on the clipboard" serve_clipboard "$tmp/clip.png"
kill -STOP "$owner_pid"

from=$(lines_of "$log")
press_paste
check "the window reads the clipboard" wait_for_line "$log" "$from" "clipboard read window=main" "$guard_seconds"

# While the read waits: a bet, as the operator makes it, and the 2 s polling of both pages.
sleep 0.5
xdotool mousemove --window "$main_id" 210 255 click 1          # cell 02
sleep 0.3
xdotool mousemove --window "$main_id" 433 180 click 1          # 提交下注
answered_before_failure() {  # <pattern>: a line after the press and before the failure
  local failure
  failure=$(awk -v f="$from" 'NR > f && /clipboard.read\(\) failed/ { print NR; exit }' "$log")
  [ -n "$failure" ] && awk -v f="$from" -v e="$failure" -v p="$1" 'NR > f && NR < e && index($0, p) { found = 1 } END { exit !found }' "$log"
}
# The window's own account: from the read's start to its giving up; and the page said so.
failure_in_time() {
  wait_for_line "$log" "$from" "CONSOLE ERROR \[AppShell\] clipboard.read() failed: WindowClipboardError: the clipboard's owner did not answer within $give_up_seconds s" \
    "$guard_seconds" || return 1
  local took
  took=$(awk -v f="$from" '
    function t(line) { split(substr(line, 12, 15), a, ":"); return a[1] * 3600 + a[2] * 60 + a[3] }
    NR > f && /clipboard read window=main/ && !began { began = t($1) }
    NR > f && /clipboard read failed window=main/ { d = t($1) - began; if (d < 0) d += 86400; printf "%.1f", d; exit }' "$log")
  echo "# the read gave up after ${took} s"
  awk -v t="$took" -v g="$give_up_seconds" -v s="$slack_seconds" 'BEGIN { exit !(t != "" && t >= g - 0.5 && t <= g + s) }'
}
check "the read gives up within its time-out with the page's message" failure_in_time
check "a bet went through while the read waited" answered_before_failure "bridge request window=main command=cmd_place_bet"
check "the bet is in the file" test "$(sqlite3 "$db" "SELECT amount FROM bet_entry WHERE number = 2")" = "100.00"
check "the main page polled while the read waited" answered_before_failure "bridge request window=main command=cmd_get_draw_status"
check "the program still runs" kill -0 "$program_pid"

if [ "$failed" -ne 0 ]; then
  echo "--- program output"; grep -v "asset request" "$log" | tail -n 60
fi
summary
