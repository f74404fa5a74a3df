#!/usr/bin/env bash
# Installs the library (static and shared) into fresh prefixes and builds a C99
# consumer against each: through find_package, through pkg-config, and linked
# with c++. Checks that the shared library exports only the public interface
# and carries its version and soname.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for kind in static shared; do
    shared=OFF; [ "$kind" = shared ] && shared=ON
    cmake -S . -B "$work/build-$kind" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$shared \
          -DQUELVA_BUILD_TESTS=OFF -DQUELVA_BUILD_BENCH=OFF >/dev/null
    cmake --build "$work/build-$kind" >/dev/null
    cmake --install "$work/build-$kind" --prefix "$work/prefix-$kind" >/dev/null
    prefix="$work/prefix-$kind"
    test -f "$prefix/include/quelva.h"
    test -f "$prefix/include/quelva.hpp"
    test -f "$prefix/lib/pkgconfig/quelva.pc"

    # find_package: the C examples write a file and read it back.
    cmake -S tests/consumer -B "$work/consumer-$kind" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/consumer-$kind" >/dev/null
    LD_LIBRARY_PATH="$prefix/lib" "$work/consumer-$kind/write_image" "$work/cmake-$kind.tif"
    LD_LIBRARY_PATH="$prefix/lib" "$work/consumer-$kind/read_image" "$work/cmake-$kind.tif" | grep "page 0: 256 x 128" >/dev/null
    LD_LIBRARY_PATH="$prefix/lib" "$work/consumer-$kind/to_png" "$work/cmake-$kind.tif" "$work/cmake-$kind.png"
    test -s "$work/cmake-$kind.png"

    # pkg-config with cc, and a plain c++ link of C objects
    export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
    for example in read_image write_image; do
        cc -std=c99 -pedantic -Wall -Werror "examples/$example.c" -o "$work/$example-pc-$kind" \
           $(pkg-config --cflags --libs --static quelva)
        cc -std=c99 -c "examples/$example.c" -I"$prefix/include" -o "$work/$example.o"
        c++ "$work/$example.o" -L"$prefix/lib" -lquelva -o "$work/$example-cxx-$kind"
    done
    LD_LIBRARY_PATH="$prefix/lib" "$work/write_image-pc-$kind" "$work/pc-$kind.tif"
    LD_LIBRARY_PATH="$prefix/lib" "$work/read_image-cxx-$kind" "$work/pc-$kind.tif" | grep "centre pixel" >/dev/null
    LD_LIBRARY_PATH="$prefix/lib" "$work/write_image-cxx-$kind" "$work/cxx-$kind.tif"
    LD_LIBRARY_PATH="$prefix/lib" "$work/read_image-pc-$kind" "$work/cxx-$kind.tif" | grep "centre pixel" >/dev/null
    test -x "$prefix/bin/quelva"
    # The tool's end-to-end tests, run against the installed tool.
    QUELVA_TOOL="$prefix/bin/quelva" LD_LIBRARY_PATH="$prefix/lib" build/release/tests/cli/test_cli --gtest_brief=1
    echo "$kind: installed, consumed through find_package, pkg-config and c++; installed tool passes its tests"
done

lib=$(readlink -f "$work/prefix-shared/lib/libquelva.so")
case "$lib" in *libquelva.so.3.2.0) ;; *) echo "unexpected library file $lib"; exit 1 ;; esac
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = libquelva.so.3 ] || { echo "unexpected soname $soname"; exit 1; }
# Every exported function symbol must be declared in the public header.
bad=$(nm -D --defined-only "$lib" | awk '$2 ~ /[TW]/ {print $3}' | while read -r sym; do
    grep -qw -- "$sym" include/quelva.h || echo "$sym"
done)
if [ -n "$bad" ]; then echo "symbols exported beyond the public interface:"; echo "$bad"; exit 1; fi
echo "shared library: version 3.2.0, soname $soname, exports only the public interface"
