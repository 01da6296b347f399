#!/bin/sh
# The tests' users files on a machine where the packages are installed: there the gateway's
# system user pantilt-onvif exists, and --add-user run as root must still leave a file of a
# key file that names no owner ([Security] UsersFileOwner) with its creator, so that a
# gateway the tests start as root takes it. With the owner named (as the installed key file
# does) the new file goes to that user; an owner unknown to the system is refused with
# nothing written. The machine's user database is left as it is: the user exists only in a
# private mount namespace, over a copy of /etc/passwd and /etc/group.
# Usage: users_owner.sh PANTILT_ONVIFD   (root; exits 77 otherwise)
set -u
gateway=$1
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null 2>&1; then
    echo "SKIP: needs root and unshare"
    exit 77
fi
if [ -z "${USERS_OWNER_NAMESPACE:-}" ]; then
    USERS_OWNER_NAMESPACE=1 exec unshare --mount --propagation private sh "$0" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The packages' system user, as systemd-sysusers makes it, unless this machine has it.
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
if ! getent passwd pantilt-onvif >/dev/null; then
    getent group pantilt >/dev/null || echo "pantilt:x:64990:" >>"$work/group"
    gid=$(grep '^pantilt:' "$work/group" | cut -d: -f3)
    echo "pantilt-onvif:x:64991:$gid:Pan/tilt ONVIF gateway:/nonexistent:/usr/sbin/nologin" >>"$work/passwd"
    mount --bind "$work/passwd" /etc/passwd || { echo "cannot mount over /etc/passwd"; exit 1; }
    mount --bind "$work/group" /etc/group || { echo "cannot mount over /etc/group"; exit 1; }
fi
getent passwd pantilt-onvif >/dev/null || { echo "no user pantilt-onvif in the namespace"; exit 1; }

# conf NAME [OWNER]: a key file whose users file is $work/NAME.users.
conf() {
    {
        printf '[Security]\nUsersFile=%s\n' "$work/$1.users"
        [ $# -lt 2 ] || printf 'UsersFileOwner=%s\n' "$2"
    } >"$work/$1.conf"
}
add() { printf 'pw of %s\n' "$1" | "$gateway" -c "$work/$1.conf" --add-user "$1" --level User \
    >"$work/out" 2>"$work/err"; }

conf tests
add tests || fail "--add-user without an owner: $(cat "$work/err")"
owner=$(stat -c %U "$work/tests.users" 2>/dev/null)
[ "$owner" = root ] || fail "a users file without an owner named went to '$owner', not its creator root"
grep -q "a running gateway takes it on SIGHUP" "$work/out" ||
    fail "--add-user on a key file of its own does not say how a running gateway takes it: $(cat "$work/out")"

conf installed pantilt-onvif
add installed || fail "--add-user with UsersFileOwner=pantilt-onvif: $(cat "$work/err")"
owner=$(stat -c %U:%a "$work/installed.users" 2>/dev/null)
[ "$owner" = pantilt-onvif:600 ] || fail "the named owner's file is '$owner', not pantilt-onvif:600"

conf unknown no-such-user-here
if add unknown; then fail "an unknown owner was taken"; fi
grep -q "not a user of this system" "$work/err" || fail "no reason for the unknown owner: $(cat "$work/err")"
[ ! -e "$work/unknown.users" ] || fail "a file was written for an unknown owner"

[ "$failures" = 0 ] && echo "users owner: all checks passed"
[ "$failures" = 0 ]
