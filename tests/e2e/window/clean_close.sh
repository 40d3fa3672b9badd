#!/usr/bin/env bash
# The program's end in the real window under Xvfb: bets made in the page, then the program ended
# by SIGTERM or SIGHUP (a logout, a shutdown) or by closing its main window. Each time the
# program exits 0 and a copy of the database file alone, without its write-ahead log (a backup,
# a move to another machine), holds every bet the page made.
#   clean_close.sh <path to kestrova>
set -uo pipefail

program=${1:?usage: clean_close.sh <kestrova>}
source "$(dirname "$0")/lib.sh"
begin_window_test

# Closing a window as a window manager does: WM_DELETE_WINDOW sent to it. No window manager
# runs on this Xvfb, so a few lines of Xlib do it.
cat >"$tmp/close_window.c" <<'EOF'
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) return 1;
  XEvent event = {0};
  event.xclient.type = ClientMessage;
  event.xclient.window = (Window)strtoul(argv[1], NULL, 0);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XCloseDisplay(display);
  return 0;
}
EOF
if ! cc -o "$tmp/close_window" "$tmp/close_window.c" $(pkg-config --cflags --libs x11); then
  echo "the window closer did not build"; echo "0 passed, 1 failed"; exit 1
fi

# Starts the program on a database of its own and waits for the page's first screen.
start_on() {
  local db=$1 log=$2
  start_program "$log" "$tmp/home" "$program" KESTROVA_DB_PATH="$db" KESTROVA_LOG="kestrova::shell=debug,kestrova=info"
  for _ in $(seq 1 600); do
    grep -q "first screen drawn window=main" "$log" && grep -q "bridge request window=settings" "$log" && break
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep 1
}

# Ticks numbers in the 1280x800 grid (seven to a row) and presses "提交下注" with the amount the
# field holds (100); waits until the page has sent every bet and the last one has been answered.
place_bets() {
  local win=$1 log=$2 n x y count last=-1
  shift 2
  for n in "$@"; do
    x=$((80 + (n - 1) % 7 * 131)); y=$((257 + (n - 1) / 7 * 83))
    xdotool mousemove --window "$win" "$x" "$y" click 1
    sleep 0.1
  done
  xdotool mousemove --window "$win" 433 181 click 1          # 提交下注
  for _ in $(seq 1 100); do
    sleep 0.3
    count=$(grep -c "bridge request window=main command=cmd_place_bet" "$log")
    [ "$count" -eq "$last" ] && break
    last=$count
  done
}

bets_sent() { grep -c "bridge request window=main command=cmd_place_bet" "$1"; }

# Waits for the program to end; its exit status.
wait_end() {
  local status
  for _ in $(seq 1 300); do
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$program_pid" 2>/dev/null; then
    echo "# the program still runs 30 s after it was asked to end"
    kill -KILL "$program_pid"
  fi
  wait "$program_pid"
  status=$?
  program_pid=""
  return $status
}

# The copy of the file alone holds `bets` stakes of 100.00 and a revision raised once per bet.
copy_holds() {
  local db=$1 bets=$2 copy="$tmp/copy-$RANDOM.db" facts
  cp "$db" "$copy"
  facts=$(sqlite3 "$copy" "SELECT count(*), coalesce(min(amount), ''), coalesce(max(amount), '') FROM bet_entry;
                           SELECT group_concat(revision) FROM session;" 2>&1 | tr '\n' ' ')
  echo "# the copy alone: $facts (bets answered: $bets)"
  [ "$facts" = "$bets|100.00|100.00 $bets " ]
}

end_case() {
  local name=$1 how=$2 db="$tmp/$1/data/k.db" log="$tmp/$1.log" win bets
  mkdir -p "$tmp/$name"
  start_on "$db" "$log"
  win=$(window_id "Kestrova")
  if [ -z "$win" ]; then
    check "$name: the window opened" false
    return
  fi
  place_bets "$win" "$log" 1 2 3 4 5
  place_bets "$win" "$log" 8 9 10
  bets=$(bets_sent "$log")
  check "$name: the page made its bets" test "$bets" -ge 5
  case $how in
    close) "$tmp/close_window" "$win" ;;
    *) kill "-$how" "$program_pid" ;;
  esac
  wait_end
  check "$name: the program exits 0" test $? -eq 0
  check "$name: a copy of the database file alone holds every bet" copy_holds "$db" "$bets"
  check "$name: no write-ahead log is left beside the file" test ! -s "$db-wal"
}

end_case sigterm TERM
end_case sighup HUP
end_case window-close close

if [ "$failed" -ne 0 ]; then
  for log in "$tmp"/*.log; do echo "--- $log"; tail -40 "$log"; done
fi
summary
