#!/usr/bin/env bash
# Endpoint upkeep with the real daemon: the daemon's own DNS client leaves from local
# port 997 through the physical interface and passes the DNS lock, and the endpoint's
# host route follows the default route to a second gateway.
#
#   netns mac                          netns isp                      netns vpn
#  +-----------------------------+    +----------------------------+  +--------------------+
#  | daemon, utunN (full tunnel) |    | dnsmasq 192.0.2.1,         |  | wireguard-go wg0   |
#  |                        en0 -+----+- eth0   198.51.100.1       |  |                    |
#  | 192.0.2.2                   |    |                            |  |                    |
#  |                        en1 -+----+- eth2 10.99.0.1 (2nd gw)   |  |                    |
#  | 10.99.0.2                   |    |          eth1 -------------+--+- eth0 198.51.100.2 |
#  +-----------------------------+    +----------------------------+  +--------------------+
#
# Usage: upkeep.sh BUILD_DIR
set -euo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
source "$here/lib.sh"
source "$here/peer.sh"
lab_init "$@"
lab_net
lab_isp_dns
lab_vpn_peer
# A resolver off mac's own link: only a socket bound to en0 reaches it outside the
# tunnel, since the tunnel's half-space routes cover it.
lab_dns isp 198.51.100.1 "$LAB_PEER_NAME=198.51.100.2"
lab_link mac en1 isp eth2
lab_addr mac en1 10.99.0.2/24
lab_addr isp eth2 10.99.0.1/24

lab_daemon_start
lab_tunnel_conf "$LAB_TMP/home.conf"
lab_ctl up home "$LAB_TMP/home.conf" || lab_fail "up failed"
lab_ping_through mac "$LAB_BEHIND" || lab_fail "no traffic through the tunnel"

# ----------------------------------------------------------------------------------
lab_section "lookups outside the tunnel: port 997, the physical interface, through the lock"

lab_spawn isp capture tcpdump -i eth0 -n -l -c 4 "udp and dst port 53 and src port 997"
capture=$LAB_SPAWNED
sleep 0.5
resolver=$LAB_BUILD/tests/resolve_outside_driver
for server in 192.0.2.1 198.51.100.1; do
  got=$(lab_exec mac "$resolver" "$LAB_PEER_NAME" en0 "$server") ||
    lab_fail "no answer from $server through the DNS lock: $got"
  [[ $got == *198.51.100.2* ]] || lab_fail "lookup via $server: $got"
done
for ((i = 0; i < 40; i++)); do kill -0 "$capture" 2>/dev/null || break; sleep 0.1; done
# Both resolvers' queries (A and AAAA) crossed en0 from port 997, also the one to
# 198.51.100.1, which the routing table alone would have sent into the tunnel.
grep -q '192.0.2.2.997 > 192.0.2.1.53:' "$LAB_TMP/capture.log" &&
  grep -q '192.0.2.2.997 > 198.51.100.1.53:' "$LAB_TMP/capture.log" ||
  lab_fail "queries not seen from port 997 on the physical link: $(cat "$LAB_TMP/capture.log")"
# Ordinary lookups to the same servers are still refused by the lock.
[[ $(lab_exec mac "$LAB_BUILD/tests/netcfg_lab_driver" query 192.0.2.1 || true) == refused* ]] ||
  lab_fail "the DNS lock lets ordinary queries out"

# ----------------------------------------------------------------------------------
lab_section "the default route moves to a second gateway: the endpoint route follows"

[[ $(lab_exec mac ip -4 route get 198.51.100.2) == *"via 192.0.2.1 dev en0"* ]] ||
  lab_fail "endpoint not routed over the first gateway"
lab_exec mac ip route replace default via 10.99.0.1 dev en1
# The watcher wakes every 3 s: two ticks at the most.
for ((i = 0; i < 70; i++)); do
  [[ $(lab_exec mac ip -4 route get 198.51.100.2) == *"via 10.99.0.1 dev en1"* ]] && break
  sleep 0.1
done
route=$(lab_exec mac ip -4 route get 198.51.100.2)
[[ $route == *"via 10.99.0.1 dev en1"* ]] || lab_fail "endpoint route did not follow: $route"
grep -q '^\[home\] network changed: endpoint 198.51.100.2 now via 10.99.0.1en1$' "$LAB_TMP/daemon.log" ||
  lab_fail "no log line for the move: $(cat "$LAB_TMP/daemon.log")"
lab_ping_through mac "$LAB_BEHIND" || lab_fail "no traffic after the move"

lab_ctl down home || lab_fail "down failed"
