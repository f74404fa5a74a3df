// NeXT 2-bit decoding (read only).
//
// Pixels are 2 bits, four per byte, the first in the two most significant
// bits. Each row starts with a code byte:
//   00              a literal row: the scanline's bytes follow;
//   40 oo oo ll ll  a literal span: a 16-bit offset and length (most
//                   significant byte first), then that many bytes, placed in
//                   the row at the offset; the rest of the row stays white;
//   anything else   runs: this byte and the following ones are each
//                   (grey << 6) | count, until the row holds the image width.
// The request is first filled with 0xFF (white in a min-is-black image).
// Example, width 8: 04 84 gives the bytes 00 AA; C8 gives FF FF.
//
// The decoder keeps its place in the strip only in the handle's raw position
// and count, so a strip can be decoded whole or row by row.
#include "tiffiop.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr unsigned kLiteralRow = 0x00;
constexpr unsigned kLiteralSpan = 0x40;

// Bytes and pixels of one coded row: an image row, or a tile row when tiled.
struct RowShape {
    uint32_t bytes;
    uint32_t width;
};

RowShape rowShape(TIFF* tif) {
    if (isTiled(tif))
        return {TIFFTileRowSize(tif), tif->tif_dir.td_tilewidth};
    return {tif->tif_scanlinesize, tif->tif_dir.td_imagewidth};
}

// Decodes one row, storing at most rowBytes bytes of it; false when the raw
// data do not hold the row.
bool NeXTDecodeRow(const RowShape& shape, const uint8_t*& cp, uint32_t& left, uint8_t* row, uint32_t rowBytes) {
    const uint32_t scanline = shape.bytes;
    if (left < 1)
        return false;
    unsigned n = *cp++;
    --left;
    switch (n) {
    case kLiteralRow:
        if (left < scanline)
            return false;
        std::memcpy(row, cp, rowBytes);
        cp += scanline;
        left -= scanline;
        return true;
    case kLiteralSpan: {
        if (left < 4)
            return false;
        const uint32_t off = (uint32_t{cp[0]} << 8) | cp[1];
        const uint32_t len = (uint32_t{cp[2]} << 8) | cp[3];
        if (left - 4 < len || off + len > scanline)
            return false;
        if (off < rowBytes)
            std::memcpy(row + off, cp + 4, std::min(len, rowBytes - off));
        cp += 4 + len;
        left -= 4 + len;
        return true;
    }
    default: {
        const uint32_t width = shape.width;
        quelva::PackedRowWriter<2> out{row, static_cast<uint32_t>(std::min<uint64_t>(width, uint64_t{rowBytes} * 4))};
        for (;;) {
            out.run(n >> 6, n & 0x3F);
            if (out.npixels >= width)
                return true;
            if (left < 1)
                return false;
            n = *cp++;
            --left;
        }
    }
    }
}

// Decodes `cc` bytes as successive rows; a request that ends inside a row gets
// only the first bytes of that row.
int NeXTDecode(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
    const uint32_t count = cc > 0 ? static_cast<uint32_t>(cc) : 0;
    std::memset(buf, 0xFF, count);
    const RowShape shape = rowShape(tif);
    const uint32_t scanline = shape.bytes;
    if (scanline == 0)
        return 1; // rows of zero width hold no pixels
    const uint8_t* cp = tif->tif_rawpos;
    uint32_t left = tif->tif_rawleft > 0 ? static_cast<uint32_t>(tif->tif_rawleft) : 0;
    for (uint32_t remaining = count; remaining > 0;) {
        const uint32_t rowBytes = std::min(scanline, remaining);
        if (!NeXTDecodeRow(shape, cp, left, buf, rowBytes)) {
            TIFFError(tif->tif_name, "NeXTDecode: Not enough data for scanline %d", static_cast<int>(tif->tif_row));
            return 0;
        }
        buf += rowBytes;
        remaining -= rowBytes;
    }
    tif->tif_rawpos = const_cast<uint8_t*>(cp);
    tif->tif_rawleft = static_cast<int32_t>(left);
    return 1;
}

} // namespace

// Decoding only, of rows, strips and tiles.
int TIFFInitNeXT(TIFF* tif) {
    tif->tif_decoderow = NeXTDecode;
    tif->tif_decodestrip = NeXTDecode;
    tif->tif_decodetile = NeXTDecode;
    return 1;
}
