#!/bin/sh
# clang-tidy (checks in .clang-tidy) and cppcheck over the project's own sources.
# Usage: scripts/static-analysis.sh BUILD_DIR [DIR...]
#   BUILD_DIR holds compile_commands.json; DIRs default to src sim core tools gpio service.
# Any finding fails. A suppression in the code needs a comment saying why.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
shift
cd "$root"
[ $# -gt 0 ] || set -- src sim core tools gpio service
dirs=""
for d in "$@"; do [ -d "$d" ] && dirs="$dirs $d"; done
jobs=$(nproc 2>/dev/null || echo 2)

files=$(git ls-files $dirs | grep -E '\.(c|cpp)$' || true)
echo "static-analysis: clang-tidy over $(echo "$files" | wc -w) files in$dirs"
# Only files that the build compiles have an entry in the compilation database.
listed=""
for f in $files; do
    grep -q "\"file\": \"$root/$f\"" "$build/compile_commands.json" && listed="$listed $f"
done
run-clang-tidy -quiet -p "$build" -j "$jobs" $listed >"$build/clang-tidy.log" 2>&1 || {
    grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u >&2
    echo "static-analysis: clang-tidy found problems (log: $build/clang-tidy.log)" >&2
    exit 1
}
if grep -qE '(warning|error):' "$build/clang-tidy.log"; then
    grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u >&2
    echo "static-analysis: clang-tidy found problems" >&2
    exit 1
fi

echo "static-analysis: cppcheck over$dirs"
# shellcheck disable=SC2086
cppcheck --enable=warning,performance,portability --inline-suppr --error-exitcode=1 --quiet \
    --std=c++17 -D__GNUC__ -I include -I src -I sim/head/include -I sim/driver/include \
    -I gpio/include $dirs
echo "static-analysis: no findings"
