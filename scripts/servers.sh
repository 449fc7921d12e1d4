# Start and stop the real servers that integration tests run against.
# Each server adds a start and a stop function here and exports what the tests read
# (addresses, keys). Sourced by scripts/test.

SERVERS_STARTED=()

servers_start() {
  : # no server is needed yet
}

servers_stop() {
  local s
  for s in "${SERVERS_STARTED[@]:-}"; do
    [ -n "$s" ] && "${s}_stop" || true
  done
}
