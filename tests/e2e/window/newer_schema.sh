#!/usr/bin/env bash
# A data file written by a newer version of the program, in the real window under Xvfb: before
# the start ends (exit 101) the operator sees a native dialog that names the file and its schema
# version, and no main window; the file stays byte for byte as it was, its mode too, with nothing
# laid beside it.
#   newer_schema.sh <path to kestrova> [screenshot folder]
set -uo pipefail

program=${1:?usage: newer_schema.sh <kestrova> [screenshot folder]}
shots=${2:-$(cd "$(dirname "$0")/../../.." && pwd)/build/screenshots}
source "$(dirname "$0")/lib.sh"
begin_window_test
mkdir -p "$shots"

for journal in WAL DELETE; do
  db="$tmp/$journal/kestrova.db"
  mkdir -p "$(dirname "$db")"
  # As a newer version leaves its ledger: marked as the program's, at schema version 3.
  sqlite3 "$db" "PRAGMA journal_mode = $journal; CREATE TABLE later(x); INSERT INTO later VALUES (1);
    PRAGMA user_version = 3; PRAGMA application_id = 1262834516;" >/dev/null
  chmod 0640 "$db"
  before=$(sha256sum <"$db")
  log="$tmp/$journal.log"
  start_program "$log" "$tmp/home" "$program" KESTROVA_DB_PATH="$db" KESTROVA_LOG="kestrova=info,kestrova::shell=info"

  check "$journal: the dialog is shown before the start ends" wait_for_line "$log" 0 "error dialog shown" 60
  # Its title is not Latin-1, which only xdotool finds by; it is mapped just after the log line.
  dialog=""
  for _ in $(seq 1 100); do
    dialog=$(xdotool search --onlyvisible --name "^数据文件版本较新$" 2>/dev/null | head -n1)
    [ -n "$dialog" ] && break
    sleep 0.1
  done
  check "$journal: the dialog is a window of its own" test -n "$dialog"
  check "$journal: it names the file and its version" \
    grep -qF "details=\"文件：$db\\n数据版本：3（本程序只能打开 2 及以下的版本）" "$log"
  check "$journal: no main window is open" test -z "$(window_id Kestrova)"
  [ "$journal" = WAL ] && [ -n "$dialog" ] && import -window root "$shots/window-newer-schema.png" 2>/dev/null
  # The operator closes it (Escape answers a dialog as its close button does).
  if [ -n "$dialog" ]; then
    xdotool windowfocus --sync "$dialog" 2>/dev/null
    xdotool key Escape
  fi
  code=0
  for _ in $(seq 1 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$program_pid" 2>/dev/null
  wait "$program_pid" 2>/dev/null || code=$?
  program_pid=""
  check "$journal: the start ends with exit 101 once the dialog is closed" test "$code" -eq 101
  check "$journal: the reason is on standard error" grep -q "run migrations: DbNewerThanApp { db_version: 3, app_max: 2 }" "$log"
  check "$journal: the file is as it was" test "$(sha256sum <"$db")" = "$before"
  check "$journal: its mode is as it was" test "$(stat -c %a "$db")" = 640
  check "$journal: nothing lies beside it" test ! -e "$db-wal" -a ! -e "$db-shm" -a ! -e "$db-journal"
done

summary
