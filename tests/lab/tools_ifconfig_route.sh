#!/usr/bin/env bash
# ifconfig and route on this host: every command line the daemon runs, read back with
# ip; the default-route lookup's output; bad input refused without a change.
#
#   netns <id>-mac
#  +------------------------------------------------+
#  | host tools from libexec/ordaline-macos         |
#  | en0 192.0.2.2/24, 2001:db8:1::2/64 (veth, its  |
#  |   peer en0peer in the same host; no traffic)   |
#  | utun7: a TUN device like the daemon's          |
#  +------------------------------------------------+
source "$(dirname "$0")/lib.sh"
lab_init "$@"

TOOLS=$LAB_BUILD/libexec/ordaline-macos
[[ -x $TOOLS/ifconfig && -x $TOOLS/route ]] || lab_fail "host tools missing in $TOOLS"

lab_host mac
lab_exec mac ip link add en0 type veth peer name en0peer
# No duplicate address detection on the pair: link-local addresses settle at once, so
# the snapshot taken before the bad input is not overtaken by the kernel.
lab_exec mac sysctl -q -w net.ipv6.conf.en0.accept_dad=0 net.ipv6.conf.en0peer.accept_dad=0
lab_exec mac ip link set en0 up
lab_exec mac ip link set en0peer up
lab_addr mac en0 192.0.2.2/24 2001:db8:1::2/64
lab_exec mac ip tuntap add mode tun name utun7

# run_tool TOOL ARGS...: runs TOOL by its bare name with the daemon runner's search
# path and environment; sets OUT (standard output and error together) and RC.
run_tool() {
  RC=0
  OUT=$(lab_exec mac env -i "PATH=$TOOLS:/usr/sbin:/usr/bin:/sbin:/bin" LC_ALL=C "$@" 2>&1) || RC=$?
}

expect_ok() {
  ((RC == 0)) || lab_fail "$1: failed ($RC): $OUT"
}

# expect_failure WHAT STATUS WORDS: the last run exited STATUS with one line holding WORDS.
expect_failure() {
  expect_eq "$1: exit status" "$2" "$RC"
  [[ $OUT != *$'\n'* ]] || lab_fail "$1: more than one line: $OUT"
  [[ $OUT == *"$3"* ]] || lab_fail "$1: message lacks \"$3\": $OUT"
}

# host_state: every address and route of the host, to prove that nothing changed.
host_state() {
  lab_exec mac sh -c 'ip -o addr show; ip route show table all; ip -6 route show table all'
}

# route_line DEST [FAMILY]: the main table's route to DEST, without trailing blanks.
route_line() {
  # A TUN device nobody reads has no carrier; that flag says nothing about the route.
  lab_exec mac ip "-${2:-4}" -o route show table main exact "$1" | sed 's/ linkdown//; s/[[:space:]]*$//'
}

lab_section "ifconfig: the tunnel's addresses and link state"
run_tool ifconfig utun7 inet 10.64.0.2/32 10.64.0.2 alias
expect_ok "ifconfig inet"
run_tool ifconfig utun7 inet 10.65.0.2/24 10.65.0.2 alias
expect_ok "ifconfig inet /24"
run_tool ifconfig utun7 inet6 fd10::2/128 alias
expect_ok "ifconfig inet6"
run_tool ifconfig utun7 up
expect_ok "ifconfig up"
addrs=$(lab_exec mac ip -o addr show dev utun7 | awk '{ print $3, $4 }')
expect_eq "utun7 addresses" $'inet 10.64.0.2/32\ninet 10.65.0.2/24\ninet6 fd10::2/128' "$addrs"
[[ $(lab_exec mac ip -o link show dev utun7) == *"<"*UP*">"* ]] || lab_fail "utun7 is not up"
# The point-to-point address brings no route of its own: the route commands alone
# decide what goes into the tunnel, so adding the address's own subnet works.
expect_eq "routes made by ifconfig" "" "$(lab_exec mac ip -4 route show table main dev utun7)"

lab_section "route: the worked plan's tunnel and endpoint routes"
for args in "-inet 0.0.0.0/1 -interface utun7" "-inet 128.0.0.0/1 -interface utun7" \
  "-inet6 ::/1 -interface utun7" "-inet6 8000::/1 -interface utun7" \
  "-inet 10.65.0.0/24 -interface utun7" \
  "-inet 198.51.100.7 -gateway 192.0.2.1" "-inet6 2001:db8:9::7 -gateway 2001:db8:1::1" \
  "-inet 203.0.113.9 -interface en0"; do
  # shellcheck disable=SC2086
  run_tool route -q -n add $args
  expect_ok "route add $args"
  expect_eq "route add $args: output" "" "$OUT"
done
expect_eq "0.0.0.0/1" "0.0.0.0/1 dev utun7 scope link" "$(route_line 0.0.0.0/1)"
expect_eq "128.0.0.0/1" "128.0.0.0/1 dev utun7 scope link" "$(route_line 128.0.0.0/1)"
expect_eq "::/1" "::/1 dev utun7 metric 1024 pref medium" "$(route_line ::/1 6)"
expect_eq "8000::/1" "8000::/1 dev utun7 metric 1024 pref medium" "$(route_line 8000::/1 6)"
expect_eq "10.65.0.0/24" "10.65.0.0/24 dev utun7 scope link" "$(route_line 10.65.0.0/24)"
expect_eq "endpoint via gateway" "198.51.100.7 via 192.0.2.1 dev en0" "$(route_line 198.51.100.7/32)"
expect_eq "IPv6 endpoint" "2001:db8:9::7 via 2001:db8:1::1 dev en0 metric 1024 pref medium" \
  "$(route_line 2001:db8:9::7/128 6)"
expect_eq "endpoint via interface" "203.0.113.9 dev en0 scope link" "$(route_line 203.0.113.9/32)"

lab_section "route: delete, and deleting what is not there"
run_tool route -q -n delete -inet 198.51.100.7
expect_ok "route delete"
expect_eq "deleted route" "" "$(route_line 198.51.100.7/32)"
run_tool route -q -n delete -inet6 2001:db8:9::7
expect_ok "route delete -inet6"
expect_eq "deleted IPv6 route" "" "$(route_line 2001:db8:9::7/128 6)"
run_tool route -q -n delete -inet 198.51.100.7
expect_failure "second delete" 1 "route: writing to routing socket: not in table"
run_tool route -q -n add -inet 0.0.0.0/1 -interface utun7
expect_failure "duplicate add" 1 "File exists"

lab_section "route -n get default: none, next hop, interface only, link-local, lowest metric"
for family in -inet -inet6; do
  run_tool route -n get "$family" default
  expect_failure "get $family without a default route" 1 "route: writing to routing socket: not in table"
done
lab_exec mac ip route add default via 192.0.2.1 metric 100
lab_exec mac ip route add default via 192.0.2.254 metric 50
lab_exec mac ip route add unreachable default metric 10
run_tool route -n get -inet default
expect_ok "get -inet default"
expect_eq "get -inet default output" "   route to: default
destination: default
       mask: default
    gateway: 192.0.2.254
  interface: en0
      flags: <UP,GATEWAY,DONE,STATIC>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
        0         0         0         0         0         0      1500         0" "$OUT"
lab_exec mac ip -6 route add default via fe80::1 dev en0
run_tool route -n get -inet6 default
expect_ok "get -inet6 default"
[[ $OUT == *$'\n    gateway: fe80::1%en0\n  interface: en0\n'* ]] ||
  lab_fail "link-local next hop not written with its interface: $OUT"
lab_exec mac ip -6 route replace default via 2001:db8:1::1 dev en0
run_tool route -n get -inet6 default
[[ $OUT == *$'\n    gateway: 2001:db8:1::1\n  interface: en0\n'* ]] || lab_fail "IPv6 next hop: $OUT"
lab_exec mac ip route flush exact 0.0.0.0/0
lab_exec mac ip route add default dev utun7
run_tool route -n get -inet default
expect_ok "get default without a next hop"
[[ $OUT != *gateway:* && $OUT == *$'\n  interface: utun7\n'* ]] || lab_fail "interface-only default route: $OUT"

lab_section "bad input is refused and changes nothing"
before=$(host_state)
bad=(
  "ifconfig utun7 inet 10.64.0.300/32 10.64.0.3 alias"
  "ifconfig utun7 inet 10.64.0.3/33 10.64.0.3 alias"
  "ifconfig utun7 inet 10.64.0.3/32 fd10::3 alias"
  "ifconfig utun7 inet6 10.64.0.3/32 alias"
  "ifconfig utun7 inet6 fd10::3 alias"
  "ifconfig utun7 inet 10.64.0.3/32 10.64.0.3"
  "ifconfig -utun7 up"
  "ifconfig utun7/x up"
  "ifconfig utun7 sideways"
  "ifconfig utun7"
  "route -q -n add -inet 10.9.0.0/16"
  "route -q -n add -inet 10.9.0.0/16 -interface"
  "route -q -n add -inet 10.9.0.0/40 -interface utun7"
  "route -q -n add -inet fd99::/16 -interface utun7"
  "route -q -n add -inet6 10.9.0.0/16 -interface utun7"
  "route -q -n add -inet 10.9.0.0/16 -gateway fd10::1"
  "route -q -n add -inet 10.9.0.0/16 -gateway 10.0.0.x"
  "route -q -n add -inet 10.9.0.0/16 -interface utun7 -gateway 192.0.2.1"
  "route -q -n add -inet example.com -interface utun7"
  "route -q -n add -inet 10.9.0.0/16 -interface -x"
  "route -q -n add -inet 10.9.0.0/16 -interface utun7 extra"
  "route -q -n flush"
  "route -z add -inet 10.9.0.0/16 -interface utun7"
  "route -n get -inet 192.0.2.1"
  "route"
)
for line in "${bad[@]}"; do
  read -r -a words <<<"$line"
  run_tool "${words[@]}"
  expect_failure "$line" 64 "${words[0]}: "
done
expect_eq "addresses and routes after bad input" "$before" "$(host_state)"

lab_section "ifconfig: -alias removes one address, down takes the link down"
run_tool ifconfig utun7 inet 10.65.0.2/24 -alias
expect_ok "ifconfig inet -alias"
run_tool ifconfig utun7 inet6 fd10::2/128 -alias
expect_ok "ifconfig inet6 -alias"
expect_eq "addresses left" "inet 10.64.0.2/32" "$(lab_exec mac ip -o addr show dev utun7 | awk '{ print $3, $4 }')"
run_tool ifconfig utun7 inet 10.65.0.2/24 -alias
expect_failure "removing a missing address" 1 "ifconfig: "
run_tool ifconfig utun7 down
expect_ok "ifconfig down"
[[ $(lab_exec mac ip -o link show dev utun7) != *"<"*UP*">"* ]] || lab_fail "utun7 is still up"
