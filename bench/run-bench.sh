#!/bin/sh
# Lays out one bundle per launcher in a temporary directory, all pointing at
# one no-op static korvane, then times their launches and reports memory,
# system calls before the hand-over, and binary size.
#
# usage: run-bench.sh LAUNCH_TIMER HANDOVER_PROBE KORVANE OURS MINIMAL_C [OURS_SHARED]
# BENCH_ROUNDS (default 9) and BENCH_LAUNCHES (default 300 a round) override
# the counts.
set -eu

if [ $# -lt 5 ]; then
    echo "usage: $0 LAUNCH_TIMER HANDOVER_PROBE KORVANE OURS MINIMAL_C [OURS_SHARED]" >&2
    exit 2
fi
timer=$1 probe=$2 korvane=$3 ours=$4 minimal=$5 shared=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
rounds=${BENCH_ROUNDS:-9}
launches=${BENCH_LAUNCHES:-300}

work=$(mktemp -d "${TMPDIR:-/tmp}/launcher-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

mkdir -p "$work/prog"
cp "$korvane" "$work/prog/korvane"

# bundle NAME EXECUTABLE: NAME.app whose main executable is a copy of EXECUTABLE.
bundle() {
    mkdir -p "$work/$1.app/Contents/MacOS" "$work/$1.app/Contents/Resources"
    cp "$2" "$work/$1.app/Contents/MacOS/$1"
    chmod 755 "$work/$1.app/Contents/MacOS/$1"
    printf '%s\n' "$work/prog" > "$work/$1.app/Contents/Resources/launcher-target"
    echo "$work/$1.app/Contents/MacOS/$1"
}

ours_exe=$(bundle ours "$ours")
minimal_exe=$(bundle minimal-c "$minimal")
shell_exe=$(bundle shell "$here/shell_launcher.sh")
set -- "korvane directly=$work/prog/korvane" "ours=$ours_exe" \
    "minimal static C=$minimal_exe" "/bin/sh script=$shell_exe"
if [ -n "$shared" ]; then
    shared_exe=$(bundle ours-shared "$shared")
    set -- "$@" "ours, linked dynamically=$shared_exe"
fi

echo "== launch time"
"$timer" "$rounds" "$launches" ours "$@"

echo
echo "== until the hand-over: system calls (from the first one up to and including"
echo "   the execve of korvane) and peak resident memory at that execve"
printf '%-28s %13s %9s\n' "" "system calls" "peak KiB"
for entry in "ours=$ours_exe" "minimal static C=$minimal_exe" "/bin/sh script=$shell_exe" \
    ${shared:+"ours, linked dynamically=$shared_exe"}; do
    measured=$("$probe" "${entry#*=}")
    set -- $measured
    printf '%-28s %13s %9s\n' "${entry%%=*}" "$1" "$2"
done
if command -v strace >/dev/null 2>&1; then
    for entry in "ours=$ours_exe" "minimal static C=$minimal_exe"; do
        strace -qq -o "$work/trace" "${entry#*=}"
        # Line 1 is the launcher's own execve; the hand-over is the next one.
        printf '%s:' "${entry%%=*}"
        awk 'NR > 1 { printf " %s", substr($0, 1, index($0, "(") - 1) }
             NR > 1 && /^execve\(/ { exit }' "$work/trace"
        echo
    done | fold -s -w 100
fi

echo
echo "== binary size in bytes"
for entry in "ours=$ours" "minimal static C=$minimal" ${shared:+"ours, linked dynamically=$shared"}; do
    printf '%-28s %s\n' "${entry%%=*}" "$(wc -c < "${entry#*=}" | tr -d ' ')"
done
