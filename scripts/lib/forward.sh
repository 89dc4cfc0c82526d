# Sourced by scripts/run and scripts/virtual-display.
#   orvia_run_forwarding command args...
# Runs the command in a process group of its own and hands it the terminal's Ctrl+C (SIGINT),
# SIGTERM and SIGHUP, to it alone: the processes it starts itself (the web engine's) are not in
# the terminal's group and end when it ends them, not at the same moment as it. Returns the
# command's exit status.
orvia_run_forwarding() {
  local child status
  set -m
  "$@" &
  child=$!
  set +m
  trap 'kill -INT "$child" 2>/dev/null || true' INT
  trap 'kill -TERM "$child" 2>/dev/null || true' TERM
  trap 'kill -HUP "$child" 2>/dev/null || true' HUP
  # A forwarded signal interrupts the wait: wait again until the command has ended.
  while kill -0 "$child" 2>/dev/null; do
    wait "$child" 2>/dev/null || true
  done
  set +e
  wait "$child"
  status=$?
  set -e
  trap - INT TERM HUP
  return "$status"
}
