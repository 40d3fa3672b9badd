#!/usr/bin/env bash
# The window while a newer signed release trickles from a loopback site: the start-up checks of
# both pages wait at the install gate, the hidden page's for its whole wait, and are answered
# while the download goes on. Every start must still be running well after those answers.
#   slow_update_starts.sh <path to kestrova> <minisign secret key the build trusts>
# STARTS (default 12) starts are made, AT_ONCE (default 4) at a time on one display, each with
# its own home and data folder.
set -uo pipefail

program=${1:?usage: slow_update_starts.sh <kestrova> <secret key>}
secret_key=${2:?usage: slow_update_starts.sh <kestrova> <secret key>}
starts=${STARTS:-12}
at_once=${AT_ONCE:-4}
# How long each start must stay alive: the hidden page asks about 30 s after the start and is
# answered 30 s later.
alive_seconds=${ALIVE_SECONDS:-80}
here=$(cd "$(dirname "$0")" && pwd)

# The copies of the program live beside it, so they can be hard links of it; an install then
# replaces a link, never the built program.
tmp=$(mktemp -d -p "$(dirname "$(readlink -f "$program")")" slow-update.XXXXXX)
xvfb_pid=""
site_pid=""
app_pids=()
cleanup() {
  for pid in "${app_pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

source "$here/lib.sh"
start_xvfb "$tmp"

# A newer release of 8 MiB at 64 KiB/s a connection: each download lasts about two minutes, far
# beyond the time a start is watched.
mkdir -p "$tmp/site"
coproc SITE { exec python3 "$here/trickle_server.py" "$tmp/site" 65536; }
site_pid=$SITE_PID
read -r -t 10 port <&"${SITE[0]}"
if [ -z "${port:-}" ]; then echo "the release site did not start"; echo "0 passed, 1 failed"; exit 1; fi
{
  printf '#!/bin/sh\nexit 0\n'
  printf '\0kestrova-package-version=99.0.0\0'
  head -c $((8 * 1024 * 1024)) /dev/zero | tr '\0' 'k'
} >"$tmp/newer"
if ! python3 "$here/../../../tools/publish-release" --executable "$tmp/newer" --secret-key "$secret_key" \
  --base-url "http://127.0.0.1:$port" --out "$tmp/site" >"$tmp/publish.log" 2>&1; then
  echo "the release could not be published"; cat "$tmp/publish.log"; echo "0 passed, 1 failed"; exit 1
fi
died=0
start_one() {
  local n=$1 dir="$tmp/start-$1"
  mkdir -p "$dir/home" "$dir/bin"
  ln "$(readlink -f "$program")" "$dir/bin/kestrova" 2>/dev/null || cp "$program" "$dir/bin/kestrova"
  start_program "$dir/app.log" "$dir/home" "$dir/bin/kestrova" KESTROVA_DB_PATH="$dir/data/k.db" \
    KESTROVA_LOG="kestrova::shell=debug,kestrova=info" \
    KESTROVA_UPDATER_ENDPOINT="http://127.0.0.1:$port/api/v1/updates/latest.json?target={{target}}"
  app_pids[$n]=$program_pid
}
# What the log of a start says about the hidden page's held check.
held_check() {
  local log=$1
  grep -q "bridge request window=settings command=cmd_run_startup_update_check" "$log" &&
    grep -q "bridge reply window=settings ok=true" "$log"
}

n=0
while [ "$n" -lt "$starts" ]; do
  first=$n
  for _ in $(seq 1 "$at_once"); do
    [ "$n" -lt "$starts" ] || break
    start_one "$n"
    n=$((n + 1))
  done
  sleep "$alive_seconds"
  for i in $(seq "$first" $((n - 1))); do
    log="$tmp/start-$i/app.log"
    if kill -0 "${app_pids[$i]}" 2>/dev/null; then
      if held_check "$log"; then
        passed=$((passed + 1)); echo "ok - start $((i + 1)) alive after ${alive_seconds} s, its held checks answered"
      else
        failed=$((failed + 1)); echo "not ok - start $((i + 1)) alive, but the hidden page's check was not answered"
        tail -n 30 "$log"
      fi
      kill "${app_pids[$i]}" 2>/dev/null
    else
      wait "${app_pids[$i]}"
      status=$?
      died=$((died + 1)); failed=$((failed + 1))
      echo "not ok - start $((i + 1)) died (exit status $status)"
      grep -m3 -E "panic|Alloc|SIG" "$log"
      tail -n 5 "$log"
    fi
    wait "${app_pids[$i]}" 2>/dev/null
    unset "app_pids[$i]"
  done
done

echo "$died of $starts starts died"
summary
