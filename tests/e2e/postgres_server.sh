#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests, on 127.0.0.1 only, with its data, socket and log
# inside the build folder.
#   postgres_server.sh start DIR   prints the port; the server runs until stop
#   postgres_server.sh stop DIR    stops it if it runs; safe to call again
#   postgres_server.sh psql DIR ARG...   psql as the superuser over the server's socket
#   postgres_server.sh free-port         a loopback port nothing listens on, at the moment
# PostgreSQL refuses to run as root: as root it runs as the user postgres.
set -euo pipefail
action=${1:?start, stop, psql or free-port}
dir=${2:-.}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
pgbin=${PELVANOX_PGBIN:-/usr/lib/postgresql/15/bin}

as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

case "$action" in
  start)
    "$0" stop "$dir"
    rm -rf "$dir/data" "$dir/sock"
    mkdir -p "$dir/data" "$dir/sock"
    head -c 24 /dev/urandom | base64 >"$dir/superuser.pw"
    [ "$(id -u)" -eq 0 ] && chown -R postgres: "$dir"
    chmod 700 "$dir/data" "$dir/sock"
    chmod 600 "$dir/superuser.pw"
    as_server "$pgbin/initdb" -D "$dir/data" -U postgres --pwfile="$dir/superuser.pw" -E UTF8 --locale=C \
      --auth-host=scram-sha-256 --auth-local=trust >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    # Only loopback: nothing but the host's own processes can reach it.
    cat >"$dir/data/pg_hba.conf" <<'HBA'
local all all trust
host all all 127.0.0.1/32 scram-sha-256
HBA
    port=$(free_port)
    as_server "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
      -o "-p $port -k $dir/sock -c listen_addresses=127.0.0.1" start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    echo "$port" >"$dir/port"
    echo "$port"
    ;;
  stop)
    [ -f "$dir/data/postmaster.pid" ] || exit 0
    as_server "$pgbin/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null 2>&1 && exit 0
    # pg_ctl could not stop it: end the postmaster we started, by the id it wrote.
    pid=$(head -1 "$dir/data/postmaster.pid")
    kill -KILL "$pid" 2>/dev/null || true
    ;;
  free-port)
    free_port
    ;;
  psql)
    shift 2
    as_server "$pgbin/psql" -h "$dir/sock" -p "$(cat "$dir/port")" -U postgres -X -q -v ON_ERROR_STOP=1 "$@"
    ;;
  *)
    echo "usage: $0 start|stop|psql DIR | free-port" >&2
    exit 2
    ;;
esac
