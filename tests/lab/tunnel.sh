#!/usr/bin/env bash
# A tunnel from end to end: the real daemon in "mac", driven only through its control
# socket by ordalinectl, with the real engine and host tools, against a wireguard-go
# peer on "vpn".
#
#   netns mac                          netns isp                 netns vpn
#  +-------------------------------+  +---------------------+   +-------------------------+
#  | ordaline-macos daemon         |  | default gateway     |   | wireguard-go wg0        |
#  | utunN 10.10.0.2, fd10::2      |  | dnsmasq 192.0.2.1:  |   | 10.10.0.1, fd10::1      |
#  | resolv.conf -> 192.0.2.1      |  |  vpn.lab ->         |   | dnsmasq 10.10.0.1       |
#  |                          en0 -+--+- eth0 198.51.100.2  |   | 203.0.113.1 on lo       |
#  | 192.0.2.2                     |  |         eth1 -------+---+- eth0 198.51.100.2:51820|
#  +-------------------------------+  +---------------------+   +-------------------------+
#
# Usage: tunnel.sh BUILD_DIR
set -euo pipefail
here=$(dirname -- "$(readlink -f -- "$0")")
source "$here/lib.sh"
source "$here/peer.sh"
lab_init "$@"
lab_net
lab_isp_dns
lab_vpn_peer

query() { lab_exec mac "$LAB_BUILD/tests/netcfg_lab_driver" query "$@" || true; }
tunnels_dir="/Library/Application Support/MORVANTIS Zivoruv/tunnels"
conf=$LAB_TMP/home.conf
lab_tunnel_conf "$conf"

# expect_state NAME FILE: mac's routes, resolver configuration and filter equal FILE.
expect_state() {
  lab_host_state mac >"$LAB_TMP/state.now"
  diff -u "$2" "$LAB_TMP/state.now" >&2 || lab_fail "$1: the host differs from before"
}

# expect_up: traffic, routes, DNS and the lock of a running tunnel "home".
expect_up() {
  lab_ping_through mac "$LAB_BEHIND" || lab_fail "no ping through the tunnel to $LAB_BEHIND"
  lab_ping_through mac "$LAB_BEHIND6" || lab_fail "no IPv6 ping through the tunnel to $LAB_BEHIND6"
  local routes
  routes=$(lab_exec mac ip -4 route show table main)
  [[ $routes == *"0.0.0.0/1 dev utun"* && $routes == *"128.0.0.0/1 dev utun"* ]] ||
    lab_fail "half-space routes missing: $routes"
  [[ $routes == *"198.51.100.2 via 192.0.2.1 dev en0"* ]] || lab_fail "endpoint host route missing: $routes"
  grep -q "^nameserver $LAB_TUNNEL_DNS\$" <(lab_exec mac cat /etc/resolv.conf) ||
    lab_fail "resolv.conf does not name $LAB_TUNNEL_DNS"
  [[ $(query "$LAB_TUNNEL_DNS") == answered* ]] || lab_fail "DNS through the tunnel is not answered"
  [[ $(query 192.0.2.1) == refused* ]] || lab_fail "DNS to the outside resolver is not refused"
}

lab_daemon_start
lab_host_state mac >"$LAB_TMP/state.before"

# ----------------------------------------------------------------------------------
lab_section "up: a full tunnel with DNS carries traffic, and DNS outside it is refused"

lab_ctl up home "$conf" || lab_fail "up failed"
expect_up
lab_spawn vpn iperf3 iperf3 -s -1 -B "$LAB_BEHIND"
sleep 0.3
lab_exec mac iperf3 -c "$LAB_BEHIND" -t 2 >"$LAB_TMP/iperf.txt" 2>&1 ||
  lab_fail "TCP through the tunnel failed: $(tail -3 "$LAB_TMP/iperf.txt")"
stats=$(lab_ctl --json stats home)
[[ $stats =~ \"rx\":[1-9] && $stats =~ \"tx\":[1-9] && $stats =~ \"handshake\":[1-9] ]] ||
  lab_fail "stats without traffic or handshake: $stats"
[[ $(lab_ctl --json list) == *'"running":["home"]'* ]] || lab_fail "list does not show home"
lab_exec mac test -f "$tunnels_dir/home.sealed" || lab_fail "no sealed copy"

# ----------------------------------------------------------------------------------
lab_section "down: routes, resolver configuration and filter back as before"

lab_ctl down home || lab_fail "down failed"
expect_state "after down" "$LAB_TMP/state.before"
left=$(lab_exec mac ls -A "$tunnels_dir")
expect_eq "files left after down" "" "$left"
[[ $(query 192.0.2.1) == answered* ]] || lab_fail "outside DNS still refused after down"

# ----------------------------------------------------------------------------------
lab_section "SIGTERM while up restores the host; the next start brings the tunnel back"

lab_ctl up home "$conf" || lab_fail "up failed"
lab_daemon_stop
expect_state "after SIGTERM" "$LAB_TMP/state.before"
lab_daemon_start
[[ $(lab_ctl --json list) == *'"running":["home"]'* ]] || lab_fail "the tunnel did not come back"
expect_up

# ----------------------------------------------------------------------------------
lab_section "kill -9 while up: the tunnel comes back, and down restores the first settings"

kill -KILL "$LAB_DAEMON_PID"
wait "$LAB_DAEMON_PID" 2>/dev/null || true
LAB_DAEMON_PID=""
lab_daemon_start
[[ $(lab_ctl --json list) == *'"running":["home"]'* ]] || lab_fail "the tunnel did not come back after kill -9"
expect_up
lab_ctl down home || lab_fail "down failed"
expect_state "after kill -9, restart and down" "$LAB_TMP/state.before"

# ----------------------------------------------------------------------------------
lab_section "authorization: others are refused up and down; the daemon's group may"

lab_exec mac groupadd -f morvantis-connect
lab_exec mac useradd -M -N -g nogroup lab-outsider
lab_exec mac useradd -M -N -g nogroup -G morvantis-connect lab-member
refused="not authorized: an administrator account (or the morvantis-connect group) is required"
reply=$(lab_request mac '{"op":"down","name":"home"}' lab-outsider)
expect_reply_error "$reply" "$refused"
lab_exec mac chmod 0644 "$conf"  # both users read the file themselves
out=$(lab_as mac lab-outsider "$LAB_BUILD/bin/ordalinectl" up home "$conf" 2>&1) &&
  lab_fail "an outsider's up succeeded"
[[ $out == *"$refused"* ]] || lab_fail "outsider's up: $out"
expect_reply_ok "$(lab_request mac '{"op":"ping"}' lab-outsider)"
expect_reply_ok "$(lab_request mac '{"op":"list"}' lab-outsider)"
lab_as mac lab-member "$LAB_BUILD/bin/ordalinectl" up home "$conf" || lab_fail "a member's up failed"
expect_reply_ok "$(lab_request mac '{"op":"stats","name":"home"}' lab-outsider)"
lab_as mac lab-member "$LAB_BUILD/bin/ordalinectl" down home || lab_fail "a member's down failed"
expect_state "after the member's down" "$LAB_TMP/state.before"

# ----------------------------------------------------------------------------------
lab_section "bad input changes nothing on the host"

expect_reply_error "$(lab_request mac '{"op":"up","name":"bad/name","config":""}')" "invalid tunnel name"
post="$(cat "$conf")"$'\nPostUp = touch /tmp/pwned\n'
json=$(printf '%s' "$post" | perl -MJSON::PP -0777 -ne 'print JSON::PP->new->encode({op=>"up",name=>"home",config=>$_})')
expect_reply_error "$(lab_request mac "$json")" "config: commands (PreUp/PostUp/PreDown/PostDown) are not allowed"
lab_tunnel_conf "$LAB_TMP/nowhere.conf"
sed -i "s/^Endpoint = .*/Endpoint = nowhere.lab:51820/" "$LAB_TMP/nowhere.conf"
json=$(perl -MJSON::PP -0777 -ne 'print JSON::PP->new->encode({op=>"up",name=>"home",config=>$_})' "$LAB_TMP/nowhere.conf")
expect_reply_error "$(lab_request mac "$json")" "endpoint nowhere.lab:51820: cannot resolve"
# A request line of 1.1 MB, past the daemon's 1 MiB bound.
reply=$(lab_exec mac perl -MIO::Socket::UNIX -e '
  my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Peer => $ARGV[0]) or die "connect: $!\n";
  print $s "{\"op\":\"ping\",\"name\":\"", "a" x 1100000, "\"}\n";
  $s->shutdown(1);
  my $r = <$s>; print $r // "";' "$LAB_SOCKET")
expect_reply_error "$reply" "bad request"
expect_state "after bad input" "$LAB_TMP/state.before"
[[ $(lab_exec mac ls -A "$tunnels_dir") == "" ]] || lab_fail "bad input left files"
lab_exec mac test ! -e /tmp/pwned || lab_fail "a command key ran"
