#!/usr/bin/env bash
# Our engine (ordaline-wgtest) against Debian's wireguard-go configured with wg, and
# against itself.
#
#   netns <id>-ours                              netns <id>-vpn
#  +------------------------------------+       +------------------------------------+
#  | ordaline-wgtest utunN              |       | wireguard-go wg0                   |
#  |   10.20.0.2/24 fd20::2/64          |       |   10.20.0.1/24 fd20::1/64          |
#  |   UDP 51820                        |       |   UDP 51821                        |
#  | ordaline-wgtest utunM (ours<->ours)|       | ordaline-wgtest utunK              |
#  |   10.21.0.2/24, UDP 51830          |       |   10.21.0.1/24, UDP 51831          |
#  |                               eth0 +-------+ eth0                               |
#  | 192.0.2.2/24 2001:db8:1::2/64      |       | 192.0.2.1/24 2001:db8:1::1/64      |
#  +------------------------------------+       +------------------------------------+
#
# Usage: engine.sh BUILD_DIR
set -euo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
source "$here/lib.sh"
source "$here/engine_lib.sh"
lab_init "$@"

lab_host ours
lab_host vpn
lab_link ours eth0 vpn eth0
lab_addr ours eth0 192.0.2.2/24 2001:db8:1::2/64
lab_addr vpn eth0 192.0.2.1/24 2001:db8:1::1/64

for k in ours vpn ours2 vpn2; do
  (umask 077 && wg genkey >"$LAB_TMP/$k.key")
  wg pubkey <"$LAB_TMP/$k.key" >"$LAB_TMP/$k.pub"
done
OURS_PUB=$(cat "$LAB_TMP/ours.pub")
VPN_PUB=$(cat "$LAB_TMP/vpn.pub")

# ours' configuration: the peer vpn at ENDPOINT (none when empty).
ours_conf() {
  local endpoint=$1
  (
    umask 077
    {
      echo "private_key=$(eng_hex "$LAB_TMP/ours.key")"
      echo "listen_port=51820"
      echo "public_key=$(eng_hex "$LAB_TMP/vpn.pub")"
      [[ -n $endpoint ]] && echo "endpoint=$endpoint"
      echo "allowed_ip=10.20.0.1/32"
      echo "allowed_ip=fd20::1/128"
    } >"$LAB_TMP/ours.conf"
  )
}

# Both sides forget each other and meet again: fresh sessions, zero counters.
reset_peers() {
  local ours_endpoint=$1 vpn_endpoint=$2
  lab_exec ours wg set "$OURS" peer "$VPN_PUB" remove
  lab_exec vpn wg set wg0 peer "$OURS_PUB" remove
  local ep=()
  [[ -n $ours_endpoint ]] && ep=(endpoint "$ours_endpoint")
  lab_exec ours wg set "$OURS" peer "$VPN_PUB" allowed-ips 10.20.0.1/32,fd20::1/128 "${ep[@]}"
  ep=()
  [[ -n $vpn_endpoint ]] && ep=(endpoint "$vpn_endpoint")
  lab_exec vpn wg set wg0 peer "$OURS_PUB" allowed-ips 10.20.0.2/32,fd20::2/128 "${ep[@]}"
}

ours_conf 192.0.2.1:51821
eng_start ours ours "$LAB_TMP/ours.conf"
OURS=$ENG_IFACE
eng_up ours "$OURS" 10.20.0.2/24 fd20::2/64
eng_wggo vpn wg0
lab_exec vpn wg set wg0 listen-port 51821 private-key "$LAB_TMP/vpn.key" \
  peer "$OURS_PUB" allowed-ips 10.20.0.2/32,fd20::2/128
eng_up vpn wg0 10.20.0.1/24 fd20::1/64

lab_section "handshake started by our engine; ping over IPv4 and IPv6 inside"
eng_ping ours 10.20.0.1 || lab_fail "no ping from ours to wireguard-go"
eng_ping ours fd20::1 || lab_fail "no IPv6 ping from ours"
eng_ping vpn 10.20.0.2 || lab_fail "no ping from wireguard-go to ours"
[[ $(eng_field ours "$OURS" 4) != 0 ]] || lab_fail "our side reports no handshake"
expect_eq "endpoint wireguard-go learnt" "192.0.2.2:51820" "$(eng_field vpn wg0 2)"

lab_section "handshake started by wireguard-go (we have no endpoint for it)"
reset_peers "" 192.0.2.2:51820
eng_ping vpn 10.20.0.2 || lab_fail "no ping from wireguard-go when it initiates"
expect_eq "endpoint we learnt from the initiation" "192.0.2.1:51821" "$(eng_field ours "$OURS" 2)"
eng_ping ours fd20::1 || lab_fail "no IPv6 ping back"

lab_section "our counters and handshake time agree with wg show on the other side"
lab_exec ours ping -c5 -i0.2 -q 10.20.0.1 >/dev/null
sleep 1
our_tx=$(eng_field ours "$OURS" 6)
our_rx=$(eng_field ours "$OURS" 5)
their_rx=$(eng_field vpn wg0 5)
their_tx=$(eng_field vpn wg0 6)
lab_log "ours tx=$our_tx rx=$our_rx; wireguard-go rx=$their_rx tx=$their_tx"
within_packet() { local d=$(($1 - $2)); ((d < 0)) && d=$((-d)); ((d <= 1500)); }
within_packet "$our_tx" "$their_rx" || lab_fail "our tx $our_tx vs their rx $their_rx"
within_packet "$our_rx" "$their_tx" || lab_fail "our rx $our_rx vs their tx $their_tx"
((our_tx > 0 && our_rx > 0)) || lab_fail "counters did not move"
our_hs=$(eng_field ours "$OURS" 4)
their_hs=$(eng_field vpn wg0 4)
d=$((our_hs - their_hs))
((d >= -2 && d <= 2)) || lab_fail "handshake times differ: ours $our_hs, theirs $their_hs"

lab_section "TCP both ways (iperf3)"
bps=$(eng_iperf vpn ours 10.20.0.1 3) || lab_fail "iperf3 ours -> wireguard-go failed"
lab_log "ours -> wireguard-go: $((bps / 1000000)) Mbit/s"
((bps > 1000000)) || lab_fail "transfer too slow: $bps bit/s"
bps=$(eng_iperf ours vpn 10.20.0.2 3) || lab_fail "iperf3 wireguard-go -> ours failed"
lab_log "wireguard-go -> ours: $((bps / 1000000)) Mbit/s"
((bps > 1000000)) || lab_fail "transfer too slow: $bps bit/s"

lab_section "IPv6 as the outer endpoint"
reset_peers "[2001:db8:1::1]:51821" ""
eng_ping ours 10.20.0.1 || lab_fail "no ping over an IPv6 endpoint"
expect_eq "endpoint wireguard-go learnt" "[2001:db8:1::2]:51820" "$(eng_field vpn wg0 2)"
eng_ping vpn fd20::2 || lab_fail "no IPv6-in-IPv6 ping"

lab_section "pre-shared key: the same on both sides works, a different one makes no session"
(umask 077 && wg genpsk >"$LAB_TMP/psk1" && wg genpsk >"$LAB_TMP/psk2")
reset_peers 192.0.2.1:51821 ""
lab_exec ours wg set "$OURS" peer "$VPN_PUB" preshared-key "$LAB_TMP/psk1"
lab_exec vpn wg set wg0 peer "$OURS_PUB" preshared-key "$LAB_TMP/psk1"
eng_ping ours 10.20.0.1 || lab_fail "no ping with a pre-shared key"
reset_peers 192.0.2.1:51821 ""
lab_exec ours wg set "$OURS" peer "$VPN_PUB" preshared-key "$LAB_TMP/psk1"
lab_exec vpn wg set wg0 peer "$OURS_PUB" preshared-key "$LAB_TMP/psk2"
eng_no_ping ours 10.20.0.1 || lab_fail "ping worked with different pre-shared keys"
expect_eq "handshake with a wrong pre-shared key" 0 "$(eng_field ours "$OURS" 4)"
expect_eq "handshake with a wrong pre-shared key (theirs)" 0 "$(eng_field vpn wg0 4)"

lab_section "a peer removed by configuration: traffic stops"
reset_peers 192.0.2.1:51821 ""
eng_ping ours 10.20.0.1 || lab_fail "no ping before the removal"
lab_exec ours wg set "$OURS" peer "$VPN_PUB" remove
eng_no_ping ours 10.20.0.1 || lab_fail "ping still works after the peer was removed"
eng_no_ping vpn 10.20.0.2 || lab_fail "ping from the other side still works"

lab_section "persistent keepalive seen on the wire"
reset_peers 192.0.2.1:51821 ""
eng_ping ours 10.20.0.1 || lab_fail "no ping before the keepalive check"
lab_exec ours wg set "$OURS" peer "$VPN_PUB" persistent-keepalive 1
expect_eq "keepalive interval in our status" 1 "$(eng_field ours "$OURS" 7)"
# A keepalive is a 32-byte transport message: a UDP datagram of length 32.
keepalives=$(lab_exec vpn timeout 3.5 tcpdump -l -n -i eth0 'udp and src host 192.0.2.2 and udp[4:2] = 40' 2>/dev/null | wc -l || true)
lab_log "keepalives in 3.5 s: $keepalives"
((keepalives >= 2)) || lab_fail "expected a keepalive a second, saw $keepalives"
lab_exec ours wg set "$OURS" peer "$VPN_PUB" persistent-keepalive 0

lab_section "roaming: each side moves and the other follows"
lab_exec ours ip addr del 192.0.2.2/24 dev eth0
lab_addr ours eth0 192.0.2.3/24
eng_ping ours 10.20.0.1 || lab_fail "no ping after we moved"
expect_eq "wireguard-go follows us" "192.0.2.3:51820" "$(eng_field vpn wg0 2)"
lab_exec vpn ip addr del 192.0.2.1/24 dev eth0
lab_addr vpn eth0 192.0.2.5/24
# wireguard-go keeps sending from the address it used; a new port makes it start over.
lab_exec vpn wg set wg0 listen-port 51822
eng_ping vpn 10.20.0.2 || lab_fail "no ping after wireguard-go moved"
expect_eq "we follow wireguard-go" "192.0.2.5:51822" "$(eng_field ours "$OURS" 2)"

lab_section "our engine against our engine"
for side in ours2 vpn2; do
  if [[ $side == ours2 ]]; then other=vpn2 port=51830 ep=192.0.2.5:51831 peer_ip=10.21.0.1; else other=ours2 port=51831 ep="" peer_ip=10.21.0.2; fi
  (
    umask 077
    {
      echo "private_key=$(eng_hex "$LAB_TMP/$side.key")"
      echo "listen_port=$port"
      echo "public_key=$(eng_hex "$LAB_TMP/$other.pub")"
      [[ -n $ep ]] && echo "endpoint=$ep"
      echo "allowed_ip=$peer_ip/32"
    } >"$LAB_TMP/$side.conf"
  )
done
eng_start ours ours2 "$LAB_TMP/ours2.conf"
OURS2=$ENG_IFACE
eng_start vpn vpn2 "$LAB_TMP/vpn2.conf"
VPN2=$ENG_IFACE
eng_up ours "$OURS2" 10.21.0.2/24 fd21::2/64
eng_up vpn "$VPN2" 10.21.0.1/24 fd21::1/64
eng_ping ours 10.21.0.1 || lab_fail "no ping between our engines"
eng_ping vpn 10.21.0.2 || lab_fail "no ping back between our engines"
bps=$(eng_iperf vpn ours 10.21.0.1 3) || lab_fail "iperf3 between our engines failed"
lab_log "ours -> ours: $((bps / 1000000)) Mbit/s"
((bps > 1000000)) || lab_fail "transfer too slow: $bps bit/s"
our_tx=$(eng_field ours "$OURS2" 6)
their_rx=$(eng_field vpn "$VPN2" 5)
((our_tx > 1000000)) || lab_fail "tx counter did not follow the transfer: $our_tx"

lab_section "SIGTERM: the interface and the socket go away"
kill -TERM "$ENG_PID"
for ((i = 0; i < 100; i++)); do
  lab_exec vpn ip link show "$VPN2" >/dev/null 2>&1 || break
  sleep 0.05
done
lab_exec vpn ip link show "$VPN2" >/dev/null 2>&1 && lab_fail "$VPN2 still exists after SIGTERM"
lab_exec vpn test -e "/var/run/wireguard/$VPN2.sock" && lab_fail "socket file left behind"
wait "$ENG_PID" || lab_fail "ordaline-wgtest exited with status $?"
