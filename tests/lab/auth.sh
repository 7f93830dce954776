#!/usr/bin/env bash
# Who may change the host through the daemon: the real daemon, its real control
# socket, and callers that the kernel reports with the users and groups made here.
#
#   netns <id>-mac (own /etc, /run, /Library)
#  +------------------------------------------------------------+
#  | ordaline-macos daemon   /var/run/morvantis-zivoruv/manager.sock
#  |   ^ clients (setpriv): root, olab-plain, olab-member,       |
#  |     olab-plain with group 80, olab-plain with a stale id   |
#  +------------------------------------------------------------+
#
# Users and groups are made with useradd/groupadd in the host's own copy of /etc, so
# they vanish with it at clean-up, also when the test fails; the machine's user and
# group files are never touched (checked at the end).
source "$(dirname "$0")/lib.sh"
lab_init "$@"

readonly REFUSED="not authorized: an administrator account (or the morvantis-connect group) is required"

machine_before=$(getent passwd olab-plain olab-member; getent group morvantis-connect olab-plain olab-member) || true
lab_host mac --private
lab_exec mac useradd --no-create-home --user-group --shell /usr/sbin/nologin olab-plain
lab_exec mac useradd --no-create-home --user-group --shell /usr/sbin/nologin olab-member
plain_uid=$(lab_exec mac id -u olab-plain)
plain_gid=$(lab_exec mac id -g olab-plain)
lab_daemon_start

lab_section "anyone may ping and list"
reply=$(lab_request mac '{"op":"ping"}' olab-plain)
expect_reply_ok "$reply"
[[ $reply == *'"version":"20261106.0001"'* ]] || lab_fail "ping without the version: $reply"
expect_reply_ok "$(lab_request mac '{"op":"list"}' olab-plain)"

lab_section "an unprivileged caller may not bring tunnels up or down"
expect_reply_error "$(lab_request mac '{"op":"down","name":"home"}' olab-plain)" "$REFUSED"
# Authorization comes first: an invalid name is not even looked at.
expect_reply_error "$(lab_request mac '{"op":"up","name":"not a name!","config":"x"}' olab-plain)" "$REFUSED"
expect_reply_error "$(lab_request mac '{"op":"down","name":"home"}' olab-member)" "$REFUSED"

lab_section "root is admitted"
expect_reply_ok "$(lab_request mac '{"op":"down","name":"home"}')"

lab_section "a member of the administrators group (80) is admitted"
expect_reply_ok "$(lab_request_via mac '{"op":"down","name":"home"}' \
  setpriv --reuid="$plain_uid" --regid="$plain_gid" --groups=80 --)"
expect_reply_ok "$(lab_request_via mac '{"op":"down","name":"home"}' \
  setpriv --reuid="$plain_uid" --regid=80 --clear-groups --)"

lab_section "the daemon's group, made after the first refusal, is found at the next check"
lab_exec mac groupadd morvantis-connect
lab_exec mac usermod --append --groups morvantis-connect olab-member
old_gid=$(lab_exec mac getent group morvantis-connect | cut -d: -f3)
expect_reply_ok "$(lab_request mac '{"op":"down","name":"home"}' olab-member)"
expect_reply_error "$(lab_request mac '{"op":"down","name":"home"}' olab-plain)" "$REFUSED"

lab_section "once found, the group's id is kept for the life of the daemon"
new_gid=$((old_gid + 1000))
lab_exec mac groupmod --gid "$new_gid" morvantis-connect
[[ $(lab_exec mac id -G olab-member) == *"$new_gid"* ]] || lab_fail "groupmod did not move the member"
expect_reply_error "$(lab_request mac '{"op":"down","name":"home"}' olab-member)" "$REFUSED"
expect_reply_ok "$(lab_request_via mac '{"op":"down","name":"home"}' \
  setpriv --reuid="$plain_uid" --regid="$plain_gid" --groups="$old_gid" --)"

lab_section "the daemon stops cleanly; the machine's own users and groups are untouched"
lab_daemon_stop
machine_after=$(getent passwd olab-plain olab-member; getent group morvantis-connect olab-plain olab-member) || true
expect_eq "the machine's own entries" "$machine_before" "$machine_after"
