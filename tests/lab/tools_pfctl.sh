#!/usr/bin/env bash
# pfctl on this host: the DNS lock's four rules, loaded into an anchor, refuse DNS and
# DNS over TLS to servers outside the tunnel at once (a reset or an unreachable, not a
# time-out) while queries through the tunnel, over loopback and from local port 997 by
# root pass; malformed rule files load nothing; enable tokens; flushing an anchor.
#
#   netns <id>-mac                      netns <id>-isp
#  +----------------------------+     +-----------------------------+
#  | host tools                 |     | "outside" servers:          |
#  | server on 127.0.0.1:53     |     |  udp 53, 5353; tcp 53, 853  |
#  |                        en0 +-----+ eth0 192.0.2.1              |
#  |  192.0.2.2, 2001:db8:1::2  |     |      2001:db8:1::1          |
#  |                            |     +-----------------------------+
#  |                            |     netns <id>-vpn
#  |                            |     +-----------------------------+
#  |                      utun4 +-----+ tun0 10.64.0.1, fd10::1     |
#  |  10.64.0.2, fd10::2        |     | "tunnel" servers: udp 53,   |
#  |  (a veth standing in for   |     |  tcp 853                    |
#  |   the tunnel interface)    |     +-----------------------------+
#  +----------------------------+
source "$(dirname "$0")/lib.sh"
lab_init "$@"

TOOLS=$LAB_BUILD/libexec/ordaline-macos
[[ -x $TOOLS/pfctl ]] || lab_fail "host tools missing in $TOOLS"
ANCHOR=com.apple/250.MORVANTISZivoruv.home

lab_host mac
lab_host isp
lab_host vpn
lab_link mac en0 isp eth0
lab_link mac utun4 vpn tun0
lab_addr mac en0 192.0.2.2/24 2001:db8:1::2/64
lab_addr isp eth0 192.0.2.1/24 2001:db8:1::1/64
lab_addr mac utun4 10.64.0.2/24 fd10::2/64
lab_addr vpn tun0 10.64.0.1/24 fd10::1/64
# Unprivileged users may bind low ports here, so that only the rule's "user root"
# tells a root query from port 997 from anyone else's.
lab_exec mac sysctl -q -w net.ipv4.ip_unprivileged_port_start=0

# The servers answer every UDP datagram and TCP connection with "answer" and log what
# they received, one line each.
cat >"$LAB_TMP/serve.pl" <<'PERL'
use strict; use warnings; use IO::Socket::IP; use IO::Select;
$| = 1;
my $sel = IO::Select->new; my %what;
while (@ARGV) {
  my ($proto, $addr, $port) = splice(@ARGV, 0, 3);
  my $s = IO::Socket::IP->new(LocalHost => $addr, LocalPort => $port, Proto => $proto,
    ReuseAddr => 1, ($proto eq 'tcp' ? (Listen => 5) : ())) or die "$proto $addr $port: $@\n";
  $sel->add($s); $what{$s} = "$proto $addr $port";
}
print "ready\n";
while (1) {
  for my $s ($sel->can_read) {
    if ($s->socktype == SOCK_DGRAM) {
      my $peer = $s->recv(my $buf, 512) // next;
      print "got $what{$s}\n"; $s->send("answer", 0, $peer);
    } else {
      my $c = $s->accept or next;
      print "got $what{$s}\n"; print $c "answer"; close $c;
    }
  }
}
PERL
# probe PROTO ADDR PORT [LOCALPORT]: prints answered, refused or timeout.
cat >"$LAB_TMP/probe.pl" <<'PERL'
use strict; use warnings; use IO::Socket::IP; use IO::Select; use Errno qw(ECONNREFUSED ECONNRESET);
my ($proto, $addr, $port, $local) = @ARGV;
my $s = IO::Socket::IP->new(PeerHost => $addr, PeerPort => $port, Proto => $proto, Timeout => 3,
  ($local ? (LocalPort => $local, ReuseAddr => 1) : ()));
unless ($s) { print(($! == ECONNREFUSED || $! == ECONNRESET) ? "refused\n" : "timeout\n"); exit 0 }
if ($proto eq 'udp') { $s->send("query") or do { print "refused\n"; exit 0 } }
if (!IO::Select->new($s)->can_read(3)) { print "timeout\n"; exit 0 }
my $got = $s->sysread(my $buf, 512);
print defined($got) && $buf eq "answer" ? "answered\n" : (($! == ECONNREFUSED || $! == ECONNRESET) ? "refused\n" : "timeout\n");
PERL
chmod 0644 "$LAB_TMP/serve.pl" "$LAB_TMP/probe.pl"

start_server() {
  local host=$1 log=$LAB_TMP/server-$1.log i
  shift
  lab_spawn "$host" "server-$host" perl "$LAB_TMP/serve.pl" "$@"
  for ((i = 0; i < 100; i++)); do
    grep -q ready "$log" 2>/dev/null && return 0
    sleep 0.05
  done
  lab_fail "server in $host did not start: $(cat "$log")"
}
start_server isp udp 192.0.2.1 53 udp 2001:db8:1::1 53 udp 192.0.2.1 5353 tcp 192.0.2.1 53 tcp 192.0.2.1 853
start_server vpn udp 10.64.0.1 53 udp fd10::1 53 tcp 10.64.0.1 853 tcp fd10::1 853
start_server mac udp 127.0.0.1 53

run_tool() {
  RC=0
  OUT=$(lab_exec mac env -i "PATH=$TOOLS:/usr/sbin:/usr/bin:/sbin:/bin" LC_ALL=C pfctl "$@" 2>&1) || RC=$?
}

expect_ok() {
  ((RC == 0)) || lab_fail "$1: failed ($RC): $OUT"
}

# expect_probe WANT WHAT PROBE-ARGS...: runs a probe from mac as root.
expect_probe() {
  local want=$1 what=$2 got
  shift 2
  got=$(lab_exec mac perl "$LAB_TMP/probe.pl" "$@")
  expect_eq "$what" "$want" "$got"
}

# expect_probe_as_nobody WANT WHAT PROBE-ARGS...
expect_probe_as_nobody() {
  local want=$1 what=$2 got
  shift 2
  got=$(lab_exec mac setpriv --reuid=65534 --regid=65534 --clear-groups perl "$LAB_TMP/probe.pl" "$@")
  expect_eq "$what" "$want" "$got"
}

received() { grep -c "^got $2\$" "$LAB_TMP/server-$1.log" || true; }

rules_file() {
  # The rule text exactly as the daemon writes it for utun4 and two servers.
  cat >"$LAB_TMP/$1" <<'RULES'
pass out quick on lo0 all
pass out quick proto udp from any port 997 to any port 53 user root
pass out quick on utun4 proto { udp tcp } from any to { 10.64.0.1 fd10::1 } port { 53 853 }
block return out quick proto { udp tcp } from any to any port { 53 853 }
RULES
  echo "$LAB_TMP/$1"
}

tables() { lab_exec mac nft list tables; }
ruleset() { lab_exec mac nft list ruleset; }

lab_section "without rules every server answers"
expect_probe answered "outside udp 53 before" udp 192.0.2.1 53
expect_probe answered "outside tcp 853 before" tcp 192.0.2.1 853
expect_probe answered "outside udp 53 over IPv6 before" udp 2001:db8:1::1 53

lab_section "the four rules load into one table of the anchor's own"
run_tool -a "$ANCHOR" -f "$(rules_file home.pf)"
expect_ok "load"
[[ $(tables) =~ ^table\ inet\ (pf_com_apple_250_MORVANTISZivoruv_home_[0-9a-f]{8})$ ]] ||
  lab_fail "anchor table: $(tables)"
HOME_TABLE=${BASH_REMATCH[1]}

lab_section "DNS outside the tunnel is refused at once, and never arrives"
before_udp=$(received isp "udp 192.0.2.1 53")
before_tcp=$(received isp "tcp 192.0.2.1 853")
start=$SECONDS
expect_probe refused "outside udp 53" udp 192.0.2.1 53
expect_probe refused "outside udp 53 over IPv6" udp 2001:db8:1::1 53
expect_probe refused "outside tcp 853" tcp 192.0.2.1 853
expect_probe refused "outside tcp 53" tcp 192.0.2.1 53
((SECONDS - start < 6)) || lab_fail "refusals took $((SECONDS - start)) s: a time-out, not a refusal"
expect_probe_as_nobody refused "outside udp 53 from port 997, not root" udp 192.0.2.1 53 997
expect_eq "outside udp queries received" "$before_udp" "$(received isp "udp 192.0.2.1 53")"
expect_eq "outside tcp connections received" "$before_tcp" "$(received isp "tcp 192.0.2.1 853")"

lab_section "DNS through the tunnel, over loopback and from port 997 as root passes"
expect_probe answered "tunnel udp 53" udp 10.64.0.1 53
expect_probe answered "tunnel udp 53 over IPv6" udp fd10::1 53
expect_probe answered "tunnel tcp 853" tcp 10.64.0.1 853
expect_probe answered "tunnel tcp 853 over IPv6" tcp fd10::1 853
expect_probe answered "loopback udp 53" udp 127.0.0.1 53
expect_probe answered "outside udp 53 from port 997 as root" udp 192.0.2.1 53 997
expect_probe answered "outside udp 5353, not DNS" udp 192.0.2.1 5353

lab_section "a malformed rule file is refused and nothing changes"
loaded=$(ruleset)
bad_rules=(
  "pass in quick on lo0 all"
  "pass out quick on lo0"
  "pass out quick on lo0 all extra"
  "pass out on lo0 all"
  "pass out quick proto udp from any port 997 to any port 53 user nobody"
  "pass out quick proto icmp from any port 997 to any port 53 user root"
  "pass out quick proto udp from any port 99999 to any port 53 user root"
  "pass out quick on utun4 proto { udp tcp } from any to { 10.64.0.1 dns.example } port { 53 853 }"
  "pass out quick on utun4 proto { udp tcp } from any to { } port { 53 853 }"
  "pass out quick on utun4 proto { udp tcp } from any to { 10.64.0.1 port { 53 853 }"
  "pass out quick on utun4 proto { udp tcp } from any to { 10.64.0.0/24 } port { 53 853 }"
  "pass out quick on \"utun4\" proto { udp tcp } from any to { 10.64.0.1 } port { 53 853 }"
  "pass out quick on utun4; flush ruleset proto { udp tcp } from any to { 10.64.0.1 } port { 53 853 }"
  "block drop out quick proto { udp tcp } from any to any port { 53 853 }"
  "block return out quick proto { udp tcp } from any to any"
  "anchor \"x\" all"
)
for rule in "${bad_rules[@]}"; do
  { printf 'pass out quick on lo0 all\n'; printf '%s\n' "$rule"; } >"$LAB_TMP/bad.pf"
  for anchor in "$ANCHOR" com.apple/250.MORVANTISZivoruv.other; do
    run_tool -a "$anchor" -f "$LAB_TMP/bad.pf"
    expect_eq "refused: $rule: exit status" 64 "$RC"
    [[ $OUT == "pfctl: $LAB_TMP/bad.pf:2: "* && $OUT != *$'\n'* ]] || lab_fail "refused: $rule: message: $OUT"
  done
done
for args in "-a $ANCHOR -f $LAB_TMP/missing.pf" "-a bad;anchor -f $LAB_TMP/bad.pf" "-a /x -F all" \
  "-a $ANCHOR -F nat" "-f $LAB_TMP/home.pf" "-F all" "-a $ANCHOR" "-E -X 1" "-X 12x" "-X" "-Z" ""; do
  read -r -a words <<<"$args"
  run_tool "${words[@]}"
  ((RC != 0)) || lab_fail "pfctl $args: succeeded"
  [[ $OUT == pfctl:* && $OUT != *$'\n'* ]] || lab_fail "pfctl $args: message: $OUT"
done
expect_eq "ruleset after refused loads" "$loaded" "$(ruleset)"

lab_section "a new load replaces the anchor's rules; other anchors stay apart"
printf 'block return out quick proto udp from any to any port 5353\n' >"$LAB_TMP/other.pf"
run_tool -a com.apple/250.MORVANTISZivoruv.other -f "$LAB_TMP/other.pf"
expect_ok "load other anchor"
# Names that differ only in characters the table name cannot hold stay apart.
run_tool -a com.apple/250.MORVANTISZivoruv_home -f "$LAB_TMP/other.pf"
expect_ok "load look-alike anchor"
expect_eq "tables" 3 "$(tables | wc -l)"
expect_probe refused "udp 5353 under the other anchor" udp 192.0.2.1 5353
printf 'pass out quick on lo0 all\n' >"$LAB_TMP/small.pf"
run_tool -a "$ANCHOR" -f "$LAB_TMP/small.pf"
expect_ok "reload"
expect_probe answered "outside udp 53 after the reload" udp 192.0.2.1 53

lab_section "enable references: one token per -E, each released once"
run_tool -E
expect_ok "-E"
[[ $OUT =~ (^|$'\n')Token\ :\ ([0-9]+)($'\n'|$) ]] || lab_fail "-E printed no token: $OUT"
first=${BASH_REMATCH[2]}
run_tool -E
[[ $OUT =~ (^|$'\n')Token\ :\ ([0-9]+)($'\n'|$) ]] || lab_fail "second -E printed no token: $OUT"
second=${BASH_REMATCH[2]}
[[ $first != "$second" ]] || lab_fail "two references got one token"
expect_eq "state directory mode" 700 "$(lab_exec mac stat -c %a /run/ordaline-pf)"
run_tool -X "$first"
expect_ok "-X first"
run_tool -X "$first"
((RC != 0)) || lab_fail "a released token was released again"
[[ $OUT == *"no such enable reference"* ]] || lab_fail "second release: $OUT"
run_tool -X "$second"
expect_ok "-X second"
[[ $OUT == *"pf disabled"* ]] || lab_fail "last release: $OUT"

lab_section "-F all removes the anchor's table, and is harmless when it is gone"
run_tool -a "$ANCHOR" -f "$(rules_file home.pf)"
expect_ok "load again"
expect_probe refused "outside udp 53 before the flush" udp 192.0.2.1 53
run_tool -a "$ANCHOR" -F all
expect_ok "-F all"
[[ $(tables) != *"$HOME_TABLE"* ]] || lab_fail "table left after -F all: $(tables)"
expect_eq "tables after -F all" 2 "$(tables | wc -l)"
expect_probe answered "outside udp 53 after the flush" udp 192.0.2.1 53
run_tool -a "$ANCHOR" -F all
expect_ok "-F all again"
for anchor in com.apple/250.MORVANTISZivoruv.other com.apple/250.MORVANTISZivoruv_home; do
  run_tool -a "$anchor" -F all
  expect_ok "-F all $anchor"
done
expect_eq "tables at the end" "" "$(tables)"
