#!/usr/bin/env bash
# A real re-key: our engine initiates, keeps sending, and after Rekey-After-Time
# (120 s) makes a new handshake with wireguard-go without losing the tunnel.
#
#   netns <id>-ours                    netns <id>-vpn
#  +---------------------------+      +---------------------------+
#  | ordaline-wgtest utunN     |      | wireguard-go wg0          |
#  |   10.20.0.2/24            |      |   10.20.0.1/24            |
#  |                      eth0 +------+ eth0                      |
#  | 192.0.2.2/24              |      | 192.0.2.1/24              |
#  +---------------------------+      +---------------------------+
#
# Usage: engine_rekey.sh BUILD_DIR   (label "slow": about two and a half minutes)
set -euo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
source "$here/lib.sh"
source "$here/engine_lib.sh"
lab_init "$@"

lab_host ours
lab_host vpn
lab_link ours eth0 vpn eth0
lab_addr ours eth0 192.0.2.2/24
lab_addr vpn eth0 192.0.2.1/24
for k in ours vpn; do
  (umask 077 && wg genkey >"$LAB_TMP/$k.key")
  wg pubkey <"$LAB_TMP/$k.key" >"$LAB_TMP/$k.pub"
done
(
  umask 077
  printf 'private_key=%s\nlisten_port=51820\npublic_key=%s\nendpoint=192.0.2.1:51821\nallowed_ip=10.20.0.1/32\n' \
    "$(eng_hex "$LAB_TMP/ours.key")" "$(eng_hex "$LAB_TMP/vpn.pub")" >"$LAB_TMP/ours.conf"
)
eng_start ours ours "$LAB_TMP/ours.conf"
OURS=$ENG_IFACE
lab_exec ours ip addr add 10.20.0.2/24 dev "$OURS"
lab_exec ours ip link set "$OURS" up
eng_wggo vpn wg0
lab_exec vpn wg set wg0 listen-port 51821 private-key "$LAB_TMP/vpn.key" \
  peer "$(cat "$LAB_TMP/ours.pub")" allowed-ips 10.20.0.2/32
lab_exec vpn ip addr add 10.20.0.1/24 dev wg0
lab_exec vpn ip link set wg0 up

lab_section "first handshake"
eng_ping ours 10.20.0.1 || lab_fail "no ping through the tunnel"
first=$(eng_field ours "$OURS" 4)
((first > 0)) || lab_fail "no handshake time"

lab_section "traffic for 130 s: a new handshake after 120 s, no ping lost to it"
initiations=$LAB_TMP/initiations
# Handshake initiations from us are UDP payloads of 148 bytes (length 156).
lab_spawn vpn tcpdump timeout 135 tcpdump -l -n -i eth0 'udp and src host 192.0.2.2 and udp[4:2] = 156'
lost=0
end=$((SECONDS + 130))
while ((SECONDS < end)); do
  lab_exec ours ping -c1 -W1 10.20.0.1 >/dev/null 2>&1 || lost=$((lost + 1))
  sleep 0.5
done
second=$(eng_field ours "$OURS" 4)
lab_log "handshakes at $first and $second; pings lost: $lost"
((second >= first + 120)) || lab_fail "no re-key: handshake time went from $first to $second"
((second <= first + 135)) || lab_fail "re-key too late: $first -> $second"
((lost <= 1)) || lab_fail "$lost pings lost across the re-key"
count=$(grep -c 'UDP' "$LAB_TMP/tcpdump.log" || true)
((count >= 1)) || lab_fail "no initiation seen on the wire"
theirs=$(eng_field vpn wg0 4)
((theirs >= second - 1 && theirs <= second + 1)) || lab_fail "their latest handshake $theirs, ours $second"
