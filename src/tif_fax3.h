// The codec state and the routines shared by the CCITT codecs: Group 3
// (tif_fax3.cpp), Group 4 (tif_fax4.cpp), CCITT RLE and RLE/W (tif_ccittrle.cpp).
// All four decode and encode through the same row coders, steered by the
// option bits each init routine leaves in tif_options.
#ifndef QUELVA_TIF_FAX3_H
#define QUELVA_TIF_FAX3_H

#include "tif_fax3tables.h"
#include "tiffiop.h"

// Option bits in tif_options.
inline constexpr uint8_t FAXOPT_NORTC = 0x01;     // write no end-of-page sequence at close
inline constexpr uint8_t FAXOPT_NOEOL = 0x02;     // rows are not separated by EOL codes
inline constexpr uint8_t FAXOPT_ALIGNBYTE = 0x04; // each 1-D row starts on a byte boundary
inline constexpr uint8_t FAXOPT_ALIGNWORD = 0x08; // each 1-D row starts on an even byte of the strip

// Results of the run and row decoders besides a run length or 1 (row done).
inline constexpr int FAXRUN_INVALID = -1;
inline constexpr int FAXRUN_EOL = -3; // run decoder: an EOL was met; row decoders: the row ended short
inline constexpr int FAXRUN_EOF = -4; // the raw data ran out

// Widest row the coders accept: 1 Mi pixels, a row of 128 KiB. Positions and
// run lengths are 32-bit signed, far from overflowing, and the whole state of
// such a row (reference line, row buffer, changing elements) stays under
// 4.5 MiB whatever the data.
inline constexpr uint32_t Fax3MaxRowPixels = 1u << 20;

// Bytes after each row buffer of the state, so that a fill or a search may
// read and write whole 64-bit words at the end of a row.
inline constexpr uint32_t Fax3RowPadding = 8;

// A growable array of changing elements (see Fax3CodecState).
struct Fax3ChangeList {
    int32_t* fc_data;
    uint32_t fc_cap;
};

// Codec state of one handle, in tif_data. One record serves decoding and
// encoding; the reference line and the row buffer follow it in the same block.
struct Fax3CodecState {
    // Decoding: the current raw byte (translated) and the number of its bits
    // consumed (0: none held, the next read fetches a byte), or a continuation
    // state 8..19 of the mode or uncompressed tables, which also fetches.
    // Encoding: the byte being assembled, most significant bit first, and the
    // number of its bits still free (8 when empty).
    uint16_t fs_data;
    uint16_t fs_bit;
    uint16_t fs_white;     // value of a white pixel: 1 for MinIsBlack, else 0
    uint32_t fs_rowbytes;  // bytes in one row
    uint32_t fs_rowpixels; // pixels in one row
    uint16_t fs_is2d;      // the next row is coded two-dimensionally
    const uint8_t* fs_revtab; // translation of every raw byte (bit reversal for FillOrder 2)
    // The previous row, for two-dimensional coding; none for 1-D only schemes.
    // Followed by Fax3RowPadding bytes.
    uint8_t* fs_refline;
    int fs_k;                // 2-D rows still to come before the next 1-D row
    int fs_maxk;             // the K parameter: 0 (1-D only), 2 or 4
    // The row being decoded, copied out when done; when encoding, the white-
    // padded copy of a row that the caller's buffer ends inside. Followed by
    // Fax3RowPadding bytes.
    uint8_t* fs_row;
    // The changing elements of the reference line (decoding and encoding) and
    // of the row being coded (encoding), taken from each line before a row is
    // coded: the positions where a pixel differs from the one before it (the
    // imaginary pixel before the line is white), then three copies of the row
    // width. Each array grows as lines with more changes come.
    Fax3ChangeList fs_refchanges;
    Fax3ChangeList fs_rowchanges;
    // fs_refchanges holds the changing elements of fs_refline as it is now,
    // so the next 2-D row needs not take them again.
    bool fs_refknown;
    // fs_rowchanges holds the changing elements of the row just decoded.
    bool fs_rowknown;
    // The raw buffer could not be emptied: encoding stops and reports failure.
    bool fs_flushfailed;
};

// The handle's CCITT state, or none when the handle has no CCITT codec state.
Fax3CodecState* Fax3GetState(TIFF* tif);

// Operations installed by TIFFInitCCITTFax3 and kept or reused by the others.
int Fax3BeginDecode(TIFF* tif);
int Fax3DecodeRows(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t sample);
int Fax3BeginEncode(TIFF* tif);
int Fax3EncodeRows(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t sample);
int Fax3FlushBits(TIFF* tif);
void Fax3WriteRTC(TIFF* tif);
void Fax3FreeState(TIFF* tif);

// Row loops shared by the decode and encode operations of every scheme; they
// advance tif_row between rows. Decoding: each row is decoded into fs_row
// (cleared first) and copied out, the last one only as far as the caller's
// buffer goes; rows after a premature end of the data are 0. A row decoder
// returns 1 (or 0) to go on and a negative FAXRUN_ value to stop: FAXRUN_EOF
// ends the loop with success, anything else with failure. Encoding: each row
// is coded from the caller's buffer, a row the buffer ends inside from fs_row
// with the missing pixels white; a row encoder returns 0 on failure.
using Fax3RowDecoder = int (*)(TIFF* tif, Fax3CodecState* sp, uint8_t* row);
using Fax3RowEncoder = int (*)(TIFF* tif, Fax3CodecState* sp, uint8_t* row);
int Fax3DecodeRowLoop(TIFF* tif, uint8_t* buf, int32_t cc, Fax3RowDecoder decodeRow);
int Fax3EncodeRowLoop(TIFF* tif, uint8_t* buf, int32_t cc, Fax3RowEncoder encodeRow);

// Decodes one 2-D row of fs_rowpixels pixels into `row` (a cleared buffer
// with Fax3RowPadding bytes after it) against fs_refline: 1 (or 0), or a
// negative FAXRUN_ value, as Fax3Decode2DRow.
int Fax3DecodeRow2D(TIFF* tif, Fax3CodecState* sp, uint8_t* row);

// Makes a decoded row the reference line of the next one.
void Fax3KeepReference(Fax3CodecState* sp, const uint8_t* row);

// Codes one row of fs_rowpixels pixels two-dimensionally against fs_refline,
// then makes it the reference line of the next one; 0 on failure.
int Fax3EncodeRow2D(TIFF* tif, Fax3CodecState* sp, uint8_t* row);

#endif // QUELVA_TIF_FAX3_H
