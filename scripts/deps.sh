#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Runs apt-get as root, or through sudo.
#
#   deps.sh                 the build and the tests that need no server
#   deps.sh --with-servers  also the real servers the client tests talk to
#                           (lyskomd, exim, dovecot, INN); see scripts/servers/
#   deps.sh --with-bench    the servers and the programs the benchmarks
#                           compare with (fetchmail, suck)
#
# The servers are installed without starting their system services, and any
# system instance of them found running afterwards is stopped: the tests run
# their own instances on 127.0.0.1 (scripts/servers/).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  qt6-base-dev libgl-dev
  clang libclang-rt-14-dev
  libsqlite3-dev libgmime-3.0-dev
  libssl-dev openssl ca-certificates
)
servers=0
case "${1:-}" in
  "") ;;
  --with-servers) servers=1 ;;
  --with-bench) servers=1; packages+=(fetchmail suck) ;;
  *) echo "usage: deps.sh [--with-servers | --with-bench]" >&2; exit 2 ;;
esac
if [ $servers = 1 ]; then
  # netbase: lyskomd dies at start without /etc/protocols. util-linux and
  # perl-base (unshare, setpriv, the probes and the DNS answerer) are part of
  # every Debian system, named here so that a trimmed one gets them too.
  packages+=(lyskom-server netbase exim4-daemon-light dovecot-core dovecot-pop3d inn2
             util-linux perl-base)
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
need_root() {
  if [ ${#as_root[@]} -gt 0 ] && ! command -v sudo >/dev/null; then
    echo "deps: need root or sudo to $1" >&2
    exit 1
  fi
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# The system instances the packages would start: their pid files. Stopped by
# the PID they hold, never by name.
system_pidfiles=(
  /run/lyskom-server/pid /var/run/lyskom-server/pid
  /run/exim4/exim.pid /run/exim4/eximqr.pid
  /run/dovecot/master.pid
  /run/news/innd.pid
)
stop_system_instances() {
  local f pid
  for f in "${system_pidfiles[@]}"; do
    [ -f "$f" ] || continue
    pid=$(tr -dc 0-9 <"$f" | head -c 10)
    [ -n "$pid" ] && [ -d "/proc/$pid" ] || continue
    # A pid file left from before a reboot may name some other program now.
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in
      */lyskomd | */exim4 | */dovecot | */innd) ;;
      *) continue ;;
    esac
    echo "deps: stopping the system instance with pid $pid ($f)"
    "${as_root[@]}" kill -TERM "$pid" 2>/dev/null || true
    if [ "$f" = /run/news/innd.pid ]; then
      # innd acts on the signal at its next wake-up: a connection is one.
      (exec 3<>/dev/tcp/127.0.0.1/119) 2>/dev/null || true
    fi
    for _ in $(seq 50); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
  done
  # Under systemd the units would come back at the next boot.
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
    for unit in lyskom-server exim4 dovecot inn2; do
      "${as_root[@]}" systemctl disable --now "$unit" >/dev/null 2>&1 || true
    done
  fi
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
half_configured=0
if [ $servers = 1 ] && dpkg-query -W -f='${Status}' inn2 2>/dev/null | grep -q 'unpacked\|half-configured'; then
  half_configured=1
fi
if [ ${#missing[@]} -eq 0 ] && [ $half_configured = 0 ]; then
  [ $servers = 1 ] && stop_system_instances
  exit 0
fi
need_root "install: ${missing[*]}"

# No system service may start during the install: a policy-rc.d that refuses
# every start, put in place only when there is none, and removed after.
policy=/usr/sbin/policy-rc.d
own_policy=0
remove_policy() {
  if [ $own_policy = 1 ]; then "${as_root[@]}" rm -f "$policy"; fi
}
if [ $servers = 1 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Put here by deps.sh for the install; removed after it.\nexit 101\n' |
    "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
  own_policy=1
fi
trap remove_policy EXIT

apt() { DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get "$@"; }
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  apt update -qq
  if ! apt install -y -qq --no-install-recommends "${missing[@]}" >/tmp/deps-install.$$.log 2>&1; then
    # inn2's configure step fails when the host name has no domain; the
    # rest is unpacked and configured. Anything else is a real failure.
    if [ $servers = 1 ] && dpkg-query -W -f='${Status}' inn2 2>/dev/null | grep -q 'unpacked\|half-configured'; then
      half_configured=1
    else
      cat /tmp/deps-install.$$.log >&2
      rm -f /tmp/deps-install.$$.log
      exit 1
    fi
  fi
  rm -f /tmp/deps-install.$$.log
fi
if [ $half_configured = 1 ]; then
  # inn2's configure step wants a domain: give the system configuration one
  # (the system instance is never started; the tests write their own).
  conf=/etc/news/inn.conf
  if [ -f "$conf" ] && ! grep -q '^domain:[[:space:]]*[^[:space:]]' "$conf"; then
    if grep -q '^#*[[:space:]]*domain:' "$conf"; then
      "${as_root[@]}" sed -i 's/^#*[[:space:]]*domain:.*/domain:                 test.invalid/' "$conf"
    else
      echo 'domain:                 test.invalid' | "${as_root[@]}" tee -a "$conf" >/dev/null
    fi
  fi
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" dpkg --configure -a >/dev/null
  installed inn2 || { echo "deps: inn2 could not be configured" >&2; exit 1; }
fi
[ $servers = 1 ] && stop_system_instances
exit 0
