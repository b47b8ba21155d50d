#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests, on 127.0.0.1 only, with its data, socket and log
# inside the build folder.
#   postgres_server.sh start DIR   prints the port; the server runs until stop
#   postgres_server.sh stop DIR    stops it if it runs; safe to call again
#   postgres_server.sh psql DIR ARG...   psql as the superuser over the server's socket
#   postgres_server.sh free-port         a loopback port nothing listens on, at the moment
# PostgreSQL refuses to run as root: as root it runs as the user postgres, who may not reach
# the build folder (root's home is private), so its files then live in a folder of its own
# under /tmp, named in DIR/server-dir and removed on stop.
set -euo pipefail
action=${1:?start, stop, psql or free-port}
dir=${2:-.}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
pgbin=${PELVANOX_PGBIN:-/usr/lib/postgresql/15/bin}
srv=$dir
[ -f "$dir/server-dir" ] && srv=$(cat "$dir/server-dir")

as_server() {
  if [ "$(id -u)" -eq 0 ]; then (cd "$srv" && runuser -u postgres -- "$@"); else "$@"; fi
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

case "$action" in
  start)
    "$0" stop "$dir"
    srv=$dir
    if [ "$(id -u)" -eq 0 ]; then
      srv=$(mktemp -d /tmp/pelvanox-pg.XXXXXX)
      echo "$srv" >"$dir/server-dir"
    fi
    rm -rf "$srv/data" "$srv/sock"
    mkdir -p "$srv/data" "$srv/sock"
    head -c 24 /dev/urandom | base64 >"$srv/superuser.pw"
    [ "$(id -u)" -eq 0 ] && chown -R postgres: "$srv"
    chmod 700 "$srv/data" "$srv/sock"
    chmod 600 "$srv/superuser.pw"
    as_server "$pgbin/initdb" -D "$srv/data" -U postgres --pwfile="$srv/superuser.pw" -E UTF8 --locale=C \
      --auth-host=scram-sha-256 --auth-local=trust >"$srv/initdb.log" 2>&1 || { cat "$srv/initdb.log" >&2; exit 1; }
    # Only loopback: nothing but the host's own processes can reach it.
    cat >"$srv/data/pg_hba.conf" <<'HBA'
local all all trust
host all all 127.0.0.1/32 scram-sha-256
HBA
    port=$(free_port)
    as_server "$pgbin/pg_ctl" -D "$srv/data" -l "$srv/server.log" -w -t 30 \
      -o "-p $port -k $srv/sock -c listen_addresses=127.0.0.1" start >/dev/null || { cat "$srv/server.log" >&2; exit 1; }
    echo "$port" >"$dir/port"
    echo "$port"
    ;;
  stop)
    if [ -f "$srv/data/postmaster.pid" ] &&
      ! as_server "$pgbin/pg_ctl" -D "$srv/data" -m fast -w -t 30 stop >/dev/null 2>&1; then
      # pg_ctl could not stop it: end the postmaster we started, by the id it wrote.
      pid=$(head -1 "$srv/data/postmaster.pid")
      kill -KILL "$pid" 2>/dev/null || true
    fi
    if [ "$srv" != "$dir" ]; then
      cp "$srv/server.log" "$dir/" 2>/dev/null || true
      rm -rf "$srv" "$dir/server-dir"
    fi
    ;;
  free-port)
    free_port
    ;;
  psql)
    shift 2
    as_server "$pgbin/psql" -h "$srv/sock" -p "$(cat "$dir/port")" -U postgres -X -q -v ON_ERROR_STOP=1 "$@"
    ;;
  *)
    echo "usage: $0 start|stop|psql DIR | free-port" >&2
    exit 2
    ;;
esac
