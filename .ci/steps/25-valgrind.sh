#!/usr/bin/env bash
# Runs the release test suite (build/release, built by the README workflow)
# under Valgrind's memcheck: every test executable, $(nproc) at a time, with
# leak checking; any memcheck error fails the step. What this adds to the
# AddressSanitizer run is the use of uninitialised memory (a decoder that
# leaves part of its output unwritten, a table read before it is filled), which
# ASan does not see, on the unmodified release build.
#
# Left out, and why:
#   - the Java interoperability tests (label "interop", test_interop*):
#     memcheck would watch the test's own waiting on the JVM, not the library;
#   - the bit flips and field overwrites of the systematic corruption test
#     (Corrupted.EveryBitFlip*, Corrupted.EveryFieldOverwrite*): about 10 s of
#     CPU in the release build but over ten minutes under memcheck (much of it
#     in the emulated power function of the defaulted 16-bit transfer tables).
#     They run under ASan + UBSan in the asan workflow; their truncations stay
#     in here, so that cut strips and tables are looked at for uninitialised
#     reads too.
# The slower executables run in shards, so that the step's wall time stays
# near its share of the cores.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${QUELVA_VALGRIND_BUILD:-build/release}
jobs=$(nproc)
export VALGRIND_EXCLUDE='*Corrupted.EveryBitFlip*:*Corrupted.EveryFieldOverwrite*'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export work

# GoogleTest prints the bytes of a test parameter struct, padding included,
# when it names the parameterised tests: uninitialised bytes in the test
# framework's own output, not in the library.
cat >"$work/gtest.supp" <<'EOF'
{
   gtest-prints-padding-of-parameter-structs-value
   Memcheck:Value8
   ...
   fun:*PrintBytesInObjectTo*
}
{
   gtest-prints-padding-of-parameter-structs-cond
   Memcheck:Cond
   ...
   fun:*PrintBytesInObjectTo*
}
EOF

# One job per test executable and shard: "EXECUTABLE SHARD SHARDS".
jobs_list() {
    find "$build/tests" -maxdepth 2 -type f -executable -name 'test_*' ! -path '*/interop/*' | sort |
        while read -r exe; do
            case "$(basename "$exe")" in
            test_lzw | test_fax3) shards=2 ;;
            *) shards=1 ;;
            esac
            for ((i = 0; i < shards; ++i)); do echo "$exe $i $shards"; done
        done
}

run_under_memcheck() {
    local exe=$1 shard=$2 shards=$3 name log
    name=$(basename "$exe")
    log="$work/$name.$shard.log"
    if (cd "$(dirname "$exe")" &&
        GTEST_SHARD_INDEX=$shard GTEST_TOTAL_SHARDS=$shards \
            valgrind --quiet --error-exitcode=99 --suppressions="$work/gtest.supp" --leak-check=full \
            --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect "./$name" --gtest_brief=1 --gtest_filter="-$VALGRIND_EXCLUDE") \
        >"$log" 2>&1; then
        echo "memcheck clean: $name (shard $((shard + 1)) of $shards)"
    else
        echo "memcheck FAILED: $name (shard $((shard + 1)) of $shards)" >&2
        cat "$log" >&2
        return 1
    fi
}
export -f run_under_memcheck

jobs_list | xargs -P "$jobs" -L 1 bash -c 'run_under_memcheck "$@"' _
echo "the release test suite is clean under memcheck"
