# Start and stop the real servers that integration tests run against.
# Each server adds a start and a stop function here and exports what the tests read
# (addresses, keys). Sourced by scripts/test.
# With QUELT_REQUIRE_SERVERS=1 a server that cannot be started fails the run; otherwise its
# tests skip and say why.

SERVERS_STARTED=()
SERVERS_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

servers_fail() {
  echo "servers: $*" >&2
  if [ "${QUELT_REQUIRE_SERVERS:-0}" = 1 ]; then exit 1; fi
  echo "servers: the tests that need it will skip" >&2
}

# A number of this checkout, so that two checkouts on one machine run (and stop) servers of
# their own: each server's data folder and port derive from it.
checkout_tag() {
  printf '%s' "$SERVERS_HERE" | cksum | cut -d' ' -f1
}

# Runs `SCRIPT start` (NAME: the stop function's prefix; SCRIPT: beside this file; WHAT: the
# server in the failure's text) and exports the variables it prints.
server_start() {
  local name=$1 script=$2 what=$3 out
  if ! out=$("$SERVERS_HERE/$script" start); then
    servers_fail "the $what could not be started"
    return 0
  fi
  SERVERS_STARTED+=("$name")
  set -a
  eval "$out"
  set +a
}

# The S3 gateway: exports S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY, S3_REGION,
# S3_ACCESS_KEY_2 and S3_SECRET_KEY_2.
s3_start() {
  local tag
  tag=$(checkout_tag)
  export S3_DATA_DIR="${S3_DATA_DIR:-${TMPDIR:-/tmp}/quelt-data-s3-$tag}"
  export S3_PORT="${S3_PORT:-$((7490 + tag % 400))}"
  server_start s3 s3-server "S3 server"
}

s3_stop() {
  "$SERVERS_HERE/s3-server" stop >/dev/null 2>&1 || true
}

# The web server of the URL-import and public-link tests (nginx on loopback): exports
# WEB_HTTP_URL, WEB_OTHER_URL, WEB_HTTPS_URL, WEB_CA_FILE, WEB_HOSTS and WEB_ROOT.
web_start() {
  local tag
  tag=$(checkout_tag)
  export WEB_DATA_DIR="${WEB_DATA_DIR:-${TMPDIR:-/tmp}/quelt-data-web-$tag}"
  export WEB_PORT="${WEB_PORT:-$((8490 + (tag % 400) * 3))}"
  server_start web web-server "web server"
}

web_stop() {
  "$SERVERS_HERE/web-server" stop >/dev/null 2>&1 || true
}

servers_start() {
  s3_start
  web_start
}

servers_stop() {
  local s
  for s in "${SERVERS_STARTED[@]:-}"; do
    [ -n "$s" ] && "${s}_stop" || true
  done
}
