#!/bin/sh
# The whole test suite on an emulated 32-bit ARM machine: qemu-system-arm's "virt" board boots
# Debian's armhf kernel on a root filesystem that mmdebstrap builds from Debian's packages
# (the host's apt sources). The project is cross-built here (build-arm-system/, the 64-bit time
# ABI of current Debian armhf), the source tree is shared into the machine at the same path over
# 9p, and ctest runs there natively: the service, bus and tool tests included, which user-mode
# emulation has to skip. Exits with the suite's status.
#
# The root filesystem, kernel and initrd are cached, keyed by their package list and init:
#   $PANTILT_ARM_SYSTEM_CACHE (default /var/cache/pantilt-arm-system)/<key>.{img,vmlinuz,initrd}
# Other settings: PANTILT_ARM_SYSTEM_ABI=time64|plain (default time64), PANTILT_ARM_SYSTEM_SMP
# (4), PANTILT_ARM_SYSTEM_MEM (MiB, 2048), PANTILT_ARM_SYSTEM_BOOT_TIMEOUT (s until the suite
# starts, 600), PANTILT_ARM_SYSTEM_STALL_TIMEOUT (s without test output, 420),
# PANTILT_ARM_SYSTEM_TIMEOUT (s for the whole run in the machine, 3000),
# PANTILT_ARM_SYSTEM_CTEST_ARGS (more arguments for ctest there, e.g. "-R service\.").
# What failed tests leave in the machine's /tmp is kept in build-arm-system/arm-system-kept/.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 6 ] && jobs=6
abi=${PANTILT_ARM_SYSTEM_ABI:-time64}
smp=${PANTILT_ARM_SYSTEM_SMP:-4}
mem=${PANTILT_ARM_SYSTEM_MEM:-2048}
boot_timeout=${PANTILT_ARM_SYSTEM_BOOT_TIMEOUT:-600}
stall_timeout=${PANTILT_ARM_SYSTEM_STALL_TIMEOUT:-420}
run_timeout=${PANTILT_ARM_SYSTEM_TIMEOUT:-3000}
cache=${PANTILT_ARM_SYSTEM_CACHE:-/var/cache/pantilt-arm-system}
build=$root/build-arm-system
guest=$root/scripts/arm-system
t0=$(date +%s)
say() { echo "== arm-system [$(($(date +%s) - t0)) s] $*"; }

case $abi in
time64) time64=ON ;;
plain) time64=OFF; build=$root/build-arm-system-plain ;;
*) echo "arm-system-test: PANTILT_ARM_SYSTEM_ABI is time64 or plain, not '$abi'" >&2; exit 2 ;;
esac
# The kernel command line carries the shared paths; it splits at blanks.
case $root in *[[:space:]]*)
    echo "arm-system-test: the source tree's path '$root' holds a blank; the machine cannot share it" >&2
    exit 2 ;;
esac

scripts/install-deps.sh --arm-system

# The image's key: the suite of the host's sources, the package list, the init and the initrd's
# hook, and the recipe's revision below.
recipe=1
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || { echo "arm-system-test: no VERSION_CODENAME in /etc/os-release" >&2; exit 2; }
key=$( (echo "$suite armhf $recipe"; cat "$guest/packages" "$guest/init" "$guest/initramfs-hook") |
    sha256sum | cut -c1-16)
img=$cache/$key.img
kernel=$cache/$key.vmlinuz
initrd=$cache/$key.initrd
mkdir -p "$cache"

# mmdebstrap runs the armhf package scripts in the new root through qemu-user-static, which
# binfmt_misc must know (a container may have neither the mount nor the entry yet).
register_binfmt() {
    [ -e /proc/sys/fs/binfmt_misc/register ] ||
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    [ -e /proc/sys/fs/binfmt_misc/qemu-arm ] ||
        cat /usr/lib/binfmt.d/qemu-arm.conf >/proc/sys/fs/binfmt_misc/register 2>/dev/null ||
        [ -e /proc/sys/fs/binfmt_misc/qemu-arm ]
}

# The host's apt sources, as mmdebstrap takes them: every active sources file.
host_sources() {
    [ -s /etc/apt/sources.list ] && grep -q '^[[:space:]]*deb' /etc/apt/sources.list &&
        echo /etc/apt/sources.list
    for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && echo "$f"
    done
    return 0
}

# build_image: root filesystem, kernel and initrd into the cache (under the key's lock, so
# that parallel runs build it once).
build_image() {
    exec 9>"$cache/$key.lock"
    flock 9
    if [ -s "$img" ] && [ -s "$kernel" ] && [ -s "$initrd" ]; then
        say "image $key: built meanwhile"
        return 0
    fi
    register_binfmt
    tmp=$(mktemp -d "$cache/build-$key.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    include=$(grep -v '^[[:space:]]*\(#\|$\)' "$guest/packages" | paste -sd, -)
    # shellcheck disable=SC2046
    mmdebstrap --mode=root --architectures=armhf --variant=apt --include="$include" \
        --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
        --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
        --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/etc/initramfs-tools/hooks"' \
        --essential-hook='printf "MODULES=list\nCOMPRESS=gzip\n" >"$1/etc/initramfs-tools/conf.d/pantilt-arm"' \
        --essential-hook="install -m 755 '$guest/initramfs-hook' \"\$1/etc/initramfs-tools/hooks/pantilt-arm\"" \
        --customize-hook="install -m 755 '$guest/init' \"\$1/usr/sbin/pantilt-init\"" \
        --customize-hook='rm -f "$1"/var/cache/apt/*.bin; rm -rf "$1"/var/lib/apt/lists/*' \
        "$suite" "$tmp/root" $(host_sources)
    cp "$(ls "$tmp"/root/boot/vmlinuz-* | tail -n 1)" "$tmp/vmlinuz"
    cp "$(ls "$tmp"/root/boot/initrd.img-* | tail -n 1)" "$tmp/initrd"
    size=$(du -sm "$tmp/root" | cut -f1)
    mke2fs -q -t ext4 -L pantilt-arm -d "$tmp/root" "$tmp/img" "$((size + size / 2 + 256))M"
    mv "$tmp/vmlinuz" "$kernel"
    mv "$tmp/initrd" "$initrd"
    mv "$tmp/img" "$img"
    rm -rf "$tmp"
    trap - EXIT
}

# The image (network and qemu-user) and the cross build (this machine's cores) in parallel.
if [ -s "$img" ] && [ -s "$kernel" ] && [ -s "$initrd" ]; then
    say "image $key: cached in $cache"
    image_pid=""
else
    say "image $key: building with mmdebstrap (log: $cache/$key.log)"
    (build_image) >"$cache/$key.log" 2>&1 &
    image_pid=$!
fi

say "cross build ($abi) in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
    -DMCPT_ARM_TESTS=target -DMCPT_ARM_TIME64=$time64 \
    -DMCPT_WERROR=ON -DMCPT_BUILD_BENCH=OFF -DMCPT_BUILD_TESTS=ON -DMCPT_BUILD_SIM=ON \
    -DMCPT_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$jobs"

if [ -n "$image_pid" ]; then
    if ! wait "$image_pid"; then
        tail -n 50 "$cache/$key.log"
        echo "arm-system-test: building the image failed (log: $cache/$key.log)" >&2
        exit 1
    fi
    say "image $key: built"
fi

# The run: a result directory shared with the machine, which the init's run script fills.
work=$(mktemp -d /tmp/pantilt-arm-system.XXXXXX)
qemu_pid=""
finish() {
    [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null && wait "$qemu_pid" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM
# ctest there runs half as many tests at once as the machine has CPUs: the service's tests run in
# real time, and the emulated CPUs also carry the private buses and the simulated heads. Every
# test runs, once.
ctest_args=""
for word in ${PANTILT_ARM_SYSTEM_CTEST_ARGS:-}; do
    ctest_args="$ctest_args '$(printf '%s' "$word" | sed "s/'/'\\\\''/g")'"
done
printf 'exec sh %s/guest-suite.sh %s %s %s%s\n' "$guest" "$work" "$build" \
    "$(( smp > 1 ? smp / 2 : 1 ))" "$ctest_args" >"$work/run.sh"
append="root=/dev/vda rw console=ttyAMA0 panic=-1 quiet init=/usr/sbin/pantilt-init"
append="$append pantilt.share=src:$root pantilt.share=out:$work pantilt.run=$work/run.sh"
say "booting: $smp CPUs, $mem MiB"
qemu-system-arm -machine virt -cpu cortex-a15 -smp "$smp" -m "$mem" -accel tcg,thread=multi \
    -display none -monitor none -serial "file:$work/console.log" -no-reboot -nic none \
    -kernel "$kernel" -initrd "$initrd" -append "$append" \
    -drive "file=$img,format=raw,if=none,id=root,snapshot=on" -device virtio-blk-device,drive=root \
    -fsdev "local,id=src,path=$root,security_model=none,multidevs=remap" \
    -device virtio-9p-device,fsdev=src,mount_tag=src \
    -fsdev "local,id=out,path=$work,security_model=none" \
    -device virtio-9p-device,fsdev=out,mount_tag=out \
    >"$work/qemu.log" 2>&1 &
qemu_pid=$!

# Deadlines: the suite starts within the boot timeout, writes output at least every stall
# timeout, and ends within the run timeout; past any of them the machine is stopped.
started=$(date +%s)
last_size=-1
last_change=$started
verdict=""
while [ -z "$verdict" ]; do
    sleep 5
    now=$(date +%s)
    if [ -e "$work/rc" ]; then
        verdict=ok
    elif ! kill -0 "$qemu_pid" 2>/dev/null; then
        verdict="the machine stopped before the suite ended"
    elif [ ! -e "$work/started" ]; then
        [ $((now - started)) -lt "$boot_timeout" ] || verdict="no suite start within $boot_timeout s"
    else
        size=0
        [ -e "$work/ctest.log" ] && size=$(wc -c <"$work/ctest.log")
        if [ "$size" != "$last_size" ]; then
            [ "$last_size" = -1 ] && say "suite started on $(cat "$work/started")"
            last_size=$size
            last_change=$now
        fi
        [ $((now - last_change)) -lt "$stall_timeout" ] || verdict="no test output for $stall_timeout s"
        [ $((now - started)) -lt "$run_timeout" ] || verdict="the run took over $run_timeout s"
    fi
done
# The machine powers itself off once the result is written; give it a moment, then stop it.
for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$qemu_pid" 2>/dev/null || break; sleep 1; done

[ -e "$work/ctest.log" ] && cat "$work/ctest.log"
if [ "$verdict" != ok ]; then
    echo "--- console"
    tail -n 80 "$work/console.log" 2>/dev/null || true
    echo "--- qemu"
    cat "$work/qemu.log"
    echo "arm-system-test: $verdict" >&2
    exit 1
fi
rc=$(cat "$work/rc")
failed=$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*\(Failed\|Timeout\|Exception\).*/\1/p' \
    "$work/ctest.log" | sort -u)
if [ -n "$failed" ]; then
    say "failed (see above):"
    echo "$failed" | sed "s/^/    /"
fi
if [ -d "$work/kept" ]; then
    rm -rf "$build/arm-system-kept"
    mv "$work/kept" "$build/arm-system-kept"
    say "the machine's /tmp after the failure: $build/arm-system-kept"
fi
say "suite exit $rc"
exit "$rc"
