#!/usr/bin/env bash
# A private INN news server for the tests, on 127.0.0.1 only.
#
#   inn.sh start DIR [NNTP=PORT] [NNTP_AUTH=PORT] [NNTPS=PORT]
#       prints NNTP=, NNTP_AUTH= and NNTPS= lines once all answer
#   inn.sh stop DIR                     SIGTERM by PID (innd, the nnrpd daemons)
#   inn.sh reset DIR                    stop, every group empty again, start
#                                       on the same ports
#   inn.sh newgroup DIR NAME [FLAG]     a new group at run time (FLAG y, n, m)
#   inn.sh inject DIR [FILE]            an article (FILE or standard input, LF
#                                       line ends, with Message-ID and Path)
#                                       fed as a peer would (IHAVE): headers
#                                       with raw 8-bit bytes, headers only and
#                                       long lines get in; prints the reply
#   inn.sh pid DIR                      the PIDs of innd and the nnrpd daemons
#
# NNTP is innd: every client from 127.0.0.1 is a reader (no feeding peers),
# may read, post and see NEWNEWS without logging in (access RPAN), and may
# log in with AUTHINFO USER/PASS. NNTP_AUTH is an nnrpd daemon that demands
# AUTHINFO before anything else (480 until then). Both offer STARTTLS;
# NNTPS is a reader like NNTP's that speaks TLS at once (nnrpd -S). The
# certificate is DIR/tls/good.pem, by a test CA clients trust in
# DIR/tls/ca.pem (make_test_certs in lib.sh). Each AUTHINFO attempt is
# logged as "login attempt: user=<NAME>" in DIR/log/logins.log.
# Users: alice / alice-pw, bob / bob-pw. Groups: test.a, test.b, test.Mixed (names are case-sensitive)
# and INN's own control, control.cancel and junk. Everything (configuration,
# active file, history, spool, overview, logs) lives under DIR; the servers
# run as the user news.
script_name=inn.sh
source "$(dirname "$0")/lib.sh"

news_bin=/usr/lib/news/bin
innd=$news_bin/innd
nnrpd=$news_bin/nnrpd
news_users="alice bob"
test_groups="test.a test.b test.Mixed"

innd_pid() { read_pid "$1/run/innd.pid.own"; }
nnrpd_pid() { read_pid "$1/run/nnrpd.pid.own"; }
nnrpd_tls_pid() { read_pid "$1/run/nnrpd-tls.pid.own"; }

as_news() {  # command...
  INNCONF="$dir/etc/inn.conf" setpriv --reuid=news --regid=news --init-groups "$@"
}

do_stop() {  # dir
  local dir=$1 pid port
  port=$(port_of "$dir" NNTP)
  for pid in $(nnrpd_pid "$dir") $(nnrpd_tls_pid "$dir"); do stop_pid "$pid" 10; done
  pid=$(innd_pid "$dir")
  # innd acts on SIGTERM at its next wake-up: a connection wakes it.
  if [ -n "$pid" ]; then
    if [ -n "$port" ]; then stop_pid "$pid" 20 poke_port "$port"; else stop_pid "$pid" 20; fi
  fi
  rm -f "$dir"/run/*.pid "$dir"/run/*.pid.own "$dir"/run/control "$dir"/run/nntpin \
        "$dir"/run/LOCK* "$dir"/run/ctlinnd* 2>/dev/null || true
}

write_inn_conf() {  # dir port
  local dir=$1 port=$2
  # The package's settings, with every path, the port and the address ours.
  grep -v -E '^[[:space:]]*(path[a-z]*|port|nnrpdpostport|bindaddress6?|domain|pathhost|server|mta|mailcmd|ovmethod|hismethod|allownewnews|docancels|doinnwatch|pgpverify|status|timer|organization|readerswhenstopped|nnrpdloadlimit|maxconnections|logipaddr|artcutoff|tls[a-z0-9]*)[[:space:]]*:' \
    /etc/news/inn.conf >"$dir/etc/inn.conf.tmp"
  cat >>"$dir/etc/inn.conf.tmp" <<EOF

# Written by scripts/servers/inn.sh for a test instance.
domain:                 test.invalid
pathhost:               news.test.invalid
server:                 127.0.0.1
port:                   $port
nnrpdpostport:          $port
bindaddress:            127.0.0.1
mta:                    "/bin/true %s"
mailcmd:                /bin/true
organization:           "Orbalux test server"
ovmethod:               tradindexed
hismethod:              hisv6
allownewnews:           true
docancels:              all
doinnwatch:             false
pgpverify:              false
status:                 0
timer:                  0
readerswhenstopped:     false
nnrpdloadlimit:         0
maxconnections:         200
logipaddr:              true
artcutoff:              0
pathnews:               /usr/lib/news
pathbin:                $news_bin
pathcontrol:            $news_bin/control
pathfilter:             $dir/etc/filter
pathetc:                $dir/etc
pathdb:                 $dir/db
pathrun:                $dir/run
pathlog:                $dir/log
pathhttp:               $dir/http
pathspool:              $dir/spool
patharticles:           $dir/spool/articles
pathoverview:           $dir/spool/overview
pathoutgoing:           $dir/spool/outgoing
pathincoming:           $dir/spool/incoming
patharchive:            $dir/spool/archive
pathtmp:                $dir/tmp
# nnrpd offers STARTTLS with these, and speaks TLS at once with -S.
tlscapath:              $dir/tls
tlscertfile:            $dir/tls/good.pem
tlskeyfile:             $dir/tls/good.key
tlsprotocols:           [ TLSv1.2 TLSv1.3 ]
EOF
  mv "$dir/etc/inn.conf.tmp" "$dir/etc/inn.conf"
}

write_fixed_config() {  # dir
  local dir=$1 u g
  rm -rf "$dir/etc"
  cp -r /etc/news "$dir/etc"
  # No peers: every connection from here is a reader.
  printf '# No peers: every client is handed to nnrpd.\n' >"$dir/etc/incoming.conf"
  printf 'ME:!*/!local::\n' >"$dir/etc/newsfeeds"
  : >"$dir/etc/passwd.nntp"
  # Log-ins for AUTHINFO (crypt(3) hashes, as ckpasswd -f reads them).
  for u in $news_users; do
    perl -e 'print "$ARGV[0]:", crypt($ARGV[1], "\$6\$orbalux\$"), "\n"' "$u" "$u-pw"
  done >"$dir/etc/newsusers"
  # ckpasswd behind a script that logs each user name it is given first
  # (the test fixture's LoginAttempted reads the log).
  cat >"$dir/etc/logged-ckpasswd" <<EOF
#!/bin/sh
# Written by scripts/servers/inn.sh: ckpasswd, each log-in attempt logged.
cr=\$(printf '\\r')
input=
while IFS= read -r line; do
  input="\$input\$line
"
  case "\$line" in
    ClientAuthname:*)
      user=\${line#ClientAuthname: }
      printf 'login attempt: user=<%s>\\n' "\${user%"\$cr"}" >>"$dir/log/logins.log" ;;
    ".\$cr"|.) break ;;
  esac
done
printf '%s' "\$input" | $news_bin/auth/passwd/ckpasswd -f "$dir/etc/newsusers"
EOF
  chmod 755 "$dir/etc/logged-ckpasswd"
  cat >"$dir/etc/readers.conf" <<EOF
# Written by scripts/servers/inn.sh: localhost reads, posts and sees
# NEWNEWS without logging in, and may log in.
auth "localhost" {
    hosts: "localhost, 127.0.0.1, ::1, stdin"
    auth: "$dir/etc/logged-ckpasswd"
    default: "<localhost>"
}
access "localhost" {
    users: "*"
    newsgroups: "*"
    access: RPAN
}
EOF
  cat >"$dir/etc/readers-auth.conf" <<EOF
# Written by scripts/servers/inn.sh: nothing before AUTHINFO.
auth "login" {
    hosts: "localhost, 127.0.0.1, ::1"
    auth: "$dir/etc/logged-ckpasswd"
}
access "login" {
    users: "*"
    newsgroups: "*"
    access: RPAN
}
EOF
}

write_groups() {  # dir
  local dir=$1 g now
  now=$(date +%s)
  mkdir -p "$dir/db"
  {
    printf '%s 0000000000 0000000001 %s\n' control n control.cancel n junk n
    for g in $test_groups; do printf '%s 0000000000 0000000001 y\n' "$g"; done
  } >"$dir/db/active"
  {
    for g in control control.cancel junk $test_groups; do printf '%s %s orbalux\n' "$g" "$now"; done
  } >"$dir/db/active.times"
  {
    printf 'control\tVarious control messages (no posting).\n'
    printf 'control.cancel\tCancel messages (no posting).\n'
    printf 'junk\tUnfiled articles (no posting).\n'
    for g in $test_groups; do printf '%s\tTest group %s.\n' "$g" "$g"; done
  } >"$dir/db/newsgroups"
  : >"$dir/db/history"
}

# Everything but the configuration back to the start: empty groups, history,
# spool and overview.
fresh_data() {  # dir
  local dir=$1
  # The INN programs run here must find this instance's paths, not the system's.
  grep -q "^pathdb: *$dir/db\$" "$dir/etc/inn.conf" 2>/dev/null || die "no inn.conf of this instance"
  rm -rf "$dir/db" "$dir/spool" "$dir/tmp" "$dir/log"
  write_groups "$dir"
  mkdir -p "$dir/spool/articles" "$dir/spool/overview" "$dir/spool/outgoing" \
           "$dir/spool/incoming/tmp" "$dir/spool/incoming/bad" "$dir/spool/archive" \
           "$dir/tmp" "$dir/log" "$dir/run" "$dir/http"
  chown -R news:news "$dir/db" "$dir/spool" "$dir/tmp" "$dir/log" "$dir/run" "$dir/http"
  (cd "$dir/db" && as_news "$news_bin/makedbz" -i -o) >/dev/null
}

do_start() {  # dir [NAME=PORT...]
  local dir=$1 attempt nntp auth nntps ipid npid spid ok certs
  shift
  require_root
  require_program "$innd" inn2
  require_program "$nnrpd" inn2
  getent passwd news >/dev/null || unavailable "no user news (install inn2)"
  command -v setpriv >/dev/null || unavailable "setpriv is missing (util-linux)"
  require_namespace
  given_NNTP= given_NNTP_AUTH= given_NNTPS=
  parse_ports "NNTP NNTP_AUTH NNTPS" "$@"
  dir=$(instance_dir "$dir" 1)
  setpriv --reuid=news --regid=news --init-groups test -x "$dir" ||
    die "the user news cannot reach $dir: let others search every folder above it"
  do_stop "$dir"
  # The certificates are made while the rest is prepared.
  make_test_certs "$dir" news &
  certs=$!
  write_fixed_config "$dir"
  # Port 0 until the ports are picked: the programs run before need the paths.
  write_inn_conf "$dir" 0
  [ -f "$dir/db/active" ] || fresh_data "$dir"
  mkdir -p "$dir/run"
  chown news:news "$dir/run"
  wait "$certs" || exit $?
  write_loopback_resolv "$dir/resolv.conf"
  for attempt in 1 2 3; do
    read -r -d '' nntp auth nntps < <(free_ports 3) || true
    nntp=${given_NNTP:-$nntp}; auth=${given_NNTP_AUTH:-$auth}; nntps=${given_NNTPS:-$nntps}
    write_inn_conf "$dir" "$nntp"
    chown -R news:news "$dir/etc"
    # innd in the foreground (-f), as news; -c 0: no article is too old.
    (cd "$dir/run" && INNCONF="$dir/etc/inn.conf" in_namespace "$dir/resolv.conf" \
      setpriv --reuid=news --regid=news --init-groups "$innd" -f -c 0) \
      </dev/null >>"$dir/log/innd.stderr" 2>&1 &
    ipid=$!
    echo "$ipid" >"$dir/run/innd.pid.own"
    # A daemon nnrpd (foreground, -f) with the log-in-only readers file.
    (cd "$dir/run" && INNCONF="$dir/etc/inn.conf" in_namespace "$dir/resolv.conf" \
      setpriv --reuid=news --regid=news --init-groups "$nnrpd" -D -f -p "$auth" -b 127.0.0.1 -c readers-auth.conf) \
      </dev/null >>"$dir/log/nnrpd.stderr" 2>&1 &
    npid=$!
    echo "$npid" >"$dir/run/nnrpd.pid.own"
    # And one that speaks TLS from the first byte (-S), readers as on NNTP.
    (cd "$dir/run" && INNCONF="$dir/etc/inn.conf" in_namespace "$dir/resolv.conf" \
      setpriv --reuid=news --regid=news --init-groups "$nnrpd" -D -f -S -p "$nntps" -b 127.0.0.1) \
      </dev/null >>"$dir/log/nnrpd-tls.stderr" 2>&1 &
    spid=$!
    echo "$spid" >"$dir/run/nnrpd-tls.pid.own"
    ok=1
    await_server "$ipid" "$nntp" 30 '' '^20[01] ' >/dev/null || ok=0
    [ $ok = 1 ] && { await_server "$npid" "$auth" 30 '' '^20[01] ' >/dev/null || ok=0; }
    [ $ok = 1 ] && { await_listening "$spid" "$nntps" 30 || ok=0; }
    publish_ports "$dir" "NNTP=$nntp" "NNTP_AUTH=$auth" "NNTPS=$nntps" >/dev/null
    if [ $ok = 1 ]; then
      cat "$dir/ports"
      return 0
    fi
    do_stop "$dir"
    [ -z "$given_NNTP$given_NNTP_AUTH$given_NNTPS" ] || break
  done
  show_logs "$dir/log/innd.stderr" "$dir/log/nnrpd.stderr" "$dir/log/nnrpd-tls.stderr" "$dir/log/news.err" "$dir/log/news.notice" "$dir/log/errlog"
  die "innd or nnrpd did not answer"
}

do_newgroup() {  # dir name [flag]
  local dir=$1 name=$2 flag=${3:-y}
  [[ "$name" =~ ^[A-Za-z0-9][A-Za-z0-9+_.-]*$ ]] || die "bad group name '$name'"
  [[ "$flag" =~ ^[ynm]$ ]] || die "bad flag '$flag' (y, n or m)"
  as_news "$news_bin/ctlinnd" -s newgroup "$name" "$flag" orbalux
}

# Feeds one article through innd's local socket as rnews does (IHAVE): innd
# takes it as from a peer, so raw 8-bit headers and long lines get in where
# POST refuses them. Succeeds only when the article is then stored.
do_inject() {  # dir [file]
  local dir=$1 file=${2:-} tmp id out rc=0
  tmp=$(mktemp "$dir/tmp/inject.XXXXXX")
  if [ -n "$file" ]; then cat -- "$file" >"$tmp"; else cat >"$tmp"; fi
  chown news:news "$tmp"
  id=$(sed -n '/^\r\{0,1\}$/q; s/^[Mm][Ee][Ss][Ss][Aa][Gg][Ee]-[Ii][Dd]:[[:space:]]*\(<[^>]*>\).*/\1/p' "$tmp" | head -n 1)
  [ -n "$id" ] || { rm -f "$tmp"; die "the article has no Message-ID"; }
  out=$(cd "$dir/tmp" && as_news "$news_bin/rnews" -N -v "$tmp" 2>&1) || rc=$?
  rm -f "$tmp"
  # rnews exits 0 when innd refuses the article: ask the history.
  if [ $rc -ne 0 ] || [ -z "$(as_news "$news_bin/grephistory" -e "$id" 2>/dev/null)" ]; then
    [ -n "$out" ] && echo "$out" >&2
    die "innd did not store the article $id"
  fi
}

# Every group empty again: a stop, fresh data, a start on the same ports.
do_reset() {  # dir
  local dir=$1 nntp auth nntps
  nntp=$(port_of "$dir" NNTP); auth=$(port_of "$dir" NNTP_AUTH); nntps=$(port_of "$dir" NNTPS)
  do_stop "$dir"
  fresh_data "$dir"
  do_start "$dir" ${nntp:+NNTP=$nntp} ${auth:+NNTP_AUTH=$auth} ${nntps:+NNTPS=$nntps}
}

server_pids() {  # dir
  local i n s
  i=$(innd_pid "$1"); n=$(nnrpd_pid "$1"); s=$(nnrpd_tls_pid "$1")
  [ -n "$i" ] && [ -n "$n" ] && [ -n "$s" ] && echo "$i $n $s"
  return 0
}

extra_command() {  # command dir args...
  local cmd=$1 dir
  dir=$(instance_dir "$2" 0)
  shift 2
  require_root
  case "$cmd" in
    newgroup)
      [ $# -ge 1 ] || die "usage: inn.sh newgroup DIR NAME [FLAG]"
      do_newgroup "$dir" "$@" ;;
    inject) do_inject "$dir" "$@" ;;
    *) die "unknown command $cmd (start, stop, reset, newgroup, inject, pid)" ;;
  esac
}

run_command "$@"
