# Checks shared by the tests that run programs: source it after setting $work (a scratch
# directory holding the run's out and err files). Each failed check is counted in $failures.
failures=0
rc=0

# A simulated head built with the address sanitizer needs its runtime loaded ahead of it.
# preload_with_runtime SIM_LIBRARY: prints what LD_PRELOAD must hold.
preload_with_runtime() {
    asan_runtime=$(ldd "$1" 2>/dev/null | awk '/libasan|libclang_rt\.asan/ { print $3; exit }')
    if [ -n "$asan_runtime" ]; then echo "$asan_runtime $1"; else echo "$1"; fi
}

fail() {
    echo "FAIL: $*"
    echo "--- stdout"
    cat "$work/out"
    echo "--- stderr"
    cat "$work/err"
    failures=$((failures + 1))
}
expect_rc() { [ "$rc" -eq "$1" ] || fail "$2: exit code $rc, expected $1"; }
expect_line() { grep -qxE -- "$1" "$work/out" || fail "$2: no stdout line matches /$1/"; }
expect_no_line() { ! grep -qE -- "$1" "$work/out" || fail "$2: stdout matches /$1/"; }
expect_err() { grep -qF -- "$1" "$work/err" || fail "$2: stderr lacks \"$1\""; }
expect_quiet() { [ ! -s "$work/out" ] || fail "$1: printed on stdout"; }
