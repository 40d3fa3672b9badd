#!/usr/bin/env bash
# The window when the web process that runs both pages ends, as it does when the renderer
# faults or the kernel's OOM killer picks it: killed three times in a row, each time both pages
# are loaded again, in a new web process, and talk to the core, and a bet goes through the main
# page; killed once more within the minute, the window shows its fault page and loads nothing
# more, and the program goes on.
#   web_process_ends.sh <path to kestrova> [screenshot folder]
set -uo pipefail

program=${1:?usage: web_process_ends.sh <kestrova> [screenshot folder]}
shots=${2:-$(cd "$(dirname "$0")/../../.." && pwd)/build/screenshots}
mkdir -p "$shots"

source "$(dirname "$0")/lib.sh"
begin_window_test

log="$tmp/app.log"
db="$tmp/data/k.db"
start_program "$log" "$tmp/home" "$program" KESTROVA_DB_PATH="$db" KESTROVA_LOG="kestrova::shell=debug,kestrova=info"
check "both pages started" wait_for_both_pages "$log"
main_id=$(window_id "Kestrova")

# After an end, within the wait: each view says so with the reason and loads the page again
# with the mark the page reads; then both new pages have run their start-up to its session, the
# main page polls the draw status (the hidden page polls only once shown) and the core answers
# both.
came_back() {
  local from=$1 window reload
  for window in main settings; do
    wait_for_line "$log" "$from" \
      "web process ended; loading the page again window=$window reason=crashed uri=kestrova://app/index.html#web-process-ended" 30 ||
      { echo "# no reload of the $window page"; return 1; }
  done
  reload=$(awk -v f="$from" 'NR > f && /loading the page again/ { n = NR } END { print n }' "$log")
  for window in main settings; do
    wait_for_line "$log" "$reload" "bridge request window=$window command=cmd_start_new_session" 60 ||
      { echo "# the $window page did not start again"; return 1; }
  done
  wait_for_line "$log" "$reload" "bridge request window=main command=cmd_get_draw_status" 60 ||
    { echo "# the main page did not poll again"; return 1; }
  wait_for_both_pages "$log" "$reload" 30
}
# A bet through the main page, as the operator makes it: a cell ticked, "提交下注" pressed. The
# page after a reload shows its note in the status line, which moves the grid down.
bet_goes_through() {
  local from
  from=$(lines_of "$log")
  xdotool mousemove --window "$main_id" 210 300 click 1        # cell 02
  sleep 0.3
  xdotool mousemove --window "$main_id" 433 226 click 1        # 提交下注
  wait_for_line "$log" "$from" "bridge request window=main command=cmd_place_bet" 15 && sleep 1 &&
    [ "$(sqlite3 "$db" "SELECT amount FROM bet_entry WHERE number = 2")" = "100.00" ]
}

first_end=$(date +%s)
for round in 1 2 3; do
  before=$(web_processes)
  from=$(lines_of "$log")
  [ -n "$before" ] && kill -KILL $before
  check "end $round: a web process ran and was killed" test -n "$before"
  check "end $round: both pages loaded again and talk to the core" came_back "$from"
  after=$(web_processes)
  check "end $round: one new web process runs both pages" \
    bash -c "[ \"\$(echo '$after' | wc -w)\" -eq 1 ] && [ '$after' != '$before' ]"
done
sleep 1
import -window "$main_id" "$shots/window-reloaded.png" 2>/dev/null
check "a bet goes through the page loaded again" bet_goes_through
check "the program still runs" kill -0 "$program_pid"

# A fourth end within the minute: no more reloads, the fault page instead.
took=$(( $(date +%s) - first_end ))
echo "# the three ends and their reloads took $took s"
check "the fourth end comes within the minute of the first" test "$took" -lt 55
from=$(lines_of "$log")
kill -KILL $(web_processes)
check "an end past the rule shows the fault page" wait_for_line "$log" "$from" \
  "web process keeps ending; the fault page shown instead of the page window=main reason=crashed" 30
sleep 3
check "no page is loaded again after it" bash -c "! tail -n +$((from + 1)) '$log' | grep -q 'loading the page again'"
check "no web process is started again" test -z "$(web_processes)"
# The page is dark; the fault page is a plain light one.
fault_page_shown() {
  import -window "$main_id" "$shots/window-fault-page.png" 2>/dev/null &&
    convert "$shots/window-fault-page.png" -colorspace Gray -format "%[fx:mean]" info: | awk '{ exit !($1 > 0.8) }'
}
check "the window shows the fault page" fault_page_shown
check "the program still runs with the fault page" kill -0 "$program_pid"

if [ "$failed" -ne 0 ]; then
  echo "--- program output"; grep -v "asset request" "$log" | tail -n 80
fi
summary
