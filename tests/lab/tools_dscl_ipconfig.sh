#!/usr/bin/env bash
# dscl and ipconfig on this host, run in the lab's "mac" host whose /etc, /run and
# /var/lib are its own, so groups and DHCP records made here touch nothing else.
#
#   netns <id>-mac (private /etc, /run, /var/lib)
#  +-------------------------------------------+
#  | host tools from libexec/ordaline-macos    |
#  | en0 (a veth pair inside), no traffic      |
#  +-------------------------------------------+
source "$(dirname "$0")/lib.sh"
lab_init "$@"

TOOLS=$LAB_BUILD/libexec/ordaline-macos
[[ -x $TOOLS/dscl && -x $TOOLS/ipconfig ]] || lab_fail "host tools missing in $TOOLS"

lab_host mac --private
lab_exec mac ip link add en0 type veth peer name en0peer
lab_exec mac mount -t tmpfs lab-mac-varlib /var/lib
lab_exec mac mkdir -p /var/lib/dhcp

# run_tool TOOL ARGS...: sets OUT (standard output and error together) and RC, the way
# the daemon's runner sees a tool.
run_tool() {
  local tool=$1
  shift
  RC=0
  OUT=$(lab_exec mac env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$TOOLS/$tool" "$@" 2>&1) || RC=$?
}

# expect_one_line_failure WHAT WORDS: the last run failed with one line containing WORDS.
expect_one_line_failure() {
  ((RC != 0)) || lab_fail "$1: succeeded with: $OUT"
  [[ $OUT != *$'\n'* ]] || lab_fail "$1: more than one line: $OUT"
  [[ $OUT == *"$2"* ]] || lab_fail "$1: message lacks \"$2\": $OUT"
}

lab_section "dscl: a missing group fails, a group made later is found"
run_tool dscl . -read /Groups/morvantis-connect PrimaryGroupID
expect_one_line_failure "missing group" "/Groups/morvantis-connect"
lab_exec mac groupadd -g 4242 morvantis-connect
run_tool dscl . -read /Groups/morvantis-connect PrimaryGroupID
expect_eq "dscl exit status" 0 "$RC"
expect_eq "dscl output" "PrimaryGroupID: 4242" "$OUT"
lab_exec mac groupmod -g 4343 morvantis-connect
run_tool dscl . -read /Groups/morvantis-connect PrimaryGroupID
expect_eq "dscl output after groupmod" "PrimaryGroupID: 4343" "$OUT"
[[ -z $(getent group morvantis-connect | awk -F: '$3 == 4343') ]] ||
  lab_fail "the lab's group reached the machine's group database"

lab_section "dscl: anything but the daemon's lookup is refused"
for args in ". -list /Groups" ". -read /Groups/root" "/Local/Default -read /Groups/root PrimaryGroupID" \
  ". -read /Groups/0 PrimaryGroupID" ". -read /Groups/../x PrimaryGroupID" \
  ". -read /Groups/-x PrimaryGroupID"; do
  # shellcheck disable=SC2086
  run_tool dscl $args
  expect_eq "dscl $args: exit status" 64 "$RC"
  expect_one_line_failure "dscl $args" "dscl: "
done

lab_section "ipconfig: nothing recorded is a failure"
run_tool ipconfig getoption en0 domain_name_server
expect_one_line_failure "no record" "no DNS servers known for interface en0"

lab_section "ipconfig: dhclient's leases, the last lease of the interface wins"
lab_exec mac sh -c 'cat >/var/lib/dhcp/dhclient.leases' <<'LEASES'
lease {
  interface "en0";
  fixed-address 192.0.2.2;
  option domain-name-servers 192.0.2.53;
  renew 4 2026/11/05 10:00:00;
}
lease {
  interface "en0";
  fixed-address 192.0.2.2;
  option subnet-mask 255.255.255.0;
  option domain-name-servers 192.0.2.1,192.0.2.9;
  renew 4 2026/11/06 10:00:00;
}
lease {
  interface "en1";
  option domain-name-servers 198.51.100.53;
}
LEASES
lab_exec mac sh -c 'cat >/var/lib/dhcp/dhclient6.en0.leases' <<'LEASES'
default-duid "\000\001";
lease6 {
  interface "en0";
  ia-na 1e:2f:3a:4b {
    starts 1762423200;
  }
  option dhcp6.name-servers 2001:db8:1::53;
}
LEASES
run_tool ipconfig getoption en0 domain_name_server
expect_eq "ipconfig exit status" 0 "$RC"
expect_eq "servers from leases" "192.0.2.1 192.0.2.9 2001:db8:1::53" "$OUT"
lab_exec mac rm /var/lib/dhcp/dhclient6.en0.leases
run_tool ipconfig getoption en0 domain_name_server
expect_eq "servers from the v4 lease" "192.0.2.1 192.0.2.9" "$OUT"
run_tool ipconfig getoption en2 domain_name_server
expect_one_line_failure "interface without a lease" "en2"

lab_section "ipconfig: systemd-networkd's lease of the interface"
index=$(lab_exec mac cat /sys/class/net/en0/ifindex)
lab_exec mac mkdir -p /run/systemd/netif/leases
printf 'ADDRESS=192.0.2.2\nDNS=192.0.2.77 2001:db8:1::77\n' |
  lab_exec mac sh -c "cat >/run/systemd/netif/leases/$index"
run_tool ipconfig getoption en0 domain_name_server
expect_eq "servers from networkd" "192.0.2.77 2001:db8:1::77" "$OUT"

lab_section "ipconfig: the hook's record comes first; words that are not addresses are dropped"
lab_dhcp_dns mac en0 "192.0.2.1, 2001:db8:1::1 not-an-address 999.1.1.1"
run_tool ipconfig getoption en0 domain_name_server
expect_eq "servers from the hook" "192.0.2.1 2001:db8:1::1" "$OUT"
for word in $OUT; do
  [[ $word =~ ^[0-9.]+$ || $word =~ ^[0-9a-f:]+$ ]] || lab_fail "not an address: $word"
done

lab_section "ipconfig: anything but the daemon's query is refused"
for args in "getoption en0" "getoption en0 router" "getifaddr en0" "getoption ../en0 domain_name_server" \
  "getoption -x domain_name_server"; do
  # shellcheck disable=SC2086
  run_tool ipconfig $args
  expect_eq "ipconfig $args: exit status" 64 "$RC"
  expect_one_line_failure "ipconfig $args" "ipconfig: "
done
