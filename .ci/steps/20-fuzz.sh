#!/usr/bin/env bash
# A bounded fuzzing campaign: builds the libFuzzer targets (the fuzz preset:
# clang, ASan + UBSan, the library's allocation budget), generates their seed
# corpora from files the library and Java's ImageIO write (and a dictionary
# of TIFF tokens for the whole-file targets), and runs every
# target for QUELVA_FUZZ_SECONDS (60 by default), $(nproc) at a time. Any
# crash, sanitizer report, timeout, out-of-memory, leak or broken property of
# a target fails the step; the input is kept under $build/findings and should
# join tests/data/regress once fixed.
#
# Memory limits: no single allocation above 256 MiB (-malloc_limit_mb) and no
# more than 2 GiB resident (-rss_limit_mb), so that unbounded allocation is a
# finding even where the library's own budget check (fuzz/budget_entry.cpp)
# does not see it. An input taking more than 10 s is a hang.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${QUELVA_FUZZ_BUILD:-build/fuzz}
seconds=${QUELVA_FUZZ_SECONDS:-60}
jobs=$(nproc)

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash tools/make_fuzz_seeds.sh "$build" "$work/corpus" >/dev/null
rm -rf "$build/findings"
mkdir -p "$build/findings"

targets=()
for t in "$build"/fuzz/fuzz_*; do
    [ -x "$t" ] && targets+=("$(basename "$t")")
done

run_target() {
    local name=$1 corpus=$work/corpus/$1 dict=()
    case "$name" in
    fuzz_open_walk | fuzz_read_data | fuzz_print | fuzz_rgba) dict=(-dict="$work/corpus/tiff.dict") ;;
    esac
    mkdir -p "$corpus" "$build/findings/$name"
    if "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256 \
        "${dict[@]}" -print_final_stats=1 -artifact_prefix="$build/findings/$name/" "$corpus" >"$work/$name.log" 2>&1; then
        rmdir "$build/findings/$name"
        status=ok
    else
        cp "$work/$name.log" "$build/findings/$name.log"
        status=FINDING
    fi
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
    printf '%-24s %-8s %s executions in %s s\n' "$name" "$status" "${runs:-?}" "$seconds"
    [ "$status" = ok ]
}
export -f run_target
export build work seconds

failed=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target {}' || failed=1
if ((failed)); then
    echo "fuzzing found faults; inputs and logs in $build/findings:" >&2
    find "$build/findings" -type f >&2
    for log in "$build"/findings/*.log; do
        echo "---- $log" >&2
        grep -m 12 -E 'ERROR|SUMMARY|finding|runtime error|Test unit written' "$log" >&2 || true
    done
    exit 1
fi
rmdir "$build/findings"
echo "${#targets[@]} fuzz targets ran ${seconds} s each without a finding"
