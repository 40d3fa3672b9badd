#!/usr/bin/env bash
# "从剪贴板粘贴" with a large image on the clipboard, served by xclip as an image viewer serves it
# (in pieces, one after the other): one of 30 MB, past what recognition takes, is refused by the
# window without reading it whole or handing it to the page, and a second paste of it is refused
# the same way; one of 9 MB reaches recognition whole. Meanwhile the main page goes on polling (the
# hidden page, which shares its web process, polls only once shown) and a bet clicked during the
# read goes through. It prints what the figures of a run were.
#   clipboard_large_image.sh <path to kestrova>
set -uo pipefail

program=${1:?usage: clipboard_large_image.sh <kestrova>}

source "$(dirname "$0")/lib.sh"
begin_window_test

# The read's time limit (CLIPBOARD_READ_WAIT) and the slack a loaded machine may add to the
# window's own timer; how much longer than before the press a page may wait between two polls
# (every 2 s) while it still goes on. Waits for what the program does are guards, not measures.
give_up_seconds=5
slack_seconds=3
poll_allowance=4
guard_seconds=120

log="$tmp/app.log"
db="$tmp/data/k.db"
mkdir -p "$tmp/engine"
# It answers 3 s after the image has come, so that the preview does not cover the grid before the
# bet below is clicked.
python3 "$window_tests/engine_server.py" "$tmp/engine" 3 >"$tmp/engine.port" 2>"$tmp/engine.log" &
ended_at_exit+=("$!")
start_program "$log" "$tmp/home" "$program" KESTROVA_DB_PATH="$db" KESTROVA_LOG="kestrova::shell=debug,kestrova=info"
check "both pages started" wait_for_both_pages "$log"
main_id=$(window_id "Kestrova")
for _ in $(seq 1 50); do [ -s "$tmp/engine.port" ] && break; sleep 0.1; done
# Recognition goes to the engine on 127.0.0.1, set up in the settings dialog as the operator does.
use_engine() {
  local url attempt from
  url="http://127.0.0.1:$(head -n1 "$tmp/engine.port")/v1"
  # On a loaded machine a click may come before the form is drawn: the form is filled again
  # until the file holds the address.
  for attempt in 1 2 3; do
    from=$(lines_of "$log")
    xdotool mousemove --window "$main_id" 1091 41 click 1           # 设置
    wait_for_line "$log" "$from" "bridge request window=main command=cmd_get_settings" "$guard_seconds" || return 1
    sleep $((attempt * 2))
    xdotool mousemove --window "$main_id" 727 329 click 1           # Base URL
    xdotool key ctrl+a
    xdotool type --delay 20 "$url"
    sleep 0.5
    xdotool mousemove --window "$main_id" 855 391 click 1           # API Key
    xdotool key ctrl+a
    xdotool type --delay 20 "sk-window-test"
    sleep 0.5
    xdotool mousemove --window "$main_id" 949 572 click 1           # 保存
    wait_for_line "$log" "$from" "bridge request window=main command=cmd_update_settings" 10
    sleep 0.5
    xdotool mousemove --window "$main_id" 957 91 click 1            # 关闭
    sleep 0.5
    [ "$(sqlite3 "$db" "SELECT value FROM settings_kv WHERE key = 'gpt_proxy_base_url'")" = "$url" ] && return 0
    echo "# the settings were not saved as typed (attempt $attempt)"
  done
  return 1
}
check "the engine on 127.0.0.1 is set up" use_engine

# Seconds since midnight UTC of a log line's time: the first line matching after line <from>.
time_of_line() {  # <pattern> <from>
  awk -v f="$2" -v p="$1" 'NR > f && $0 ~ p { split(substr($1, 12, 15), a, ":"); printf "%.3f", a[1] * 3600 + a[2] * 60 + a[3]; exit }' "$log"
}
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { d = b - a; if (d < -43200) d += 86400; printf "%.2f", d }'; }
at_most() { awk -v v="$1" -v m="$2" 'BEGIN { exit !(v != "" && v <= m) }'; }

# The longest wait between two polls of <page> among the log's lines <from> to <to>, counting
# from the page's last poll before <from>.
poll_wait() {  # <page> <from> <to>
  awk -v w="window=$1 " -v f="$2" -v e="$3" '
    NR > e { exit }
    index($0, "bridge request " w "command=cmd_get_draw_status") {
      split(substr($1, 12, 15), a, ":"); t = a[1] * 3600 + a[2] * 60 + a[3]
      if (NR > f && seen) { d = t - last; if (d < 0) d += 86400; if (d > most) most = d }
      last = t; seen = 1
    }
    END { printf "%.2f", most }' "$log"
}
# Waits until the main page has polled twice after line <from>, so that a page still held shows.
two_more_polls() {
  local from=$1 i
  for i in $(seq 1 $((guard_seconds * 10))); do
    [ "$(tail -n +$((from + 1)) "$log" | grep -c 'window=main command=cmd_get_draw_status')" -ge 2 ] && return 0
    sleep 0.1
  done
  return 1
}
# The main page went on polling from the press (line <from>) until two polls after the outcome,
# as it polled in the 10 s before it (<before>, the first line of those), give or take
# poll_allowance: this machine's own rhythm, however busy it is.
page_went_on() {  # <before> <from>
  local usual during end
  two_more_polls "$(lines_of "$log")" || return 1
  end=$(lines_of "$log")
  usual=$(poll_wait main "$1" "$2")
  during=$(poll_wait main "$2" "$end")
  echo "# the main page's longest wait between polls: $during s (before the press: $usual s)"
  at_most "$during" "$(awk -v u="$usual" -v a="$poll_allowance" 'BEGIN { print u + a }')"
}
# The page's own rhythm is taken over the 10 s before a press.
settle() { sleep 10; }

bet_on() {  # <x of the cell>: ticks the cell and presses 提交下注, as the operator does
  xdotool mousemove --window "$main_id" "$1" 255 click 1
  sleep 0.3
  xdotool mousemove --window "$main_id" 433 180 click 1
}
# After the pages' rhythm at rest, the paste and, half a second on, a bet on the cell at <x>;
# sets before (the first line of the rest) and from (the line of the press).
paste_then_bet() {
  before=$(lines_of "$log")
  settle
  from=$(lines_of "$log")
  press_paste
  sleep 0.5
  bet_on "$1"
}

# --- 30 MB: past the limit.
python3 "$window_tests/noise_png.py" 30000000 "$tmp/large.png"
check "the 30 MB image is on the clipboard" serve_clipboard "$tmp/large.png"
paste_then_bet 210                                                  # cell 02
# The window's own account: from the read's start to its refusal.
refused_in_time() {  # <from>
  wait_for_line "$log" "$1" "clipboard image refused window=main" "$guard_seconds" || return 1
  local took
  took=$(seconds_between "$(time_of_line "clipboard read window=main" "$1")" "$(time_of_line "clipboard image refused window=main" "$1")")
  echo "# refused after $took s: $(tail -n +$(($1 + 1)) "$log" | grep -m1 'clipboard image refused' | sed 's/.*refused //')"
  at_most "$took" $((give_up_seconds + slack_seconds))
}
check "the window refuses the 30 MB image within the read's time limit" refused_in_time "$from"
check "what it read stopped at the limit" bash -c "tail -n +$((from + 1)) '$log' | grep -m1 'clipboard image refused' |
  awk '{ for (i = 1; i <= NF; ++i) if (\$i ~ /^size=/) { s = substr(\$i, 6) } } END { exit !(s > 10485760 && s < 30000000) }'"
check "a bet went through during the read" wait_for_line "$log" "$from" "bridge request window=main command=cmd_place_bet" "$guard_seconds"
check "the main page went on polling" page_went_on "$before" "$from"
check "the bet is in the file" test "$(sqlite3 "$db" "SELECT amount FROM bet_entry WHERE number = 2")" = "100.00"
from_second=$(lines_of "$log")
press_paste
check "a second paste of it is refused again" refused_in_time "$from_second"
check "nothing went to recognition" bash -c "! tail -n +$((from + 1)) '$log' | grep -q 'command=cmd_run_ocr'"
check "no image reached the engine" test -z "$(ls "$tmp/engine")"
kill "$owner_pid" 2>/dev/null; wait "$owner_pid" 2>/dev/null

# --- 9 MB: within the limit.
python3 "$window_tests/noise_png.py" 9000000 "$tmp/within.png"
check "the 9 MB image is on the clipboard" serve_clipboard "$tmp/within.png"
paste_then_bet 341                                                  # cell 03
recognised() {
  local i
  for i in $(seq 1 $((guard_seconds * 10))); do [ -f "$tmp/engine/image-1.b64" ] && break; sleep 0.1; done
  [ -f "$tmp/engine/image-1.b64" ] || return 1
  echo "# recognition asked $(seconds_between "$(time_of_line "clipboard read window=main" "$from")" "$(time_of_line "command=cmd_run_ocr" "$from")") s after the read began"
  [ "$(base64 -d "$tmp/engine/image-1.b64" | sha256sum)" = "$(sha256sum <"$tmp/within.png")" ]
}
check "the 9 MB image reaches recognition whole" recognised
check "a bet went through during the read" wait_for_line "$log" "$from" "bridge request window=main command=cmd_place_bet" "$guard_seconds"
check "the main page went on polling" page_went_on "$before" "$from"
check "the bet is in the file" test "$(sqlite3 "$db" "SELECT amount FROM bet_entry WHERE number = 3")" = "100.00"
check "the recognition's reply reached the page" bash -c "! grep -q 'clipboard OCR failed' '$log'"
check "the program still runs" kill -0 "$program_pid"

if [ "$failed" -ne 0 ]; then
  echo "--- program output"; grep -v "asset request" "$log" | tail -n 80
fi
summary
