// CCITT modified Huffman without EOLs: CCITT RLE (Compression 2), each row
// starting on a byte boundary, and CCITT RLE/W (Compression 32771), each row
// starting on an even byte of the strip. Decoding only; the Group 3 decoder
// reads both, steered by FAXOPT_NOEOL and the alignment option. Example: a row
// of 10 pixels, white 3 (1000) and black 7 (00011), is the bytes 0x81 0x80:
// 1000 0001 | 1 and seven bits that are dropped; the next row begins with the
// byte after them.
#include "tif_fax3.h"

namespace {

// Group 3 without its encoder: writing ends in the placeholder messages.
void initDecodeOnly(TIFF* tif, uint8_t alignment) {
    TIFFInitCCITTFax3(tif);
    tif->tif_preencode = nullptr;
    tif->tif_postencode = nullptr;
    tif->tif_close = nullptr;
    tif->tif_encoderow = TIFFNoRowEncode;
    tif->tif_encodestrip = TIFFNoStripEncode;
    tif->tif_encodetile = TIFFNoTileEncode;
    tif->tif_options |= FAXOPT_NOEOL | alignment;
}

} // namespace

int TIFFInitCCITTRLE(TIFF* tif) {
    initDecodeOnly(tif, FAXOPT_ALIGNBYTE);
    return 1;
}

int TIFFInitCCITTRLEW(TIFF* tif) {
    initDecodeOnly(tif, FAXOPT_ALIGNWORD);
    return 1;
}
