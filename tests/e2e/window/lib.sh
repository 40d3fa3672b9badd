# Sourced by the window tests: the checks a test counts, the program started with the
# environment the test gives it and nothing of the caller's that changes what it does, and waits
# on the program's log.
window_tests=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$window_tests/../../.." && pwd)
source "$window_tests/xvfb.sh"

# A window test's scratch folder ($tmp) and an Xvfb of its own; at exit the program, the
# processes in ended_at_exit (stopped ones too) and Xvfb are ended and the folder removed.
begin_window_test() {
  tmp=$(mktemp -d)
  xvfb_pid=""
  program_pid=""
  ended_at_exit=()
  trap end_window_test EXIT
  start_xvfb "$tmp"
}
end_window_test() {
  local pid
  for pid in "${ended_at_exit[@]}" "$program_pid" "$xvfb_pid"; do
    [ -n "$pid" ] && kill -CONT "$pid" 2>/dev/null && kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$tmp"
}

passed=0
failed=0
check() {
  local name=$1; shift
  if "$@"; then
    passed=$((passed + 1)); echo "ok - $name"
  else
    failed=$((failed + 1)); echo "not ok - $name"
  fi
}

# "-u NAME" for each variable of this shell's environment listed in
# tests/support/program_variables.txt, for env(1).
program_variable_unsets() {
  local pattern name
  while read -r pattern; do
    [[ -z "$pattern" || "$pattern" == \#* ]] && continue
    for name in $(compgen -e); do
      # shellcheck disable=SC2053  # the pattern is a glob
      [[ "$name" == $pattern ]] && printf -- '-u %s ' "$name"
    done
  done <"$repo_root/tests/support/program_variables.txt"
}

# Runs a program of the build in the background, its output in <log>, with this shell's
# environment less the program's own variables, then the test's: a home and draw sources and an
# update endpoint on a closed port of 127.0.0.1, then <NAME=value>… Sets program_pid.
#   start_program <log> <home> <program> [NAME=value …]
start_program() {
  local log=$1 home=$2 program=$3
  shift 3
  mkdir -p "$home"
  : >"$log"
  # shellcheck disable=SC2046  # one word per option
  env $(program_variable_unsets) HOME="$home" NO_COLOR=1 \
    KESTROVA_DRAW_SOURCES="$repo_root/tests/fixtures/draw_sources_loopback.json" \
    KESTROVA_UPDATER_ENDPOINT="http://127.0.0.1:9/api/v1/updates/latest.json?target={{target}}" \
    "$@" "$program" >"$log" 2>&1 &
  program_pid=$!
}

# Waits until <log> holds a line matching <pattern> after its first <from> lines, for at most
# <seconds> or until the program ends.
#   wait_for_line <log> <from> <pattern> <seconds>
wait_for_line() {
  local log=$1 from=$2 pattern=$3 seconds=$4 i
  for i in $(seq 1 $((seconds * 10))); do
    tail -n +$((from + 1)) "$log" | grep -q -- "$pattern" && return 0
    kill -0 "$program_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Both pages have run their start-up once each window's bridge has answered them; the hidden
# window's page only starts once the main page has drawn its first screen.
wait_for_both_pages() {
  local log=$1 from=${2:-0} seconds=${3:-60}
  wait_for_line "$log" "$from" "bridge reply window=main ok=true" "$seconds" &&
    wait_for_line "$log" "$from" "bridge reply window=settings ok=true" "$seconds"
}

lines_of() { wc -l <"$1"; }

# The program's web processes (WebKit's, one for both pages).
web_processes() { ps -o pid= -o comm= --ppid "$program_pid" | awk '$2 ~ /^WebKitWebProces/ {print $1}'; }

# The X id of the top-level window with this title.
window_id() { xwininfo -name "$1" 2>/dev/null | awk '/Window id:/ {print $4}'; }

# Serves <png> as image/png on the clipboard, as xclip does, until the test ends or owner_pid is
# ended; waits until the clipboard offers it. Sets owner_pid.
serve_clipboard() {
  xclip -quiet -selection clipboard -t image/png -i "$1" >/dev/null 2>&1 &
  owner_pid=$!
  ended_at_exit+=("$owner_pid")
  for _ in $(seq 1 50); do
    xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -qx image/png && return 0
    sleep 0.1
  done
  return 1
}

# The main window's (id main_id) "从剪贴板粘贴", clicked as the operator does.
press_paste() { xdotool mousemove --window "$main_id" 1099 288 click 1; }

summary() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
