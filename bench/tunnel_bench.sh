#!/usr/bin/env bash
# What a user waits for and what the daemon costs, in the network lab: the time from
# an `up` request to its reply and from a `down` request to its reply (median of 20
# of each, for a full tunnel with DNS and the DNS lock and for a split tunnel), and
# the daemon's resident memory (VmRSS) idle, with 1 and with 20 tunnels up, and with
# one full tunnel up. Prints figures; passes or fails nothing. Needs root.
#
#   netns mac                        netns isp                netns vpn
#  +-----------------------------+  +--------------------+   +------------------------------+
#  | ordaline-macos daemon       |  | default gateway    |   | wireguard-go wg0, one peer   |
#  | home: full tunnel, DNS, lock|  | dnsmasq: vpn.lab   |   | per tunnel of mac:           |
#  | s1..s20: split tunnels      |  |                    |   |  mac  10.10.0.2 (home)       |
#  |   10.20.N.2 -> 10.20.N.0/24 |  |                    |   |  sN   10.20.N.2, 10.20.N.1/24|
#  |                        en0 -+--+- eth0        eth1 -+---+- eth0 198.51.100.2:51820    |
#  +-----------------------------+  +--------------------+   +------------------------------+
#
# Requests go over the control socket from one client process that times each
# connect-write-read with a monotonic clock, so the client's own start-up is outside
# every figure. The split tunnels each have their own key pair and address and name no
# DNS servers: two full tunnels would claim the same half-space routes.
#
# Usage: bench/tunnel_bench.sh BUILD_DIR [ROUNDS]   (ROUNDS: up/down pairs, default 20)
set -euo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=SCRIPTDIR/../tests/lab/lib.sh
source "$here/../tests/lab/lib.sh"
# shellcheck source=SCRIPTDIR/../tests/lab/peer.sh
source "$here/../tests/lab/peer.sh"
rounds=${2:-20}
split_count=20
lab_init "$1"

# --- helpers of this benchmark ----------------------------------------------------

# bench_load: the machine's load averages and core count, for the record.
bench_load() { printf 'load average %s on %s cores' "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)"; }

# bench_daemon_pid: the daemon's own process id (LAB_DAEMON_PID, or its child when
# the launcher did not replace itself).
bench_daemon_pid() {
  local pid=$LAB_DAEMON_PID child
  if [[ $(readlink "/proc/$pid/exe") == */ordaline-macos ]]; then
    printf '%s\n' "$pid"
    return
  fi
  for child in $(pgrep -P "$pid"); do
    if [[ $(readlink "/proc/$child/exe") == */ordaline-macos ]]; then
      printf '%s\n' "$child"
      return
    fi
  done
  lab_fail "cannot find the daemon's process under pid $pid"
}

# bench_rss LABEL: prints the daemon's resident memory, and keeps it in BENCH_RSS_KB.
BENCH_RSS_KB=0
bench_rss() {
  local pid anon file threads
  pid=$(bench_daemon_pid)
  read -r BENCH_RSS_KB anon file threads < <(awk '
    /^(VmRSS|RssAnon|RssFile|Threads):/ { v[$1] = $2 }
    END { print v["VmRSS:"], v["RssAnon:"], v["RssFile:"], v["Threads:"] }' "/proc/$pid/status")
  printf '  %-44s VmRSS %6d kB  (anon %d kB, file %d kB; %d threads)\n' "$1" "$BENCH_RSS_KB" \
    "$anon" "$file" "$threads"
}

# bench_split_conf N FILE: mac's split tunnel N: its own key, 10.20.N.2, routes only
# 10.20.N.0/24 into the tunnel, no DNS.
bench_split_conf() {
  local n=$1 file=$2
  (
    umask 077
    cat >"$file" <<CONF
[Interface]
PrivateKey = $(cat "$LAB_TMP/s$n.key")
Address = 10.20.$n.2/32

[Peer]
PublicKey = $(cat "$LAB_TMP/vpn.pub")
Endpoint = $LAB_PEER_NAME:$LAB_PEER_PORT
AllowedIPs = 10.20.$n.0/24
CONF
  )
}

# bench_split_peers: the vpn side of every split tunnel: a peer per key on wg0, and
# 10.20.N.1 to ping through tunnel N.
bench_split_peers() {
  local n
  for ((n = 1; n <= split_count; n++)); do
    lab_wg_key "$LAB_TMP/s$n.key" >"$LAB_TMP/s$n.pub"
    lab_exec vpn wg set wg0 peer "$(cat "$LAB_TMP/s$n.pub")" allowed-ips "10.20.$n.2/32"
    lab_exec vpn ip addr add "10.20.$n.1/24" dev wg0
    bench_split_conf "$n" "$LAB_TMP/s$n.conf"
  done
}

# bench_handshakes FIRST LAST: a ping through each split tunnel FIRST..LAST, then
# wireguard-go on vpn must list a handshake with each of their keys.
bench_handshakes() {
  local first=$1 last=$2 n key hs shakes
  for ((n = first; n <= last; n++)); do
    lab_ping_through mac "10.20.$n.1" || lab_fail "no ping through split tunnel s$n"
  done
  shakes=$(lab_exec vpn wg show wg0 latest-handshakes)
  for ((n = first; n <= last; n++)); do
    key=$(cat "$LAB_TMP/s$n.pub")
    hs=$(awk -v k="$key" '$1 == k {print $2}' <<<"$shakes")
    [[ -n $hs && $hs != 0 ]] || lab_fail "no handshake recorded for split tunnel s$n"
  done
}

# The timing client, run in mac: ROUNDS times `up` NAME from FILE then `down` NAME,
# each timed from connect to the reply line. Prints "up MS" and "down MS" lines; dies
# on any reply that is not ok. The configuration text is read from FILE, never passed
# as an argument.
cat >"$LAB_TMP/timed_client.pl" <<'PERL'
use strict;
use warnings;
use IO::Socket::UNIX;
use JSON::PP;
use Time::HiRes qw(clock_gettime CLOCK_MONOTONIC);

my ($socket, $name, $file, $rounds) = @ARGV;
my $text = do {
  open my $f, '<', $file or die "cannot read $file: $!\n";
  local $/;
  <$f>;
};
my $json = JSON::PP->new->canonical;
my $up = $json->encode({op => "up", name => $name, config => $text}) . "\n";
my $down = $json->encode({op => "down", name => $name}) . "\n";

sub timed {
  my ($op, $request) = @_;
  my $t0 = clock_gettime(CLOCK_MONOTONIC);
  my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Peer => $socket)
    or die "connect $socket: $!\n";
  $s->autoflush(1);
  print $s $request;
  $s->shutdown(1);
  my $reply = <$s>;
  my $t1 = clock_gettime(CLOCK_MONOTONIC);
  close $s;
  defined $reply or die "$op $name: no reply\n";
  my $r = $json->decode($reply);
  $r->{ok} or die "$op $name: " . ($r->{error} // "not ok") . "\n";
  printf "%s %.3f\n", $op, ($t1 - $t0) * 1000;
}

for (1 .. $rounds) {
  timed("up", $up);
  timed("down", $down);
}
PERL

# bench_cycle LABEL NAME FILE: ROUNDS up/down pairs of NAME; prints min, median and
# max of each.
bench_cycle() {
  local label=$1 name=$2 file=$3 op
  lab_exec mac perl "$LAB_TMP/timed_client.pl" "$LAB_SOCKET" "$name" "$file" "$rounds" \
    >"$LAB_TMP/times-$name.txt" || lab_fail "$label: a request failed"
  for op in up down; do
    awk -v op="$op" '$1 == op {print $2}' "$LAB_TMP/times-$name.txt" | sort -n | awk -v what="$label $op" '
      { v[NR] = $1 }
      END {
        med = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "  %-32s median %8.1f ms   min %8.1f   max %8.1f   (n=%d)\n", what, med, v[1], v[NR], NR
      }'
  done
}

# --- the lab ----------------------------------------------------------------------

lab_net
lab_isp_dns
lab_vpn_peer
bench_split_peers
full=$LAB_TMP/home.conf
lab_tunnel_conf "$full"
lab_daemon_start mac

echo "ordaline-macos tunnel benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -r)"
echo "start: $(bench_load)"
echo "daemon: $(lab_daemon_bin)"

# ----------------------------------------------------------------------------------
lab_section "resident memory"
echo
echo "Resident memory of the daemon (VmRSS of /proc/PID/status), each tunnel's handshake"
echo "done (ping through it, handshake listed by the peer) before reading:"
bench_rss "idle, no tunnel"
idle_kb=$BENCH_RSS_KB

lab_ctl up s1 "$LAB_TMP/s1.conf" >/dev/null || lab_fail "up s1 failed"
bench_handshakes 1 1
bench_rss "1 split tunnel up"
one_kb=$BENCH_RSS_KB
printf '  %-44s %6d kB\n' "  above idle" $((one_kb - idle_kb))

for ((n = 2; n <= split_count; n++)); do
  lab_ctl up "s$n" "$LAB_TMP/s$n.conf" >/dev/null || lab_fail "up s$n failed"
done
bench_handshakes 1 "$split_count"
bench_rss "$split_count split tunnels up"
many_kb=$BENCH_RSS_KB
printf '  %-44s %6d kB\n' "  per tunnel beyond the first ((20 - 1) / 19)" \
  $(((many_kb - one_kb) / (split_count - 1)))

for ((n = 1; n <= split_count; n++)); do
  lab_ctl down "s$n" >/dev/null || lab_fail "down s$n failed"
done
bench_rss "after all $split_count down again"

# A fresh daemon, so the figure carries nothing left over from the 20 tunnels.
lab_daemon_stop
lab_daemon_start mac
bench_rss "restarted daemon, idle"
lab_ctl up home "$full" >/dev/null || lab_fail "up home failed"
lab_ping_through mac "$LAB_BEHIND" || lab_fail "no ping through the full tunnel"
bench_rss "1 full tunnel up (DNS servers, DNS lock)"
lab_ctl down home >/dev/null || lab_fail "down home failed"
bench_rss "full tunnel down again" >/dev/null
before_pairs_kb=$BENCH_RSS_KB

# ----------------------------------------------------------------------------------
lab_section "request round trips"
echo
echo "Request to reply, timed by one raw-socket client (perl, monotonic clock around"
echo "connect + write + read of the reply line; the client's start-up is not included),"
echo "$rounds up/down pairs each, one after the other:"
bench_cycle "full tunnel (DNS, lock)" home "$full"
bench_rss "after the full-tunnel pairs" >/dev/null
after_full_kb=$BENCH_RSS_KB
bench_cycle "split tunnel" s1 "$LAB_TMP/s1.conf"
bench_rss "after the pairs" >/dev/null
after_split_kb=$BENCH_RSS_KB

# Memory that keeps growing with the number of pairs, rather than levelling off, is
# a leak (run with a larger ROUNDS to tell).
echo
echo "Resident memory of the same daemon around those pairs:"
printf '  %-44s VmRSS %6d kB\n' "before, with the full tunnel taken down" "$before_pairs_kb" \
  "after $rounds full-tunnel pairs" "$after_full_kb" "after $rounds split-tunnel pairs more" "$after_split_kb"
echo
echo "end: $(bench_load)"
