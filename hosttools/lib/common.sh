# shellcheck shell=bash
# Shared shell code of the host tools: messages, exit statuses, and strict checks of
# the addresses, prefixes and interface names they are given. Sourced, never run.
#
# Every tool runs as root on behalf of the daemon. Arguments are data: they are checked
# here before they reach iproute2 or nftables, and never pass through eval or a shell.

# The system's own programs, never a tool of this directory (the daemon puts this
# directory first on the search path, and some of these tools share a name with a
# Linux program).
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export LC_ALL=C
umask 077

TOOL_NAME=${0##*/}

# Exit statuses: 1 for a failure of the requested change, 64 for input the tool
# cannot accept (the BSD usage status).
readonly EXIT_FAIL=1
readonly EXIT_USAGE=64

# die MESSAGE: one line on standard error, then exit 1.
die() {
  printf '%s: %s\n' "$TOOL_NAME" "$*" >&2
  exit "$EXIT_FAIL"
}

# usage_die MESSAGE: bad input; one line on standard error, then exit 64.
usage_die() {
  printf '%s: %s\n' "$TOOL_NAME" "$*" >&2
  exit "$EXIT_USAGE"
}

# is_decimal TEXT: digits only, no leading zero except "0" itself, at most 10 digits.
is_decimal() {
  [[ $1 =~ ^(0|[1-9][0-9]{0,9})$ ]]
}

# is_ipv4 TEXT: dotted decimal, four parts of 0 to 255, no leading zeros (which other
# readers would take for octal).
is_ipv4() {
  local IFS=. part
  [[ $1 =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || return 1
  for part in $1; do
    [[ $part =~ ^(0|[1-9][0-9]*)$ ]] || return 1
    ((10#$part <= 255)) || return 1
  done
}

# _hex_groups TEXT: the number of ":"-separated groups of 1 to 4 hex digits, printed;
# fails when a group is empty or malformed. The empty text has 0 groups.
_hex_groups() {
  local text=$1 n=0 group
  [[ -z $text ]] && { echo 0; return 0; }
  local IFS=:
  # A trailing ":" would be dropped by word splitting; it is always malformed here.
  [[ $text == *: || $text == :* ]] && return 1
  for group in $text; do
    [[ $group =~ ^[0-9A-Fa-f]{1,4}$ ]] || return 1
    n=$((n + 1))
  done
  echo "$n"
}

# is_ipv6 TEXT: an IPv6 address in any standard text form (compressed or not, with or
# without an embedded IPv4 part), without a zone suffix.
is_ipv6() {
  local a=$1 left right nl nr
  [[ $a =~ ^[0-9A-Fa-f:.]{2,45}$ && $a == *:* ]] || return 1
  if [[ $a == *.* ]]; then
    is_ipv4 "${a##*:}" || return 1
    # The IPv4 part stands for two groups.
    a=${a%:*}:0:0
  fi
  if [[ $a == *::* ]]; then
    left=${a%%::*}
    right=${a#*::}
    [[ $right == *::* ]] && return 1
    nl=$(_hex_groups "$left") || return 1
    nr=$(_hex_groups "$right") || return 1
    ((nl + nr <= 7))
  else
    nl=$(_hex_groups "$a") || return 1
    ((nl == 8))
  fi
}

# is_ip TEXT: an IPv4 or IPv6 address.
is_ip() {
  is_ipv4 "$1" || is_ipv6 "$1"
}

# is_prefix FAMILY TEXT: "ADDRESS/LENGTH" of FAMILY (4 or 6), length within the family.
is_prefix() {
  local family=$1 text=$2 addr len
  [[ $text == */* ]] || return 1
  addr=${text%/*}
  len=${text#*/}
  [[ $len =~ ^(0|[1-9][0-9]{0,2})$ ]] || return 1
  if [[ $family == 4 ]]; then
    is_ipv4 "$addr" && ((len <= 32))
  else
    is_ipv6 "$addr" && ((len <= 128))
  fi
}

# ip_family TEXT: prints 4 or 6 for an address, fails for anything else.
ip_family() {
  if is_ipv4 "$1"; then
    echo 4
  elif is_ipv6 "$1"; then
    echo 6
  else
    return 1
  fi
}

# is_ifname TEXT: a Linux interface name that cannot be mistaken for an option or a
# keyword argument: 1 to 15 characters, letters, digits and "_.+=-", not starting
# with "-" or ".".
is_ifname() {
  [[ $1 =~ ^[A-Za-z0-9_][A-Za-z0-9_.+=-]{0,14}$ ]]
}

# ip_message TEXT: the last non-empty line of an iproute2 error output, without the
# "RTNETLINK answers: " and "Error: " lead-ins and a final ".".
ip_message() {
  local line last=""
  while IFS= read -r line; do
    [[ -n ${line// /} ]] && last=$line
  done <<<"$1"
  last=${last#RTNETLINK answers: }
  last=${last#Error: }
  last=${last%.}
  printf '%s' "${last:-failed}"
}

# with_state_dir DIR: creates DIR (its parent must exist) owned by root, mode 0700,
# and refuses one that is not a plain directory owned by the running user.
with_state_dir() {
  local dir=$1
  mkdir -m 0700 -- "$dir" 2>/dev/null || [[ -d $dir ]] || die "cannot create $dir"
  [[ -d $dir && ! -L $dir && -O $dir ]] || die "$dir is not a directory of its own"
  chmod 0700 -- "$dir" || die "cannot protect $dir"
}
