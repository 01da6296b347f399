#!/bin/sh
# Checks the Debian packages as an administrator and an integrator meet them:
#   lint     lintian on every package: no error, no warning without an override
#   runtime  the runtime package alone on an empty root: no GPIO library of its own
#   install  all packages installed into a throw-away root: group, user, conffile, enabled
#            unit, unit verified and its exposure; a C host built with pkg-config and with
#            CMake against the installed files and run, like the tool, under the installed
#            simulated head; then a purge that leaves no file of the packages behind
#   upgrade  the previous version installed, its conffile changed locally, this version
#            installed over it: the local change stays
# Usage: check_deb.sh DEB_DIR PREVIOUS_DEB_DIR [GROUP...]
#   DEB_DIR: this version's packages (scripts/build-deb.sh), PREVIOUS_DEB_DIR: those of an
#   earlier version built from the same tree. Runs as root. The throw-away roots are overlays
#   of this machine's root in a private mount namespace: the machine itself is never written.
set -u
if [ -z "${CHECK_DEB_NAMESPACE:-}" ]; then
    CHECK_DEB_NAMESPACE=1 exec unshare --mount --propagation private sh "$0" "$@"
fi
debs=$(cd "$1" && pwd) prev=$(cd "$2" && pwd)
shift 2
groups=${*:-lint runtime install upgrade}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
: >"$work/out"
: >"$work/err"
# shellcheck source=../support/script_checks.sh
. "$here/../support/script_checks.sh"

project=motorcontrol_pan_tilt_halvern
runtime=libmotorcontrol-pan-tilt-halvern1
dev=libmotorcontrol-pan-tilt-halvern-dev
tools=motorcontrol-pan-tilt-halvern-tools
sim=pantilt-sim
svc=pantiltd
gw=pantilt-onvifd
packages="$runtime $dev $tools $sim $svc $gw"
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
private=/usr/lib/$triplet/$project
conffile=/etc/pantilt/pantilt.conf
roots=""

cleanup() {
    for r in $roots; do umount -R "$r" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

# deb NAME [DIR]: the package file of NAME.
deb() { echo "${2:-$debs}/$1"_*.deb; }

# step NAME COMMAND...: a preparation step; on failure shows its output and stops.
step() {
    name=$1
    shift
    if ! "$@" >"$work/out" 2>"$work/err"; then
        fail "$name"
        exit 1
    fi
}

# new_root NAME: a fresh root at $work/NAME/root, an overlay of this machine's root, with its
# own /proc, /run and /tmp, the packages in /tmp/debs and /tmp/prev, and services never started.
new_root() {
    d=$work/$1
    mkdir -p "$d/upper" "$d/work" "$d/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$d/upper,workdir=$d/work" "$d/root" ||
        { echo "cannot mount an overlay root"; exit 1; }
    roots="$d/root $roots"
    mount -t proc proc "$d/root/proc"
    mount --rbind /dev "$d/root/dev"
    mount -t tmpfs tmpfs "$d/root/run"
    mount -t tmpfs tmpfs "$d/root/tmp"
    mkdir -p "$d/root/run/lock" "$d/root/tmp/debs" "$d/root/tmp/prev"
    cp "$debs"/*.deb "$d/root/tmp/debs/"
    cp "$prev"/*.deb "$d/root/tmp/prev/"
    printf '#!/bin/sh\nexit 101\n' >"$d/root/usr/sbin/policy-rc.d"
    chmod 755 "$d/root/usr/sbin/policy-rc.d"
    root=$d/root
}

# in_root COMMAND...: runs COMMAND in $root with a plain environment, output to out and err.
in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@" </dev/null >"$work/out" 2>"$work/err"
    rc=$?
}

# install_all DIR ROOT_DIR: apt installs every package (no debug symbols) of DIR, copied to
# ROOT_DIR inside the root.
install_all() {
    files=""
    for p in $packages; do files="$files $2/$(basename "$(deb "$p" "$1")")"; done
    # shellcheck disable=SC2086
    in_root apt-get install -y -q --no-install-recommends $files
    expect_rc 0 "apt-get install of the packages from $2"
}

expect_homed_example() {
    expect_rc 0 "$1"
    expect_line 'setup: pan 0, tilt 0' "$1: setup"
    expect_line 'home: ok after [0-9.]+ s' "$1: both axes homed"
    expect_line 'end: pan 0 ok, tilt 40000 ok' "$1: final positions"
}

sim_env="LD_PRELOAD=$private/libpantilt_sim.so PANTILT_SIM_CLOCK=virtual"

for group in $groups; do
    echo "== $group"
    case $group in
    lint)
        # shellcheck disable=SC2046
        lintian --fail-on error,warning --display-level '>=warning' --show-overrides \
            $(ls "$debs"/*.deb) >"$work/out" 2>"$work/err"
        rc=$?
        cat "$work/out"
        expect_rc 0 "lintian"
        # Every override says why.
        for f in "$here"/../../debian/*.lintian-overrides; do
            [ -e "$f" ] || continue
            awk -v f="$f" '/^[^#]/ && prev !~ /^#/ { print f ": override without a reason: " $0; bad=1 }
                { prev=$0 } END { exit bad }' "$f" >"$work/out" || fail "$(cat "$work/out")"
        done
        ;;
    runtime)
        # An image that takes the library alone: dpkg refuses it without a GPIO library,
        # naming the platform's, and forced in, it holds no GPIO library.
        r=$work/empty
        mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates"
        : >"$r/var/lib/dpkg/status"
        dpkg --root="$r" --log=/dev/null -i "$(deb $runtime)" >"$work/out" 2>"$work/err"
        rc=$?
        expect_rc 1 "dpkg -i of $runtime alone"
        grep -q 'depends on libugpio1 | pantilt-sim' "$work/err" ||
            fail "dpkg does not name the missing GPIO library"
        step "dpkg -i --force-depends of $runtime" dpkg --root="$r" --log=/dev/null \
            --force-depends -i "$(deb $runtime)"
        dpkg --root="$r" -L $runtime >"$work/out"
        echo "files of $runtime:" && sed 's/^/  /' "$work/out"
        grep -q "^/usr/lib/$triplet/lib$project\.so\.1$" "$work/out" || fail "no library"
        grep -E 'ugpio|pantilt_sim|/$project/' "$work/out" >"$work/extra" &&
            fail "$runtime holds a GPIO or simulator file: $(cat "$work/extra")"
        find "$r" -name 'libugpio*' >"$work/extra"
        [ ! -s "$work/extra" ] || fail "a GPIO library on the runtime-only root: $(cat "$work/extra")"
        # The library names the GPIO library it needs, which only the platform provides.
        env LD_LIBRARY_PATH="$r/usr/lib/$triplet" ldd "$r/usr/lib/$triplet/lib$project.so.1" \
            >"$work/out" 2>"$work/err"
        expect_line '[[:space:]]*libugpio\.so\.1 => not found' "runtime library alone"
        ;;
    install)
        new_root install
        install_all "$debs" /tmp/debs
        # The group and the service's user.
        in_root getent group pantilt
        expect_rc 0 "group pantilt"
        in_root id -gn pantiltd
        expect_line pantilt "user pantiltd in group pantilt"
        # The key file, a conffile of the service package.
        [ -s "$root$conffile" ] || fail "no $conffile"
        cmp -s "$root$conffile" "$here/../../examples/pantilt.conf" ||
            fail "$conffile is not the default head's key file"
        in_root dpkg-query -W -f='${Conffiles}\n' $svc
        grep -q "^ $conffile [0-9a-f]*$" "$work/out" || fail "$conffile is not a conffile"
        # The unit: enabled (offline), verified, hardened.
        in_root systemctl --root=/ is-enabled pantiltd.service
        expect_line enabled "pantiltd.service enabled"
        [ -L "$root/etc/systemd/system/multi-user.target.wants/pantiltd.service" ] ||
            fail "no multi-user.target.wants link"
        in_root systemd-analyze verify /lib/systemd/system/pantiltd.service
        expect_rc 0 "systemd-analyze verify"
        [ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "systemd-analyze verify is not clean"
        in_root systemd-analyze security --offline=true /lib/systemd/system/pantiltd.service
        exposure=$(sed -n 's/.*Overall exposure level for pantiltd.service: \([0-9.]*\).*/\1/p' \
            "$work/out")
        echo "exposure: ${exposure:-none}"
        awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }' ||
            fail "systemd-analyze security: exposure ${exposure:-unknown}, more than 2.0"
        # The gateway: its user, conffile and unit, hardened as well.
        in_root id -gn pantilt-onvif
        expect_line pantilt "user pantilt-onvif in group pantilt"
        in_root dpkg-query -W -f='${Conffiles}\n' $gw
        grep -q "^ /etc/pantilt/onvif.conf [0-9a-f]*$" "$work/out" || fail "onvif.conf is not a conffile"
        [ ! -e "$root/etc/pantilt/onvif-users" ] || fail "installing created a users file"
        in_root systemctl --root=/ is-enabled pantilt-onvifd.service
        expect_line enabled "pantilt-onvifd.service enabled"
        in_root systemd-analyze verify /lib/systemd/system/pantilt-onvifd.service
        expect_rc 0 "systemd-analyze verify of the gateway's unit"
        [ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "systemd-analyze verify (gateway) is not clean"
        in_root systemd-analyze security --offline=true /lib/systemd/system/pantilt-onvifd.service
        exposure=$(sed -n 's/.*Overall exposure level for pantilt-onvifd.service: \([0-9.]*\).*/\1/p' \
            "$work/out")
        echo "gateway exposure: ${exposure:-none}"
        awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }' ||
            fail "systemd-analyze security (gateway): exposure ${exposure:-unknown}, more than 2.0"
        [ -s "$root/usr/share/man/man8/pantilt-onvifd.8.gz" ] || fail "no pantilt-onvifd.8.gz"
        # The simulated head's unit: installed, verified and hardened, but neither enabled nor
        # started by the installation (that is the administrator's one command).
        in_root systemctl --root=/ is-enabled pantilt-sim-head.service
        expect_line disabled "pantilt-sim-head.service not enabled by the installation"
        in_root systemd-analyze verify /lib/systemd/system/pantilt-sim-head.service
        expect_rc 0 "systemd-analyze verify of the simulated head's unit"
        [ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "systemd-analyze verify (head) is not clean"
        in_root systemd-analyze security --offline=true /lib/systemd/system/pantilt-sim-head.service
        exposure=$(sed -n 's/.*Overall exposure level for pantilt-sim-head.service: \([0-9.]*\).*/\1/p' \
            "$work/out")
        echo "simulated head exposure: ${exposure:-none}"
        awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }' ||
            fail "systemd-analyze security (head): exposure ${exposure:-unknown}, more than 2.0"
        in_root id -gn pantilt-sim
        expect_line pantilt "user pantilt-sim in group pantilt"
        # The device rule.
        grep -q '^KERNEL=="pantilt", OWNER="root", GROUP="pantilt", MODE="0660"$' \
            "$root/lib/udev/rules.d/60-pantilt.rules" || fail "no udev rule for /dev/pantilt"
        # Man pages, compressed.
        for m in /usr/share/man/man1/pantilt.1.gz /usr/share/man/man8/pantiltd.8.gz; do
            [ -s "$root$m" ] || fail "no $m"
        done
        # A C host against the installed development package, with pkg-config.
        example=/usr/share/doc/$dev/examples/move_and_poll.c
        in_root sh -c "cc -std=c99 -Wall -Wextra -Werror -o /tmp/host_pc $example \
            \$(pkg-config --cflags --libs $project)"
        expect_rc 0 "C host built through pkg-config"
        in_root env $sim_env /tmp/host_pc $conffile
        expect_homed_example "pkg-config host under the installed simulated head"
        # ... and with CMake's find_package.
        mkdir -p "$root/tmp/consumer"
        cp "$here/consumer/CMakeLists.txt" "$root/tmp/consumer/"
        in_root cmake -S /tmp/consumer -B /tmp/consumer/build -DMCPT_HOST_SOURCE=$example
        expect_rc 0 "configure a CMake host"
        grep -q "^${project}_DIR:PATH=/usr/lib/$triplet/cmake/$project\$" \
            "$root/tmp/consumer/build/CMakeCache.txt" || fail "find_package did not take the package"
        in_root cmake --build /tmp/consumer/build
        expect_rc 0 "build the CMake host"
        in_root env $sim_env /tmp/consumer/build/move_and_poll $conffile
        expect_homed_example "CMake host under the installed simulated head"
        # The tool, on the default key file.
        in_root env $sim_env pantilt -c $conffile home pos
        expect_rc 0 "pantilt home pos"
        expect_line 'home pan=ok tilt=ok( .*)?' "installed tool: homed"
        # Without the simulated head, the library asks for the platform's GPIO library.
        in_root pantilt --version
        expect_rc 127 "pantilt without the simulated head"
        expect_err "libugpio.so.1: cannot open shared object file" "pantilt without the simulated head"
        # Through pantilt-sim-run the programs start on a machine without it.
        for prog in pantilt pantiltd; do
            in_root pantilt-sim-run $prog --version
            expect_rc 0 "pantilt-sim-run $prog --version"
        done
        # A user, made as root: the users file goes to the gateway's user; the state the unit
        # keeps in its state directory. A purge takes both.
        mkdir -p "$root/var/lib/pantilt-onvif"
        : >"$root/var/lib/pantilt-onvif/state"
        printf 'pw of ci\n' | chroot "$root" pantilt-onvifd --add-user ci --level User \
            >"$work/out" 2>"$work/err"
        rc=$?
        expect_rc 0 "pantilt-onvifd --add-user"
        [ "$(chroot "$root" stat -c %U /etc/pantilt/onvif-users 2>/dev/null)" = pantilt-onvif ] ||
            fail "the users file does not belong to pantilt-onvif"

        # Purge: nothing of the packages stays, the conffile included.
        : >"$work/files"
        for p in $packages; do
            chroot "$root" dpkg -L "$p" >>"$work/files"
        done
        in_root apt-get purge -y -q $packages
        expect_rc 0 "apt-get purge"
        while read -r f; do
            if [ -e "$root$f" ] && [ ! -d "$root$f" ]; then echo "$f"; fi
        done <"$work/files" >"$work/left"
        [ ! -s "$work/left" ] || fail "left after the purge: $(tr '\n' ' ' <"$work/left")"
        [ ! -e "$root$conffile" ] || fail "$conffile left after the purge"
        [ ! -e "$root/etc/pantilt/onvif-users" ] || fail "the users file left after the purge"
        [ ! -e "$root/var/lib/pantilt-onvif" ] || fail "/var/lib/pantilt-onvif left after the purge"
        [ ! -e "$root/etc/pantilt" ] || fail "/etc/pantilt left after the purge"
        [ ! -e "$root/etc/systemd/system/multi-user.target.wants/pantiltd.service" ] ||
            fail "the unit's enable link left after the purge"
        in_root dpkg-query -W $packages
        [ ! -s "$work/out" ] || fail "still known to dpkg: $(cat "$work/out")"
        ;;
    upgrade)
        new_root upgrade
        old=$(dpkg-deb -f "$(deb $svc "$prev")" Version)
        new=$(dpkg-deb -f "$(deb $svc)" Version)
        dpkg --compare-versions "$old" lt "$new" || fail "previous version $old is not older than $new"
        install_all "$prev" /tmp/prev
        printf '\n# changed on this machine\n' >>"$root$conffile"
        sed -i 's/^MaximumPositionDeviation=100$/MaximumPositionDeviation=120/' "$root$conffile"
        cp "$root$conffile" "$work/local.conf"
        install_all "$debs" /tmp/debs
        in_root dpkg-query -W -f='${Version}\n' $svc
        expect_line "$new" "pantiltd upgraded to $new"
        cmp -s "$root$conffile" "$work/local.conf" || fail "the upgrade lost the local $conffile"
        in_root systemctl --root=/ is-enabled pantiltd.service
        expect_line enabled "pantiltd.service still enabled after the upgrade"
        ;;
    *)
        echo "unknown group '$group'"
        exit 2
        ;;
    esac
done

[ "$failures" -eq 0 ] && echo "check_deb: all passed"
[ "$failures" -eq 0 ]
