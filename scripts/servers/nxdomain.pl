#!/usr/bin/perl
# A loopback DNS answerer that answers every query "no such name"
# (NXDOMAIN). lyskomd looks up every client's address; in the tests it is
# pointed here, so that no lookup leaves the machine and none waits for a
# time-out.
#
#   nxdomain.pl ADDRESS-FILE
#
# Binds UDP port 53 on 127.0.0.1 (shared with other instances of this
# answerer through SO_REUSEPORT; every instance gives the same answer), or,
# when another program holds that port, on the first free address of
# 127.0.53.1-127.0.53.9. Writes the address it bound to ADDRESS-FILE and then
# answers until killed.
use strict;
use warnings;
use Socket;

my $file = shift or die "usage: nxdomain.pl ADDRESS-FILE\n";
my ($sock, $addr);
for my $a ("127.0.0.1", map { "127.0.53.$_" } 1 .. 9) {
  socket(my $s, PF_INET, SOCK_DGRAM, 0) or die "socket: $!\n";
  setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1);
  setsockopt($s, SOL_SOCKET, SO_REUSEPORT, 1) if $a eq "127.0.0.1";
  if (bind($s, pack_sockaddr_in(53, inet_aton($a)))) { ($sock, $addr) = ($s, $a); last; }
}
$sock or die "nxdomain.pl: cannot bind UDP port 53 on a loopback address: $!\n";
open(my $out, ">", "$file.tmp") or die "$file.tmp: $!\n";
print $out "$addr\n";
close $out;
rename("$file.tmp", $file) or die "$file: $!\n";

$SIG{TERM} = $SIG{INT} = sub { exit 0 };
while (1) {
  my $peer = recv($sock, my $q, 4096, 0);
  next unless defined $peer && length($q) >= 12;
  my ($id, $flags, $qd) = unpack("n n n", $q);
  next if $flags & 0x8000;                      # an answer, not a query
  # The question section: labels up to the empty one, then type and class.
  my $p = 12;
  my $ok = $qd == 1;
  while ($ok) {
    last if $p >= length $q;
    my $len = ord(substr($q, $p, 1));
    if ($len == 0) { $p += 1; last }
    if ($len & 0xC0) { $ok = 0; last }          # no compression in a question
    $p += 1 + $len;
  }
  $ok &&= $p + 4 <= length $q;
  my $opcode = $flags & 0x7800;
  my $rd = $flags & 0x0100;
  my $rcode = ($ok && $opcode == 0) ? 3 : ($ok ? 4 : 1);   # NXDOMAIN, NOTIMP, FORMERR
  my $question = $ok ? substr($q, 12, $p + 4 - 12) : "";
  my $reply = pack("n n n n n n", $id, 0x8000 | $opcode | $rd | 0x0080 | $rcode,
                   $ok ? 1 : 0, 0, 0, 0) . $question;
  send($sock, $reply, 0, $peer);
}
