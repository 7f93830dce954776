#!/usr/bin/env bash
# The protocol core alone (wg_core_peer) against Debian's wireguard-go, over loopback
# inside one lab host: handshakes in both roles, the pre-shared key, and the cookie
# exchange of a responder under load, checked by the transport packets that follow.
#
#   netns <id>-peer
#  +--------------------------------------------------------------+
#  | wireguard-go wgc0   10.99.0.1/24   UDP 127.0.0.1:51900        |
#  |        ^                                                     |
#  |        | lo                                                  |
#  |        v                                                     |
#  | wg_core_peer        (10.99.0.2)    UDP 127.0.0.1:51901        |
#  +--------------------------------------------------------------+
#
# Usage: lab_core_interop.sh BUILD_DIR
source "$(dirname "$0")/../lab/lib.sh"
lab_init "$@"

driver=$LAB_BUILD/tests/wg_core_peer
[[ -x $driver ]] || lab_fail "build $driver first"
command -v wireguard-go >/dev/null || lab_fail "wireguard-go is not installed"

lab_host peer
for k in go ours; do
  (umask 077 && wg genkey >"$LAB_TMP/$k.key")
done
(umask 077 && wg genpsk >"$LAB_TMP/psk" && wg genpsk >"$LAB_TMP/otherpsk")
OURS_PUB=$(wg pubkey <"$LAB_TMP/ours.key")

hex() { base64 -d <"$1" | od -An -tx1 -v | tr -d ' \n'; }

# driver_input PSKFILE: the driver's standard input (our key, the peer's, the psk).
driver_input() {
  (
    umask 077
    {
      hex "$LAB_TMP/ours.key"; echo
      wg pubkey <"$LAB_TMP/go.key" | base64 -d | od -An -tx1 -v | tr -d ' \n'; echo
      if [[ -n $1 ]]; then hex "$1"; fi; echo
    } >"$LAB_TMP/driver.in"
  )
}

# go_peer [PSKFILE]: wireguard-go's view of us, fresh (no session, no timestamps).
go_peer() {
  local psk=(preshared-key /dev/null)
  [[ -z ${1:-} ]] || psk=(preshared-key "$1")
  lab_exec peer wg set wgc0 peer "$OURS_PUB" remove
  lab_exec peer wg set wgc0 peer "$OURS_PUB" "${psk[@]}" allowed-ips 10.99.0.2/32 \
    endpoint 127.0.0.1:51901
}

# run_driver MODE NAME: the driver in the background; waits until its port is bound
# (or it has already finished).
run_driver() {
  local i
  lab_spawn peer "$2" sh -c "exec '$driver' $1 51901 51900 <'$LAB_TMP/driver.in'"
  DRIVER=$LAB_SPAWNED
  for ((i = 0; i < 100; i++)); do
    lab_exec peer ss -Hlun 'sport = :51901' | grep -q . && return 0
    kill -0 "$DRIVER" 2>/dev/null || return 0
    sleep 0.05
  done
  lab_fail "wg_core_peer did not bind its port: $(cat "$LAB_TMP/$2.log")"
}

# expect_driver NAME LINE...: the driver ended well and printed each LINE.
expect_driver() {
  local name=$1 line
  shift
  wait "$DRIVER" || lab_fail "$name: $(cat "$LAB_TMP/$name.log")"
  for line in "$@"; do
    grep -qxF "$line" "$LAB_TMP/$name.log" || lab_fail "$name: no \"$line\" in: $(cat "$LAB_TMP/$name.log")"
  done
}

go_handshakes() { lab_exec peer wg show wgc0 latest-handshakes | awk '{print $2}'; }

lab_spawn peer wireguard-go env WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error wireguard-go -f wgc0
for ((i = 0; i < 100; i++)); do
  lab_exec peer wg show wgc0 >/dev/null 2>&1 && break
  sleep 0.05
done
lab_exec peer wg set wgc0 private-key "$LAB_TMP/go.key" listen-port 51900
lab_exec peer ip addr add 10.99.0.1/24 dev wgc0
lab_exec peer ip link set wgc0 up

lab_section "we initiate; wireguard-go answers and replies to a ping inside the tunnel"
go_peer
driver_input ""
run_driver initiate initiate
expect_driver initiate "handshake as initiator" "echo reply through the tunnel"

lab_section "wireguard-go initiates; we answer and open its first packet"
go_peer
run_driver respond respond
lab_exec peer ping -c1 -W10 10.99.0.2 >/dev/null 2>&1 &
expect_driver respond "handshake as responder" "echo request through the tunnel"

lab_section "pre-shared key, both roles"
go_peer "$LAB_TMP/psk"
driver_input "$LAB_TMP/psk"
run_driver initiate initiate-psk
expect_driver initiate-psk "handshake as initiator" "echo reply through the tunnel"
go_peer "$LAB_TMP/psk"
run_driver respond respond-psk
lab_exec peer ping -c1 -W10 10.99.0.2 >/dev/null 2>&1 &
expect_driver respond-psk "handshake as responder" "echo request through the tunnel"

lab_section "a different pre-shared key: no session"
go_peer "$LAB_TMP/psk"
driver_input "$LAB_TMP/otherpsk"
run_driver initiate wrong-psk
if wait "$DRIVER"; then lab_fail "a handshake with the wrong pre-shared key succeeded"; fi
grep -q "response refused: message did not decrypt" "$LAB_TMP/wrong-psk.log" ||
  lab_fail "wrong psk: $(cat "$LAB_TMP/wrong-psk.log")"
# wireguard-go derived its keys but never heard from us on them: no session confirmed.
expect_eq "bytes wireguard-go received" "148" "$(lab_exec peer wg show wgc0 transfer | awk '{print $2}')"

lab_section "under load: a cookie reply, and wireguard-go's retry carries mac2"
go_peer
driver_input ""
run_driver cookie cookie
lab_exec peer ping -c1 -W15 10.99.0.2 >/dev/null 2>&1 &
expect_driver cookie "cookie reply sent" "retry carried a valid mac2" "handshake as responder" \
  "echo request through the tunnel"
[[ $(go_handshakes) != 0 ]] || lab_fail "wireguard-go records no handshake"

lab_log "PASS"
