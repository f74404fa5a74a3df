// Field queries with defaults, and the checked size arithmetic shared by the
// modules that compute sizes from file or caller values.
//
// A defaulted query hands most values back in the same shapes as TIFFGetField;
// SubfileType, ImageDepth, DataType and ExtraSamples answer from their defaults
// as plain 16-bit values (the long-standing interface callers are written
// against: SubfileType and ImageDepth as one u16, DataType as SampleFormat - 1,
// ExtraSamples as the two u16 values 1 and Matteing; TransferFunction as one
// table per sample). Default arrays are built on first
// request and kept in the directory with their fields-set bits clear: they
// are released with it, never written, and replaced by a later set.
#include "tiffiop.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>

namespace {

int noSpace(TIFF* tif, const char* name) {
    TIFFError(tif->tif_name, "No space for \"%s\"", name);
    return 0;
}

constexpr uint16_t kMaxTransferTables = 3; // the directory's table slots

// The largest sample value in 16-bit arithmetic: 2^BitsPerSample - 1, cut to 16 bits.
uint16_t largestSample16(uint16_t bits) { return bits >= 16 ? 0xFFFF : static_cast<uint16_t>((1u << bits) - 1); }

bool defaultYCbCrCoefficients(TIFF* tif) {
    static constexpr float kLuma[3] = {0.299f, 0.587f, 0.114f}; // red, green, blue
    TIFFDirectory& td = tif->tif_dir;
    return td.td_ycbcrcoeffs || TIFFDirSetFloatArray(&td.td_ycbcrcoeffs, kLuma, 3) ||
           noSpace(tif, "YCbCrCoefficients");
}

// Black 0 and white 2^BitsPerSample for each sample, and never fewer than the
// three pairs the tag always has, which is what its readers take.
bool defaultReferenceBlackWhite(TIFF* tif) {
    constexpr uint32_t kMaxPairs = 4; // SamplesPerPixel never exceeds 4
    TIFFDirectory& td = tif->tif_dir;
    if (td.td_refblackwhite)
        return true;
    const uint32_t pairs = std::clamp<uint32_t>(td.td_samplesperpixel, 3, kMaxPairs);
    const float white = std::ldexp(1.0f, td.td_bitspersample);
    float values[2 * kMaxPairs];
    for (uint32_t i = 0; i < pairs; ++i) {
        values[2 * i] = 0.0f;
        values[2 * i + 1] = white;
    }
    return TIFFDirSetFloatArray(&td.td_refblackwhite, values, 2 * pairs) || noSpace(tif, "ReferenceBlackWhite");
}

// Default transfer tables handed back: one per sample, as many as the
// directory holds. A four-sample image is answered with three, the count its
// set tables come with, so no caller gets more pointers written than it passed.
uint16_t defaultTransferTables(const TIFFDirectory& td) {
    return std::min<uint16_t>(td.td_samplesperpixel, kMaxTransferTables);
}

// A gamma 2.2 curve over 2^BitsPerSample entries as table 0, and a copy of it
// for each further sample the directory has a table for (at most three). The
// copies take table 0's whole length, so raising BitsPerSample later drops
// them all together with it.
bool defaultTransferFunction(TIFF* tif) {
    TIFFDirectory& td = tif->tif_dir;
    uint32_t n = 0;
    if (!TIFFTableEntries(tif, "TransferFunction", n))
        return false;
    if (!td.td_transferfunction[0] || td.td_transfersize < n) {
        auto* table = static_cast<uint16_t*>(_TIFFmalloc(n * static_cast<uint32_t>(sizeof(uint16_t))));
        if (!table)
            return noSpace(tif, "TransferFunction");
        table[0] = 0;
        for (uint32_t i = 1; i < n; ++i) {
            const double x = static_cast<double>(i) / (n - 1);
            table[i] = static_cast<uint16_t>(std::floor(65535.0 * std::pow(x, 2.2) + 0.5));
        }
        for (uint16_t*& old : td.td_transferfunction) {
            _TIFFfree(old);
            old = nullptr;
        }
        td.td_transferfunction[0] = table;
        td.td_transfersize = n;
        td.td_transfercount = 1;
    }
    for (uint16_t i = std::max<uint16_t>(td.td_transfercount, 1); i < defaultTransferTables(td); ++i) {
        if (!TIFFDirSetShortArray(&td.td_transferfunction[i], td.td_transferfunction[0], td.td_transfersize))
            return noSpace(tif, "TransferFunction");
        td.td_transfercount = static_cast<uint16_t>(i + 1);
    }
    return true;
}

void putDefaultTransferTables(const TIFFDirectory& td, va_list ap) {
    for (uint16_t i = 0; i < defaultTransferTables(td); ++i)
        *va_arg(ap, uint16_t**) = td.td_transferfunction[i];
}

} // namespace

namespace {

// 0, after reporting the overflow of a size computed in `where`.
uint32_t overflowed(TIFF* tif, const char* where) {
    TIFFError(tif ? tif->tif_name : nullptr, "Integer overflow in %s", where);
    return 0;
}

} // namespace

namespace quelva {

uint32_t multiply32(TIFF* tif, uint32_t a, uint32_t b, const char* where) {
    uint32_t r = 0;
    return checkedMul(a, b, r) ? r : overflowed(tif, where);
}

uint32_t add32(TIFF* tif, uint32_t a, uint32_t b, const char* where) {
    uint32_t r = 0;
    return checkedAdd(a, b, r) ? r : overflowed(tif, where);
}

} // namespace quelva

extern "C" {

int TIFFGetFieldDefaulted(TIFF* tif, uint32_t tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const int result = TIFFVGetFieldDefaulted(tif, tag, ap);
    va_end(ap);
    return result;
}

int TIFFVGetFieldDefaulted(TIFF* tif, uint32_t tag, va_list ap) {
    va_list probe;
    va_copy(probe, ap);
    const int set = TIFFVGetField(tif, tag, probe);
    va_end(probe);
    if (set)
        return 1;
    TIFFDirectory& td = tif->tif_dir;
    switch (tag) {
    case TIFFTAG_SUBFILETYPE:
        *va_arg(ap, uint16_t*) = td.td_subfiletype;
        return 1;
    case TIFFTAG_IMAGEDEPTH:
        *va_arg(ap, uint16_t*) = static_cast<uint16_t>(td.td_imagedepth);
        return 1;
    case TIFFTAG_DATATYPE:
        *va_arg(ap, uint16_t*) = static_cast<uint16_t>(td.td_sampleformat - 1);
        return 1;
    case TIFFTAG_EXTRASAMPLES:
        *va_arg(ap, uint16_t*) = 1;
        *va_arg(ap, uint16_t*) = td.td_matteing;
        return 1;
    case TIFFTAG_BITSPERSAMPLE:
    case TIFFTAG_THRESHHOLDING:
    case TIFFTAG_FILLORDER:
    case TIFFTAG_ORIENTATION:
    case TIFFTAG_SAMPLESPERPIXEL:
    case TIFFTAG_PLANARCONFIG:
    case TIFFTAG_RESOLUTIONUNIT:
    case TIFFTAG_PREDICTOR:
    case TIFFTAG_INKSET:
    case TIFFTAG_YCBCRPOSITIONING:
    case TIFFTAG_MATTEING:
    case TIFFTAG_MINSAMPLEVALUE:
    case TIFFTAG_MAXSAMPLEVALUE:
    case TIFFTAG_ROWSPERSTRIP:
    case TIFFTAG_GROUP4OPTIONS:
    case TIFFTAG_TILEDEPTH:
    case TIFFTAG_YCBCRSUBSAMPLING: break; // the record holds the default
    case TIFFTAG_DOTRANGE:
        *va_arg(ap, uint16_t*) = 0;
        *va_arg(ap, uint16_t*) = largestSample16(td.td_bitspersample);
        return 1;
    case TIFFTAG_YCBCRCOEFFICIENTS:
        if (!defaultYCbCrCoefficients(tif))
            return 0;
        break;
    case TIFFTAG_REFERENCEBLACKWHITE:
        if (!defaultReferenceBlackWhite(tif))
            return 0;
        break;
    case TIFFTAG_TRANSFERFUNCTION:
        if (!defaultTransferFunction(tif))
            return 0;
        putDefaultTransferTables(td, ap);
        return 1;
    default: return 0;
    }
    return TIFFVGetFieldValues(&td, tag, ap);
}

} // extern "C"
