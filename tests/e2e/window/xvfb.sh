# Sourced by the window tests: starts an Xvfb of the test's own and points DISPLAY at it.
#   start_xvfb <scratch folder>   sets xvfb_pid; exits the test when Xvfb does not start
start_xvfb() {
  local scratch=$1 display=""
  # Xvfb picks a free display and tells it on the descriptor given.
  exec 3<> "$scratch/display"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 50); do
    display=$(head -n1 "$scratch/display" 2>/dev/null)
    [ -n "$display" ] && break
    sleep 0.1
  done
  if [ -z "$display" ]; then
    echo "Xvfb did not start"; cat "$scratch/xvfb.log"; echo "0 passed, 1 failed"; exit 1
  fi
  export DISPLAY=":$display"
  unset WAYLAND_DISPLAY
}
