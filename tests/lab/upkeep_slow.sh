#!/usr/bin/env bash
# Slow (over three minutes, the silence the daemon waits for): the peer moves to a new
# address and its name follows; the daemon, finding the peer silent, looks the name up
# again outside the tunnel and moves the engine's endpoint and the host route there.
#
#   mac (daemon) --- isp (dnsmasq: vpn.lab 198.51.100.2 -> .3) --- vpn (.2 -> .3)
#
# Usage: upkeep_slow.sh BUILD_DIR
set -euo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
source "$here/lib.sh"
source "$here/peer.sh"
lab_init "$@"
lab_net
lab_isp_dns
isp_dns=$LAB_SPAWNED
lab_vpn_peer

lab_daemon_start
lab_tunnel_conf "$LAB_TMP/home.conf"
lab_ctl up home "$LAB_TMP/home.conf" || lab_fail "up failed"
lab_ping_through mac "$LAB_BEHIND" || lab_fail "no traffic through the tunnel"

lab_section "the peer moves to 198.51.100.3 and its name follows"
# (Deleting a primary address takes its secondaries along: delete first.)
lab_exec vpn ip addr del 198.51.100.2/24 dev eth0
lab_addr vpn eth0 198.51.100.3/24
lab_exec vpn ip route add default via 198.51.100.1
kill "$isp_dns"
wait "$isp_dns" 2>/dev/null || true
lab_dns isp 192.0.2.1 "$LAB_PEER_NAME=198.51.100.3"

# More than 180 s of silence, then at most one 3 s tick: wait up to 240 s.
for ((i = 0; i < 240; i++)); do
  grep -q "re-resolved: 198.51.100.3" "$LAB_TMP/daemon.log" && break
  sleep 1
done
grep -q '^\[home\] endpoint vpn.lab re-resolved: 198.51.100.3 (was 198.51.100.2)$' "$LAB_TMP/daemon.log" ||
  lab_fail "the endpoint did not follow its name: $(cat "$LAB_TMP/daemon.log")"
[[ $(lab_exec mac ip -4 route get 198.51.100.3) == *"via 192.0.2.1 dev en0"* ]] ||
  lab_fail "no host route to the new endpoint outside the tunnel"
lab_ping_through mac "$LAB_BEHIND" || lab_fail "no traffic after the move"
lab_ctl down home || lab_fail "down failed"
