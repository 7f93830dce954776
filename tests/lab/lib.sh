# shellcheck shell=bash
# The network lab: hosts made of Linux network namespaces joined by veth links, all
# on this machine. Lab tests source this file and call lab_init first.
#
#   netns <id>-mac                     netns <id>-isp                  netns <id>-vpn
#  +-------------------------+       +------------------------+       +------------------------+
#  | ordaline-macos daemon   |       | mac's default gateway  |       | WireGuard peer         |
#  | own /run (= /var/run),  |       | dnsmasq: lab names     |       | dnsmasq in the tunnel  |
#  | /Library, /etc (copies) |       | forwards v4 and v6     |       | 203.0.113.1 behind it  |
#  |                     en0 +-------+ eth0              eth1 +-------+ eth0                   |
#  | 192.0.2.2/24            |       | 192.0.2.1/24           |       | 198.51.100.2/24        |
#  | 2001:db8:1::2/64        |       | 2001:db8:1::1/64       |       | 2001:db8:2::2/64       |
#  |                         |       | 198.51.100.1/24        |       |                        |
#  |                         |       | 2001:db8:2::1/64       |       |                        |
#  +-------------------------+       +------------------------+       +------------------------+
#
# Addresses are documentation ranges (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24,
# 2001:db8::/32) and private ranges for tunnels (10.0.0.0/8, fd00::/8): traffic of a
# lab never leaves the namespaces it made.
#
# Every host is a named network namespace "<id>-<host>" (the id is unique per run, so
# parallel runs never collide) held open by a holder process that also owns the
# host's mount namespace. Each host sees its own /run (so its own /var/run) and a
# /sys of its own network namespace; the host "mac" (lab_host mac --private) has the
# daemon's private files as scripts/privns makes them: its own /Library (with
# "Application Support" and "Keychains") and a copy of /etc, so /etc/resolv.conf can
# be replaced by a rename and users and groups made there never reach the machine.
#
# lab_init installs a trap that removes everything on exit, also when a test fails:
# processes started in the lab's namespaces, the namespaces, temporary files, and
# and, through scripts/privns, /Library when it was made for the lab and no other
# run uses it.
#
# Usage in a test:
#   source "$(dirname "$0")/lib.sh"
#   lab_init "$@"          # $1 (or ORDALINE_BUILD): the build directory
#   lab_net                # mac -- isp -- vpn as drawn above
#   lab_daemon_start
#   lab_section "what is proven next"
#   lab_exec mac ip route
#
# Functions that start background processes (lab_host, lab_daemon_start, lab_spawn)
# must run in the test's main shell, not in a $( ) subshell: the processes die with
# the shell that started them.

set -euo pipefail

LAB_ID=""
LAB_BUILD=""
LAB_TMP=""
LAB_SOCKET=/var/run/morvantis-zivoruv/manager.sock
declare -gA LAB_HOLDER=()     # host -> pid of the process holding its namespaces
declare -ga LAB_HOSTS=()      # hosts in the order they were made
declare -ga LAB_EXIT_HOOKS=() # commands run first at clean-up, last added first
declare -gA LAB_KEEPER=()     # private host -> pid of scripts/privns, owner of its files
LAB_DAEMON_PID=""
LAB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# --- messages --------------------------------------------------------------------

lab_log() { printf '[lab %s] %s\n' "${LAB_ID:-?}" "$*" >&2; }
lab_fail() {
  printf '[lab %s] FAIL: %s\n' "${LAB_ID:-?}" "$*" >&2
  exit 1
}
lab_section() { printf '\n=== %s\n' "$*" >&2; }

# --- set-up and clean-up ---------------------------------------------------------

# lab_init [BUILD_DIR]: checks the environment, picks the run's id and arms clean-up.
lab_init() {
  [[ $(id -u) -eq 0 ]] || {
    echo "lab tests need root" >&2
    exit 77
  }
  LAB_BUILD=$(readlink -f "${1:-${ORDALINE_BUILD:-build}}")
  [[ -d $LAB_BUILD ]] || lab_fail "no build directory $LAB_BUILD"
  LAB_ID=olab$$
  lab_collect_stale
  LAB_TMP=$(mktemp -d "/tmp/$LAB_ID.XXXXXX")
  chmod 0755 "$LAB_TMP"
  trap lab_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# lab_on_exit COMMAND...: runs COMMAND at clean-up (before the namespaces go).
lab_on_exit() {
  local quoted
  printf -v quoted '%q ' "$@"
  LAB_EXIT_HOOKS+=("$quoted")
}

# Namespaces and temporary directories left by runs whose shell died without
# cleaning up (killed hard), and by an earlier process that had this run's id.
lab_collect_stale() {
  local ns pid
  for ns in $(ip netns list | awk '{print $1}'); do
    [[ $ns =~ ^olab([0-9]+)- ]] || continue
    pid=${BASH_REMATCH[1]}
    if [[ $pid == "$$" ]] || ! kill -0 "$pid" 2>/dev/null; then
      lab_log "removing stale namespace $ns"
      lab_kill_netns_pids "$ns"
      ip netns delete "$ns" 2>/dev/null || true
    fi
  done
  local dir
  for dir in /tmp/olab[0-9]*.*; do
    [[ -d $dir && $dir =~ ^/tmp/olab([0-9]+)\. ]] || continue
    pid=${BASH_REMATCH[1]}
    if [[ $pid == "$$" ]] || ! kill -0 "$pid" 2>/dev/null; then rm -rf -- "$dir"; fi
  done
}

# lab_kill_netns_pids NAMESPACE [SPARED_PID]
lab_kill_netns_pids() {
  local ns=$1 spared=${2:-} pid
  for pid in $(ip netns pids "$ns" 2>/dev/null); do
    [[ $pid == "$spared" ]] && continue
    kill -KILL "$pid" 2>/dev/null || true
  done
}

# Once its command is gone, scripts/privns puts the machine back (its copies, the
# /Library count) and exits; waits for that, for at most 10 seconds.
lab_wait_keeper() {
  local pid=$1 i
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

lab_cleanup() {
  local status=$? host i
  trap - EXIT INT TERM
  set +e
  for ((i = ${#LAB_EXIT_HOOKS[@]} - 1; i >= 0; i--)); do
    eval "${LAB_EXIT_HOOKS[i]}" >/dev/null 2>&1
  done
  lab_daemon_halt >/dev/null 2>&1
  for ((i = ${#LAB_HOSTS[@]} - 1; i >= 0; i--)); do
    host=${LAB_HOSTS[i]}
    lab_kill_netns_pids "$LAB_ID-$host" "${LAB_KEEPER[$host]:-}"
    kill -KILL "${LAB_HOLDER[$host]}" 2>/dev/null
    wait "${LAB_HOLDER[$host]}" 2>/dev/null
    [[ -n ${LAB_KEEPER[$host]:-} ]] && lab_wait_keeper "${LAB_KEEPER[$host]}"
    ip netns delete "$LAB_ID-$host" 2>/dev/null
  done
  wait 2>/dev/null
  if ((status != 0)) && [[ -n $LAB_TMP && -s $LAB_TMP/daemon.log ]]; then
    echo "--- daemon log" >&2
    cat "$LAB_TMP/daemon.log" >&2
  fi
  [[ -n $LAB_TMP ]] && rm -rf -- "$LAB_TMP"
  if ((status == 0)); then lab_log "passed"; else lab_log "failed (status $status)"; fi
  exit "$status"
}

# --- hosts and links -------------------------------------------------------------

# lab_host NAME [--private]: a new host with loopback up, its own /run (so its own
# /var/run) and a /sys of its network namespace. --private gives it the daemon's
# private files as scripts/privns makes them: /run, /Library and a copy of /etc.
lab_host() {
  local host=$1 private=${2:-} ns=$LAB_ID-$1 pid
  [[ -z ${LAB_HOLDER[$host]:-} ]] || lab_fail "host $host exists"
  ip netns add "$ns"
  LAB_HOSTS+=("$host")
  # The holder sits in the host's network namespace and a mount namespace of its
  # own. It dies with this shell even when the shell is killed hard.
  if [[ $private == --private ]]; then
    # Its messages go to a log: its command is killed at clean-up, which it reports.
    setpriv --pdeathsig KILL -- nsenter --net="/run/netns/$ns" -- \
      "$LAB_ROOT/scripts/privns" sleep infinity 2>>"$LAB_TMP/privns-$host.log" &
    LAB_KEEPER[$host]=$!
    pid=$(lab_wait_privns "${LAB_KEEPER[$host]}") ||
      lab_fail "host $host: scripts/privns did not start: $(cat "$LAB_TMP/privns-$host.log")"
    LAB_HOLDER[$host]=$pid
  else
    setpriv --pdeathsig KILL -- nsenter --net="/run/netns/$ns" -- \
      unshare --mount --propagation private -- sleep infinity &
    pid=$!
    LAB_HOLDER[$host]=$pid
    lab_wait_unshared "$pid" || lab_fail "host $host: namespace holder did not start"
    lab_exec "$host" mount -t tmpfs -o mode=0755 "lab-$host-run" /run
  fi
  lab_exec "$host" ip link set lo up
  lab_exec "$host" mount -t sysfs "lab-$host-sys" /sys
}

# Waits until the holder has left this shell's mount namespace.
lab_wait_unshared() {
  local pid=$1 mine i
  mine=$(readlink /proc/self/ns/mnt)
  for ((i = 0; i < 200; i++)); do
    local theirs
    theirs=$(readlink "/proc/$pid/ns/mnt" 2>/dev/null) || return 1
    [[ $theirs != "$mine" ]] && return 0
    sleep 0.01
  done
  return 1
}

# Prints the pid of scripts/privns' command (the holder) once the private files are
# mounted, which is when the command has become "sleep".
lab_wait_privns() {
  local keeper=$1 child i
  for ((i = 0; i < 400; i++)); do
    kill -0 "$keeper" 2>/dev/null || return 1
    for child in $(pgrep -P "$keeper"); do
      if [[ $(ps -o comm= -p "$child") == sleep ]]; then
        printf '%s\n' "$child"
        return 0
      fi
    done
    sleep 0.025
  done
  return 1
}

# lab_pid HOST: the holder's process id (its namespaces are the host's).
lab_pid() {
  [[ -n ${LAB_HOLDER[$1]:-} ]] || lab_fail "no host $1"
  printf '%s\n' "${LAB_HOLDER[$1]}"
}

# lab_exec HOST COMMAND...: runs COMMAND in HOST's network and mount namespaces.
lab_exec() {
  local host=$1
  shift
  [[ -n ${LAB_HOLDER[$host]:-} ]] || lab_fail "no host $host"
  nsenter --target "${LAB_HOLDER[$host]}" --mount --net -- "$@"
}

# lab_as HOST USER COMMAND...: runs COMMAND in HOST as USER (a name or number known
# to HOST's /etc), with USER's primary and supplementary groups.
lab_as() {
  local host=$1 user=$2
  shift 2
  lab_exec "$host" setpriv --reuid="$user" --regid="$(lab_exec "$host" id -g "$user")" \
    --init-groups -- "$@"
}

# lab_spawn HOST LOGNAME COMMAND...: starts COMMAND in the background in HOST; its
# output goes to $LAB_TMP/LOGNAME.log. Prints nothing; the pid is in LAB_SPAWNED.
LAB_SPAWNED=""
lab_spawn() {
  local host=$1 log=$LAB_TMP/$2.log
  shift 2
  [[ -n ${LAB_HOLDER[$host]:-} ]] || lab_fail "no host $host"
  setpriv --pdeathsig TERM -- nsenter --target "${LAB_HOLDER[$host]}" --mount --net -- \
    "$@" >>"$log" 2>&1 &
  LAB_SPAWNED=$!
}

# lab_link HOST_A IF_A HOST_B IF_B: a veth pair between two hosts, both ends up.
lab_link() {
  local a=$1 ifa=$2 b=$3 ifb=$4
  lab_exec "$a" ip link add "$ifa" type veth peer name "$ifb" netns "$(lab_pid "$b")"
  lab_exec "$a" ip link set "$ifa" up
  lab_exec "$b" ip link set "$ifb" up
}

# lab_addr HOST IF PREFIX...: adds addresses (IPv6 without duplicate detection, so
# they are usable at once).
lab_addr() {
  local host=$1 ifname=$2 prefix
  shift 2
  for prefix in "$@"; do
    if [[ $prefix == *:* ]]; then
      lab_exec "$host" ip -6 addr add "$prefix" dev "$ifname" nodad
    else
      lab_exec "$host" ip addr add "$prefix" dev "$ifname"
    fi
  done
}

# lab_forward HOST: HOST routes between its interfaces.
lab_forward() {
  lab_exec "$1" sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
}

# lab_net: the three hosts as drawn at the top, with routes; mac's resolver and its
# DHCP record point at isp. DNS servers and the WireGuard peer are the tests' own.
lab_net() {
  lab_host mac --private
  lab_host isp
  lab_host vpn
  # Forwarding first: switching it on resets the IPv6 state of isp's interfaces.
  lab_forward isp
  lab_link mac en0 isp eth0
  lab_link isp eth1 vpn eth0
  lab_addr mac en0 192.0.2.2/24 2001:db8:1::2/64
  lab_addr isp eth0 192.0.2.1/24 2001:db8:1::1/64
  lab_addr isp eth1 198.51.100.1/24 2001:db8:2::1/64
  lab_addr vpn eth0 198.51.100.2/24 2001:db8:2::2/64
  lab_exec mac ip route add default via 192.0.2.1
  lab_exec mac ip -6 route add default via 2001:db8:1::1
  lab_exec vpn ip route add default via 198.51.100.1
  lab_exec vpn ip -6 route add default via 2001:db8:2::1
  lab_resolver mac 192.0.2.1
  lab_dhcp_dns mac en0 192.0.2.1
}

# lab_ping HOST ADDRESS: ADDRESS answers an echo request from HOST within five
# tries of one second (the first packets of a path wait for neighbour discovery).
lab_ping() {
  local host=$1 addr=$2 i
  for ((i = 0; i < 5; i++)); do
    lab_exec "$host" ping -n -c1 -W1 "$addr" >/dev/null 2>&1 && return 0
  done
  return 1
}

# lab_resolver HOST SERVER...: HOST's /etc/resolv.conf names SERVERs.
lab_resolver() {
  local host=$1
  shift
  printf 'nameserver %s\n' "$@" | lab_exec "$host" sh -c 'cat >/etc/resolv.conf'
}

# lab_dhcp_dns HOST IF SERVER...: what HOST's DHCP client "recorded" for IF, as
# ipconfig reads it.
lab_dhcp_dns() {
  local host=$1 ifname=$2
  shift 2
  lab_exec "$host" mkdir -p /run/ordaline-dhcp
  printf '%s\n' "$*" | lab_exec "$host" sh -c "cat >/run/ordaline-dhcp/$ifname.dns"
}

# --- services of the other hosts --------------------------------------------------

# lab_dns HOST ADDRESS [NAME=IP...]: a DNS server (dnsmasq) on ADDRESS port 53 in
# HOST that answers each NAME with its IP (A or AAAA by the address' family) and
# forwards nothing. Returns when it listens.
lab_dns() {
  local host=$1 addr=$2 record i
  shift 2
  local records=()
  for record in "$@"; do records+=("--host-record=${record%%=*},${record#*=}"); done
  lab_spawn "$host" "dns-$host-${addr//:/.}" dnsmasq --keep-in-foreground --conf-file=/dev/null \
    --no-hosts --no-resolv --no-poll --pid-file= --bind-interfaces --listen-address="$addr" \
    --port=53 --log-queries --log-facility=- "${records[@]}"
  for ((i = 0; i < 100; i++)); do
    lab_exec "$host" ss -Hlun "sport = :53" | grep -qF "$addr" && return 0
    sleep 0.05
  done
  lab_fail "dnsmasq on $host did not listen on $addr"
}

# lab_wg HOST IFACE: a user-space WireGuard interface (wireguard-go) in HOST, to be
# configured with `lab_exec HOST wg set IFACE ...`. Returns when it takes commands.
lab_wg() {
  local host=$1 ifname=$2 i
  lab_spawn "$host" "wg-$host-$ifname" wireguard-go -f "$ifname"
  for ((i = 0; i < 100; i++)); do
    lab_exec "$host" wg show "$ifname" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  lab_fail "wireguard-go on $host did not start $ifname"
}

# lab_wg_key FILE: a new private key in FILE (mode 0600); prints its public key.
lab_wg_key() {
  (umask 077 && wg genkey >"$1")
  wg pubkey <"$1"
}

# --- the daemon ------------------------------------------------------------------

lab_daemon_bin() { printf '%s\n' "$LAB_BUILD/bin/ordaline-macos"; }

# lab_daemon_start [HOST]: the real daemon binary in HOST (default mac); returns when
# its control socket accepts connections. Its log is $LAB_TMP/daemon.log.
lab_daemon_start() {
  local host=${1:-mac} bin i
  bin=$(lab_daemon_bin)
  [[ -x $bin ]] || lab_fail "no daemon binary $bin"
  [[ -z $LAB_DAEMON_PID ]] || lab_fail "daemon already running"
  lab_spawn "$host" daemon "$bin" daemon
  LAB_DAEMON_PID=$LAB_SPAWNED
  for ((i = 0; i < 200; i++)); do
    kill -0 "$LAB_DAEMON_PID" 2>/dev/null || {
      wait "$LAB_DAEMON_PID" || true
      LAB_DAEMON_PID=""
      lab_fail "daemon exited at start"
    }
    if lab_request "$host" '{"op":"ping"}' >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  lab_fail "daemon did not answer on $LAB_SOCKET"
}

# lab_daemon_stop: SIGTERM, then waits for the exit; fails when the daemon exits
# with a non-zero status or does not exit within 20 seconds.
lab_daemon_stop() {
  lab_daemon_halt || lab_fail "$LAB_HALT_WHY"
}

# Stops the daemon; fails with the reason in LAB_HALT_WHY when it did not end
# cleanly. Never exits, so clean-up can use it.
LAB_HALT_WHY=""
lab_daemon_halt() {
  local pid=$LAB_DAEMON_PID status=0 i
  [[ -n $pid ]] || return 0
  LAB_DAEMON_PID=""
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 400; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    LAB_HALT_WHY="daemon did not stop on SIGTERM"
    return 1
  fi
  wait "$pid" || status=$?
  ((status == 0)) || {
    LAB_HALT_WHY="daemon exited with status $status"
    return 1
  }
}

# lab_request HOST JSON [USER]: sends one raw request line to the daemon's control
# socket in HOST (as USER when given) and prints the reply line.
lab_request() {
  local host=$1 json=$2 user=${3:-}
  if [[ -n $user ]]; then
    lab_request_via "$host" "$json" setpriv --reuid="$user" \
      --regid="$(lab_exec "$host" id -g "$user")" --init-groups --
  else
    lab_request_via "$host" "$json"
  fi
}

# lab_request_via HOST JSON PREFIX...: as lab_request, with the client started by
# PREFIX (for example setpriv with chosen ids and groups). The request goes through
# standard input, never an argument list, since it may carry keys.
lab_request_via() {
  local host=$1 json=$2
  shift 2
  # shellcheck disable=SC2016 # Perl, not shell
  printf '%s\n' "$json" | lab_exec "$host" "$@" perl -MIO::Socket::UNIX -e '
    my $request = <STDIN>;
    defined $request or die "no request on standard input\n";
    my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Peer => $ARGV[0])
      or die "connect $ARGV[0]: $!\n";
    print $s $request;
    $s->shutdown(1);
    my $reply = <$s>;
    defined $reply or die "no reply\n";
    print $reply;' "$LAB_SOCKET"
}

# --- checks ----------------------------------------------------------------------

# expect_reply_ok REPLY: the reply says "ok": true.
expect_reply_ok() {
  [[ $1 =~ \"ok\"[[:space:]]*:[[:space:]]*true ]] || lab_fail "expected ok, got: $1"
}

# expect_reply_error REPLY MESSAGE: the reply says "ok": false with exactly MESSAGE.
expect_reply_error() {
  local reply=$1 message=$2 escaped
  escaped=${message//\\/\\\\}
  escaped=${escaped//\"/\\\"}
  [[ $reply =~ \"ok\"[[:space:]]*:[[:space:]]*false ]] || lab_fail "expected an error, got: $reply"
  [[ $reply == *"\"error\":\"$escaped\""* || $reply == *"\"error\": \"$escaped\""* ]] ||
    lab_fail "expected error \"$message\", got: $reply"
}

# expect_eq WHAT WANT GOT
expect_eq() {
  [[ $2 == "$3" ]] || lab_fail "$1: want \"$2\", got \"$3\""
}
