// Fuzz target: print every directory, with every table the flags can ask
// for, into a stream that discards it.
//
// Options (the fuzz target takes the input's last byte): bit 0 a mapped file; bit 1 print the
// tables (strips, transfer function, colour map, JPEG tables) or only note
// them; bit 2 ask for the defaulted tables (TransferFunction,
// ReferenceBlackWhite, YCbCrCoefficients) first, which stores them in the
// directory the printer then walks.
#pragma once

#include "fuzz_support.h"

namespace quelva_fuzz {

namespace print_detail {

inline FILE* nullStream() {
    static FILE* stream = std::fopen("/dev/null", "w");
    return stream;
}

inline void askForDefaults(TIFF* tif) {
    uint16_t* tables[3] = {};
    float* values = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_TRANSFERFUNCTION, &tables[0], &tables[1], &tables[2]);
    TIFFGetFieldDefaulted(tif, TIFFTAG_REFERENCEBLACKWHITE, &values);
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRCOEFFICIENTS, &values);
}

} // namespace print_detail

inline void printEveryDirectory(const uint8_t* data, size_t size, uint8_t options) {
    FILE* out = print_detail::nullStream();
    if (size > kMaxInput || !out)
        return;
    const long flags = (options & 2) ? TIFFPRINT_STRIPS | TIFFPRINT_TRANSFER | TIFFPRINT_COLORMAP |
                                           TIFFPRINT_JPEGQTABLES | TIFFPRINT_JPEGHTABLES
                                     : TIFFPRINT_NONE;
    OpenedInput in(data, size, options & 1);
    if (!in.tif)
        return;
    int seen = 0;
    do {
        if (options & 4)
            print_detail::askForDefaults(in.tif);
        TIFFPrintDirectory(in.tif, out, flags);
    } while (++seen < kMaxDirectories && TIFFReadDirectory(in.tif));
}

} // namespace quelva_fuzz
