#!/bin/sh
# Installs the Debian packages that building, the demo and the tests need; only what is missing.
# Usage: install-deps.sh [--arm | --arm-system | --checks | --deb | --systemd | --fleet | --all]
#   --arm adds the 32-bit ARM cross toolchain and user-mode emulator, --arm-system that and
#   the system emulator with what builds its root filesystem, --checks the CI checks' tools,
#   --deb what builds and checks the Debian packages (host and armhf), --systemd what boots
#   them under systemd in a container (mmdebstrap, systemd-nspawn), --fleet the links with
#   delay and loss between the fleet's namespaces (scripts/fleet.sh), --all everything (CI
#   installs everything once before its stages run in parallel).
# Callers running at the same time take turns on one lock, so apt never meets itself.
set -eu
if [ -z "${PANTILT_DEPS_LOCKED:-}" ] && command -v flock >/dev/null 2>&1; then
    lock=/tmp/pantilt-install-deps.lock
    PANTILT_DEPS_LOCKED=1 exec flock "$lock" "$0" "$@"
fi

packages="cmake ninja-build pkg-config g++ clang libglib2.0-dev libgtest-dev googletest libbenchmark-dev binutils file"
# Man page, API reference, Debian packages.
packages="$packages help2man doxygen dpkg-dev"
# The pantilt tool's optional parts: JSON output, line editing in its shell, plots.
packages="$packages libjson-glib-dev libedit-dev libplplot-dev plplot-driver-cairo python3"
# The service: a private message bus and gdbus for its tests, libsystemd for the journal.
packages="$packages dbus-daemon libglib2.0-bin libsystemd-dev"
# The ONVIF gateway: HTTP and XML; Node for the ONVIF client of its tests (a nodejs that
# bundles npm provides it, Debian's nodejs needs the npm package beside it); GIO's TLS and
# openssl for the certificate of the web page's HTTPS test.
packages="$packages libsoup-3.0-dev libxml2-dev nodejs glib-networking openssl"
# The gateway's answers and the event service's messages against the official schemas
# (XSD 1.1), and a second client stack (zeep).
packages="$packages python3-xmlschema python3-lxml python3-zeep"
# The gateway's web page: its browser tests (the system's headless Chromium driven by
# puppeteer-core from npm).
packages="$packages chromium fonts-dejavu-core"
command -v npm >/dev/null 2>&1 || packages="$packages npm"
arm=no
arm_system=no
checks=no
deb=no
systemd_stage=no
fleet=no
[ "${1:-}" = "--arm" ] && arm=yes
[ "${1:-}" = "--arm-system" ] && arm=yes && arm_system=yes
[ "${1:-}" = "--checks" ] && checks=yes
[ "${1:-}" = "--deb" ] && arm=yes && deb=yes
[ "${1:-}" = "--systemd" ] && systemd_stage=yes
[ "${1:-}" = "--fleet" ] && fleet=yes
[ "${1:-}" = "--all" ] && arm=yes && arm_system=yes && checks=yes && deb=yes && systemd_stage=yes && fleet=yes
[ "$arm" = yes ] && packages="$packages g++-arm-linux-gnueabihf qemu-user libglib2.0-dev:armhf"
[ "$arm" = yes ] && packages="$packages libjson-glib-dev:armhf libedit-dev:armhf libsystemd-dev:armhf"
# The gateway for the target: libsoup-3.0-dev:armhf cannot be installed beside the host's
# (through libsysprof-4-dev it pulls GTK 4 and python3 for armhf), so the target gets the
# library alone and the build takes its headers, which are the same on every architecture,
# from the host's libsoup-3.0-dev.
[ "$arm" = yes ] && packages="$packages libsoup-3.0-0:armhf libxml2-dev:armhf"
# --arm-system: the whole suite on an emulated ARM machine; mmdebstrap builds its root
# filesystem, running the target's package scripts through qemu-user-static (binfmt_misc).
[ "$arm_system" = yes ] && packages="$packages qemu-system-arm qemu-user-static mmdebstrap arch-test e2fsprogs"
# --deb: debhelper and lintian, systemd-analyze for the unit, and what the armhf package build
# needs beyond --arm (its build dependencies for the target architecture).
[ "$deb" = yes ] && packages="$packages debhelper lintian fakeroot systemd crossbuild-essential-armhf"
# --systemd: the packages booted under systemd (scripts/systemd-test.sh): the root filesystem
# made by mmdebstrap, booted by systemd-nspawn, entered with nsenter.
[ "$systemd_stage" = yes ] && packages="$packages mmdebstrap systemd-container util-linux"
# --checks: static analysis, the ABI check, memcheck and libFuzzer (CI).
[ "$checks" = yes ] && packages="$packages clang-tidy cppcheck abigail-tools valgrind libclang-rt-14-dev"
# The gateway's discovery test makes a network namespace of its own.
packages="$packages iproute2"
# The fleet (scripts/fleet.sh, also its small ctest run): curl asks each camera across the
# bridge. --fleet: delay and jitter by vde_switch and wirefilter between two taps (the kernel
# has no netem), loss by wirefilter too; ping measures a delayed link's round trip.
packages="$packages curl"
[ "$fleet" = yes ] && packages="$packages vde-switch vde-wirefilter iputils-ping"

missing=""
for p in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $p" ;;
    esac
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    echo "install-deps: missing packages:$missing; run as root to install them" >&2
    exit 1
fi

echo "install-deps: installing$missing"
if [ "$arm" = yes ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $as_root dpkg --add-architecture armhf
fi
$as_root apt-get update -q
DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -q --no-install-recommends $missing
