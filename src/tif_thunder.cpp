// ThunderScan 4-bit decoding (read only).
//
// Pixels are 4 bits, two per byte, the first of a pair in the high nibble.
// Each row is coded on its own as one-byte codes whose two top bits give the
// kind:
//   00nnnnnn  run: n more pixels equal to the last one
//   01aabbcc  three 2-bit deltas a, b, c (0, +1, none, -1), applied in order
//   10aaabbb  two 3-bit deltas a, b (0, +1, +2, +3, none, -3, -2, -1)
//   11xxpppp  raw: the pixel p
// A delta makes one pixel, (last + delta) & 0xF, which becomes the last one;
// the last pixel starts at 0 on every row. Example, width 5: C7 04 gives the
// pixels 7 7 7 7 7, stored as 77 77 70.
//
// The decoder keeps its place in the strip only in the handle's raw position
// and count, so a strip can be decoded whole or row by row.
#include "tiffiop.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr int kNoPixel = 99; // a delta code that makes no pixel
constexpr std::array<int, 4> kTwoBitDeltas{0, 1, kNoPixel, -1};
constexpr std::array<int, 8> kThreeBitDeltas{0, 1, 2, 3, kNoPixel, -3, -2, -1};

// Decodes one row of `width` pixels into `row`, storing at most `rowBytes`
// bytes. 1 when exactly `width` pixels were decoded, else 0 (reported).
int ThunderDecode(TIFF* tif, uint8_t* row, uint32_t width, uint32_t rowBytes) {
    const uint8_t* cp = tif->tif_rawpos;
    int32_t cc = tif->tif_rawleft;
    quelva::PackedRowWriter<4> out{row, static_cast<uint32_t>(std::min<uint64_t>(width, uint64_t{rowBytes} * 2))};
    unsigned last = 0;
    auto delta = [&](int d) {
        if (d != kNoPixel) {
            last = (last + d) & 0xF;
            out.put(last);
        }
    };
    while (cc > 0 && out.npixels < width) {
        const unsigned n = *cp++;
        --cc;
        switch (n & 0xC0) {
        case 0x00:
            out.run(last, n & 0x3F);
            break;
        case 0x40:
            delta(kTwoBitDeltas[(n >> 4) & 3]);
            delta(kTwoBitDeltas[(n >> 2) & 3]);
            delta(kTwoBitDeltas[n & 3]);
            break;
        case 0x80:
            delta(kThreeBitDeltas[(n >> 3) & 7]);
            delta(kThreeBitDeltas[n & 7]);
            break;
        default:
            last = n & 0xF;
            out.put(last);
            break;
        }
    }
    tif->tif_rawpos = const_cast<uint8_t*>(cp);
    tif->tif_rawleft = cc;
    if (out.npixels != width) {
        TIFFError(tif->tif_name, "ThunderDecode: %s data at scanline %ld (%lu != %lu)",
                  out.npixels < width ? "Not enough" : "Too much", static_cast<long>(tif->tif_row),
                  static_cast<unsigned long>(out.npixels), static_cast<unsigned long>(width));
        return 0;
    }
    return 1;
}

// Decodes `cc` bytes as successive rows of the scanline size; a request that
// ends inside a row gets only the first bytes of that row.
int ThunderDecodeRow(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
    const uint32_t scanline = tif->tif_scanlinesize;
    if (scanline == 0) {
        // Rows of zero width hold no pixels: nothing is decoded.
        if (cc > 0)
            std::memset(buf, 0, static_cast<size_t>(cc));
        return 1;
    }
    for (uint32_t left = cc > 0 ? static_cast<uint32_t>(cc) : 0; left > 0;) {
        const uint32_t rowBytes = std::min(scanline, left);
        if (!ThunderDecode(tif, buf, tif->tif_dir.td_imagewidth, rowBytes))
            return 0;
        buf += rowBytes;
        left -= rowBytes;
    }
    return 1;
}

} // namespace

// Decoding only, of rows and strips; tiles keep the "not implemented" operation.
int TIFFInitThunderScan(TIFF* tif) {
    tif->tif_decoderow = ThunderDecodeRow;
    tif->tif_decodestrip = ThunderDecodeRow;
    return 1;
}
