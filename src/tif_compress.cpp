// The scheme registry: the fixed table from Compression value to codec, the
// routine that installs a codec on a handle, and the placeholder operations
// that stand in every slot a codec does not fill.
//
// Selecting a scheme first resets all twelve slots (the pre/post steps, close,
// seek and cleanup empty; the six code slots on the placeholders), clears
// TIFF_NOBITREV and the codec option bits, and then lets the codec's init
// routine install what it has. A JPEG read thus ends in TIFFNoStripDecode and
// reports "JPEG strip decoding is not implemented".
#include "tiffiop.h"

#include <array>

namespace {

struct Scheme {
    const char* name;
    uint16_t compression;
    int (*init)(TIFF*);
};

// Searched from the first row; the first row with the value is used.
constexpr std::array<Scheme, 10> kSchemes{{
    {"Null", COMPRESSION_NONE, TIFFInitDumpMode},
    {"LZW", COMPRESSION_LZW, TIFFInitLZW},
    {"PackBits", COMPRESSION_PACKBITS, TIFFInitPackBits},
    {"ThunderScan", COMPRESSION_THUNDERSCAN, TIFFInitThunderScan},
    {"NeXT", COMPRESSION_NEXT, TIFFInitNeXT},
    {"JPEG", COMPRESSION_JPEG, TIFFInitJPEG},
    {"CCITT RLE", COMPRESSION_CCITTRLE, TIFFInitCCITTRLE},
    {"CCITT RLE/W", COMPRESSION_CCITTRLEW, TIFFInitCCITTRLEW},
    {"CCITT Group3", COMPRESSION_CCITTFAX3, TIFFInitCCITTFax3},
    {"CCITT Group4", COMPRESSION_CCITTFAX4, TIFFInitCCITTFax4},
}};

const Scheme* findScheme(uint16_t compression) {
    for (const Scheme& s : kSchemes)
        if (s.compression == compression)
            return &s;
    return nullptr;
}

enum class Direction { Decoding, Encoding };

// Reports that the current scheme has no `method` operation in `direction`;
// -1 is what every caller counts as failure.
int notImplemented(TIFF* tif, const char* method, Direction direction) {
    const uint16_t compression = tif->tif_dir.td_compression;
    const bool decoding = direction == Direction::Decoding;
    if (const Scheme* s = findScheme(compression)) {
        if (decoding)
            TIFFError(tif->tif_name, "%s %s decoding is not implemented", s->name, method);
        else
            TIFFError(tif->tif_name, "%s %s encoding is not implemented", s->name, method);
    } else { // a directory record that never went through the setter
        TIFFError(tif->tif_name, "Compression scheme %u %s %s is not implemented", compression, method,
                  decoding ? "decoding" : "encoding");
    }
    return -1;
}

void resetCodec(TIFF* tif) {
    tif->tif_predecode = nullptr;
    tif->tif_preencode = nullptr;
    tif->tif_postencode = nullptr;
    tif->tif_decoderow = TIFFNoRowDecode;
    tif->tif_encoderow = TIFFNoRowEncode;
    tif->tif_decodestrip = TIFFNoStripDecode;
    tif->tif_encodestrip = TIFFNoStripEncode;
    tif->tif_decodetile = TIFFNoTileDecode;
    tif->tif_encodetile = TIFFNoTileEncode;
    tif->tif_close = nullptr;
    tif->tif_seek = nullptr;
    tif->tif_cleanup = nullptr;
    tif->tif_flags &= ~TIFF_NOBITREV;
    tif->tif_options = 0;
}

} // namespace

extern "C" {

int TIFFSetCompressionScheme(TIFF* tif, uint16_t scheme) {
    const Scheme* s = findScheme(scheme);
    if (!s) {
        TIFFError(tif->tif_name, "Unknown data compression algorithm %u (0x%x)", scheme, scheme);
        return 0;
    }
    resetCodec(tif);
    return s->init(tif);
}

int TIFFNoRowDecode(TIFF* tif, uint8_t*, int32_t, uint16_t) {
    return notImplemented(tif, "scanline", Direction::Decoding);
}

int TIFFNoStripDecode(TIFF* tif, uint8_t*, int32_t, uint16_t) {
    return notImplemented(tif, "strip", Direction::Decoding);
}

int TIFFNoTileDecode(TIFF* tif, uint8_t*, int32_t, uint16_t) {
    return notImplemented(tif, "tile", Direction::Decoding);
}

int TIFFNoRowEncode(TIFF* tif, uint8_t*, int32_t, uint16_t) {
    return notImplemented(tif, "scanline", Direction::Encoding);
}

int TIFFNoStripEncode(TIFF* tif, uint8_t*, int32_t, uint16_t) {
    return notImplemented(tif, "strip", Direction::Encoding);
}

int TIFFNoTileEncode(TIFF* tif, uint8_t*, int32_t, uint16_t) {
    return notImplemented(tif, "tile", Direction::Encoding);
}

} // extern "C"
