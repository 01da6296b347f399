#!/bin/sh
# Runs each libFuzzer target of a fuzz build for a bounded time, all at once, starting from
# the seed corpus in fuzz/corpus and growing a working corpus in the build directory.
# Usage: scripts/fuzz.sh BUILD_DIR [SECONDS]   (default 60 s per target)
#   BUILD_DIR: CC=clang CXX=clang++ cmake -S . -B BUILD_DIR -G Ninja -DMCPT_BUILD_FUZZ=ON
# A finding fails the run; its input is in BUILD_DIR/fuzz-findings/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-60}
cd "$root"
mkdir -p "$build/fuzz-findings"

run() {
    target=$1
    seeds=$2
    dict=$3
    work="$build/fuzz-corpus/$target"
    mkdir -p "$work"
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
        -dict="fuzz/$dict" -artifact_prefix="$build/fuzz-findings/$target-" \
        "$work" "fuzz/corpus/$seeds" >"$build/fuzz-$target.log" 2>&1
}

# target:seed directory:dictionary
targets="fuzz_keyfile:keyfile:keyfile.dict fuzz_calls:calls:calls.dict
fuzz_onvif:onvif:onvif.dict fuzz_onvif_discovery:onvif_discovery:onvif_discovery.dict
fuzz_onvif_http:onvif_http:onvif_http.dict"
pids=""
names=""
for t in $targets; do
    target=${t%%:*}
    rest=${t#*:}
    [ -x "$build/fuzz/$target" ] || { echo "fuzz: $target not built" >&2; exit 1; }
    run "$target" "${rest%%:*}" "${rest#*:}" &
    pids="$pids $!"
    names="$names $target"
done
failed=0
for pid in $pids; do
    wait "$pid" || failed=1
done

for target in $names; do
    log="$build/fuzz-$target.log"
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    corpus=$(ls "$build/fuzz-corpus/$target" | wc -l)
    echo "fuzz: $target: ${execs:-?} executions in ${seconds} s, working corpus $corpus inputs"
done
if [ "$failed" -ne 0 ]; then
    grep -h -A20 -E '^==[0-9]+==ERROR|fuzz: broken rule|deadly signal' "$build"/fuzz-*.log >&2 || true
    echo "fuzz: a target found a problem; inputs in $build/fuzz-findings" >&2
    exit 1
fi
echo "fuzz: no findings"
