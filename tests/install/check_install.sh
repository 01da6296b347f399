#!/bin/sh
# Checks the install tree and the Debian packages as a user meets them, away from the build:
# hosts built against the installed files only, run under the installed simulated head.
# Usage: check_install.sh GROUP BUILD_DIR C_COMPILER LIBDIR MAN_PAGE STANDIN SERVICE
#   GROUP: tree | pkgconfig | cmake_package | tool | packages
#   LIBDIR: the library directory below the prefix (lib, lib/x86_64-linux-gnu, ...);
#   MAN_PAGE: ON when the build makes the tool's man page;
#   STANDIN: ON when the build installs the GPIO stand-in, OFF for the platform's library;
#   SERVICE: ON when the build makes pantiltd.
set -u
group=$1 build=$2 cc=$3 libdir=$4 man_page=$5 standin=$6 service=$7 onvif=${8:-OFF}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/out"
: >"$work/err"
# shellcheck source=../support/script_checks.sh
. "$here/../support/script_checks.sh"

project=motorcontrol_pan_tilt_halvern
# The CMake that made the build (CTest passes it), else the one on the path.
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}
prefix=$work/prefix
unset LD_LIBRARY_PATH PKG_CONFIG_PATH

# step NAME COMMAND...: runs a preparation step; on failure shows its output and stops.
step() {
    name=$1
    shift
    if ! "$@" >"$work/out" 2>"$work/err"; then
        fail "$name"
        exit 1
    fi
}

# install_tree PREFIX [COMPONENT]: the whole build, or one component, into PREFIX.
install_tree() {
    if [ $# -gt 1 ]; then
        step "cmake --install of $2 into $1" "$cmake" --install "$build" --prefix "$1" \
            --component "$2"
    else
        step "cmake --install into $1" "$cmake" --install "$build" --prefix "$1"
    fi
}

# under_sim PREFIX_ROOT LIBDIR PROGRAM ARG...: runs PROGRAM under the simulated head of that
# tree in virtual time, with the tree's own lib directory as the only library path.
under_sim() {
    root=$1 lib=$2
    shift 2
    env LD_LIBRARY_PATH="$root/$lib" LD_PRELOAD="$root/$lib/libpantilt_sim.so" \
        PANTILT_SIM_CLOCK=virtual "$@" </dev/null >"$work/out" 2>"$work/err"
    rc=$?
}

# expect_homed_example: what move_and_poll prints when both axes homed and ended at rest.
expect_homed_example() {
    expect_rc 0 "$1"
    expect_line 'setup: pan 0, tilt 0' "$1: setup"
    expect_line 'home: ok after [0-9.]+ s' "$1: both axes homed"
    expect_line 'end: pan 0 ok, tilt 40000 ok' "$1: final positions"
}

expect_homed_tool() {
    expect_rc 0 "$1"
    expect_line 'home pan=ok tilt=ok( .*)?' "$1: both axes homed"
    expect_line 'pan pos=0' "$1: pan at its flag centre"
    expect_line 'tilt pos=57600' "$1: tilt at its flag edge"
}

# no_missing_libraries FILE...: the dynamic loader resolves every dependency by itself.
no_missing_libraries() {
    for f in "$@"; do
        if ldd "$f" >"$work/out" 2>"$work/err" && grep -q 'not found' "$work/out"; then
            fail "$f: a library is not found"
        fi
    done
}

example=share/doc/$project/examples/move_and_poll.c
keyfile=share/$project/pantilt.conf

case $group in
tree)
    install_tree "$prefix"
    gpio=""
    [ "$standin" = ON ] && gpio="$libdir/libugpio.so.1 include/ugpio/ugpio_sim.h"
    [ "$standin" = OFF ] && [ -e "$prefix/$libdir/libugpio.so.1" ] &&
        fail "a GPIO library is installed although the platform provides it"
    # shellcheck disable=SC2086
    for f in include/mcpt.h "$libdir/lib$project.so" "$libdir/lib$project.so.1" $gpio \
        "$libdir/libpantilt_sim.so" "$libdir/pkgconfig/$project.pc" \
        "$libdir/cmake/$project/${project}Config.cmake" \
        "$libdir/cmake/$project/${project}ConfigVersion.cmake" bin/pantilt "$keyfile" \
        "share/$project/sim-default.conf" "$example"; do
        [ -e "$prefix/$f" ] || fail "not installed: $f"
    done
    if [ "$man_page" = ON ]; then
        [ -s "$prefix/share/man/man1/pantilt.1" ] || fail "no man page"
        grep -q '^\.SH DESCRIPTION' "$prefix/share/man/man1/pantilt.1" ||
            fail "the man page has no description"
    fi
    no_missing_libraries "$prefix/$libdir/lib$project.so.1" "$prefix/bin/pantilt"
    # The header states the version that the pkg-config file, the package and the SONAME carry.
    version=$(sed -n 's/^Version: //p' "$prefix/$libdir/pkgconfig/$project.pc")
    major=$(sed -n 's/^#define MCPT_VERSION_MAJOR \([0-9]*\).*/\1/p' "$prefix/include/mcpt.h")
    minor=$(sed -n 's/^#define MCPT_VERSION_MINOR \([0-9]*\).*/\1/p' "$prefix/include/mcpt.h")
    patch=$(sed -n 's/^#define MCPT_VERSION_PATCH \([0-9]*\).*/\1/p' "$prefix/include/mcpt.h")
    [ "$version" = "$major.$minor.$patch" ] ||
        fail "pkg-config version '$version', header $major.$minor.$patch"
    [ -e "$prefix/$libdir/lib$project.so.$major" ] || fail "no SONAME link for major $major"

    # A target image takes the runtime alone: the library, what it needs, and its licence.
    install_tree "$work/runtime" runtime
    (cd "$work/runtime" && find . ! -type d | sed 's|^\./||' | sort) >"$work/runtime.list"
    grep -vx -e "$libdir/lib$project\.so\.1" -e "$libdir/lib$project\.so\.1\.[0-9.]*" \
        -e "$libdir/libugpio\.so\.1" -e "$libdir/libugpio\.so\.1\.[0-9.]*" \
        -e "share/doc/$project/LICENSE" "$work/runtime.list" >"$work/extra" && fail "runtime holds more: $(tr '\n' ' ' <"$work/extra")"
    grep -qx "$libdir/lib$project\.so\.1" "$work/runtime.list" || fail "runtime lacks the library"
    grep -qx "share/doc/$project/LICENSE" "$work/runtime.list" || fail "runtime lacks the licence"
    no_missing_libraries "$work/runtime/$libdir/lib$project.so.1"
    ;;
pkgconfig)
    install_tree "$prefix"
    export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
    step "pkg-config finds the package" pkg-config --exists "$project"
    flags=$(pkg-config --cflags --libs "$project")
    case " $flags " in
    *" -I$prefix/include "*) ;;
    *) fail "pkg-config flags lack the prefix's include directory: $flags" ;;
    esac
    # shellcheck disable=SC2086
    step "C99 host through pkg-config" "$cc" -std=c99 -Wall -Wextra -Werror \
        -o "$work/move_and_poll" "$prefix/$example" $flags
    under_sim "$prefix" "$libdir" "$work/move_and_poll" "$prefix/$keyfile"
    expect_homed_example "example built through pkg-config"
    ;;
cmake_package)
    install_tree "$prefix"
    major=$(sed -n 's/^#define MCPT_VERSION_MAJOR \([0-9]*\).*/\1/p' "$prefix/include/mcpt.h")
    step "configure a host project with find_package" "$cmake" -S "$here/consumer" \
        -B "$work/host" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DMCPT_HOST_SOURCE="$prefix/$example"
    grep -q "^motorcontrol_pan_tilt_halvern_DIR:PATH=$prefix/$libdir/cmake/$project\$" \
        "$work/host/CMakeCache.txt" || fail "find_package did not take the installed package"
    step "build the host project" "$cmake" --build "$work/host"
    under_sim "$prefix" "$libdir" "$work/host/move_and_poll" "$prefix/$keyfile"
    expect_homed_example "example built through find_package"
    # A request for the next major version is refused: the SONAME would differ.
    mkdir -p "$work/major"
    printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(major NONE)' \
        "find_package($project $((major + 1)).0)" \
        "message(STATUS \"found=\${${project}_FOUND}\")" >"$work/major/CMakeLists.txt"
    "$cmake" -S "$work/major" -B "$work/major/build" -DCMAKE_PREFIX_PATH="$prefix" \
        >"$work/out" 2>"$work/err"
    expect_line '-- found=0' "find_package of version $((major + 1)).0"
    ;;
tool)
    install_tree "$prefix"
    # The tool finds the library relative to itself: no library path at all.
    env LD_PRELOAD="$prefix/$libdir/libpantilt_sim.so" PANTILT_SIM_CLOCK=virtual \
        "$prefix/bin/pantilt" -c "$prefix/$keyfile" home pos </dev/null >"$work/out" 2>"$work/err"
    rc=$?
    expect_homed_tool "installed tool"
    if [ "$service" = ON ]; then
        # The service, too, starts from the prefix with no library path.
        "$prefix/sbin/pantiltd" --help </dev/null >"$work/out" 2>"$work/err"
        rc=$?
        expect_rc 0 "installed pantiltd --help"
        expect_line '.*--no-home.*' "installed pantiltd --help"
    fi
    ;;
packages)
    step "cpack -G DEB" "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs"
    set -- "$work"/debs/*.deb
    expected=3
    [ "$service" = ON ] && expected=4
    [ "$onvif" = ON ] && expected=$((expected + 1))
    [ $# -eq $expected ] || fail "expected $expected packages, got $#: $*"
    mkdir -p "$work/root"
    for deb in "$@"; do
        name=$(dpkg-deb -f "$deb" Package)
        dpkg-deb -f "$deb" Version Depends >"$work/$name.fields"
        dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||; /\/$/d' | sort >"$work/$name.list"
        echo "== $name" && cat "$work/$name.fields" "$work/$name.list"
        dpkg-deb -x "$deb" "$work/root"
    done
    runtime=libmotorcontrol-pan-tilt-halvern1
    dev=libmotorcontrol-pan-tilt-halvern-dev
    tools=motorcontrol-pan-tilt-halvern-tools
    svc=""
    [ "$service" = ON ] && svc=pantiltd
    gw=""
    [ "$onvif" = ON ] && gw=pantilt-onvifd
    # Every package carries the project version, Debian revision 1.
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")-1
    for name in $runtime $dev $tools $svc $gw; do
        [ -f "$work/$name.list" ] || { fail "no package $name"; exit 1; }
        grep -qx "Version: $version" "$work/$name.fields" || fail "$name: version is not $version"
    done
    # Each package holds its part; the runtime package no unversioned link.
    has() { grep -qx "usr/$2" "$work/$1.list" || fail "$1 lacks $2"; }
    lacks() { ! grep -qx "usr/$2" "$work/$1.list" || fail "$1 holds $2"; }
    has $runtime "$libdir/lib$project.so.1"
    [ "$standin" = ON ] && has $runtime "$libdir/libugpio.so.1"
    lacks $runtime "$libdir/lib$project.so"
    dpkg-deb -I "$work/debs/${runtime}_"*.deb shlibs >"$work/shlibs" 2>&1
    grep -qx "lib$project 1 $runtime (>= $version)" "$work/shlibs" ||
        fail "$runtime: no shlibs entry for its SONAME: $(cat "$work/shlibs")"
    has $dev include/mcpt.h
    has $dev "$libdir/lib$project.so"
    has $dev "$libdir/pkgconfig/$project.pc"
    has $dev "$libdir/cmake/$project/${project}Config.cmake"
    has $tools bin/pantilt
    has $tools "$libdir/libpantilt_sim.so"
    has $tools "$keyfile"
    has $tools "share/$project/sim-default.conf"
    [ "$man_page" = ON ] && has $tools share/man/man1/pantilt.1
    if [ -n "$svc" ]; then
        has $svc sbin/pantiltd
        has $svc share/dbus-1/system.d/org.halvern.PanTilt1.conf
        has $svc lib/systemd/system/pantiltd.service
    fi
    if [ -n "$gw" ]; then
        has $gw sbin/pantilt-onvifd
        has $gw lib/systemd/system/pantilt-onvifd.service
    fi
    # Dependencies: GLib for the library, the runtime package at this version for the others.
    grep -q '^Depends:.*libglib2\.0-0' "$work/$runtime.fields" || fail "$runtime: no GLib dependency"
    for name in $dev $tools $svc; do
        grep -qF "$runtime (= $version)" "$work/$name.fields" ||
            fail "$name: no dependency on $runtime (= $version)"
    done
    grep -q '^Depends:.*libglib2\.0-dev' "$work/$dev.fields" || fail "$dev: no libglib2.0-dev"
    # The packaged pkg-config file names the packaging prefix.
    grep -qx 'prefix=/usr' "$work/root/usr/$libdir/pkgconfig/$project.pc" ||
        fail "the packaged pkg-config file does not name /usr"
    # Everything that the build installs is in one package or another.
    install_tree "$prefix"
    (cd "$prefix" && find . ! -type d | sed 's|^\./|usr/|' | sort) >"$work/installed.list"
    cat "$work/$runtime.list" "$work/$dev.list" "$work/$tools.list" ${svc:+"$work/$svc.list"} \
        ${gw:+"$work/$gw.list"} |
        sort -u >"$work/packaged.list"
    comm -23 "$work/installed.list" "$work/packaged.list" >"$work/unpackaged"
    [ ! -s "$work/unpackaged" ] || fail "installed but in no package: $(tr '\n' ' ' <"$work/unpackaged")"
    # The tool and the simulated head, unpacked, run from there.
    env LD_PRELOAD="$work/root/usr/$libdir/libpantilt_sim.so" PANTILT_SIM_CLOCK=virtual \
        "$work/root/usr/bin/pantilt" -c "$work/root/usr/$keyfile" home pos \
        </dev/null >"$work/out" 2>"$work/err"
    rc=$?
    expect_homed_tool "tool unpacked from the packages"
    ;;
*)
    echo "unknown group '$group'"
    exit 2
    ;;
esac

[ "$failures" -eq 0 ]
