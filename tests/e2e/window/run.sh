#!/usr/bin/env bash
# The real program in a real window under Xvfb: the database folders, the two windows, the
# page's scripts in both, and a screenshot of the main window.
#   run.sh <path to kestrova> [screenshot folder]
set -uo pipefail

program=${1:?usage: run.sh <kestrova> [screenshot folder]}
shots=${2:-$(cd "$(dirname "$0")/../../.." && pwd)/build/screenshots}
mkdir -p "$shots"

source "$(dirname "$0")/lib.sh"
begin_window_test

db="$tmp/a/b/k.db"
# Draws, the update checks and the silent updater go to a closed port on 127.0.0.1 (start_program).
start_program "$tmp/app.log" "$tmp/home" "$program" KESTROVA_DB_PATH="$db" \
  KESTROVA_LOG="kestrova::shell=debug,kestrova=info"
wait_for_both_pages "$tmp/app.log"
sleep 0.5

check "database folders and file created" test -f "$db"
check "staging folder beside the database" test -d "$tmp/a/b/csv-staging"
check "main page ran and its version call resolved" grep -q "bridge reply window=main ok=true" "$tmp/app.log"
check "settings page ran and its version call resolved" grep -q "bridge reply window=settings ok=true" "$tmp/app.log"
check "the page's console reported no error" bash -c "! grep -E '^CONSOLE .*ERROR' '$tmp/app.log'"
check "version asked through the bridge" grep -q "bridge request window=main command=cmd_get_app_version" "$tmp/app.log"
check "both windows ran the version gate" bash -c "grep -q 'bridge request window=main command=cmd_run_startup_update_check' '$tmp/app.log' &&
  grep -q 'bridge request window=settings command=cmd_run_startup_update_check' '$tmp/app.log'"
check "the silent updater ran against the loopback endpoint" \
  grep -q "kestrova updater: using runtime endpoint override.*127.0.0.1:9" "$tmp/app.log"
# The main window goes first: the hidden window's page loads only once the main page has drawn
# its first screen, so none of its calls comes before the main page's session.
line_of() { grep -n -m1 "$1" "$tmp/app.log" | cut -d: -f1; }
hidden_after_main() {
  local session drawn loading first
  session=$(line_of "bridge request window=main command=cmd_start_new_session")
  drawn=$(line_of "first screen drawn window=main")
  loading=$(line_of "loading the page window=settings")
  first=$(line_of "bridge request window=settings")
  [ -n "$session" ] && [ -n "$drawn" ] && [ -n "$loading" ] && [ -n "$first" ] &&
    [ "$session" -lt "$drawn" ] && [ "$drawn" -lt "$loading" ] && [ "$loading" -lt "$first" ]
}
check "the hidden window's page loads after the main window's first screen" hidden_after_main

window_facts() { xwininfo -name "$1" 2>/dev/null | tr -s ' ' | grep -E "^ (Width|Height|Map State):" | tr '\n' ' '; }
main_facts=$(window_facts "Kestrova")
settings_facts=$(window_facts "设置")
check "main window 1280x800 mapped" test "$main_facts" = " Width: 1280  Height: 800  Map State: IsViewable "
check "settings window 720x560 not mapped" test "$settings_facts" = " Width: 720  Height: 560  Map State: IsUnMapped "

main_id=$(window_id "Kestrova")
if [ -n "$main_id" ] && import -window "$main_id" "$shots/window-main.png" 2>/dev/null; then
  check "screenshot of the main window" test -s "$shots/window-main.png"
else
  check "screenshot of the main window" false
fi

# A right click shows no browser menu (Back, Forward, Stop, Reload: Reload loaded the page again
# and the ticks were gone): none on the page, and only the editing items inside a text field.
# A popup menu is a mapped window that the window manager does not place, wider than GTK's own
# 10-pixel helpers; the log says what the shell kept of WebKit's menu.
menu_windows() {
  local id
  for id in $(xwininfo -root -children | awk '/^ +0x/ { print $1 }'); do
    xwininfo -id "$id" -all 2>/dev/null | awk -v id="$id" '
      /Width:/ { w = $2 } /Map State:/ { m = $3 } /Override Redirect State:/ { o = $4 }
      END { if (m == "IsViewable" && o == "yes" && w > 20) print id }'
  done
}
right_click_on_page() {
  local win=$1 from
  from=$(lines_of "$tmp/app.log")
  xdotool mousemove --window "$win" 210 255 click 3           # cell 02
  wait_for_line "$tmp/app.log" "$from" "context menu refused window=main" 5 || return 1
  sleep 0.5
  test -z "$(menu_windows)"
}
right_click_in_field() {
  local win=$1 from shown menu=""
  from=$(lines_of "$tmp/app.log")
  xdotool mousemove --window "$win" 263 180 click 3           # 金额
  wait_for_line "$tmp/app.log" "$from" "context menu shown window=main" 5 || return 1
  for _ in $(seq 1 50); do menu=$(menu_windows); [ -n "$menu" ] && break; sleep 0.1; done
  import -window root -crop 640x400+0+0 "$shots/window-context-menu.png" 2>/dev/null
  xdotool key Escape
  shown=$(tail -n +$((from + 1)) "$tmp/app.log" | grep -m1 "context menu shown" | sed 's/.*items=//')
  echo "# the field's menu: $shown"
  [ -n "$menu" ] && [ "$shown" = "cut,copy,paste,delete,select-all" ]
}
if [ -n "$main_id" ]; then
  check "a right click on the page shows no menu" right_click_on_page "$main_id"
  xdotool key Escape
  check "a right click in a text field shows only its editing items" right_click_in_field "$main_id"
else
  check "a right click on the page shows no menu" false
  check "a right click in a text field shows only its editing items" false
fi

# "从剪贴板粘贴" with a PNG on the clipboard: the page reads it and sends it to recognition (which
# has no engine here and says so); a refused read would log "clipboard.read() failed".
clipboard_case() {
  local win=$1 clip_pid
  convert -size 120x40 xc:white -fill black -draw 'rectangle 10,10 50,30' "png:$tmp/clip.png" || return 1
  xclip -quiet -selection clipboard -t image/png -i "$tmp/clip.png" >/dev/null 2>&1 &
  clip_pid=$!
  sleep 0.5
  xdotool mousemove --window "$win" 1099 297 click 1          # 从剪贴板粘贴
  for _ in $(seq 1 100); do
    grep -q "bridge request window=main command=cmd_run_ocr" "$tmp/app.log" && break
    sleep 0.1
  done
  kill "$clip_pid" 2>/dev/null; wait "$clip_pid" 2>/dev/null
  grep -q "bridge request window=main command=cmd_run_ocr" "$tmp/app.log" &&
    ! grep -q "clipboard.read() failed" "$tmp/app.log"
}
if [ -n "$main_id" ]; then
  check "an image on the clipboard goes to recognition through the paste button" clipboard_case "$main_id"
else
  check "an image on the clipboard goes to recognition through the paste button" false
fi
check "the draw worker thread runs" grep -qx "kestrova-lotter" /proc/"$program_pid"/task/*/comm
# The hidden window's page runs in the main page's web process, not in one of its own.
check "both windows' pages share one web process" test "$(web_processes | wc -l)" -eq 1
# The export through the real save chooser: the page's settings dialog, its "导出 CSV" button,
# a name typed into GTK's chooser, and the file written there. The clicks go to where the page
# lays these out in the 1280x800 window; the chooser's own window shows that they landed.
# The mean and the brightest grey of the settings dialog's engine select, at its place in the
# 1280x800 window.
select_stats() { convert "$1" -crop 480x20+490+240 +repage -colorspace Gray -format "%[fx:mean] %[fx:maxima]" info:; }
export_case() {
  local win=$1 target="$tmp/exported.csv" dialog=""
  for _ in $(seq 1 100); do
    grep -q "bridge request window=main command=cmd_start_new_session" "$tmp/app.log" && break
    sleep 0.1
  done
  sleep 1
  xdotool mousemove --window "$win" 1091 41 click 1          # 设置
  for _ in $(seq 1 50); do
    [ "$(grep -c "bridge request window=main command=cmd_get_settings" "$tmp/app.log")" -ge 2 ] && break
    sleep 0.1
  done
  sleep 1
  # The dialog as soon as its form is drawn: something bright where the engine select lies.
  for _ in $(seq 1 50); do
    import -window "$win" "$shots/window-settings.png" 2>/dev/null &&
      select_stats "$shots/window-settings.png" | awk '{ exit !($1 > 0.5 || $2 > 0.7) }' && break
    sleep 0.2
  done
  xdotool mousemove --window "$win" 520 509 click 1          # 导出 CSV
  for _ in $(seq 1 50); do
    dialog=$(xdotool search --onlyvisible --name "导出 CSV" 2>/dev/null | head -n1)
    [ -n "$dialog" ] && break
    sleep 0.1
  done
  [ -n "$dialog" ] || { echo "# the save chooser did not open"; return 1; }
  # A chooser just mapped may refuse the focus (BadMatch) and the typed name then goes nowhere:
  # type it again while the chooser stays open and nothing was written.
  for attempt in 1 2 3; do
    sleep 0.3
    xdotool windowfocus --sync "$dialog" 2>/dev/null
    xdotool key --window "$dialog" ctrl+a
    xdotool type --delay 20 "$target"
    xdotool key Return
    for _ in $(seq 1 50); do
      grep -q "bridge request window=main command=cmd_export_csv" "$tmp/app.log" && [ -s "$target" ] && break 2
      sleep 0.1
    done
    xdotool search --onlyvisible --name "导出 CSV" >/dev/null 2>&1 || break
    echo "# the chooser is still open after attempt $attempt: typing the name again"
  done
  head -c 22 "$target" | grep -q "# schema_version=2" && [ "$(grep -c "^'" "$target")" -eq 49 ]
}
if [ -n "$main_id" ]; then
  check "export through the real save chooser writes the session file" export_case "$main_id"
else
  check "export through the real save chooser writes the session file" false
fi

# The engine select of the settings dialog: a dark field (most of it the page's background)
# with light text, as every select of the page is drawn.
select_readable() {
  local shot="$shots/window-settings.png" stats
  [ -s "$shot" ] || return 1
  stats=$(select_stats "$shot")
  echo "# select field: mean and brightest grey $stats"
  awk -v s="$stats" 'BEGIN { split(s, v, " "); exit !(v[1] < 0.25 && v[2] > 0.7) }'
}
check "the settings dialog's select is readable: light text on a dark field" select_readable
check "program still running" kill -0 "$program_pid"
# A web process that ends is loaded again, and the page would look whole: the log says so.
check "the web process never ended" bash -c "! grep -q 'web process ended' '$tmp/app.log'"
check "no storage warning while the file opens" bash -c "! grep -q 'error dialog shown' '$tmp/app.log'"

# A database file that is not SQLite: the program still starts, in memory, and says so in a
# native dialog over the main window before anything can be done in the page.
kill "$program_pid" 2>/dev/null; wait "$program_pid" 2>/dev/null
printf 'these are not the bytes of a database\n' >"$tmp/broken.db"
start_program "$tmp/broken.log" "$tmp/home" "$program" KESTROVA_DB_PATH="$tmp/broken.db" \
  KESTROVA_LOG="kestrova::shell=debug,kestrova=info"
wait_for_line "$tmp/broken.log" 0 "error dialog shown" 30
sleep 0.5
dialog_facts=$(window_facts "数据文件无法打开")
check "storage warning dialog shown" grep -q "error dialog shown title=数据文件无法打开" "$tmp/broken.log"
check "the dialog names the file and the reason" \
  grep -q "details=\"文件：$tmp/broken.db\\\\n原因：not a data file of this program: it is not an SQLite database" "$tmp/broken.log"
check "storage warning dialog mapped" bash -c "echo '$dialog_facts' | grep -q 'Map State: IsViewable'"
dialog_id=$(window_id "数据文件无法打开")
if [ -n "$dialog_id" ] && import -window "$dialog_id" "$shots/window-storage-warning.png" 2>/dev/null; then
  check "screenshot of the storage warning" test -s "$shots/window-storage-warning.png"
else
  check "screenshot of the storage warning" false
fi
check "program still running after the warning" kill -0 "$program_pid"

if [ "$failed" -ne 0 ]; then
  echo "--- program output"; cat "$tmp/app.log"
  echo "--- program output (broken database)"; cat "$tmp/broken.log" 2>/dev/null
  echo "--- windows"; xwininfo -root -tree | grep '"' | head -20
fi
summary
