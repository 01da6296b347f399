#!/bin/sh
# Checks the dynamic interface of the shared library.
#   check_library.sh READELF LIBRARY SONAME exports   the defined dynamic symbols are exactly the
#                                                     interface, versioned, of the right kind
#   check_library.sh READELF LIBRARY SONAME needed    versioned SONAME; NEEDED only libc, GLib and
#                                                     the GPIO library
#   check_library.sh READELF LIBRARY SONAME runtime   no reference into the C++ runtime
# Exits 0 when the check holds, 1 when it does not, 77 when it does not apply.
set -eu
readelf=$1
lib=$2
soname=$3
check=$4
status=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
    echo "FAIL: $*"
    status=1
}

functions="mcpt_init mcpt_setup mcpt_set_power_modes mcpt_get_power_modes mcpt_read_reg
mcpt_write_reg mcpt_home_position mcpt_move_dist mcpt_move_dest mcpt_move_cont mcpt_move_stop
mcpt_get_pos mcpt_get_stat"
objects="mcpt_devs initial_config pan_cfg tilt_cfg"

# Dynamic symbols as "name version type size section", version "-" when unversioned.
"$readelf" --dyn-syms -W "$lib" | awk '
    $1 ~ /^[0-9]+:$/ && NF >= 8 && ($5 == "GLOBAL" || $5 == "WEAK") {
        name = $8; version = "-"
        if (index(name, "@") > 0) { version = name; sub(/^[^@]*@+/, "", version); sub(/@.*/, "", name) }
        print name, version, $4, $3, $7
    }' >"$tmp/syms"

case $check in
exports)
    # The version node itself is an absolute symbol, not part of the interface.
    awk '$5 != "UND" && $5 != "ABS" { print $1 }' "$tmp/syms" | sort >"$tmp/got"
    for s in $functions $objects; do echo "$s"; done | sort >"$tmp/want"
    if ! diff -u "$tmp/want" "$tmp/got" >"$tmp/diff"; then
        fail "exported symbols differ from the interface (- missing, + extra):"
        grep '^[-+][^-+]' "$tmp/diff"
    fi
    ptr=4
    "$readelf" -h "$lib" | grep -q 'Class:[[:space:]]*ELF64' && ptr=8
    # Sections that stay writable (relocated read-only data is write-protected after load).
    "$readelf" -S -W "$lib" | sed 's/^ *\[ *\([0-9]*\)\]/\1/' |
        awk '$1 ~ /^[0-9]+$/ && $2 ~ /^\.(data|bss)/ && $2 !~ /rel\.ro/ && $8 ~ /W/ { print $1 }' >"$tmp/writable"
    while read -r name version type size section; do
        [ "$section" = UND ] || [ "$section" = ABS ] && continue
        [ "$version" = MCPT_1.0 ] || fail "$name has version '$version', not MCPT_1.0"
        want_type=FUNC
        case " $(echo $objects) " in *" $name "*) want_type=OBJECT ;; esac
        [ "$type" = "$want_type" ] || fail "$name is $type, not $want_type"
        case $name in
        initial_config) want_size=216 ;;
        pan_cfg | tilt_cfg) want_size=64 ;;
        mcpt_devs) want_size=$((3 * ptr)) ;;
        *) want_size= ;;
        esac
        if [ -n "$want_size" ]; then
            [ "$size" = "$want_size" ] || fail "$name has $size bytes, not $want_size"
            grep -qx "$section" "$tmp/writable" || fail "$name is not in writable data"
        fi
    done <"$tmp/syms"
    ;;
needed)
    if [ "${MCPT_SANITIZE:-OFF}" = ON ]; then
        echo "sanitizer runtimes are linked in: dependencies not checked"
        exit 77
    fi
    "$readelf" -d -W "$lib" >"$tmp/dynamic"
    got_soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' "$tmp/dynamic")
    [ "$got_soname" = "$soname" ] || fail "SONAME is '$got_soname', not '$soname'"
    case $got_soname in
    *.so.[0-9]*) ;;
    *) fail "SONAME '$got_soname' carries no version" ;;
    esac
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' "$tmp/dynamic" | sort >"$tmp/needed"
    for want in 'libc\.so\..*' 'libglib-2\.0\.so\..*' 'libugpio\.so\..*'; do
        grep -qx "$want" "$tmp/needed" || fail "no NEEDED entry matching $want"
    done
    extra=$(grep -vx -e 'libc\.so\..*' -e 'libglib-2\.0\.so\..*' -e 'libugpio\.so\..*' \
        "$tmp/needed" || true)
    [ -z "$extra" ] || fail "unexpected NEEDED entries:" $extra
    echo "NEEDED:" $(cat "$tmp/needed")
    ;;
runtime)
    # operator new/delete, std:: and the C++ ABI support live in libstdc++; __cxa_atexit and
    # __cxa_finalize are libc's.
    awk '$5 == "UND" { print $1 }' "$tmp/syms" |
        grep -E '^(_Z|__cxa_|__gxx_|_Unwind_)' | grep -vx -e __cxa_finalize -e __cxa_atexit \
        >"$tmp/cxx" || true
    [ ! -s "$tmp/cxx" ] || fail "references into the C++ runtime:" $(cat "$tmp/cxx")
    ;;
*)
    echo "unknown check '$check'"
    exit 2
    ;;
esac

[ "$status" -eq 0 ] && echo "$check: ok"
exit "$status"
