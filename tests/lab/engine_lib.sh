# Helpers of the engine lab tests, sourced after lib.sh: our engine run standalone by
# ordaline-wgtest, wireguard-go peers configured with wg, and readers of both sides'
# status. `wg` reaches our engine through its standard per-interface socket
# (/var/run/wireguard/NAME.sock, each host has its own /var/run).

# eng_hex FILE: a base64 key file as 64 hex digits.
eng_hex() { base64 -d <"$1" | od -An -tx1 -v | tr -d ' \n'; }

# eng_start HOST LOGNAME CONF: ordaline-wgtest in HOST with the configuration text
# CONF on its standard input (keys never go on a command line). Returns when its
# socket answers; the interface name is in ENG_IFACE.
ENG_IFACE=""
eng_start() {
  local host=$1 log=$2 conf=$3 i sock
  local before
  before=$(lab_exec "$host" sh -c 'ls /var/run/wireguard 2>/dev/null' || true)
  lab_spawn "$host" "$log" sh -c "exec '$LAB_BUILD/bin/ordaline-wgtest' <'$conf'"
  ENG_PID=$LAB_SPAWNED
  for ((i = 0; i < 100; i++)); do
    sock=$(lab_exec "$host" sh -c 'ls /var/run/wireguard 2>/dev/null' | grep '^utun' |
      grep -vxF -e "$before" -e '' | head -n1 || true)
    if [[ -n $sock ]]; then
      ENG_IFACE=${sock%.sock}
      lab_exec "$host" wg show "$ENG_IFACE" >/dev/null 2>&1 && return 0
    fi
    kill -0 "$ENG_PID" 2>/dev/null || lab_fail "ordaline-wgtest in $host exited: $(cat "$LAB_TMP/$log.log")"
    sleep 0.05
  done
  lab_fail "ordaline-wgtest in $host did not start"
}

# eng_wggo HOST IFACE: wireguard-go in HOST; returns when wg can configure it.
eng_wggo() {
  local host=$1 ifname=$2 i
  lab_spawn "$host" "wggo-$host-$ifname" env WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error \
    wireguard-go -f "$ifname"
  for ((i = 0; i < 100; i++)); do
    lab_exec "$host" wg show "$ifname" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  lab_fail "wireguard-go on $host did not start $ifname"
}

# eng_up HOST IFACE ADDR4/LEN ADDR6/LEN: addresses on a tunnel interface, up.
eng_up() {
  lab_exec "$1" ip addr add "$3" dev "$2"
  lab_exec "$1" ip -6 addr add "$4" dev "$2" nodad
  lab_exec "$1" ip link set "$2" up
}

# eng_ping HOST ADDRESS: answers within a few seconds (the first packets may wait for
# a handshake).
eng_ping() {
  local i
  for ((i = 0; i < 10; i++)); do
    lab_exec "$1" ping -c1 -W1 "$2" >/dev/null 2>&1 && return 0
  done
  return 1
}

# eng_no_ping HOST ADDRESS: three pings in a row go unanswered.
eng_no_ping() { ! lab_exec "$1" ping -c3 -i0.3 -W1 "$2" >/dev/null 2>&1; }

# eng_field HOST IFACE COLUMN: a column of `wg show IFACE dump` for the first peer
# (2 endpoint, 4 latest handshake, 5 rx bytes, 6 tx bytes, 7 keepalive; 1-based after
# the public key).
eng_field() {
  lab_exec "$1" wg show "$2" dump | sed -n 2p | cut -f $(($3 + 1))
}

# eng_iperf SERVER_HOST CLIENT_HOST ADDRESS SECONDS: a TCP transfer from client to
# server; prints the receiver's bits per second.
eng_iperf() {
  local server=$1 client=$2 addr=$3 secs=$4 out
  lab_spawn "$server" "iperf-$server" iperf3 -s -1 -B "$addr"
  local pid=$LAB_SPAWNED i
  for ((i = 0; i < 100; i++)); do
    lab_exec "$server" ss -Htln "sport = :5201" | grep -q . && break
    sleep 0.05
  done
  out=$(lab_exec "$client" iperf3 -c "$addr" -t "$secs" -J) || { kill "$pid" 2>/dev/null; return 1; }
  wait "$pid" 2>/dev/null || true
  printf '%s' "$out" | python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))'
}
