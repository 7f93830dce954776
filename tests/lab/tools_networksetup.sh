#!/usr/bin/env bash
# networksetup on this host: the service list, the settings of several services over
# the one resolver configuration, and the daemon's save, set and restore sequence,
# which must leave /etc/resolv.conf byte for byte as it found it, whether the file is
# replaced by a rename, rewritten in place (a file bound over it), or reached through a
# symbolic link.
#
#   netns <id>-mac (own /etc copy, own /run)        netns <id>-isp
#  +------------------------------------------+    +-------------------+
#  | host tools from libexec/ordaline-macos   |    |                   |
#  |                                      en0 +----+ eth0              |
#  |                             en1 (down)   +----+ eth1              |
#  |                 utun8 (veth, a tunnel)   +----+ tun8              |
#  | utun7 (TUN)                              |    |                   |
#  +------------------------------------------+    +-------------------+
source "$(dirname "$0")/lib.sh"
lab_init "$@"

TOOLS=$LAB_BUILD/libexec/ordaline-macos
[[ -x $TOOLS/networksetup ]] || lab_fail "host tools missing in $TOOLS"

lab_host mac --private
lab_host isp
lab_link mac en0 isp eth0
lab_link mac en1 isp eth1
lab_link mac utun8 isp tun8
lab_exec mac ip link set en1 down
lab_exec mac ip tuntap add mode tun name utun7
lab_exec mac ip link set utun7 up

run_tool() {
  RC=0
  OUT=$(lab_exec mac env -i "PATH=$TOOLS:/usr/sbin:/usr/bin:/sbin:/bin" LC_ALL=C networksetup "$@" 2>&1) || RC=$?
}

expect_ok() {
  ((RC == 0)) || lab_fail "$1: failed ($RC): $OUT"
}

# resolv: the file's exact text, with an "x" after it so that final newlines count.
resolv() { lab_exec mac cat /etc/resolv.conf; printf x; }
lines() { lab_exec mac cat /etc/resolv.conf; }

# A file with every kind of line the resolver knows, comments, and a blank line.
ORIGINAL='# written by the DHCP client
domain lan.example

nameserver 192.0.2.1
nameserver 2001:db8:1::1
options edns0 timeout:2
sortlist 192.0.2.0/255.255.255.0
'
put_original() {
  # shellcheck disable=SC2016 # expanded by the shell inside the host
  printf '%s' "$ORIGINAL" | lab_exec mac sh -c 'cat >"$(readlink -f /etc/resolv.conf)"'
}

expect_original() {
  expect_eq "$1: resolv.conf" "${ORIGINAL}x" "$(resolv)"
}

# The daemon's sequence for one setting: list the services, and for each enabled one
# read the setting (saving it as the daemon's reader does: the sentence is "Empty"),
# then set the tunnel's values. Sets SAVED_<service>.
declare -A SAVED=()
daemon_set() {
  local get=$1 set=$2 service
  shift 2
  run_tool -listallnetworkservices
  expect_ok "list services"
  while IFS= read -r service; do
    [[ $service == *asterisk* || $service == \** || -z $service ]] && continue
    run_tool "$get" "$service"
    expect_ok "$get $service"
    if [[ $OUT == "There aren't any"* ]]; then SAVED[$set $service]=Empty; else SAVED[$set $service]=$OUT; fi
    run_tool "$set" "$service" "$@"
    expect_ok "$set $service $*"
  done <<<"$OUT"
}

# daemon_restore SET SERVICE...: writes the saved lists back in the given order.
daemon_restore() {
  local set=$1 service
  shift
  for service in "$@"; do
    # shellcheck disable=SC2086
    run_tool "$set" "$service" ${SAVED[$set $service]}
    expect_ok "restore $set $service"
  done
}

lab_section "services: interfaces that are neither loopback nor tunnels, down ones marked"
run_tool -listallnetworkservices
expect_ok "-listallnetworkservices"
expect_eq "service list" "An asterisk (*) denotes that a network service is disabled.
en0
*en1" "$OUT"
lab_exec mac ip link set en1 up

lab_section "a service without settings says so"
put_original
run_tool -getdnsservers en0
expect_eq "no DNS servers" "There aren't any DNS Servers set on en0." "$OUT"
run_tool -getsearchdomains en1
expect_eq "no search domains" "There aren't any Search Domains set on en1." "$OUT"

lab_section "the daemon's set and restore over two services, in either order, rename case"
ino_before=$(lab_exec mac stat -c %i /etc/resolv.conf)
# Held open, so its inode number cannot be handed to a later replacement file.
exec {orig_fd}<"/proc/$(lab_pid mac)/root/etc/resolv.conf"
lab_exec mac chmod 0640 /etc/resolv.conf
for order in "en0 en1" "en1 en0"; do
  daemon_set -getdnsservers -setdnsservers 10.64.0.1 fd10::1
  daemon_set -getsearchdomains -setsearchdomains corp.example vpn.example
  expect_eq "saved DNS of en1" Empty "${SAVED[-setdnsservers en1]}"
  file=$(lines)
  expect_eq "nameserver lines while set" $'nameserver 10.64.0.1\nnameserver fd10::1' \
    "$(grep '^nameserver' <<<"$file")"
  expect_eq "search lines while set" "search corp.example vpn.example" "$(grep -E '^(search|domain)' <<<"$file")"
  [[ $file == *$'\noptions edns0 timeout:2\nsortlist 192.0.2.0/255.255.255.0\n'* ]] ||
    lab_fail "unrelated lines lost: $file"
  run_tool -getdnsservers en1
  expect_eq "en1 DNS servers" $'10.64.0.1\nfd10::1' "$OUT"
  run_tool -getsearchdomains en0
  expect_eq "en0 search domains" $'corp.example\nvpn.example' "$OUT"
  # shellcheck disable=SC2086
  daemon_restore -setsearchdomains $order
  # shellcheck disable=SC2086
  daemon_restore -setdnsservers $order
  expect_original "after restoring $order"
done
[[ $(lab_exec mac stat -c %i /etc/resolv.conf) != "$ino_before" ]] ||
  lab_fail "the file was not replaced by a rename"
exec {orig_fd}<&-
expect_eq "mode kept" 640 "$(lab_exec mac stat -c %a /etc/resolv.conf)"
[[ -z $(lab_exec mac find /etc -maxdepth 1 -name '.resolv.conf.*') ]] || lab_fail "temporary file left in /etc"

lab_section "manual settings of several services: the first enabled service's are in the file"
run_tool -setdnsservers en1 10.1.1.1
run_tool -setdnsservers en0 10.0.0.1 10.0.0.2
expect_eq "en0 first" $'nameserver 10.0.0.1\nnameserver 10.0.0.2' "$(lines | grep '^nameserver')"
run_tool -setdnsservers en0 Empty
expect_eq "then en1" "nameserver 10.1.1.1" "$(lines | grep '^nameserver')"
# A saved manual list, written back by the daemon, comes back as it was.
daemon_set -getdnsservers -setdnsservers 10.64.0.1
expect_eq "saved manual list of en1" 10.1.1.1 "${SAVED[-setdnsservers en1]}"
daemon_restore -setdnsservers en0 en1
run_tool -getdnsservers en1
expect_eq "en1 after restore" 10.1.1.1 "$OUT"
run_tool -setdnsservers en1 empty
expect_original "after clearing every service"

lab_section "two runs at once both take effect"
for i in 1 2 3 4 5; do
  lab_exec mac env -i "PATH=$TOOLS:/usr/sbin:/usr/bin:/sbin:/bin" networksetup -setdnsservers en0 10.0.0.$i &
  first=$!
  lab_exec mac env -i "PATH=$TOOLS:/usr/sbin:/usr/bin:/sbin:/bin" networksetup -setsearchdomains en1 d$i.example &
  second=$!
  wait "$first" || lab_fail "concurrent -setdnsservers failed"
  wait "$second" || lab_fail "concurrent -setsearchdomains failed"
  run_tool -getdnsservers en0
  expect_eq "en0 after concurrent runs" "10.0.0.$i" "$OUT"
  run_tool -getsearchdomains en1
  expect_eq "en1 after concurrent runs" "d$i.example" "$OUT"
done
run_tool -setdnsservers en0 Empty
run_tool -setsearchdomains en1 Empty
expect_original "after the concurrent runs"

lab_section "bad input is refused and changes nothing"
run_tool -setdnsservers en0 10.0.0.9
bad=(
  "-getdnsservers en9"
  "-setdnsservers en9 10.0.0.1"
  "-setdnsservers utun8 10.0.0.1"
  "-setdnsservers lo 10.0.0.1"
  "-setdnsservers en0 10.0.0.1 10.0.0.300"
  "-setdnsservers en0 fe80::1%en0"
  "-setdnsservers en0 example.com"
  "-setdnsservers en0 Empty 10.0.0.1"
  "-setsearchdomains en0 bad_domain.example"
  "-setsearchdomains en0 -lead.example"
  "-setsearchdomains en0 a#b"
  "-setdnsservers en0"
  "-getdnsservers"
  "-getdnsservers en0 en1"
  "-listallnetworkservices extra"
  "-setv6off en0"
  ""
)
before=$(resolv)
for line in "${bad[@]}"; do
  read -r -a words <<<"$line"
  run_tool "${words[@]}"
  ((RC != 0)) || lab_fail "networksetup $line: succeeded"
  [[ $OUT != *$'\n'* && -n $OUT ]] || lab_fail "networksetup $line: not one line: $OUT"
done
run_tool -getdnsservers en9
expect_eq "unknown service" "** Error: The parameters were not valid: en9 is not a recognized network service." "$OUT"
expect_eq "file after bad input" "$before" "$(resolv)"
run_tool -setdnsservers en0 Empty
expect_original "after bad input"

lab_section "a file bound over /etc/resolv.conf is rewritten in place"
printf '%s' "$ORIGINAL" >"$LAB_TMP/bound.conf"
lab_exec mac mount --bind "$LAB_TMP/bound.conf" /etc/resolv.conf
ino_before=$(stat -c %i "$LAB_TMP/bound.conf")
daemon_set -getdnsservers -setdnsservers 10.64.0.1
daemon_set -getsearchdomains -setsearchdomains vpn.example
expect_eq "bound file while set" "nameserver 10.64.0.1" "$(grep '^nameserver' "$LAB_TMP/bound.conf")"
daemon_restore -setsearchdomains en1 en0
daemon_restore -setdnsservers en1 en0
expect_eq "bound file after restore" "${ORIGINAL}x" "$(cat "$LAB_TMP/bound.conf"; printf x)"
expect_eq "bound file's inode" "$ino_before" "$(stat -c %i "$LAB_TMP/bound.conf")"
lab_exec mac mountpoint -q /etc/resolv.conf || lab_fail "the bind mount is gone"
lab_exec mac umount /etc/resolv.conf

lab_section "a symbolic link is followed and kept"
lab_exec mac mkdir -p /run/resolver
lab_exec mac ln -sf /run/resolver/resolv.conf /etc/resolv.conf
put_original
daemon_set -getdnsservers -setdnsservers 10.64.0.1
expect_eq "link target while set" "nameserver 10.64.0.1" "$(lines | grep '^nameserver')"
lab_exec mac test -L /etc/resolv.conf || lab_fail "the symbolic link was replaced"
daemon_restore -setdnsservers en0 en1
expect_original "through the link"

lab_section "a file without resolver lines gets them and loses them again"
ORIGINAL=$'# nothing here yet\n'
put_original
daemon_set -getdnsservers -setdnsservers 10.64.0.1
daemon_set -getsearchdomains -setsearchdomains vpn.example
expect_eq "lines added" $'nameserver 10.64.0.1\nsearch vpn.example' "$(lines | grep -v '^#')"
daemon_restore -setdnsservers en0 en1
daemon_restore -setsearchdomains en0 en1
expect_original "without resolver lines"

lab_section "a setting line that does not read as one stays an ordinary comment"
ORIGINAL=$'nameserver 192.0.2.1\n# networksetup: dns en0 not-an-address\n# networksetup: search en0 bad_domain\n'
put_original
run_tool -getdnsservers en0
expect_eq "DNS servers of a malformed line" "There aren't any DNS Servers set on en0." "$OUT"
run_tool -getsearchdomains en0
expect_eq "search domains of a malformed line" "There aren't any Search Domains set on en0." "$OUT"
daemon_set -getdnsservers -setdnsservers 10.64.0.1
expect_eq "nameserver lines while set" "nameserver 10.64.0.1" "$(lines | grep '^nameserver')"
daemon_restore -setdnsservers en0 en1
expect_original "with malformed setting lines"
