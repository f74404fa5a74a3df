// Fuzz target: open the input and walk every directory. In each one every
// field is asked for, plain and with defaults, and every value handed back is
// read to the extent the interface promises (2^BitsPerSample colour map
// entries, one strip offset per strip, SamplesPerPixel JPEG tables ...), so
// that a promise the stored values do not keep shows up as an out-of-bounds
// read. Then the geometry queries are run, and the chain is walked again by
// index with TIFFSetDirectory.
//
// Options (the fuzz target takes the input's last byte): bit 0 a mapped
// file, bits 1-7 the directory index TIFFSetDirectory is asked for afterwards.
#pragma once

#include "fuzz_support.h"

#include <array>

namespace quelva_fuzz {

namespace walk_detail {

// How a tag's values come back from TIFFGetField.
enum class Shape {
    U16,         // uint16_t*
    U32,         // uint32_t*
    U32OrU16,    // uint32_t* when set, uint16_t* when defaulted
    Float,       // float*
    Text,        // char**
    Pair16,      // uint16_t*, uint16_t*
    ShortTables, // uint16_t** x 3 (ColorMap, TransferFunction)
    StripArray,  // uint32_t**
    ExtraSamples, // uint16_t*, uint16_t** when set; uint16_t*, uint16_t* when defaulted
    FloatArray,  // float**
    JPEGTables,  // unsigned char***
};

struct TagShape {
    uint32_t tag;
    Shape shape;
    uint32_t count; // FloatArray: values the interface promises
};

constexpr std::array kTags{
    TagShape{TIFFTAG_SUBFILETYPE, Shape::U32OrU16, 0},
    TagShape{TIFFTAG_OSUBFILETYPE, Shape::U16, 0},
    TagShape{TIFFTAG_IMAGEWIDTH, Shape::U32, 0},
    TagShape{TIFFTAG_IMAGELENGTH, Shape::U32, 0},
    TagShape{TIFFTAG_BITSPERSAMPLE, Shape::U16, 0},
    TagShape{TIFFTAG_COMPRESSION, Shape::U16, 0},
    TagShape{TIFFTAG_PHOTOMETRIC, Shape::U16, 0},
    TagShape{TIFFTAG_THRESHHOLDING, Shape::U16, 0},
    TagShape{TIFFTAG_FILLORDER, Shape::U16, 0},
    TagShape{TIFFTAG_DOCUMENTNAME, Shape::Text, 0},
    TagShape{TIFFTAG_IMAGEDESCRIPTION, Shape::Text, 0},
    TagShape{TIFFTAG_MAKE, Shape::Text, 0},
    TagShape{TIFFTAG_MODEL, Shape::Text, 0},
    TagShape{TIFFTAG_STRIPOFFSETS, Shape::StripArray, 0},
    TagShape{TIFFTAG_ORIENTATION, Shape::U16, 0},
    TagShape{TIFFTAG_SAMPLESPERPIXEL, Shape::U16, 0},
    TagShape{TIFFTAG_ROWSPERSTRIP, Shape::U32, 0},
    TagShape{TIFFTAG_STRIPBYTECOUNTS, Shape::StripArray, 0},
    TagShape{TIFFTAG_MINSAMPLEVALUE, Shape::U16, 0},
    TagShape{TIFFTAG_MAXSAMPLEVALUE, Shape::U16, 0},
    TagShape{TIFFTAG_XRESOLUTION, Shape::Float, 0},
    TagShape{TIFFTAG_YRESOLUTION, Shape::Float, 0},
    TagShape{TIFFTAG_PLANARCONFIG, Shape::U16, 0},
    TagShape{TIFFTAG_PAGENAME, Shape::Text, 0},
    TagShape{TIFFTAG_XPOSITION, Shape::Float, 0},
    TagShape{TIFFTAG_YPOSITION, Shape::Float, 0},
    TagShape{TIFFTAG_GROUP3OPTIONS, Shape::U32, 0},
    TagShape{TIFFTAG_GROUP4OPTIONS, Shape::U32, 0},
    TagShape{TIFFTAG_RESOLUTIONUNIT, Shape::U16, 0},
    TagShape{TIFFTAG_PAGENUMBER, Shape::Pair16, 0},
    TagShape{TIFFTAG_TRANSFERFUNCTION, Shape::ShortTables, 0},
    TagShape{TIFFTAG_SOFTWARE, Shape::Text, 0},
    TagShape{TIFFTAG_DATETIME, Shape::Text, 0},
    TagShape{TIFFTAG_ARTIST, Shape::Text, 0},
    TagShape{TIFFTAG_HOSTCOMPUTER, Shape::Text, 0},
    TagShape{TIFFTAG_PREDICTOR, Shape::U16, 0},
    TagShape{TIFFTAG_WHITEPOINT, Shape::FloatArray, 2},
    TagShape{TIFFTAG_PRIMARYCHROMATICITIES, Shape::FloatArray, 6},
    TagShape{TIFFTAG_COLORMAP, Shape::ShortTables, 0},
    TagShape{TIFFTAG_HALFTONEHINTS, Shape::Pair16, 0},
    TagShape{TIFFTAG_TILEWIDTH, Shape::U32, 0},
    TagShape{TIFFTAG_TILELENGTH, Shape::U32, 0},
    TagShape{TIFFTAG_TILEOFFSETS, Shape::StripArray, 0},
    TagShape{TIFFTAG_TILEBYTECOUNTS, Shape::StripArray, 0},
    TagShape{TIFFTAG_BADFAXLINES, Shape::U32, 0},
    TagShape{TIFFTAG_CLEANFAXDATA, Shape::U16, 0},
    TagShape{TIFFTAG_CONSECUTIVEBADFAXLINES, Shape::U32, 0},
    TagShape{TIFFTAG_INKSET, Shape::U16, 0},
    TagShape{TIFFTAG_INKNAMES, Shape::Text, 0},
    TagShape{TIFFTAG_DOTRANGE, Shape::Pair16, 0},
    TagShape{TIFFTAG_TARGETPRINTER, Shape::Text, 0},
    TagShape{TIFFTAG_EXTRASAMPLES, Shape::ExtraSamples, 0},
    TagShape{TIFFTAG_SAMPLEFORMAT, Shape::U16, 0},
    TagShape{TIFFTAG_JPEGPROC, Shape::U16, 0},
    TagShape{TIFFTAG_JPEGRESTARTINTERVAL, Shape::U16, 0},
    TagShape{TIFFTAG_JPEGQTABLES, Shape::JPEGTables, 0},
    TagShape{TIFFTAG_JPEGDCTABLES, Shape::JPEGTables, 0},
    TagShape{TIFFTAG_JPEGACTABLES, Shape::JPEGTables, 0},
    TagShape{TIFFTAG_YCBCRCOEFFICIENTS, Shape::FloatArray, 3},
    TagShape{TIFFTAG_YCBCRSUBSAMPLING, Shape::Pair16, 0},
    TagShape{TIFFTAG_YCBCRPOSITIONING, Shape::U16, 0},
    TagShape{TIFFTAG_REFERENCEBLACKWHITE, Shape::FloatArray, 6},
    TagShape{TIFFTAG_MATTEING, Shape::U16, 0},
    TagShape{TIFFTAG_DATATYPE, Shape::U16, 0},
    TagShape{TIFFTAG_IMAGEDEPTH, Shape::U32OrU16, 0},
    TagShape{TIFFTAG_TILEDEPTH, Shape::U32, 0},
};

// Everything read from the library's values ends here, so that the reads
// are not optimised away and an overrun is seen by the sanitizer.
inline volatile uint32_t sink;

template <class T>
void touch(const T* values, uint32_t n) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += static_cast<uint32_t>(values[i]);
    sink = sink + sum;
}

inline void touchText(const char* text) {
    if (text)
        sink = sink + static_cast<uint32_t>(std::strlen(text));
}

// Strip or tile arrays: one entry per strip (or tile) of every plane.
inline uint32_t promisedStrips(TIFF* tif) {
    const TIFFDirectory& td = tif->tif_dir;
    const uint32_t perPlane = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const uint32_t planes = td.td_planarconfig == PLANARCONFIG_SEPARATE ? td.td_samplesperpixel : 1;
    uint32_t n = 0;
    return quelva::checkedMul(perPlane, planes, n) ? n : UINT32_MAX;
}

// Reads one tag's values the way a caller would, and what they point to.
inline void queryTag(TIFF* tif, const TagShape& t, bool defaulted) {
    auto get = [&](auto... out) {
        return defaulted ? TIFFGetFieldDefaulted(tif, t.tag, out...) : TIFFGetField(tif, t.tag, out...);
    };
    const TIFFDirectory& td = tif->tif_dir;
    switch (t.shape) {
    case Shape::U16: {
        uint16_t v = 0;
        if (get(&v))
            touch(&v, 1);
        break;
    }
    case Shape::U32: {
        uint32_t v = 0;
        if (get(&v))
            touch(&v, 1);
        break;
    }
    case Shape::U32OrU16: {
        uint32_t v = 0;
        uint16_t d = 0;
        if (TIFFGetField(tif, t.tag, &v))
            touch(&v, 1);
        else if (defaulted && TIFFGetFieldDefaulted(tif, t.tag, &d))
            touch(&d, 1);
        break;
    }
    case Shape::Float: {
        float v = 0;
        if (get(&v))
            sink = sink + static_cast<uint32_t>(v == v);
        break;
    }
    case Shape::Text: {
        char* text = nullptr;
        if (get(&text))
            touchText(text);
        break;
    }
    case Shape::Pair16: {
        uint16_t a = 0, b = 0;
        if (get(&a, &b))
            sink = sink + a + b;
        break;
    }
    case Shape::ShortTables: {
        uint16_t* tables[3] = {};
        if (!get(&tables[0], &tables[1], &tables[2]) || td.td_bitspersample > 16)
            break;
        const uint32_t entries = uint32_t{1} << td.td_bitspersample;
        const bool colormap = t.tag == TIFFTAG_COLORMAP;
        // An unset TransferFunction is defaulted with one table per sample, three at most.
        const bool perSample = !colormap && defaulted && !TIFFFieldSet(td, FIELD_TRANSFERFUNCTION);
        const unsigned k = perSample ? std::min<unsigned>(td.td_samplesperpixel, 3)
                           : colormap || static_cast<uint16_t>(td.td_samplesperpixel - td.td_matteing) > 1 ? 3
                                                                                                         : 1;
        for (unsigned i = 0; i < k; ++i) {
            if (!tables[i]) {
                finding("tag %u handed back a null table %u", t.tag, i);
                return;
            }
            touch(tables[i], entries);
        }
        break;
    }
    case Shape::StripArray: {
        uint32_t* array = nullptr;
        if (!get(&array))
            break;
        const uint32_t n = promisedStrips(tif);
        if (!array || n > td.td_nstrips) {
            finding("tag %u: %u strips or tiles promised, array of %u", t.tag, n, array ? td.td_nstrips : 0);
            return;
        }
        touch(array, n);
        break;
    }
    case Shape::ExtraSamples: {
        uint16_t count = 0, kind = 0;
        uint16_t* kinds = nullptr;
        if (TIFFGetField(tif, t.tag, &count, &kinds)) {
            if (count && !kinds) {
                finding("ExtraSamples: %u kinds promised, none handed back", count);
                return;
            }
            touch(kinds, count);
        } else if (defaulted && TIFFGetFieldDefaulted(tif, t.tag, &count, &kind)) {
            sink = sink + count + kind;
        }
        break;
    }
    case Shape::FloatArray: {
        float* values = nullptr;
        if (!get(&values))
            break;
        if (!values) {
            finding("tag %u handed back no values", t.tag);
            return;
        }
        for (uint32_t i = 0; i < t.count; ++i)
            sink = sink + static_cast<uint32_t>(values[i] == values[i]);
        break;
    }
    case Shape::JPEGTables: {
        unsigned char** tables = nullptr;
        if (!get(&tables))
            break;
        if (!tables) {
            finding("tag %u handed back no tables", t.tag);
            return;
        }
        for (uint16_t s = 0; s < td.td_samplesperpixel; ++s) {
            const unsigned char* table = tables[s];
            if (t.tag == TIFFTAG_JPEGQTABLES) {
                touch(table, 64);
            } else {
                uint32_t values = 0;
                for (int i = 0; i < 16; ++i)
                    values += table[i];
                touch(table, 16 + values);
            }
        }
        break;
    }
    }
}

// The geometry queries, at rows, columns and samples taken from the image
// itself and just beyond it.
inline void queryGeometry(TIFF* tif) {
    const TIFFDirectory& td = tif->tif_dir;
    sink = sink + TIFFScanlineSize(tif) + TIFFStripSize(tif) + TIFFNumberOfStrips(tif) + TIFFTileRowSize(tif) +
           TIFFTileSize(tif) + TIFFNumberOfTiles(tif) + static_cast<uint32_t>(TIFFIsTiled(tif)) +
           static_cast<uint32_t>(TIFFCurrentDirectory(tif)) + static_cast<uint32_t>(TIFFCurrentRow(tif)) +
           static_cast<uint32_t>(TIFFCurrentStrip(tif)) + static_cast<uint32_t>(TIFFCurrentTile(tif));
    const std::array<uint32_t, 4> rows = {0, td.td_rowsperstrip, td.td_imagelength ? td.td_imagelength - 1 : 0,
                                          td.td_imagelength};
    for (uint32_t r : rows) {
        sink = sink + TIFFVStripSize(tif, r) + TIFFVTileSize(tif, r);
        for (uint16_t s = 0; s <= td.td_samplesperpixel; ++s) {
            sink = sink + TIFFComputeStrip(tif, r, s);
            const uint32_t x = td.td_imagewidth ? td.td_imagewidth - 1 : 0;
            const uint32_t z = td.td_imagedepth ? td.td_imagedepth - 1 : 0;
            if (TIFFCheckTile(tif, x, r, z, s))
                sink = sink + TIFFComputeTile(tif, x, r, z, s);
        }
    }
}

inline void walkDirectory(TIFF* tif) {
    for (const TagShape& t : kTags)
        queryTag(tif, t, false);
    queryGeometry(tif);
    for (const TagShape& t : kTags)
        queryTag(tif, t, true);
}

} // namespace walk_detail

inline void openAndWalk(const uint8_t* data, size_t size, uint8_t options) {
    if (size > kMaxInput)
        return;
    OpenedInput in(data, size, options & 1);
    TIFF* tif = in.tif;
    if (!tif)
        return;
    int seen = 0;
    do
        walk_detail::walkDirectory(tif);
    while (++seen < kMaxDirectories && TIFFReadDirectory(tif));

    const int index = options >> 1;
    if (TIFFSetDirectory(tif, index)) {
        if (TIFFCurrentDirectory(tif) != index)
            finding("TIFFSetDirectory(%d) left directory %d current", index, TIFFCurrentDirectory(tif));
        walk_detail::walkDirectory(tif);
        walk_detail::sink = walk_detail::sink + static_cast<uint32_t>(TIFFLastDirectory(tif));
    }
    if (TIFFSetDirectory(tif, 0))
        walk_detail::walkDirectory(tif);
}

} // namespace quelva_fuzz
