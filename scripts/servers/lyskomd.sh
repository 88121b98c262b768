#!/usr/bin/env bash
# A private lyskomd (LysKOM server, Debian package lyskom-server) for the
# tests, on 127.0.0.1 only.
#
#   lyskomd.sh start DIR [LYSKOM=PORT]   prints LYSKOM=PORT once it answers
#   lyskomd.sh stop DIR                  SIGTERM by PID (the server saves)
#   lyskomd.sh reset DIR                 stop, the shipped database again, start
#                                        on the same port
#   lyskomd.sh pid DIR                   the server's PID, when running
#
# DIR holds lyskomd.conf, db/ (the database; seeded from the package's
# default database on the first start, kept over a stop and start), log/,
# run/ (pid files) and resolv.conf. LYSKOMD_SEED=en seeds the database with
# English conference names instead of the Swedish ones (with Latin-1
# letters). The shipped database: conferences 1-4, person 5 the
# administrator with every privilege, password "gazonk"; new persons and
# conferences are numbered from 6.
#
# lyskomd looks up the address of every client and cannot be told not to
# (without lookups it stops reading its sockets). It runs in a private mount
# namespace whose /etc/resolv.conf names a loopback answerer (nxdomain.pl)
# that answers every query "no such name": no lookup leaves the machine.
# Where that namespace cannot be made, the server is not started.
script_name=lyskomd.sh
source "$(dirname "$0")/lib.sh"

lyskomd=/usr/sbin/lyskomd
seed_dir=/usr/share/lyskom-server/default
aux_items=/etc/lyskom-server/aux-items.conf

server_pid() { read_pid "$1/run/lyskomd.pid"; }

do_stop() {  # dir
  local dir=$1 pid
  pid=$(server_pid "$dir")
  # SIGTERM makes lyskomd save its database and exit.
  [ -n "$pid" ] && stop_pid "$pid" 20
  pid=$(read_pid "$dir/run/dns.pid")
  [ -n "$pid" ] && stop_pid "$pid" 5
  # A crashed server leaves its lock (a symlink) and its pid file behind.
  rm -f "$dir/run/lyskomd.pid" "$dir/run/dns.pid" "$dir/run/dns.addr" "$dir/db/lyskomd-lock"
}

seed() {  # dir
  local dir=$1 data=lyskomd-data
  [ "${LYSKOMD_SEED:-sv}" = en ] && data=lyskomd-data-en
  rm -rf "$dir/db"
  mkdir -p "$dir/db"
  cp "$seed_dir/$data" "$dir/db/lyskomd-data"
  cp "$seed_dir/lyskomd-texts" "$dir/db/lyskomd-texts"
  cp "$seed_dir/number.txt" "$dir/db/number.txt"
}

write_config() {  # dir port
  cat >"$1/lyskomd.conf" <<EOF
# Written by scripts/servers/lyskomd.sh for a test instance.
Prefix: $1
Client host: ::ffff:127.0.0.1
Client port: $2
Max conferences: 20000
Max texts: 2000000
Force ISO 8859-1: on
Use DNS: yes
DNS log threshold: 10
Ident-authentication: off
Garb: off
Log login: yes
Data file: db/lyskomd-data
Backup file: db/lyskomd-backup
Backup file 2: db/lyskomd-backup-prev
Lock file: db/lyskomd-lock
Text file: db/lyskomd-texts
Text backup file: db/lyskomd-texts-backup
Number file: db/number.txt
Number temp file: db/number.tmp
Backup export directory: db/export
Connection status file: run/lyskomd.clients
Connection status temp file: run/lyskomd.clnt.tmp
Status file: run/status
Nologin file: run/nologin
Pid file: run/lyskomd.pid
Core directory: run/cores
Log file: log/server-log
Log statistics: log/statistics
Memory usage file: log/memory-usage
Aux-item definition file: $aux_items
sendmail path: :
EOF
}

start_dns() {  # dir
  local dir=$1 pid i
  rm -f "$dir/run/dns.addr"
  perl "$servers_lib_dir/nxdomain.pl" "$dir/run/dns.addr" </dev/null >>"$dir/log/dns.log" 2>&1 {nap_fd}>&- &
  pid=$!
  echo "$pid" >"$dir/run/dns.pid"
  for ((i = 0; i < 250; i++)); do
    [ -s "$dir/run/dns.addr" ] && break
    pid_alive "$pid" || { show_logs "$dir/log/dns.log"; die "the DNS answerer did not start"; }
    nap 0.02
  done
  [ -s "$dir/run/dns.addr" ] || die "the DNS answerer did not start"
  printf 'nameserver %s\noptions attempts:1 timeout:1\n' "$(cat "$dir/run/dns.addr")" >"$dir/resolv.conf"
}

do_start() {  # dir [LYSKOM=PORT]
  local dir=$1 port attempt pid i
  shift
  require_root
  require_program "$lyskomd" lyskom-server
  [ -f /etc/protocols ] || unavailable "/etc/protocols is missing (install netbase)"
  [ -f "$aux_items" ] || unavailable "$aux_items is missing (install lyskom-server)"
  require_namespace
  given_LYSKOM=
  parse_ports "LYSKOM" "$@"
  dir=$(instance_dir "$dir" 1)
  do_stop "$dir"
  mkdir -p "$dir/log" "$dir/run/cores"
  [ -f "$dir/db/lyskomd-data" ] || seed "$dir"
  start_dns "$dir"
  for attempt in 1 2 3; do
    port=${given_LYSKOM:-$(free_ports 1)}
    write_config "$dir" "$port"
    rm -f "$dir/run/lyskomd.pid"
    # lyskomd forks into the background and writes its pid file.
    (cd "$dir" && ulimit -c 0 &&
      in_namespace "$dir/resolv.conf" "$lyskomd" "$dir/lyskomd.conf" </dev/null >>"$dir/log/stderr.log" 2>&1) ||
      { show_logs "$dir/log/stderr.log" "$dir/log/server-log"; do_stop "$dir"; die "lyskomd did not start"; }
    for ((i = 0; i < 500; i++)); do
      pid=$(server_pid "$dir")
      [ -n "$pid" ] && break
      nap 0.01
    done
    [ -n "$pid" ] || { show_logs "$dir/log/stderr.log" "$dir/log/server-log"; do_stop "$dir"; die "lyskomd wrote no pid file"; }
    # The greeting, then get-time: answered once the server serves requests.
    if await_server "$pid" "$port" 30 'A5Hprobe\n1 35\n' '^=1 ' >/dev/null; then
      publish_ports "$dir" "LYSKOM=$port"
      return 0
    fi
    do_stop "$dir"
    # A port picked here may have been taken in between: try another.
    [ -z "$given_LYSKOM" ] || break
  done
  show_logs "$dir/log/stderr.log" "$dir/log/server-log"
  die "lyskomd did not answer"
}

do_reset() {  # dir
  local dir=$1 port
  port=$(port_of "$dir" LYSKOM)
  do_stop "$dir"
  seed "$dir"
  do_start "$dir" ${port:+LYSKOM=$port}
}

server_pids() { server_pid "$1"; }

run_command "$@"
