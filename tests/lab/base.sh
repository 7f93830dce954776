#!/usr/bin/env bash
# The lab's own promises, on which every other lab test relies: the three hosts reach
# each other only through isp, the name service on isp answers, a user-space
# WireGuard peer runs on vpn, and mac's files are its own.
#
#   netns <id>-mac                 netns <id>-isp                   netns <id>-vpn
#  +------------------+          +---------------------+          +-----------------+
#  | own /etc /run    | en0 eth0 | dnsmasq 192.0.2.1   | eth1 eth0| wireguard-go wg0|
#  | /Library         +----------+ forwards            +----------+ :51820          |
#  | 192.0.2.2        |          | 192.0.2.1 198.51.100.1         | 198.51.100.2    |
#  +------------------+          +---------------------+          +-----------------+
source "$(dirname "$0")/lib.sh"
lab_init "$@"
lab_net

lab_section "mac reaches vpn through isp, in both families"
lab_ping mac 198.51.100.2 || lab_fail "no IPv4 path mac -> vpn"
lab_ping mac 2001:db8:2::2 || lab_fail "no IPv6 path mac -> vpn"
via=$(lab_exec mac ip route get 198.51.100.2)
[[ $via == *"via 192.0.2.1 dev en0"* ]] || lab_fail "mac's path to vpn is not through isp: $via"
[[ $(lab_exec mac ip -o link show | awk -F': ' '{print $2}' | sort | tr '\n' ' ') == "en0@if2 lo " ]] ||
  lab_fail "mac sees interfaces that are not its own: $(lab_exec mac ip -o link show)"

lab_section "isp's name service answers the peer's name"
lab_dns isp 192.0.2.1 vpn.lab.test=198.51.100.2 vpn.lab.test=2001:db8:2::2
got=$(lab_exec mac getent ahosts vpn.lab.test | awk '{print $1}' | sort -u | tr '\n' ' ')
expect_eq "vpn.lab.test from mac" "198.51.100.2 2001:db8:2::2 " "$got"

lab_section "a WireGuard peer runs on vpn"
lab_wg vpn wg0
pub=$(lab_wg_key "$LAB_TMP/vpn.key")
lab_exec vpn wg set wg0 listen-port 51820 private-key "$LAB_TMP/vpn.key"
expect_eq "vpn's public key" "$pub" "$(lab_exec vpn wg show wg0 public-key)"
expect_eq "vpn's port" 51820 "$(lab_exec vpn wg show wg0 listen-port)"

lab_section "mac's files are its own"
machine_resolv=$(cat /etc/resolv.conf)
machine_library=$(ls -A /Library 2>/dev/null || true)
machine_run=$(ls -d /run/morvantis-zivoruv 2>/dev/null || true)
lab_exec mac sh -c 'printf "nameserver 192.0.2.99\n" >/etc/.r && mv /etc/.r /etc/resolv.conf'
lab_exec mac mkdir -p "/Library/Application Support/MORVANTIS Zivoruv/tunnels"
lab_exec mac mkdir -p /var/run/morvantis-zivoruv
expect_eq "mac's resolver" "nameserver 192.0.2.99" "$(lab_exec mac cat /etc/resolv.conf)"
expect_eq "the machine's resolver" "$machine_resolv" "$(cat /etc/resolv.conf)"
expect_eq "the machine's /Library" "$machine_library" "$(ls -A /Library 2>/dev/null || true)"
expect_eq "the machine's run directory" "$machine_run" "$(ls -d /run/morvantis-zivoruv 2>/dev/null || true)"
lab_exec isp test ! -e /run/morvantis-zivoruv || lab_fail "isp sees mac's /run"
