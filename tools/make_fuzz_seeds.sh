#!/usr/bin/env bash
# Generates the seed corpora of every fuzz target:
#   tools/make_fuzz_seeds.sh FUZZ_BUILD_DIR OUTDIR
# makes OUTDIR/<target> for each fuzz target built in FUZZ_BUILD_DIR/fuzz:
#   - files this library writes (FUZZ_BUILD_DIR/fuzz/quelva_fuzz_seeds: every
#     codec and layout, see fuzz/seeds.h), and, when a JDK is installed, the
#     matrices Java's ImageIO writes (tests/interop/TiffPeer.java write-matrix
#     none, lzw, lzw-predictor, packbits, ccitt; both byte orders), for the
#     targets that take a whole file;
#   - the image descriptions behind the library's files, for fuzz_write_roundtrip;
#   - OUTDIR/tiff.dict, a dictionary of TIFF headers, tags and types for the
#     whole-file targets (libFuzzer's -dict);
#   - what the codec helpers' generators (FUZZ_BUILD_DIR/tools/quelva_ccitt_seeds,
#     tools/make_seeds_*.sh) make: their directory X seeds fuzz_X_decode (or fuzz_X).
# Nothing is taken from elsewhere: every seed is written here, from code.
set -euo pipefail
build=${1:?usage: $0 FUZZ_BUILD_DIR OUTDIR}
out=${2:?usage: $0 FUZZ_BUILD_DIR OUTDIR}
root=$(cd "$(dirname "$0")/.." && pwd)
fuzzdir="$build/fuzz"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$fuzzdir/quelva_fuzz_seeds" "$work/library" >/dev/null
mkdir -p "$work/files"
cp "$work/library/files/"*.tif "$work/files/"

if command -v javac >/dev/null && command -v java >/dev/null; then
    javac -d "$work/classes" "$root/tests/interop/TiffPeer.java"
    for set in none lzw lzw-predictor packbits ccitt; do
        java -cp "$work/classes" TiffPeer write-matrix "$set" "$work/java-$set" >/dev/null
        for f in "$work/java-$set/"*.tif; do
            cp "$f" "$work/files/java-$set-$(basename "$f")"
        done
    done
else
    echo "make_fuzz_seeds: no JDK, seeding from the library's files only" >&2
fi

# The CCITT decoders' seeds come from a program built with the library
# (tools/make_ccitt_seeds.cpp); it writes fax3, fax4 and ccittrle.
if [ -x "$build/tools/quelva_ccitt_seeds" ]; then
    "$build/tools/quelva_ccitt_seeds" "$work/ccitt" >/dev/null
    for dir in "$work/ccitt"/*/; do
        target=fuzz_$(basename "$dir")_decode
        [ -x "$fuzzdir/$target" ] || continue
        mkdir -p "$out/$target"
        cp "$dir"* "$out/$target/"
    done
fi

for gen in "$root"/tools/make_seeds_*.sh; do
    [ -e "$gen" ] || continue
    name=$(basename "$gen" .sh)
    sh "$gen" "$work/$name" >/dev/null
    for dir in "$work/$name"/*/; do
        codec=$(basename "$dir")
        target=fuzz_${codec}_decode
        [ -x "$fuzzdir/$target" ] || target=fuzz_$codec
        mkdir -p "$out/$target"
        cp "$dir"* "$out/$target/"
    done
done

for target in "$fuzzdir"/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    case "$name" in
    fuzz_write_roundtrip) mkdir -p "$out/$name"; cp "$work/library/write_roundtrip/"* "$out/$name/" ;;
    fuzz_open_walk | fuzz_read_data | fuzz_print | fuzz_rgba) mkdir -p "$out/$name"; cp "$work/files/"* "$out/$name/" ;;
    *) [ -d "$out/$name" ] || echo "make_fuzz_seeds: no seeds for $name" >&2 ;;
    esac
done
cp "$work/library/tiff.dict" "$out/tiff.dict"
for d in "$out"/*/; do
    echo "$(basename "$d"): $(ls "$d" | wc -l) seeds"
done
