# The lab's WireGuard side, sourced after lib.sh: DNS on "isp" that knows the peer's
# name, a wireguard-go peer on "vpn" (a black box configured with wg) with a DNS server
# inside the tunnel and an address behind it, and the tunnel configuration that "mac"
# brings up through the daemon.
#
#   mac (daemon, utunN 10.10.0.2)  --  isp (dnsmasq: vpn.lab)  --  vpn (wg0 10.10.0.1)
#                                                                   dnsmasq 10.10.0.1
#                                                                   203.0.113.1 behind it

LAB_PEER_PORT=51820
LAB_PEER_NAME=vpn.lab
LAB_BEHIND=203.0.113.1     # reachable only through the tunnel
LAB_BEHIND6=2001:db8:3::1
LAB_TUNNEL_DNS=10.10.0.1

# lab_isp_dns: isp answers the peer's name with its IPv4 and IPv6 addresses.
lab_isp_dns() {
  lab_dns isp 192.0.2.1 "$LAB_PEER_NAME=198.51.100.2" "$LAB_PEER_NAME=2001:db8:2::2"
}

# lab_vpn_peer: wireguard-go on vpn as wg0, keys in $LAB_TMP/{vpn,mac}.key and .pub,
# with the peer "mac" and a DNS server inside the tunnel.
lab_vpn_peer() {
  lab_wg_key "$LAB_TMP/vpn.key" >"$LAB_TMP/vpn.pub"
  lab_wg_key "$LAB_TMP/mac.key" >"$LAB_TMP/mac.pub"
  lab_wg vpn wg0
  lab_exec vpn wg set wg0 listen-port "$LAB_PEER_PORT" private-key "$LAB_TMP/vpn.key" \
    peer "$(cat "$LAB_TMP/mac.pub")" allowed-ips 10.10.0.2/32,fd10::2/128
  lab_exec vpn ip addr add 10.10.0.1/24 dev wg0
  lab_exec vpn ip -6 addr add fd10::1/64 dev wg0 nodad
  lab_exec vpn ip link set wg0 up
  lab_exec vpn ip addr add "$LAB_BEHIND/32" dev lo
  lab_exec vpn ip -6 addr add "$LAB_BEHIND6/128" dev lo nodad
  lab_dns vpn "$LAB_TUNNEL_DNS" "inside.lab.test=$LAB_BEHIND"
}

# lab_tunnel_conf FILE [EXTRA_INTERFACE_LINES]: mac's configuration of a full tunnel
# to vpn, with the tunnel's DNS server and a search domain.
lab_tunnel_conf() {
  local file=$1 extra=${2:-}
  (
    umask 077
    cat >"$file" <<CONF
[Interface]
PrivateKey = $(cat "$LAB_TMP/mac.key")
Address = 10.10.0.2/32, fd10::2/128
DNS = $LAB_TUNNEL_DNS, lab.test
$extra
[Peer]
PublicKey = $(cat "$LAB_TMP/vpn.pub")
Endpoint = $LAB_PEER_NAME:$LAB_PEER_PORT
AllowedIPs = 0.0.0.0/0, ::/0
CONF
  )
}

# lab_ctl ARGS...: the client CLI in mac, as root.
lab_ctl() { lab_exec mac "$LAB_BUILD/bin/ordalinectl" "$@"; }

# lab_ping_through HOST ADDRESS: ADDRESS answers from HOST within a few seconds (the
# first packets may wait for the handshake).
lab_ping_through() {
  local host=$1 addr=$2 i
  for ((i = 0; i < 20; i++)); do
    lab_exec "$host" ping -c1 -W1 "$addr" >/dev/null 2>&1 && return 0
  done
  return 1
}

# lab_host_state HOST: what a tunnel changes on HOST and must give back: the main
# routing tables, the resolver configuration and the packet filter.
lab_host_state() {
  local host=$1
  echo "# ipv4 routes"
  lab_exec "$host" ip -4 route show table main
  echo "# ipv6 routes"
  lab_exec "$host" ip -6 route show table main | sed -E 's/ expires [0-9]+sec//; s/ metric [0-9]+//'
  echo "# resolv.conf"
  lab_exec "$host" cat /etc/resolv.conf
  echo "# nftables"
  lab_exec "$host" nft list ruleset
}
