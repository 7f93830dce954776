#!/bin/bash
# The sealed store against the real keychain counterpart tool, in the private mount
# namespace of a lab host (its /Library is a tmpfs of its own; the machine's is never
# touched):
#
#   host "mac" (lab_host --private)
#   +------------------------------------------------------------+
#   | /Library/Keychains/System.keychain          the key store   |
#   | /Library/Application Support/.../tunnels    sealed files    |
#   | vault_lab_driver: one process per daemon start              |
#   +------------------------------------------------------------+
#
# Usage: lab_sealed_store.sh BUILD_DIR
source "$(dirname "$0")/../lab/lib.sh"
lab_init "$@"

driver=$LAB_BUILD/tests/vault_lab_driver
tool=$LAB_BUILD/libexec/ordaline-macos/security
[[ -x $driver && -x $tool ]] || lab_fail "build $driver and the host tools first"
keychain=/Library/Keychains/System.keychain
tunnels="/Library/Application Support/MORVANTIS Zivoruv/tunnels"
text='[Interface]
PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=
Address = 10.0.0.2/32
'

lab_host mac --private
# The key store's directory is made by the first add, owner only.
lab_exec mac rmdir /Library/Keychains

in_mac() { lab_exec mac "$@"; }
boot() { in_mac "$driver" "$tunnels" boot; }
mode() { in_mac stat -c %a -- "$1"; }
items() { in_mac cat "$keychain" | wc -l; }

lab_section "the first start creates the key, in an owner-only key store"
[[ -z $(boot) ]] || lab_fail "nothing to restore expected"
expect_eq "key store directory mode" 700 "$(mode /Library/Keychains)"
expect_eq "key store mode" 600 "$(mode "$keychain")"
service=$(in_mac "$driver" "$tunnels" service)
key=$(in_mac "$tool" find-generic-password -a "$service" -s "MORVANTIS Zivoruv tunnels" -w "$keychain")
[[ $key =~ ^[A-Za-z0-9+/]{43}=$ ]] || lab_fail "the stored key is not base64 of 32 bytes"
expect_eq "items in the key store" 1 "$(items)"

lab_section "a tunnel sealed by one process opens in the next"
printf '%s' "$text" | in_mac "$driver" "$tunnels" store wg0 || lab_fail "storing warned"
expect_eq "tunnels directory mode" 700 "$(mode "$tunnels")"
expect_eq "sealed file mode" 600 "$(mode "$tunnels/wg0.sealed")"
expect_eq "sealed file size" $((${#text} + 32)) "$(in_mac stat -c %s "$tunnels/wg0.sealed")"
in_mac test ! -e "$tunnels/wg0.sealed.tmp" || lab_fail "temporary file left behind"
! in_mac grep -qF -e PrivateKey -e "$key" "$tunnels/wg0.sealed" || lab_fail "plain text or key in the sealed file"
expected=$(printf '== wg0\n%s' "$text")
expect_eq "restored tunnels" "$expected" "$(boot)"
expect_eq "items in the key store after restarts" 1 "$(items)"

lab_section "a legacy plain copy is sealed at the next start and destroyed"
printf 'legacy text\n' | in_mac tee "$tunnels/old.conf" >/dev/null
migrated=$(printf '== old\nlegacy text\n%s' "$expected")
expect_eq "restored tunnels with the legacy one" "$migrated" "$(boot)"
in_mac test ! -e "$tunnels/old.conf" || lab_fail "legacy plain copy left"
expect_eq "migrated sealed file mode" 600 "$(mode "$tunnels/old.sealed")"
expect_eq "restored tunnels, from sealed copies alone" "$migrated" "$(boot)"

lab_section "a key store that lost its key: a new key, old sealed files logged and kept"
in_mac truncate -s 0 "$keychain"
log=$(in_mac "$driver" "$tunnels" boot 2>&1 >/dev/null)
expect_eq "log" $'restore old: sealed tunnel does not open\nrestore wg0: sealed tunnel does not open' "$log"
in_mac test -f "$tunnels/wg0.sealed" || lab_fail "unopened sealed file removed"
expect_eq "items after the new key" 1 "$(items)"
