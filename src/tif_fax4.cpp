// CCITT Group 4 codec (Compression 4): every row is coded two-dimensionally
// against the row before it, the first row of each strip or tile against an
// all-white line. Rows are not separated by EOLs; a written strip ends with
// the EOFB, two EOLs, padded with 0 bits to a whole byte. A single all-white
// row of 1728 pixels is thus V0 (1) and the EOFB: 0x80 0x08 0x00 0x80.
//
// The row coders, the state and the start of each strip are those of Group 3
// (tif_fax3.cpp); FAXOPT_NOEOL makes them look for no EOL and read no tag bit.
#include "tif_fax3.h"

namespace {

int decodeGroup4Row(TIFF* tif, Fax3CodecState* sp, uint8_t* row) {
    const int result = Fax3DecodeRow2D(tif, sp, row);
    if (result >= 0)
        Fax3KeepReference(sp, row);
    return result;
}

int Fax4DecodeRows(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
    return Fax3DecodeRowLoop(tif, buf, cc, decodeGroup4Row);
}

int Fax4EncodeRows(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
    return Fax3EncodeRowLoop(tif, buf, cc, Fax3EncodeRow2D);
}

// Post-encode: the EOFB, then the unfinished byte.
int Fax4FinishStrip(TIFF* tif) {
    Fax3PutBits(tif, 1, 12);
    Fax3PutBits(tif, 1, 12);
    return Fax3FlushBits(tif);
}

} // namespace

int TIFFInitCCITTFax4(TIFF* tif) {
    TIFFInitCCITTFax3(tif);
    tif->tif_decoderow = Fax4DecodeRows;
    tif->tif_decodestrip = Fax4DecodeRows;
    tif->tif_decodetile = Fax4DecodeRows;
    tif->tif_encoderow = Fax4EncodeRows;
    tif->tif_encodestrip = Fax4EncodeRows;
    tif->tif_encodetile = Fax4EncodeRows;
    tif->tif_postencode = Fax4FinishStrip;
    tif->tif_options = FAXOPT_NORTC | FAXOPT_NOEOL;
    return 1;
}
