#!/usr/bin/env bash
# A private mail system for the tests, on 127.0.0.1 only: exim (SMTP)
# delivers into maildirs that dovecot (POP3) serves, so a letter sent can be
# fetched back.
#
#   mail.sh start DIR [NAME=PORT...]
#       prints a NAME=PORT line for each port below once both servers answer
#   mail.sh stop DIR                   SIGTERM by PID to both
#   mail.sh reset DIR                  empties every mailbox (the servers run on)
#   mail.sh adduser DIR USER PASSWORD  a new mailbox and POP3/SMTP log-in
#   mail.sh deliver DIR USER [FILE]    puts a letter (FILE or standard input,
#                                      as it is) into USER's Maildir/new;
#                                      prints the file's path
#   mail.sh pid DIR                    the PIDs of exim and dovecot
#
# exim: every recipient, whatever its domain, is delivered into
# DIR/mail/LOCALPART/Maildir when that folder exists, else into
# DIR/mail/catchall/Maildir; nothing is ever sent on. The local part
# "refuse" is refused with 550. SMTP_AUTH demands AUTH (PLAIN or LOGIN,
# without encryption) before MAIL (530 otherwise); both ports offer it.
# dovecot: POP3 with USER/PASS and SASL PLAIN, LOGIN and APOP.
#
# TLS, with the test certificates of DIR/tls (make_test_certs in lib.sh;
# clients trust DIR/tls/ca.pem):
#   SMTP, SMTP_AUTH     offer STARTTLS (good.pem)
#   SMTP_NOTLS          SMTP's twin without STARTTLS
#   SMTPS               TLS at once (good.pem), AUTH demanded as on SMTP_AUTH
#   SMTPS_WRONGHOST, SMTPS_EXPIRED, SMTPS_UNKNOWNCA, SMTPS_SELFSIGNED
#                       the same, each serving that faulty certificate
#   POP3                offers STLS; a password is taken without TLS too
#   POP3S               TLS at once
#   POP3_TLSONLY        offers STLS and refuses every log-in before it
# Each log-in attempt is logged with the user name (exim: "login attempt:
# user=<NAME>" in exim/log/mainlog; dovecot: its log-in lines in
# dovecot/log/dovecot.log).
# Users (log-in / password, for POP3 and SMTP AUTH alike): alice / alice-pw,
# bob / bob-pw, carol / carol-pw. Mail files belong to uid/gid 65534.
script_name=mail.sh
source "$(dirname "$0")/lib.sh"

exim=/usr/sbin/exim4
dovecot=/usr/sbin/dovecot
mail_uid=65534
mail_gid=65534
base_users="alice bob carol"

exim_pid() { read_pid "$1/exim/run/daemon.pid"; }
dovecot_pid() { read_pid "$1/dovecot/run/master.pid.own"; }

do_stop() {  # dir
  local dir=$1 pid
  pid=$(exim_pid "$dir")
  [ -n "$pid" ] && stop_pid "$pid" 10
  pid=$(dovecot_pid "$dir")
  [ -n "$pid" ] && stop_pid "$pid" 10
  rm -f "$dir/exim/run/daemon.pid" "$dir/exim/run/exim.pid" "$dir/dovecot/run/master.pid.own"
  # A dovecot that was killed leaves its sockets behind, and the next one
  # would take them for a running instance.
  [ -d "$dir/dovecot/run" ] && find "$dir/dovecot/run" -mindepth 1 -delete
  return 0
}

# A mailbox: DIR/mail/USER/Maildir with cur, new and tmp, owned by 65534.
make_maildir() {  # dir user
  local home=$1/mail/$2
  mkdir -p "$home/Maildir/cur" "$home/Maildir/new" "$home/Maildir/tmp"
  chown -R "$mail_uid:$mail_gid" "$home"
  chmod 700 "$home" "$home/Maildir" "$home/Maildir/cur" "$home/Maildir/new" "$home/Maildir/tmp"
}

check_user() {  # name
  [[ "$1" =~ ^[a-z0-9][a-z0-9._-]*$ && ${#1} -le 64 ]] || die "bad user name '$1' (a-z 0-9 . _ -, lower case)"
  [ "$1" != catchall ] && [ "$1" != refuse ] || die "'$1' is reserved"
}

add_user() {  # dir user password
  local dir=$1 user=$2 pass=$3
  check_user "$user"
  [[ "$pass" != *:* && "$pass" != *$'\n'* && -n "$pass" ]] || die "a password may not be empty or hold ':' or a line end"
  make_maildir "$dir" "$user"
  # dovecot's passwd-file (read again when it changes) and exim's lsearch file.
  grep -v "^$user:" "$dir/dovecot/users" >"$dir/dovecot/users.tmp" 2>/dev/null || true
  printf '%s:{PLAIN}%s:%s:%s::%s::\n' "$user" "$pass" "$mail_uid" "$mail_gid" "$dir/mail/$user" >>"$dir/dovecot/users.tmp"
  mv "$dir/dovecot/users.tmp" "$dir/dovecot/users"
  grep -v "^$user:" "$dir/exim/passwd" >"$dir/exim/passwd.tmp" 2>/dev/null || true
  printf '%s: %s\n' "$user" "$pass" >>"$dir/exim/passwd.tmp"
  mv "$dir/exim/passwd.tmp" "$dir/exim/passwd"
  chmod 644 "$dir/dovecot/users" "$dir/exim/passwd"
  await_pop3_login "$dir" "$user" "$pass"
}

# dovecot looks at its passwd-file at most once a second: when it runs, wait
# until it takes the new log-in, so that a test may use it at once.
await_pop3_login() {  # dir user password
  local pid port
  pid=$(dovecot_pid "$1")
  port=$(port_of "$1" POP3)
  pid_alive "$pid" && [ -n "$port" ] || return 0
  perl -MIO::Socket::INET -MTime::HiRes=time,sleep -e '
    my ($port, $user, $pass) = @ARGV;
    my $end = time + 5;
    while (time < $end) {
      my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $port, Timeout => 2) or exit 1;
      my $greeting = <$s>;
      print $s "USER $user\r\n"; my $r1 = <$s>;
      print $s "PASS $pass\r\n"; my $r2 = <$s> // "";
      print $s "QUIT\r\n"; close $s;
      exit 0 if $r2 =~ /^\+OK/;
      sleep 0.1;
    }
    exit 1' "$port" "$2" "$3" >/dev/null 2>&1 || die "dovecot did not take the new log-in $2"
}

# exim's TLS certificate by the port a client came to: the good one but on
# the ports that serve a faulty one.
exim_cert_by_port() {
  local expr=good pair
  for pair in "$wronghost:wronghost" "$expired:expired" "$unknownca:unknownca" "$selfsigned:selfsigned"; do
    expr="\${if eq{\$received_port}{${pair%%:*}}{${pair#*:}}{$expr}}"
  done
  echo "$expr"
}

write_exim_config() {  # dir (ports in the variables do_start sets)
  local dir=$1 cert
  cert=$(exim_cert_by_port)
  cat >"$dir/exim/exim.conf" <<EOF
# Written by scripts/servers/mail.sh for a test instance. Nothing leaves
# this machine: there is no remote transport, and no lookup is made.
# A delivery is a new exim process reading this file (not one of the
# system's trusted configurations): started by the exim user it would lose
# root and could not become 65534. Running as root throughout keeps it.
exim_user = root
exim_group = root
primary_hostname = mail.test.invalid
qualify_domain = test.invalid
spool_directory = $dir/exim/spool
log_file_path = $dir/exim/log/%slog
pid_file_path = $dir/exim/run/exim.pid
local_interfaces = 127.0.0.1
daemon_smtp_ports = $smtp : $auth : $notls : $smtps : $wronghost : $expired : $unknownca : $selfsigned
host_lookup =
rfc1413_hosts =
# STARTTLS on every plain port but SMTP_NOTLS; TLS from the first byte on
# SMTPS and on the ports of the faulty certificates.
tls_advertise_hosts = \${if eq{\$received_port}{$notls}{}{*}}
tls_on_connect_ports = $smtps : $wronghost : $expired : $unknownca : $selfsigned
tls_certificate = $dir/tls/$cert.pem
tls_privatekey = $dir/tls/$cert.key
tls_verify_hosts =
tls_try_verify_hosts =
auth_advertise_hosts = *
keep_environment =
message_size_limit = 200M
smtp_accept_max = 100
smtp_accept_queue_per_connection = 0
smtp_receive_timeout = 60s
acl_smtp_mail = acl_check_mail
acl_smtp_rcpt = acl_check_rcpt

begin acl

acl_check_mail:
  deny    condition = \${if inlist{\$received_port}{$auth : $smtps : $wronghost : $expired : $unknownca : $selfsigned}}
          !authenticated = *
          message = 530 5.7.0 Authentication required
  accept

acl_check_rcpt:
  deny    local_parts = ^[.] : ^.*[@%!/|]
          message = 550 5.1.3 Bad local part
  deny    local_parts = refuse
          message = 550 5.1.1 <\$local_part@\$domain>: this mailbox refuses every letter
  accept

# Every password an authenticator is given is logged first (LoginAttempted
# in the test fixture reads it), whether it is right or not.
acl_log_login:
  warn    logwrite = login attempt: user=<\$acl_arg1> port=\$received_port
  accept

begin routers

mailbox:
  driver = accept
  local_parts = dsearch;$dir/mail
  transport = maildir

catchall:
  driver = accept
  transport = maildir

begin transports

# The mailbox router found the local part's folder (\$local_part_data, not
# the tainted \$local_part); after the catch-all router it is empty.
maildir:
  driver = appendfile
  directory = $dir/mail/\${if eq{\$local_part_data}{}{catchall}{\$local_part_data}}/Maildir
  maildir_format
  delivery_date_add
  envelope_to_add
  return_path_add
  user = $mail_uid
  group = $mail_gid
  mode = 0600

begin retry

*  *  F,2m,10s

begin authenticators

plain:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_condition = \${if and{{acl{{acl_log_login}{\$auth2}}}{!eq{\$auth2}{}}{eq{\$auth3}{\${lookup{\$auth2}lsearch{$dir/exim/passwd}}}}}}
  server_set_id = \$auth2

login:
  driver = plaintext
  public_name = LOGIN
  server_prompts = Username:: : Password::
  server_condition = \${if and{{acl{{acl_log_login}{\$auth1}}}{!eq{\$auth1}{}}{eq{\$auth2}{\${lookup{\$auth1}lsearch{$dir/exim/passwd}}}}}}
  server_set_id = \$auth1
EOF
  chmod 644 "$dir/exim/exim.conf"
}

write_dovecot_config() {  # dir (ports in the variables do_start sets)
  local dir=$1
  cat >"$dir/dovecot/dovecot.conf" <<EOF
# Written by scripts/servers/mail.sh for a test instance.
base_dir = $dir/dovecot/run
state_dir = $dir/dovecot/state
log_path = $dir/dovecot/log/dovecot.log
instance_name = orbalux-test-pop3
protocols = pop3
listen = 127.0.0.1
# STLS on POP3, TLS from the first byte on POP3S; a password is taken
# without TLS as well (the plain tests send one).
ssl = yes
ssl_cert = <$dir/tls/good.pem
ssl_key = <$dir/tls/good.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login apop
auth_failure_delay = 0
mail_location = maildir:~/Maildir
first_valid_uid = $mail_uid
first_valid_gid = $mail_gid
pop3_uidl_format = %08Xu%08Xv

# dovecot takes every connection from the machine itself for a secure one
# (ssl = required and disable_plaintext_auth spare it), so POP3_TLSONLY
# refuses a log-in without TLS here: %{secured} is "TLS" after STLS and
# "secured" on a plain local connection.
passdb {
  driver = passwd-file
  args = username_format=%{lport}-%{secured} $dir/dovecot/plain-refused
  deny = yes
}
passdb {
  driver = passwd-file
  args = $dir/dovecot/users
  default_fields = nodelay=yes
}
userdb {
  driver = passwd-file
  args = $dir/dovecot/users
}

service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $pop3
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $pop3s
    ssl = yes
  }
  inet_listener pop3_tlsonly {
    address = 127.0.0.1
    port = $pop3_tlsonly
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = 0
  }
}
# Without this, one failed log-in makes every later one from 127.0.0.1 wait.
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
EOF
  # Every log-in on POP3_TLSONLY but one after STLS.
  printf '%s-secured:::::::\n%s-:::::::\n' "$pop3_tlsonly" "$pop3_tlsonly" >"$dir/dovecot/plain-refused"
  chmod 644 "$dir/dovecot/dovecot.conf" "$dir/dovecot/plain-refused"
}

prepare() {  # dir
  local dir=$1 u
  mkdir -p "$dir/exim/spool" "$dir/exim/log" "$dir/exim/run" \
           "$dir/dovecot/run" "$dir/dovecot/state" "$dir/dovecot/log" "$dir/mail"
  chmod 755 "$dir/mail"
  if [ ! -f "$dir/dovecot/users" ]; then
    : >"$dir/dovecot/users"
    : >"$dir/exim/passwd"
    for u in $base_users; do add_user "$dir" "$u" "$u-pw"; done
  fi
  make_maildir "$dir" catchall
  # Deliveries and dovecot's mail processes run as 65534.
  setpriv --reuid="$mail_uid" --regid="$mail_gid" --clear-groups test -x "$dir/mail" ||
    die "uid $mail_uid cannot reach $dir/mail: let others search every folder above it"
  write_loopback_resolv "$dir/resolv.conf"
}

# The ports, as the start prints them (NAME=PORT) and the variables holding
# them: SMTP=smtp, SMTP_AUTH=auth, ...
mail_ports="SMTP:smtp SMTP_AUTH:auth SMTP_NOTLS:notls SMTPS:smtps SMTPS_WRONGHOST:wronghost
  SMTPS_EXPIRED:expired SMTPS_UNKNOWNCA:unknownca SMTPS_SELFSIGNED:selfsigned POP3:pop3 POP3S:pop3s POP3_TLSONLY:pop3_tlsonly"

do_start() {  # dir [NAME=PORT...]
  local dir=$1 attempt epid dpid ok pair given=0 given_name free port lines certs
  local smtp auth notls smtps wronghost expired unknownca selfsigned pop3 pop3s pop3_tlsonly
  shift
  require_root
  require_program "$exim" exim4-daemon-light
  require_program "$dovecot" dovecot-core
  [ -x /usr/lib/dovecot/pop3 ] || unavailable "/usr/lib/dovecot/pop3 is missing (install dovecot-pop3d)"
  getent passwd dovenull >/dev/null || unavailable "no user dovenull (install dovecot-core)"
  command -v setpriv >/dev/null || unavailable "setpriv is missing (util-linux)"
  require_namespace
  for pair in $mail_ports; do printf -v "given_${pair%%:*}" '%s' ''; done
  parse_ports "$(for pair in $mail_ports; do printf '%s ' "${pair%%:*}"; done)" "$@"
  [ $# -eq 0 ] || given=1
  dir=$(instance_dir "$dir" 1)
  do_stop "$dir"
  # The certificates are made while the rest is prepared.
  make_test_certs "$dir" root &
  certs=$!
  prepare "$dir"
  wait "$certs" || exit $?
  for attempt in 1 2 3; do
    # Each port: the one given, or a free one.
    free=($(free_ports $(echo $mail_ports | wc -w)))
    lines=()
    for pair in $mail_ports; do
      given_name="given_${pair%%:*}"
      port=${!given_name:-${free[${#lines[@]}]}}
      printf -v "${pair#*:}" '%s' "$port"
      lines+=("${pair%%:*}=$port")
    done
    write_exim_config "$dir"
    write_dovecot_config "$dir"
    # Both in the foreground, in the background of this script: $! is each
    # server's own PID (unshare and sh exec it).
    in_namespace "$dir/resolv.conf" "$exim" -C "$dir/exim/exim.conf" -bdf \
      -oX "$smtp:$auth:$notls:$smtps:$wronghost:$expired:$unknownca:$selfsigned" \
      </dev/null >>"$dir/exim/log/stderr.log" 2>&1 &
    epid=$!
    echo "$epid" >"$dir/exim/run/daemon.pid"
    in_namespace "$dir/resolv.conf" "$dovecot" -F -c "$dir/dovecot/dovecot.conf" \
      </dev/null >>"$dir/dovecot/log/stderr.log" 2>&1 &
    dpid=$!
    echo "$dpid" >"$dir/dovecot/run/master.pid.own"
    ok=1
    # Each server answers on its first port and listens on the others (the
    # TLS ones wait for the client to speak first); the fixture's tests
    # check each port further.
    await_server "$epid" "$smtp" 30 '' '^220 ' >/dev/null || ok=0
    [ $ok = 1 ] && { await_listening "$epid" "$auth $notls $smtps $wronghost $expired $unknownca $selfsigned" 30 || ok=0; }
    [ $ok = 1 ] && { await_server "$dpid" "$pop3" 30 '' '^\+OK' >/dev/null || ok=0; }
    [ $ok = 1 ] && { await_listening "$dpid" "$pop3s $pop3_tlsonly" 30 || ok=0; }
    if [ $ok = 1 ]; then
      publish_ports "$dir" "${lines[@]}"
      return 0
    fi
    do_stop "$dir"
    [ $given = 0 ] || break
  done
  show_logs "$dir/exim/log/stderr.log" "$dir/exim/log/mainlog" "$dir/exim/log/paniclog" \
            "$dir/dovecot/log/stderr.log" "$dir/dovecot/log/dovecot.log"
  die "exim or dovecot did not answer"
}

# Empties every mailbox: letters and dovecot's own files in each Maildir.
do_reset() {  # dir
  local dir=$1 m
  for m in "$dir"/mail/*/Maildir; do
    [ -d "$m" ] || continue
    find "$m" -mindepth 1 -maxdepth 1 ! -name cur ! -name new ! -name tmp -exec rm -rf {} +
    find "$m/cur" "$m/new" "$m/tmp" -mindepth 1 -delete
  done
}

do_deliver() {  # dir user [file]
  local dir=$1 user=$2 file=${3:-} m name
  m=$dir/mail/$user/Maildir
  [ -d "$m/new" ] || die "no mailbox $user in $dir"
  # Maildir: written into tmp/ under a unique name, then moved to new/.
  name="$(date +%s.M%6N)P$$R$RANDOM$RANDOM.orbalux"
  if [ -n "$file" ]; then cat -- "$file" >"$m/tmp/$name"; else cat >"$m/tmp/$name"; fi
  chown "$mail_uid:$mail_gid" "$m/tmp/$name"
  chmod 600 "$m/tmp/$name"
  mv "$m/tmp/$name" "$m/new/$name"
  echo "$m/new/$name"
}

server_pids() {  # dir
  local e d
  e=$(exim_pid "$1"); d=$(dovecot_pid "$1")
  [ -n "$e" ] && [ -n "$d" ] && echo "$e $d"
  return 0
}

extra_command() {  # command dir args...
  local cmd=$1 dir=$2
  shift 2
  case "$cmd" in
    adduser)
      [ $# -eq 2 ] || die "usage: mail.sh adduser DIR USER PASSWORD"
      require_root; add_user "$(instance_dir "$dir" 0)" "$1" "$2" ;;
    deliver)
      [ $# -ge 1 ] || die "usage: mail.sh deliver DIR USER [FILE]"
      require_root; do_deliver "$(instance_dir "$dir" 0)" "$@" ;;
    *) die "unknown command $cmd (start, stop, reset, adduser, deliver, pid)" ;;
  esac
}

run_command "$@"
