#!/usr/bin/env bash
# Throughput and round-trip time through a WireGuard tunnel between two network
# namespaces, for four pairs: the plain veth link (the ceiling), wireguard-go on both
# ends, our engine against wireguard-go, and our engine on both ends. Then handshakes
# per second of one engine. Prints each figure and the ratio ours<->ours over
# wireguard-go<->wireguard-go. Needs root.
#
#   netns <id>-a                           netns <id>-b
#  +-------------------------------+      +-------------------------------+
#  | eth0 192.0.2.1                +------+ eth0 192.0.2.2                |
#  | wga (wireguard-go) 10.31.0.1  |      | wgb (wireguard-go) 10.31.0.2  |
#  | utun (ours)        10.32.0.1  |      | wgc (wireguard-go) 10.32.0.2  |
#  | utun (ours)        10.33.0.1  |      | utun (ours)        10.33.0.2  |
#  +-------------------------------+      +-------------------------------+
#
# Usage: bench/wg_bench.sh BUILD_DIR [SECONDS]
set -euo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
source "$here/../tests/lab/lib.sh"
source "$here/../tests/lab/engine_lib.sh"
secs=${2:-10}
lab_init "$1"

lab_host a
lab_host b
lab_link a eth0 b eth0
lab_addr a eth0 192.0.2.1/24
lab_addr b eth0 192.0.2.2/24
for k in a1 b1 a2 b2 a3 b3; do
  (umask 077 && wg genkey >"$LAB_TMP/$k.key")
  wg pubkey <"$LAB_TMP/$k.key" >"$LAB_TMP/$k.pub"
done

# wggo_side HOST IFACE KEY PORT PEER PEER_ENDPOINT ADDR PEER_ADDR
wggo_side() {
  eng_wggo "$1" "$2"
  lab_exec "$1" wg set "$2" listen-port "$4" private-key "$LAB_TMP/$3.key" \
    peer "$(cat "$LAB_TMP/$5.pub")" endpoint "$6" allowed-ips "$8/32"
  lab_exec "$1" ip addr add "$7/24" dev "$2"
  lab_exec "$1" ip link set "$2" up
}

# ours_side HOST KEY PORT PEER PEER_ENDPOINT ADDR PEER_ADDR; the interface in ENG_IFACE
ours_side() {
  (
    umask 077
    printf 'private_key=%s\nlisten_port=%s\npublic_key=%s\nendpoint=%s\nallowed_ip=%s/32\n' \
      "$(eng_hex "$LAB_TMP/$2.key")" "$3" "$(eng_hex "$LAB_TMP/$4.pub")" "$5" "$7" >"$LAB_TMP/$2.conf"
  )
  eng_start "$1" "ours-$2" "$LAB_TMP/$2.conf"
  lab_exec "$1" ip addr add "$6/24" dev "$ENG_IFACE"
  lab_exec "$1" ip link set "$ENG_IFACE" up
}

wggo_side a wga a1 51001 b1 192.0.2.2:51002 10.31.0.1 10.31.0.2
wggo_side b wgb b1 51002 a1 192.0.2.1:51001 10.31.0.2 10.31.0.1
ours_side a a2 51003 b2 192.0.2.2:51004 10.32.0.1 10.32.0.2
wggo_side b wgc b2 51004 a2 192.0.2.1:51003 10.32.0.2 10.32.0.1
ours_side a a3 51005 b3 192.0.2.2:51006 10.33.0.1 10.33.0.2
ours_side b b3 51006 a3 192.0.2.1:51005 10.33.0.2 10.33.0.1

# rtt ADDRESS: the average round-trip time in ms from a.
rtt() {
  lab_exec a ping -c 50 -i 0.02 -q "$1" | awk -F/ '/^rtt/ {print $5}'
}

declare -A mbit ms
for pair in veth:192.0.2.2 wggo-wggo:10.31.0.2 ours-wggo:10.32.0.2 ours-ours:10.33.0.2; do
  name=${pair%%:*} addr=${pair#*:}
  eng_ping a "$addr" || lab_fail "$name: no ping to $addr"
  bps=$(eng_iperf b a "$addr" "$secs") || lab_fail "$name: iperf3 failed"
  mbit[$name]=$((bps / 1000000))
  ms[$name]=$(rtt "$addr")
  printf '%-10s  TCP %6s Mbit/s   RTT %s ms\n' "$name" "${mbit[$name]}" "${ms[$name]}"
done
"$LAB_BUILD/bin/wg_engine_bench" | tail -2
awk -v o="${mbit[ours-ours]}" -v g="${mbit[wggo-wggo]}" \
  'BEGIN { printf "ratio ours<->ours / wireguard-go<->wireguard-go: %.2f\n", (g > 0 ? o / g : 0) }'
