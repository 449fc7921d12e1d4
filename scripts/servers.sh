# Start and stop the real servers that integration tests run against.
# Each server adds a start and a stop function here and exports what the tests read
# (addresses, keys). Sourced by scripts/test and scripts/bench.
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
# S3_ACCESS_KEY_2, S3_SECRET_KEY_2, S3_ACCESS_KEY_3 and S3_SECRET_KEY_3.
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

# The file servers of the connection and copy tests. sftp, smb and ftps create test accounts of
# this checkout (useradd) and so need root, as CI has; elsewhere they fail and their tests skip.
# SFTP: exports SFTP_HOST, SFTP_PORT, SFTP_OTHER_KEY_PORT, SFTP_USER, SFTP_PASSWORD, SFTP_HOME,
# SFTP_KEY_USER, SFTP_KEY_HOME, SFTP_KEY_FILE, SFTP_PASSPHRASE_KEY_FILE, SFTP_KEY_PASSPHRASE,
# SFTP_KNOWN_HOSTS.
sftp_start() {
  local tag
  tag=$(checkout_tag)
  export SFTP_DATA_DIR="${SFTP_DATA_DIR:-${TMPDIR:-/tmp}/quelt-data-sftp-$tag}"
  export SFTP_PORT="${SFTP_PORT:-$((10000 + (tag % 400) * 2))}"
  export SFTP_TAG="${SFTP_TAG:-$((tag % 100000))}"
  server_start sftp sftp-server "SFTP server"
}

sftp_stop() {
  "$SERVERS_HERE/sftp-server" stop >/dev/null 2>&1 || true
}

# SMB: exports SMB_HOST, SMB_PORT, SMB_USER, SMB_PASSWORD, SMB_SHARE, SMB_ROOT.
smb_start() {
  local tag
  tag=$(checkout_tag)
  export SMB_DATA_DIR="${SMB_DATA_DIR:-${TMPDIR:-/tmp}/quelt-data-smb-$tag}"
  export SMB_PORT="${SMB_PORT:-$((10800 + tag % 400))}"
  export SMB_TAG="${SMB_TAG:-$((tag % 100000))}"
  server_start smb smb-server "SMB server"
}

smb_stop() {
  "$SERVERS_HERE/smb-server" stop >/dev/null 2>&1 || true
}

# WebDAV over https: exports WEBDAV_URL, WEBDAV_USER, WEBDAV_PASSWORD, WEBDAV_ROOT, WEBDAV_CA_FILE.
webdav_start() {
  local tag
  tag=$(checkout_tag)
  export WEBDAV_DATA_DIR="${WEBDAV_DATA_DIR:-${TMPDIR:-/tmp}/quelt-data-webdav-$tag}"
  export WEBDAV_PORT="${WEBDAV_PORT:-$((11200 + tag % 400))}"
  server_start webdav webdav-server "WebDAV server"
}

webdav_stop() {
  "$SERVERS_HERE/webdav-server" stop >/dev/null 2>&1 || true
}

# FTP over TLS: exports FTPS_HOST, FTPS_PORT (explicit), FTPS_IMPLICIT_PORT, FTPS_USER,
# FTPS_PASSWORD, FTPS_HOME, FTPS_CA_FILE.
ftps_start() {
  local tag
  tag=$(checkout_tag)
  export FTPS_DATA_DIR="${FTPS_DATA_DIR:-${TMPDIR:-/tmp}/quelt-data-ftps-$tag}"
  export FTPS_PORT="${FTPS_PORT:-$((11600 + (tag % 400) * 22))}"
  export FTPS_TAG="${FTPS_TAG:-$((tag % 100000))}"
  server_start ftps ftps-server "FTPS server"
}

ftps_stop() {
  "$SERVERS_HERE/ftps-server" stop >/dev/null 2>&1 || true
}

# The database servers of the database backup tests, each as an unprivileged user with TLS from a
# test CA. PostgreSQL: exports PG_HOST, PG_PORT, PG_TLS_HOST, PG_USER, PG_PASSWORD, PG_CA_FILE,
# PG_BIN.
postgres_start() {
  local tag
  tag=$(checkout_tag)
  export PG_DATA_DIR="${PG_DATA_DIR:-${TMPDIR:-/tmp}/quelt-data-postgres-$tag}"
  export PG_PORT="${PG_PORT:-$((20500 + tag % 400))}"
  server_start postgres postgres-server "PostgreSQL server"
}

postgres_stop() {
  "$SERVERS_HERE/postgres-server" stop >/dev/null 2>&1 || true
}

# MariaDB: exports MARIADB_HOST, MARIADB_PORT, MARIADB_TLS_HOST, MARIADB_USER, MARIADB_PASSWORD,
# MARIADB_CA_FILE.
mariadb_start() {
  local tag
  tag=$(checkout_tag)
  export MARIADB_DATA_DIR="${MARIADB_DATA_DIR:-${TMPDIR:-/tmp}/quelt-data-mariadb-$tag}"
  export MARIADB_PORT="${MARIADB_PORT:-$((22200 + tag % 400))}"
  server_start mariadb mariadb-server "MariaDB server"
}

mariadb_stop() {
  "$SERVERS_HERE/mariadb-server" stop >/dev/null 2>&1 || true
}

# The server of the image tests (sshd with sudo, qemu-img and stand-ins of virsh and the LVM
# tools; root only): exports IMAGE_HOST_NAME, IMAGE_PORT, IMAGE_PW_USER, IMAGE_KEY_USER,
# IMAGE_SUDO_USER, IMAGE_NOPW_USER, IMAGE_BARE_USER, IMAGE_PASSWORD, IMAGE_KEY_FILE,
# IMAGE_KNOWN_HOSTS, IMAGE_HOST, IMAGE_WORK, IMAGE_LVM_GROUP, IMAGE_SUDO_COMMANDS.
image_start() {
  local tag
  tag=$(checkout_tag)
  export IMAGE_DATA_DIR="${IMAGE_DATA_DIR:-${TMPDIR:-/tmp}/quelt-data-images-$tag}"
  export IMAGE_PORT="${IMAGE_PORT:-$((21000 + (tag % 400) * 2))}"
  export IMAGE_TAG="${IMAGE_TAG:-$((tag % 100000))}"
  server_start image image-server "image test server"
}

image_stop() {
  "$SERVERS_HERE/image-server" stop >/dev/null 2>&1 || true
}

servers_start() {
  s3_start
  web_start
  sftp_start
  smb_start
  webdav_start
  ftps_start
  postgres_start
  mariadb_start
  image_start
}

servers_stop() {
  local s
  for s in "${SERVERS_STARTED[@]:-}"; do
    [ -n "$s" ] && "${s}_stop" || true
  done
}

# Runs a command on a private session bus with the Secret Service (gnome-keyring, unlocked, its
# keyring in a temporary folder of its own) and QUELT_SECRET_SERVICE=1 exported when it answers.
# Without dbus-run-session or gnome-keyring the command runs as it is and those tests skip.
with_secret_service() {
  if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
    echo "servers: dbus-run-session or gnome-keyring-daemon missing; the Secret Service tests skip" >&2
    "$@"
    return
  fi
  local keyring_home rc=0
  keyring_home=$(mktemp -d)
  dbus-run-session -- bash -c '
    home=$1; shift
    echo -n pw | HOME="$home" XDG_DATA_HOME="$home/.local/share" \
      gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    if gdbus wait --session --timeout 5 org.freedesktop.secrets; then
      export QUELT_SECRET_SERVICE=1
    else
      echo "servers: the Secret Service did not start; its tests skip" >&2
    fi
    exec "$@"' bash "$keyring_home" "$@" || rc=$?
  rm -rf "$keyring_home"
  return "$rc"
}
