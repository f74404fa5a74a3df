#!/bin/sh
# Writes seed inputs for fuzz_lzw_decode and fuzz_packbits_decode:
#   tools/make_seeds_lzw_packbits.sh OUTDIR
# makes OUTDIR/lzw and OUTDIR/packbits. Each seed is the four option bytes of
# fuzz/strip_input.h followed by encoded data of a small image: new- and
# old-style LZW codes (with and without the predictor), and PackBits packets.
set -eu
out=${1:?usage: $0 OUTDIR}
mkdir -p "$out/lzw" "$out/packbits"
python3 - "$out" <<'EOF'
import os, random, sys

out = sys.argv[1]
rng = random.Random(1)

def pack(codes, old_style):
    """Codes at the widths the decoder reads them, MSB first (new) or LSB first (old)."""
    bits, nbits, free, after_clear, acc, nacc = bytearray(), 9, 258, True, 0, 0
    for c in codes:
        if old_style:
            acc |= c << nacc
            nacc += nbits
            while nacc >= 8:
                bits.append(acc & 0xFF); acc >>= 8; nacc -= 8
        else:
            acc = (acc << nbits) | c
            nacc += nbits
            while nacc >= 8:
                bits.append((acc >> (nacc - 8)) & 0xFF); nacc -= 8
        if c == 256:
            nbits, free, after_clear = 9, 258, True
        elif after_clear:
            after_clear = False
        else:
            free += 1
            if free > (1 << nbits) - (1 if old_style else 2) and nbits < 12:
                nbits += 1
    if nacc:
        bits.append(((acc << (8 - nacc)) & 0xFF) if not old_style else acc & 0xFF)
    return bytes(bits)

def lzw(data, old_style=False):
    table, nxt, codes = {}, 258, [256]
    if not data:
        return pack([256, 257], old_style)
    ent = data[0]
    for c in data[1:]:
        if (ent, c) in table:
            ent = table[(ent, c)]
            continue
        codes.append(ent)
        table[(ent, c)] = nxt
        nxt += 1
        ent = c
        if nxt == 4094:
            codes.append(256)
            table, nxt = {}, 258
    codes += [ent, 257]
    return pack(codes, old_style)

def packbits(data):
    res, i = bytearray(), 0
    while i < len(data):
        j = i
        while j < len(data) and j - i < 128 and data[j] == data[i]:
            j += 1
        if j - i > 1:
            res += bytes([257 - (j - i), data[i]]); i = j
            continue
        j = i
        while j < len(data) and j - i < 128 and (j + 1 >= len(data) or data[j + 1] != data[j]):
            j += 1
        j = max(j, i + 1)
        res += bytes([j - i - 1]) + data[i:j]; i = j
    return bytes(res)

def differences(data, stride):
    return bytes((data[k] - (data[k - stride] if k % (stride * 16) >= stride else 0)) & 0xFF
                 for k in range(len(data)))

# 16 x 8 pixels: option bytes (width - 1, length - 1, samples, layout).
images = {
    "gradient_grey": (bytes([15, 7, 0x03, 0x00]), bytes((x * 9 + y * 5) & 0xFF for y in range(8) for x in range(16))),
    "random_rgb": (bytes([15, 7, 0x13, 0x20]), bytes(rng.randrange(256) for _ in range(16 * 8 * 3))),
    "flat_rgba_separate": (bytes([15, 7, 0x1B, 0x01]), bytes([200]) * (16 * 8 * 4)),
    "text_bilevel": (bytes([15, 7, 0x00, 0x00]), bytes(rng.choice([0xFF, 0xFF, 0x0F, 0xC3]) for _ in range(2 * 8))),
    "grey16_bigendian": (bytes([15, 7, 0x05, 0x0A]), bytes(rng.randrange(4) for _ in range(16 * 8 * 2))),
}
for name, (opts, pixels) in images.items():
    with open(os.path.join(out, "lzw", name), "wb") as f:
        f.write(opts + lzw(pixels))
    with open(os.path.join(out, "lzw", name + "_oldstyle"), "wb") as f:
        f.write(opts + lzw(pixels, True))
    with open(os.path.join(out, "packbits", name), "wb") as f:
        f.write(opts + packbits(pixels))
# The predictor: 8-bit grey and RGB, rows of 16 pixels.
with open(os.path.join(out, "lzw", "gradient_grey_predictor"), "wb") as f:
    f.write(bytes([15, 7, 0x23, 0x08]) + lzw(differences(images["gradient_grey"][1], 1)))
with open(os.path.join(out, "lzw", "random_rgb_predictor"), "wb") as f:
    f.write(bytes([15, 7, 0x33, 0x10]) + lzw(differences(images["random_rgb"][1], 3)))
EOF
echo "seeds in $out/lzw and $out/packbits"
