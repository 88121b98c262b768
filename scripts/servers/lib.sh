# Shared by the server scripts beside this file (sourced, not run).
#
# Every instance lives in one folder given on the command line: its
# configuration, data, logs, pid files and a file "ports" with the lines the
# start command printed (NAME=PORT). Servers listen on 127.0.0.1 only, on
# ports picked here (or given as NAME=PORT arguments), and are stopped by the
# PIDs recorded in the folder, never by name.
#
# Exit codes of the scripts: 0 done; 77 this machine cannot run the server
# (not root, package missing, no private mount namespace): the tests skip;
# anything else is a failure.

set -euo pipefail
umask 022

servers_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

die() { echo "$script_name: $*" >&2; exit 1; }
unavailable() { echo "$script_name: cannot run here: $*" >&2; exit 77; }

require_root() {
  [ "$EUID" -eq 0 ] || unavailable "needs root (private mount namespaces, server users)"
}
require_program() {  # path, package
  [ -x "$1" ] || unavailable "$1 is missing (install $2: bash scripts/deps.sh --with-servers)"
}

# The instance folder as an absolute path, created when asked to.
instance_dir() {  # dir, create(0/1)
  local d=$1
  [ -n "$d" ] || die "no instance folder given"
  if [ "$2" = 1 ]; then mkdir -p "$d"; fi
  [ -d "$d" ] || die "no instance folder $d"
  (cd "$d" && pwd -P)
}

# Ports given on the command line as NAME=PORT, checked against the names
# the server knows. Sets given_NAME variables.
parse_ports() {  # "NAME1 NAME2 ..." args...
  local names=" $1 " arg name value
  shift
  for arg in "$@"; do
    name=${arg%%=*}; value=${arg#*=}
    [[ "$arg" == *=* && "$names" == *" $name "* ]] || die "unknown argument $arg (ports: $names)"
    [[ "$value" =~ ^[0-9]+$ && $value -gt 0 && $value -lt 65536 ]] || die "bad port $arg"
    printf -v "given_$name" '%s' "$value"
  done
}

# N free TCP ports on 127.0.0.1, distinct, one per line. A port is free when
# bound; another process may take it before the server binds it, which the
# start commands notice (the server does not own the port) and retry.
free_ports() {  # count
  perl -MSocket -e '
    my @s;
    for (1..$ARGV[0]) {
      socket(my $fh, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
      bind($fh, pack_sockaddr_in(0, inet_aton("127.0.0.1"))) or die "bind: $!";
      my ($port) = unpack_sockaddr_in(getsockname($fh));
      print "$port\n";
      push @s, $fh;
    }' "$1"
}

# The scripts wait in many short steps: these use only shell builtins, as a
# program started per step would cost more than the wait.
pid_alive() {  # pid
  local stat
  [ -n "$1" ] && read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  # The state follows the name in parentheses; Z is a process that ended
  # and was not yet reaped.
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Reads a pid file: the number it holds, or nothing.
read_pid() {  # file
  local pid=
  [ -f "$1" ] && read -r pid <"$1"
  pid=${pid//[!0-9]/}
  echo "${pid:0:10}"
}

# A pause: a read with a time-out from a pipe that nobody writes to.
exec {nap_fd}<> <(:)
nap() {  # seconds
  read -r -t "$1" -u "$nap_fd" _ || true
}

# Waits until process PID listens on 127.0.0.1:PORT (the listening socket is
# one of its open files) and then until the server answers there: SEND is
# written after connecting (escapes \n and \r), and a line matching EXPECT
# (a Perl pattern) must come back. Gives up after TIMEOUT seconds or when the
# process ends. Prints the matching line.
await_server() {  # pid port timeout send expect
  perl -MSocket -MIO::Socket::INET -MTime::HiRes=time,sleep -e '
    my ($pid, $ports, $timeout, $send, $expect) = @ARGV;
    my @ports = split " ", $ports;
    my $port = $ports[0];
    $send =~ s/\\n/\n/g; $send =~ s/\\r/\r/g;
    my $end = time + $timeout;
    sub alive { -d "/proc/$pid" && !(`cat /proc/$pid/status 2>/dev/null` =~ /^State:\s*Z/m) }
    sub owns_port {
      my $hex = sprintf("%04X", shift);
      my %inodes;
      open(my $t, "<", "/proc/net/tcp") or return 0;
      while (my $line = <$t>) {
        my @f = split " ", $line;
        # 0100007F is 127.0.0.1; state 0A is LISTEN.
        $inodes{$f[9]} = 1 if $f[1] eq "0100007F:$hex" && $f[3] eq "0A";
      }
      close $t;
      if (open($t, "<", "/proc/net/tcp6")) {
        while (my $line = <$t>) {
          my @f = split " ", $line;
          # ::ffff:127.0.0.1
          $inodes{$f[9]} = 1 if $f[1] eq "0000000000000000FFFF00000100007F:$hex" && $f[3] eq "0A";
        }
        close $t;
      }
      return 0 unless %inodes;
      opendir(my $d, "/proc/$pid/fd") or return 0;
      for my $fd (readdir $d) {
        my $l = readlink("/proc/$pid/fd/$fd") // next;
        return 1 if $l =~ /^socket:\[(\d+)\]$/ && $inodes{$1};
      }
      return 0;
    }
    sub owns_all {
      for my $p (@ports) { return 0 unless owns_port($p) }
      return 1;
    }
    while (1) {
      alive() or do { print STDERR "the server process $pid ended\n"; exit 2 };
      time < $end or do { print STDERR "no answer on port $ports within ${timeout}s\n"; exit 1 };
      if (owns_all()) {
        exit 0 if $expect eq "";
        my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $port, Proto => "tcp",
                                      Timeout => 2);
        if ($s) {
          print $s $send if length $send;
          my $buf = "";
          my $rin = ""; vec($rin, fileno($s), 1) = 1;
          while (time < $end) {
            my $r = select(my $rout = $rin, undef, undef, 0.5);
            next unless $r > 0;
            my $n = sysread($s, $buf, 4096, length $buf);
            last unless $n;
            while ($buf =~ s/^([^\n]*)\n//) {
              my $line = $1; $line =~ s/\r$//;
              if ($line =~ /$expect/) { print "$line\n"; close $s; exit 0 }
            }
          }
          close $s;
        }
      }
      sleep 0.02;
    }' "$@"
}

await_listening() {  # pid "port..." timeout
  await_server "$1" "$2" "$3" '' ''
}

# SIGTERM to PID, then waits up to TIMEOUT seconds for it to end (SIGKILL
# after that). POKE, when given, is run once after the signal and again
# every second (innd acts on the signal only when woken).
stop_pid() {  # pid timeout [poke command...]
  local pid=$1 timeout=$2 i=0 limit
  shift 2
  pid_alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  limit=$((timeout * 50))
  while pid_alive "$pid"; do
    if [ $# -gt 0 ] && [ $((i % 50)) -eq 0 ]; then "$@" || true; fi
    i=$((i + 1))
    if [ $i -ge $limit ]; then
      echo "$script_name: pid $pid did not end on SIGTERM within ${timeout}s: SIGKILL" >&2
      kill -KILL "$pid" 2>/dev/null || true
      nap 0.1
      return 0
    fi
    nap 0.02
  done
}

# Opens one connection to 127.0.0.1:PORT and closes it.
poke_port() {  # port
  perl -MIO::Socket::INET -e 'IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0], Timeout => 1)' "$1" \
    2>/dev/null || true
}

# Checks that a private mount namespace can be made here.
require_namespace() {
  command -v unshare >/dev/null || unavailable "unshare is missing (util-linux)"
  unshare -m --propagation private true 2>/dev/null ||
    unavailable "no private mount namespace (unshare -m) can be made here"
}

# Runs a command in a private mount namespace where /etc/resolv.conf is
# RESOLV: whatever name lookup the server makes stays on this machine. The
# command takes the place of the calling shell (exec), so that $! of
# "in_namespace ... &" is the server's own PID; call it in the background or
# in a subshell.
in_namespace() {  # resolv.conf command...
  local resolv=$1
  shift
  exec {nap_fd}>&- unshare -m --propagation private -- sh -c '
    resolv=$1; shift
    if [ -e /etc/resolv.conf ]; then
      mount --bind "$resolv" /etc/resolv.conf || { echo "cannot bind $resolv over /etc/resolv.conf" >&2; exit 1; }
    fi
    exec "$@"' sh "$resolv" "$@"
}

# A resolv.conf naming only 127.0.0.1 (where nothing answers unless a
# loopback answerer runs), for servers that should make no lookup at all.
write_loopback_resolv() {  # file
  printf 'nameserver 127.0.0.1\noptions attempts:1 timeout:1\n' >"$1"
}

# A test CA and certificates for the servers' TLS ports, made once per
# instance in DIR/tls (EC P-256 keys: a fraction of a second):
#   ca.pem                 the test CA, the one file a client should trust
#                          (SSL_CERT_FILE)
#   good.pem/.key          for 127.0.0.1 and localhost, signed by the CA
#   wronghost.pem/.key     signed by the CA, for wrong.invalid only
#   expired.pem/.key       signed by the CA, for 127.0.0.1 and localhost,
#                          valid in January 2020 only
#   unknownca.pem/.key     for 127.0.0.1 and localhost, signed by another CA
#                          that nobody trusts (the file holds the chain)
#   selfsigned.pem/.key    self-signed, for 127.0.0.1 and localhost
#   NAME.sha256            the server certificate's SHA-256 fingerprint
#                          ("AB:CD:...", 32 bytes)
# The keys belong to OWNER (the user the server reads them as) with mode 600.
test_cert_names="good wronghost expired unknownca selfsigned"
make_test_certs() {  # dir owner
  local dir=$1/tls owner=$2 name
  [ -f "$dir/ca.pem" ] && [ -f "$dir/selfsigned.sha256" ] && return 0
  command -v openssl >/dev/null || unavailable "openssl is missing (install openssl)"
  rm -rf "$dir"
  mkdir -p "$dir/work"
  (
    set -e
    cd "$dir/work"
    # openssl ca only for the expired one: it alone sets dates in the past.
    cat >ca.cnf <<'EOF'
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
EOF
    : >index.txt; echo 1000 >serial
    printf 'subjectAltName = IP:127.0.0.1, DNS:localhost\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n' >local.ext
    printf 'subjectAltName = DNS:wrong.invalid\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n' >wrong.ext
    ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
    new_ca() {  # name subject
      openssl req -x509 $ec -keyout "$1.key" -out "$1.pem" -days 3650 -subj "$2" \
        -addext "basicConstraints = critical, CA:TRUE" -addext "keyUsage = critical, keyCertSign, cRLSign"
    }
    new_request() {  # name
      openssl req -new $ec -keyout "$1.key" -subj "/CN=$1-localhost" -out "$1.csr"
    }
    sign() {  # ca name ext serial
      new_request "$2"
      openssl x509 -req -in "$2.csr" -CA "$1.pem" -CAkey "$1.key" -set_serial "$4" -days 3650 \
        -extfile "$3" -out "$2.pem"
    }
    new_ca ca "/CN=Orbalux Test CA"
    new_ca otherca "/CN=Orbalux Unknown CA"
    sign ca good local.ext 1
    sign ca wronghost wrong.ext 2
    sign otherca unknownca local.ext 3
    cat otherca.pem >>unknownca.pem
    new_request expired
    openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
      -extfile local.ext -startdate 20200101000000Z -enddate 20200201000000Z
    openssl req -x509 $ec -keyout selfsigned.key -out selfsigned.pem -days 3650 -subj "/CN=selfsigned-localhost" \
      -addext "subjectAltName = IP:127.0.0.1, DNS:localhost" -addext "basicConstraints = CA:FALSE"
  ) >"$dir/work/openssl.log" 2>&1 || { cat "$dir/work/openssl.log" >&2; die "openssl could not make the test certificates"; }
  cp "$dir/work/ca.pem" "$dir/ca.pem"
  for name in $test_cert_names; do cp "$dir/work/$name.pem" "$dir/work/$name.key" "$dir/"; done
  rm -rf "$dir/work"
  # The fingerprint of each file's first certificate (its DER form).
  (cd "$dir" && perl -MMIME::Base64 -MDigest::SHA=sha256_hex -e '
    for my $name (@ARGV) {
      open(my $in, "<", "$name.pem") or die "$name.pem: $!";
      local $/; my $pem = <$in>;
      $pem =~ /-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----/s or die "$name.pem: no certificate";
      my $hex = uc sha256_hex(decode_base64($1));
      open(my $out, ">", "$name.sha256") or die "$name.sha256: $!";
      print $out join(":", $hex =~ /(..)/g), "\n";
    }' -- $test_cert_names) || die "no fingerprints of the test certificates"
  chmod 755 "$dir"
  chmod 644 "$dir"/*.pem "$dir"/*.sha256
  chmod 600 "$dir"/*.key
  chown "$owner" "$dir"/*.key
}

# Writes the ports file and prints it.
publish_ports() {  # dir lines...
  local dir=$1
  shift
  printf '%s\n' "$@" >"$dir/ports.tmp"
  mv "$dir/ports.tmp" "$dir/ports"
  cat "$dir/ports"
}

# The port NAME from the ports file of DIR.
port_of() {  # dir name
  [ -f "$1/ports" ] || return 0
  sed -n "s/^$2=//p" "$1/ports" | head -n 1
}

# Prints the last lines of the given logs to stderr (after a failed start).
show_logs() {
  local f
  for f in "$@"; do
    [ -s "$f" ] || continue
    echo "---- $f" >&2
    tail -n 30 "$f" >&2
  done
}

# The commands every server script has, and its own beside them. The script
# defines do_start DIR ARGS..., do_stop DIR, do_reset DIR, server_pids DIR
# (the PIDs its stop signals, main one first) and, when it has more
# commands, extra_command COMMAND DIR ARGS...
run_command() {  # the script's arguments
  local cmd=${1:-} dir=${2:-} pids pid
  if [ -z "$cmd" ] || [ -z "$dir" ]; then
    # The usage: the script's first comment block.
    sed -n '2,/^script_name/p' "$0" | sed -n 's/^# \{0,1\}//p' >&2
    exit 2
  fi
  shift 2
  case "$cmd" in
    start) do_start "$dir" "$@" ;;
    stop) require_root; do_stop "$(instance_dir "$dir" 0)" ;;
    reset) require_root; do_reset "$(instance_dir "$dir" 0)" ;;
    pid)
      # Printed only when every process of the instance runs.
      pids=$(server_pids "$(instance_dir "$dir" 0)")
      [ -n "$pids" ] || return 1
      for pid in $pids; do pid_alive "$pid" || return 1; done
      echo $pids ;;
    *)
      if declare -F extra_command >/dev/null; then
        extra_command "$cmd" "$dir" "$@"
      else
        die "unknown command $cmd"
      fi ;;
  esac
}
