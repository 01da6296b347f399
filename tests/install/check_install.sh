#!/bin/sh
# Checks the install tree and the Debian packages as a user meets them, away from the build:
# hosts built against the installed files only, run under the installed simulated head.
# Usage: check_install.sh GROUP BUILD_DIR C_COMPILER LIBDIR MAN_PAGE STANDIN SERVICE
#   GROUP: tree | pkgconfig | cmake_package | tool
#   LIBDIR: the library directory below the prefix (lib, lib/x86_64-linux-gnu, ...);
#   MAN_PAGE: ON when the build makes the tool's man page;
#   STANDIN: ON when the build installs the GPIO stand-in, OFF for the platform's library;
#   SERVICE: ON when the build makes pantiltd.
set -u
group=$1 build=$2 cc=$3 libdir=$4 man_page=$5 standin=$6 service=$7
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
prefix=$work/prefix
# The simulated head and the GPIO stand-in, in their private directory below LIBDIR.
private=$libdir/$project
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
    env LD_LIBRARY_PATH="$root/$lib" LD_PRELOAD="$root/$lib/$project/libpantilt_sim.so" \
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

# no_missing_libraries FILE...: the dynamic loader resolves every dependency by itself, the
# GPIO library through the simulated head of the prefix (with the platform's library, by
# itself).
no_missing_libraries() {
    for f in "$@"; do
        if env ${sim_preload:+LD_PRELOAD="$sim_preload"} ldd "$f" >"$work/out" 2>"$work/err" &&
            grep -q 'not found' "$work/out"; then
            fail "$f: a library is not found: $(grep 'not found' "$work/out" | tr '\n' ' ')"
        fi
    done
}

# runpath FILE: the run path recorded in FILE, empty when none.
runpath() {
    readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p'
}

example=share/doc/$project/examples/move_and_poll.c
keyfile=share/$project/pantilt.conf

sim_preload=$prefix/$private/libpantilt_sim.so
case $group in
tree)
    install_tree "$prefix"
    # Nothing lands outside the prefix.
    grep -v "^$prefix/" "$build/install_manifest.txt" >"$work/outside" &&
        fail "installed outside the prefix: $(tr '\n' ' ' <"$work/outside")"
    [ -e "$prefix/etc/pantilt/pantilt.conf" ] || fail "not installed: etc/pantilt/pantilt.conf"
    gpio=""
    [ "$standin" = ON ] && gpio="$private/libugpio.so.1"
    [ "$standin" = OFF ] && [ -e "$prefix/$private/libugpio.so.1" ] &&
        fail "a GPIO library is installed although the platform provides it"
    # The stand-in never lands in the public library directory, and the library has no run
    # path that could lead to it: without the simulated head the platform's library is taken.
    [ -e "$prefix/$libdir/libugpio.so.1" ] && fail "a GPIO library in the public directory"
    [ -e "$prefix/$libdir/libpantilt_sim.so" ] && fail "the simulated head in the public directory"
    [ -z "$(runpath "$prefix/$libdir/lib$project.so.1")" ] ||
        fail "the library has a run path: $(runpath "$prefix/$libdir/lib$project.so.1")"
    readelf -d "$prefix/$libdir/lib$project.so.1" | grep -q 'NEEDED.*\[libugpio\.so\.1\]' ||
        fail "the library does not need libugpio.so.1"
    # shellcheck disable=SC2086
    for f in include/mcpt.h "$libdir/lib$project.so" "$libdir/lib$project.so.1" $gpio \
        "$private/libpantilt_sim.so" "$libdir/pkgconfig/$project.pc" \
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
    # The tool covers the library's own needs (the simulated head brings the GPIO stand-in to
    # a program, not to the library looked at alone); with no run path (a build for /usr) it
    # takes the library path.
    if [ -n "$(runpath "$prefix/bin/pantilt")" ]; then
        no_missing_libraries "$prefix/bin/pantilt"
    else
        LD_LIBRARY_PATH="$prefix/$libdir" no_missing_libraries "$prefix/bin/pantilt"
    fi
    # The header states the version that the pkg-config file, the package and the SONAME carry.
    version=$(sed -n 's/^Version: //p' "$prefix/$libdir/pkgconfig/$project.pc")
    major=$(sed -n 's/^#define MCPT_VERSION_MAJOR \([0-9]*\).*/\1/p' "$prefix/include/mcpt.h")
    minor=$(sed -n 's/^#define MCPT_VERSION_MINOR \([0-9]*\).*/\1/p' "$prefix/include/mcpt.h")
    patch=$(sed -n 's/^#define MCPT_VERSION_PATCH \([0-9]*\).*/\1/p' "$prefix/include/mcpt.h")
    [ "$version" = "$major.$minor.$patch" ] ||
        fail "pkg-config version '$version', header $major.$minor.$patch"
    [ -e "$prefix/$libdir/lib$project.so.$major" ] || fail "no SONAME link for major $major"

    # A target image takes the runtime alone: the library and its licence, no GPIO library
    # (the platform's is taken).
    install_tree "$work/runtime" runtime
    (cd "$work/runtime" && find . ! -type d | sed 's|^\./||' | sort) >"$work/runtime.list"
    grep -vx -e "$libdir/lib$project\.so\.1" -e "$libdir/lib$project\.so\.1\.[0-9.]*" \
        -e "share/doc/$project/LICENSE" "$work/runtime.list" >"$work/extra" && fail "runtime holds more: $(tr '\n' ' ' <"$work/extra")"
    grep -qx "$libdir/lib$project\.so\.1" "$work/runtime.list" || fail "runtime lacks the library"
    grep -qx "share/doc/$project/LICENSE" "$work/runtime.list" || fail "runtime lacks the licence"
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
    # The tool finds the library relative to itself: no library path at all. A build for a
    # system library directory (prefix /usr) records no run path: there the loader finds the
    # library by itself, in this temporary prefix only through the library path.
    libpath=""
    [ -z "$(runpath "$prefix/bin/pantilt")" ] && libpath=$prefix/$libdir
    [ -n "$libpath" ] && export LD_LIBRARY_PATH="$libpath"
    env LD_PRELOAD="$sim_preload" PANTILT_SIM_CLOCK=virtual \
        "$prefix/bin/pantilt" -c "$prefix/$keyfile" home pos </dev/null >"$work/out" 2>"$work/err"
    rc=$?
    expect_homed_tool "installed tool"
    if [ "$standin" = ON ]; then
        # Without the simulated head, the library asks for the platform's GPIO library, and the
        # loader names it; the stand-in is never found on its own.
        "$prefix/bin/pantilt" --version </dev/null >"$work/out" 2>"$work/err"
        rc=$?
        expect_rc 127 "installed tool without the simulated head"
        grep -q 'libugpio\.so\.1: cannot open shared object file' "$work/err" ||
            fail "the loader does not name the missing GPIO library: $(cat "$work/err")"
    fi
    if [ "$service" = ON ]; then
        # The service, too, starts from the prefix with no library path.
        env LD_PRELOAD="$sim_preload" "$prefix/sbin/pantiltd" --help </dev/null >"$work/out" \
            2>"$work/err"
        rc=$?
        expect_rc 0 "installed pantiltd --help"
        expect_line '.*--no-home.*' "installed pantiltd --help"
    fi
    ;;
*)
    echo "unknown group '$group'"
    exit 2
    ;;
esac

[ "$failures" -eq 0 ]
