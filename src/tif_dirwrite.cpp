// Writing a directory: one 12-byte entry for every field recorded as set, in
// tag order, values of more than 4 bytes in a data area right behind the
// entries, and the link that puts the directory into the file's chain.
//
// A directory goes where nothing else lies: at the end of the file, on an
// even offset, laid out as count, entries, link, then the value areas (each
// on an even offset). Its values are written first, then count, entries and
// link, and only when all of that is in the file is it linked into the chain
// (the header's first-directory offset, or the link of the last directory),
// so a write that fails part way never leaves the chain claiming a directory
// that is not all there. A directory that was read from the file and is
// written again is placed at the end the same way and then takes the old
// one's place in the chain, keeping its link; the old bytes stay unused.
//
// Values are stored in the file's byte order, which need not be the
// machine's (a file opened with "r+"). An entry is built in machine form:
// de_offset is the 32-bit integer whose bytes, read in the file's order, are
// the value field. So a SHORT 5 stored inline, the bytes 00 05 00 00 of an
// "MM" file, is de_offset 0x00050000; in an "II" file it is 05 00 00 00,
// de_offset 5. Bytes of the value field that a value does not fill are 0.
#include "tiffiop.h"

#include <cmath>
#include <fcntl.h>
#include <vector>

namespace {

using quelva::Allocator;

constexpr uint32_t kHeaderLinkPos = 4; // the first-directory offset within the header
constexpr uint32_t kSeekFailed = 0xFFFFFFFF;
constexpr uint32_t kRationalDenominator = 10000;
constexpr uint16_t kMaxSamples = 4;

void put16(uint8_t* p, uint16_t v, bool big) {
    p[big ? 0 : 1] = static_cast<uint8_t>(v >> 8);
    p[big ? 1 : 0] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i)
        p[big ? i : 3 - i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t get32(const uint8_t* p, bool big) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t{p[big ? i : 3 - i]} << (24 - 8 * i);
    return v;
}

bool fileIsBigEndian(const TIFF* tif) { return tif->tif_header.tiff_magic == TIFF_BIGENDIAN; }

const char* fieldName(uint16_t tag) {
    const TIFFFieldInfo* fip = TIFFFieldWithTag(tag);
    return fip ? fip->field_name : "Unknown";
}

// An out-of-line value area: where it starts in the data area, its size.
struct ValueArea {
    uint16_t tag;
    uint32_t begin;
    uint32_t size;
};

// The directory being built in memory: its entries and its data area, both
// already in the file's byte order once written out.
struct DirBuilder {
    TIFF* tif;
    bool big;           // the file is "MM"
    uint32_t dataStart; // file offset of the data area
    uint32_t expected;  // entries the walk was counted to give
    std::vector<TIFFDirEntry, Allocator<TIFFDirEntry>> entries;
    std::vector<uint8_t, Allocator<uint8_t>> data;
    std::vector<ValueArea, Allocator<ValueArea>> areas;

    TIFFDirEntry* newEntry(uint16_t tag, TIFFDataType type, uint32_t count) {
        if (entries.size() >= expected) {
            TIFFError(tif->tif_name, "Internal error, more directory entries than counted");
            return nullptr;
        }
        entries.push_back(TIFFDirEntry{tag, static_cast<uint16_t>(type), count, 0});
        return &entries.back();
    }
};

// Stores `size` bytes of values for entry `e`, produced in the file's byte
// order by fill(destination): inline when they fit in the value field,
// otherwise in the next area of the data area, whose offset the entry gets.
template <class Fill>
bool TIFFWriteEntryData(DirBuilder& d, TIFFDirEntry& e, uint32_t size, Fill&& fill) {
    const uint32_t begin = static_cast<uint32_t>(d.data.size());
    d.data.resize(begin + size + (size & 1)); // each area starts on an even offset
    fill(d.data.data() + begin);
    if (size <= 4) {
        uint8_t field[4] = {};
        std::memcpy(field, d.data.data() + begin, size);
        d.data.resize(begin);
        e.de_offset = get32(field, d.big);
        return true;
    }
    uint32_t offset = 0;
    uint32_t end = 0;
    if (!quelva::checkedAdd(d.dataStart, begin, offset) || !quelva::checkedAdd(offset, size, end)) {
        TIFFError(d.tif->tif_name, "Cannot write directory, \"%s\" would lie beyond 4 GiB", fieldName(e.de_tag));
        return false;
    }
    e.de_offset = offset;
    d.areas.push_back(ValueArea{e.de_tag, begin, size});
    return true;
}

// The byte size of n values of a type, or false after reporting.
bool valueBytes(DirBuilder& d, uint16_t tag, uint32_t n, uint32_t width, uint32_t& size) {
    if (quelva::checkedMul(n, width, size))
        return true;
    TIFFError(d.tif->tif_name, "Cannot write directory, too many values for \"%s\"", fieldName(tag));
    return false;
}

// An entry of n values of `width` bytes each, value i stored in the file's
// byte order by put(destination, i).
template <class Put>
bool TIFFWriteValues(DirBuilder& d, TIFFDataType type, uint16_t tag, uint32_t n, uint32_t width, Put&& put) {
    TIFFDirEntry* e = d.newEntry(tag, type, n);
    uint32_t size = 0;
    if (!e || !valueBytes(d, tag, n, width, size))
        return false;
    return TIFFWriteEntryData(d, *e, size, [&](uint8_t* p) {
        for (uint32_t i = 0; i < n; ++i, p += width)
            put(p, i);
    });
}

bool TIFFWriteShortValues(DirBuilder& d, TIFFDataType type, uint16_t tag, uint32_t n, const uint16_t* v) {
    return TIFFWriteValues(d, type, tag, n, 2, [&](uint8_t* p, uint32_t i) { put16(p, v[i], d.big); });
}

bool TIFFWriteLongValues(DirBuilder& d, TIFFDataType type, uint16_t tag, uint32_t n, const uint32_t* v) {
    return TIFFWriteValues(d, type, tag, n, 4, [&](uint8_t* p, uint32_t i) { put32(p, v[i], d.big); });
}

bool TIFFWriteFloatValues(DirBuilder& d, TIFFDataType type, uint16_t tag, uint32_t n, const float* v) {
    return TIFFWriteValues(d, type, tag, n, 4, [&](uint8_t* p, uint32_t i) {
        uint32_t bits = 0;
        std::memcpy(&bits, &v[i], 4);
        put32(p, bits, d.big);
    });
}

// The numerator of v over a denominator of 10000: v x 10000 + 0.5 truncated
// toward zero (so -1 gives -9999), as its 32-bit pattern: a RATIONAL takes 0
// to 2^32 - 1 (a negative value keeps its two's-complement pattern), an
// SRATIONAL -2^31 to 2^31 - 1. False when no such pattern exists (or NaN).
bool rationalNumerator(double v, bool isSigned, uint32_t& numerator) {
    const double r = std::trunc(v * kRationalDenominator + 0.5);
    const double highest = isSigned ? 2147483647.0 : 4294967295.0;
    if (!(r >= -2147483648.0 && r <= highest))
        return false;
    numerator = r < 0 ? static_cast<uint32_t>(static_cast<int32_t>(r)) : static_cast<uint32_t>(r);
    return true;
}

// Every value is checked before the entry is made: none is written unless all can be.
bool TIFFWriteRationalValues(DirBuilder& d, TIFFDataType type, uint16_t tag, uint32_t n, const float* v) {
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t numerator = 0;
        if (!rationalNumerator(v[i], type == TIFF_SRATIONAL, numerator)) {
            TIFFError(d.tif->tif_name, "\"%s\": Value %g cannot be written as a rational with denominator %u",
                      fieldName(tag), static_cast<double>(v[i]), kRationalDenominator);
            return false;
        }
    }
    return TIFFWriteValues(d, type, tag, n, 8, [&](uint8_t* p, uint32_t i) {
        uint32_t numerator = 0;
        rationalNumerator(v[i], type == TIFF_SRATIONAL, numerator);
        put32(p, numerator, d.big);
        put32(p + 4, kRationalDenominator, d.big);
    });
}

bool TIFFWriteOneRational(DirBuilder& d, TIFFDataType type, uint16_t tag, float v) {
    if (type == TIFF_RATIONAL && v < 0)
        TIFFWarning(d.tif->tif_name, "\"%s\": Information lost writing value (%g) as (unsigned) RATIONAL",
                    fieldName(tag), static_cast<double>(v));
    return TIFFWriteRationalValues(d, type, tag, 1, &v);
}

bool TIFFWriteAsciiValue(DirBuilder& d, uint16_t tag, const char* text, uint32_t length) {
    TIFFDirEntry* e = d.newEntry(tag, TIFF_ASCII, length);
    if (!e)
        return false;
    return TIFFWriteEntryData(d, *e, length, [&](uint8_t* p) { std::memcpy(p, text, length); });
}

// ImageWidth and the like: SHORT when the value fits in 16 bits, else LONG.
bool TIFFSetupDimension(DirBuilder& d, uint16_t tag, uint32_t v) {
    if (v > 0xFFFF)
        return TIFFWriteLongValues(d, TIFF_LONG, tag, 1, &v);
    const uint16_t s = static_cast<uint16_t>(v);
    return TIFFWriteShortValues(d, TIFF_SHORT, tag, 1, &s);
}

// One value per sample, all the same.
bool TIFFWriteSampleShorts(DirBuilder& d, uint16_t tag, uint16_t v) {
    const uint16_t spp = d.tif->tif_dir.td_samplesperpixel;
    if (spp > kMaxSamples) {
        TIFFError(d.tif->tif_name, "Cannot handle %u-channel data", static_cast<unsigned>(spp));
        return false;
    }
    const uint16_t values[kMaxSamples] = {v, v, v, v};
    return TIFFWriteShortValues(d, TIFF_SHORT, tag, spp, values);
}

bool TIFFWriteShortPairField(DirBuilder& d, uint16_t tag, const uint16_t pair[2]) {
    return TIFFWriteShortValues(d, TIFF_SHORT, tag, 2, pair);
}

// k tables of 2^BitsPerSample values, one after another; `stored` is how many
// entries each table holds.
bool TIFFWriteShortTables(DirBuilder& d, uint16_t tag, uint32_t k, uint16_t* const* tables, uint32_t stored) {
    uint32_t n = 0;
    if (!TIFFTableEntries(d.tif, fieldName(tag), n))
        return false;
    if (stored < n) {
        TIFFError(d.tif->tif_name, "Cannot write \"%s\": its tables are too small for %u-bit samples", fieldName(tag),
                  static_cast<unsigned>(d.tif->tif_dir.td_bitspersample));
        return false;
    }
    TIFFDirEntry* e = d.newEntry(tag, TIFF_SHORT, k * n);
    if (!e)
        return false;
    return TIFFWriteEntryData(d, *e, 2 * k * n, [&](uint8_t* p) {
        for (uint32_t t = 0; t < k; ++t)
            for (uint32_t i = 0; i < n; ++i, p += 2)
                put16(p, tables[t][i], d.big);
    });
}

// One table when every colour channel has the same one, else three.
bool TIFFWriteTransferField(DirBuilder& d) {
    const TIFFDirectory& td = d.tif->tif_dir;
    uint32_t n = 0;
    if (!TIFFTableEntries(d.tif, "TransferFunction", n))
        return false;
    uint16_t* const* tf = td.td_transferfunction;
    const int channels = int{td.td_samplesperpixel} - int{td.td_matteing};
    auto differs = [&](int a, int b) { return std::memcmp(tf[a], tf[b], 2 * std::size_t{n}) != 0; };
    uint32_t k = 1;
    if (td.td_transfercount == 3 && td.td_transfersize >= n) {
        if (channels >= 3 && (differs(0, 2) || differs(0, 1)))
            k = 3;
        else if (channels == 2 && differs(0, 1))
            k = 3;
    }
    return TIFFWriteShortTables(d, TIFFTAG_TRANSFERFUNCTION, k, tf, td.td_transfersize);
}

// One table per sample in its own area (`length` gives each table's bytes),
// then the entry: LONG x SamplesPerPixel offsets of the tables.
template <class Length>
bool writeTableBlock(DirBuilder& d, uint16_t tag, JPEGTableBlock block, Length&& length) {
    const uint16_t spp = d.tif->tif_dir.td_samplesperpixel;
    if (spp > kMaxSamples) {
        TIFFError(d.tif->tif_name, "Cannot handle %u-channel data", static_cast<unsigned>(spp));
        return false;
    }
    uint32_t offsets[kMaxSamples] = {};
    for (uint16_t s = 0; s < spp; ++s) {
        const unsigned char* table = block[s];
        const uint32_t size = length(table);
        TIFFDirEntry area{tag, TIFF_BYTE, size, 0};
        if (!TIFFWriteEntryData(d, area, size, [&](uint8_t* p) { std::memcpy(p, table, size); }))
            return false;
        offsets[s] = area.de_offset;
    }
    return TIFFWriteLongValues(d, TIFF_LONG, tag, spp, offsets);
}

bool TIFFWriteQTablesField(DirBuilder& d) {
    return writeTableBlock(d, TIFFTAG_JPEGQTABLES, d.tif->tif_dir.td_qmatrix, [](const unsigned char*) { return 64u; });
}

// A Huffman table is its 16 code counts followed by as many values.
bool TIFFWriteHuffTablesField(DirBuilder& d, uint16_t tag, JPEGTableBlock tables) {
    return writeTableBlock(d, tag, tables, [](const unsigned char* table) {
        uint32_t length = 16;
        for (int i = 0; i < 16; ++i)
            length += table[i];
        return length;
    });
}

// Fetches through _TIFFgetfield the array a row with this write count holds:
// a count and an array for TIFF_VARIABLE, else write-count values.
template <class T>
bool fetchArray(DirBuilder& d, const TIFFFieldInfo* fip, uint32_t& n, T*& values) {
    TIFFDirectory* td = &d.tif->tif_dir;
    values = nullptr;
    if (fip->field_writecount == TIFF_VARIABLE) {
        uint16_t count = 0;
        _TIFFgetfield(td, fip->field_tag, &count, &values);
        n = count;
    } else {
        _TIFFgetfield(td, fip->field_tag, &values);
        n = fip->field_writecount > 0 ? static_cast<uint32_t>(fip->field_writecount) : 0;
    }
    if (!values && n > 0) {
        TIFFError(d.tif->tif_name, "Cannot write directory, \"%s\" has no value", fip->field_name);
        return false;
    }
    return true;
}

bool TIFFWriteFieldByType(DirBuilder& d, const TIFFFieldInfo* fip) {
    TIFFDirectory* td = &d.tif->tif_dir;
    const uint16_t tag = fip->field_tag;
    const TIFFDataType type = fip->field_type;
    const bool single = fip->field_writecount == 0 || fip->field_writecount == 1;
    uint32_t n = 0;
    switch (type) {
    case TIFF_ASCII: {
        char* text = nullptr;
        _TIFFgetfield(td, tag, &text);
        if (!text) // set to no text: written as an empty one
            return TIFFWriteAsciiValue(d, tag, "", 1);
        // InkNames read from a file may hold several names, each with its zero.
        const size_t length =
            tag == TIFFTAG_INKNAMES && td->td_inknameslen ? td->td_inknameslen : std::strlen(text) + 1;
        if (length > 0xFFFFFFFFu) {
            TIFFError(d.tif->tif_name, "Cannot write directory, \"%s\" is too long", fip->field_name);
            return false;
        }
        return TIFFWriteAsciiValue(d, tag, text, static_cast<uint32_t>(length));
    }
    case TIFF_SHORT:
    case TIFF_SSHORT: {
        if (single) {
            uint16_t v = 0;
            _TIFFgetfield(td, tag, &v);
            return TIFFWriteShortValues(d, type, tag, 1, &v);
        }
        uint16_t* values = nullptr;
        return fetchArray(d, fip, n, values) && TIFFWriteShortValues(d, type, tag, n, values);
    }
    case TIFF_LONG:
    case TIFF_SLONG: {
        if (single) {
            uint32_t v = 0;
            _TIFFgetfield(td, tag, &v);
            return TIFFWriteLongValues(d, type, tag, 1, &v);
        }
        uint32_t* values = nullptr;
        return fetchArray(d, fip, n, values) && TIFFWriteLongValues(d, type, tag, n, values);
    }
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL: {
        if (single) {
            float v = 0;
            _TIFFgetfield(td, tag, &v);
            return TIFFWriteOneRational(d, type, tag, v);
        }
        float* values = nullptr;
        return fetchArray(d, fip, n, values) && TIFFWriteRationalValues(d, type, tag, n, values);
    }
    case TIFF_FLOAT: {
        if (single) {
            float v = 0;
            _TIFFgetfield(td, tag, &v);
            return TIFFWriteFloatValues(d, type, tag, 1, &v);
        }
        float* values = nullptr;
        return fetchArray(d, fip, n, values) && TIFFWriteFloatValues(d, type, tag, n, values);
    }
    default:
        TIFFError(d.tif->tif_name, "Internal error, cannot write \"%s\" of type %d", fip->field_name,
                  static_cast<int>(type));
        return false;
    }
}

bool strip32Array(DirBuilder& d, uint16_t tag, const uint32_t* values) {
    const uint32_t n = d.tif->tif_dir.td_nstrips;
    if (!values && n > 0) {
        TIFFError(d.tif->tif_name, "Cannot write directory, \"%s\" has no value", fieldName(tag));
        return false;
    }
    return TIFFWriteLongValues(d, TIFF_LONG, tag, n, values);
}

// The entries of the row's fields-set bit.
bool writeField(DirBuilder& d, const TIFFFieldInfo* fip) {
    TIFFDirectory& td = d.tif->tif_dir;
    const uint16_t tag = fip->field_tag;
    switch (fip->field_bit) {
    case FIELD_IMAGEDIMENSIONS:
        return TIFFSetupDimension(d, TIFFTAG_IMAGEWIDTH, td.td_imagewidth) &&
               TIFFSetupDimension(d, TIFFTAG_IMAGELENGTH, td.td_imagelength);
    case FIELD_TILEDIMENSIONS:
        return TIFFSetupDimension(d, TIFFTAG_TILEWIDTH, td.td_tilewidth) &&
               TIFFSetupDimension(d, TIFFTAG_TILELENGTH, td.td_tilelength);
    case FIELD_RESOLUTION:
        return TIFFWriteOneRational(d, TIFF_RATIONAL, TIFFTAG_XRESOLUTION, td.td_xresolution) &&
               TIFFWriteOneRational(d, TIFF_RATIONAL, TIFFTAG_YRESOLUTION, td.td_yresolution);
    case FIELD_POSITION:
        return TIFFWriteOneRational(d, TIFF_RATIONAL, TIFFTAG_XPOSITION, td.td_xposition) &&
               TIFFWriteOneRational(d, TIFF_RATIONAL, TIFFTAG_YPOSITION, td.td_yposition);
    case FIELD_BITSPERSAMPLE: return TIFFWriteSampleShorts(d, tag, td.td_bitspersample);
    case FIELD_MINSAMPLEVALUE: return TIFFWriteSampleShorts(d, tag, static_cast<uint16_t>(td.td_minsamplevalue));
    case FIELD_MAXSAMPLEVALUE: return TIFFWriteSampleShorts(d, tag, static_cast<uint16_t>(td.td_maxsamplevalue));
    case FIELD_SAMPLEFORMAT: return TIFFWriteSampleShorts(d, tag, td.td_sampleformat);
    case FIELD_PAGENUMBER: return TIFFWriteShortPairField(d, tag, td.td_pagenumber);
    case FIELD_HALFTONEHINTS: return TIFFWriteShortPairField(d, tag, td.td_halftonehints);
    case FIELD_YCBCRSUBSAMPLING: return TIFFWriteShortPairField(d, tag, td.td_ycbcrsubsampling);
    case FIELD_DOTRANGE: return TIFFWriteShortPairField(d, tag, td.td_dotrange);
    case FIELD_STRIPOFFSETS: return strip32Array(d, tag, td.td_stripoffset);
    case FIELD_STRIPBYTECOUNTS: return strip32Array(d, tag, td.td_stripbytecount);
    case FIELD_COLORMAP: return TIFFWriteShortTables(d, tag, 3, td.td_colormap, td.td_colormapsize);
    case FIELD_TRANSFERFUNCTION: return TIFFWriteTransferField(d);
    case FIELD_JPEGQTABLES: return TIFFWriteQTablesField(d);
    case FIELD_JPEGDCTABLES: return TIFFWriteHuffTablesField(d, tag, td.td_dctab);
    case FIELD_JPEGACTABLES: return TIFFWriteHuffTablesField(d, tag, td.td_actab);
    default: return TIFFWriteFieldByType(d, fip);
    }
}

int entriesOfBit(int bit) {
    switch (bit) {
    case FIELD_IMAGEDIMENSIONS:
    case FIELD_TILEDIMENSIONS:
    case FIELD_RESOLUTION:
    case FIELD_POSITION: return 2;
    default: return 1;
    }
}

// Walks the field table in tag order and calls visit(row) once for each set
// bit, at the first row that carries it; the strip and tile array bits wait
// for the row of the image's kind (StripOffsets or TileOffsets ...).
// No ExtraSamples entry is written while Matteing is 0.
template <class Visit>
bool forEachFieldToWrite(TIFF* tif, Visit&& visit) {
    const TIFFDirectory& td = tif->tif_dir;
    TIFFDirectory fields{}; // a private copy of the fields-set bits
    fields.td_fieldsset[0] = td.td_fieldsset[0];
    fields.td_fieldsset[1] = td.td_fieldsset[1];
    if (TIFFFieldSet(fields, FIELD_MATTEING) && td.td_matteing == 0)
        TIFFClrFieldBit(fields, FIELD_MATTEING);
    const bool tiled = isTiled(tif);
    for (const TIFFFieldInfo* fip = tiffFieldInfo; fip->field_tag != 0; ++fip) {
        const int bit = fip->field_bit;
        if (bit == FIELD_IGNORE || !TIFFFieldSet(fields, bit))
            continue;
        if (bit == FIELD_STRIPOFFSETS &&
            fip->field_tag != (tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS))
            continue;
        if (bit == FIELD_STRIPBYTECOUNTS &&
            fip->field_tag != (tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS))
            continue;
        if (!visit(fip))
            return false;
        TIFFClrFieldBit(fields, bit);
    }
    return true;
}

// ---- The chain ------------------------------------------------------------------

bool readAt(TIFF* tif, uint32_t offset, void* buf, int32_t size) {
    return SeekOK(tif, offset) && ReadOK(tif, buf, size);
}

bool writeAt(TIFF* tif, uint32_t offset, const void* buf, int32_t size) {
    return SeekOK(tif, offset) && WriteOK(tif, buf, size);
}

// Reads the link of the directory at `diroff`: where its link field lies and
// what it holds.
bool readLink(TIFF* tif, uint32_t diroff, uint32_t& linkPos, uint32_t& link) {
    static const char module[] = "TIFFLinkDirectory";
    const bool swab = (tif->tif_flags & TIFF_SWAB) != 0;
    uint16_t count = 0;
    // A link into what this handle wrote since the chain last ended points at
    // image data or at the directory being linked, never at a directory: read
    // as one, its "link" would be patched into those bytes.
    if (diroff >= tif->tif_chainend || !readAt(tif, diroff, &count, 2)) {
        TIFFError(module, "Error fetching directory count");
        return false;
    }
    if (swab)
        TIFFSwabShort(&count);
    if (!quelva::checkedAdd(diroff, 2 + 12 * uint32_t{count}, linkPos) || !readAt(tif, linkPos, &link, 4)) {
        TIFFError(module, "Error fetching directory link");
        return false;
    }
    if (swab)
        TIFFSwabLong(&link);
    return true;
}

// Where the chain ends up for a search.
struct LinkSearch {
    uint32_t linkPos = kHeaderLinkPos; // the link field that holds the target
    uint32_t index = 0;                // chain index of the directory it would point to
    bool reachedSelf = false;          // the chain already leads to `self`
};

// Follows the chain to the link field that holds `target` (0: the end of the
// chain). Starts at the header, or, looking for the end, at the last
// directory the handle knows of. Every directory passed is recorded in the
// handle's chain map, which stops a chain that loops back on itself. When
// the chain leads to `self` (the directory being linked) before the target,
// it needs no link.
bool findLink(TIFF* tif, uint32_t target, uint32_t self, LinkSearch& found) {
    static const char module[] = "TIFFLinkDirectory";
    uint32_t next = tif->tif_header.tiff_diroff;
    found = LinkSearch{};
    // The map holds directories of this chain by index, so the walk to its
    // end may go on from the last one known instead of the header (writing
    // many images thus does not walk the whole chain each time).
    if (target == 0 && next != 0 && tif->tif_dirlistcount > 0 &&
        tif->tif_dirlist[tif->tif_dirlistcount - 1] != 0) {
        found.index = tif->tif_dirlistcount - 1;
        next = tif->tif_dirlist[found.index];
    }
    while (next != target) {
        if (next == 0) {
            TIFFError(module, "%s: Directory at offset %u is not in the directory chain", tif->tif_name, target);
            return false;
        }
        if (!TIFFRecordDirOffset(tif, found.index, next, module))
            return false;
        if (next == self) {
            found.reachedSelf = true;
            return true;
        }
        uint32_t link = 0;
        if (!readLink(tif, next, found.linkPos, link))
            return false;
        ++found.index;
        next = link;
    }
    return true;
}

// Writes `value` into the link field at `linkPos`, in the file's byte order;
// the header's field is written with the whole header.
bool patchLink(TIFF* tif, uint32_t linkPos, uint32_t value) {
    const bool big = fileIsBigEndian(tif);
    if (linkPos == kHeaderLinkPos) {
        uint8_t header[8];
        put16(header, tif->tif_header.tiff_magic, big); // "II" and "MM" read the same either way
        put16(header + 2, tif->tif_header.tiff_version, big);
        put32(header + 4, value, big);
        if (!writeAt(tif, 0, header, 8)) {
            TIFFError(tif->tif_name, "Error writing TIFF header");
            return false;
        }
        tif->tif_header.tiff_diroff = value;
        return true;
    }
    uint8_t link[4];
    put32(link, value, big);
    if (!writeAt(tif, linkPos, link, 4)) {
        TIFFError("TIFFLinkDirectory", "Error writing directory link");
        return false;
    }
    return true;
}

// Puts the directory now at `newoff` into the chain where the one at `oldoff`
// was; `index` receives its place in the chain.
bool relinkDirectory(TIFF* tif, uint32_t oldoff, uint32_t newoff, uint32_t& index) {
    LinkSearch found;
    if (!findLink(tif, oldoff, newoff, found))
        return false;
    index = found.index;
    if (found.reachedSelf)
        return true;
    if (!patchLink(tif, found.linkPos, newoff))
        return false;
    // The chain from this index on is not what the map recorded.
    return TIFFRecordDirOffset(tif, found.index, newoff, "TIFFLinkDirectory") != 0;
}

// Links the directory at tif_diroff at the end of the chain; `index`
// receives its place in the chain.
bool linkAtEnd(TIFF* tif, uint32_t& index) {
    LinkSearch found;
    if (!findLink(tif, 0, tif->tif_diroff, found))
        return false;
    index = found.index;
    if (found.reachedSelf)
        return true;
    return patchLink(tif, found.linkPos, tif->tif_diroff) &&
           TIFFRecordDirOffset(tif, found.index, tif->tif_diroff, "TIFFLinkDirectory");
}

// ---- Writing -------------------------------------------------------------------

// Steps before the entries: the codec finishes the image, the last bytes go
// to the file, the output buffer goes.
bool finishImageData(TIFF* tif) {
    if (tif->tif_flags & TIFF_POSTENCODE) {
        tif->tif_flags &= ~TIFF_POSTENCODE;
        if (tif->tif_postencode && !tif->tif_postencode(tif)) {
            TIFFError(tif->tif_name, "Error post-encoding before directory write");
            return false;
        }
    }
    if (tif->tif_close)
        tif->tif_close(tif);
    if (tif->tif_cleanup)
        tif->tif_cleanup(tif);
    // Bytes in the raw buffer are output only when data was written into this
    // directory and no read has taken the buffer over since (a handle opened
    // with "r+" reads into it too).
    if (holdsPendingOutput(tif) && !TIFFFlushData1(tif)) {
        TIFFError(tif->tif_name, "Error flushing data before directory write");
        return false;
    }
    if (tif->tif_rawdata && (tif->tif_flags & TIFF_MYBUFFER)) {
        _TIFFfree(tif->tif_rawdata);
        tif->tif_rawdata = nullptr;
        tif->tif_rawdatasize = 0;
        tif->tif_flags &= ~TIFF_MYBUFFER;
    }
    tif->tif_rawpos = tif->tif_rawdata;
    tif->tif_rawleft = 0;
    tif->tif_flags &= ~(TIFF_BUFFERSETUP | TIFF_BUFFERLENT | TIFF_BEENWRITING);
    return true;
}

// Writes the value areas, then count, entries and link, at `diroff`.
bool writeDirectoryBytes(DirBuilder& d, uint32_t diroff, uint32_t link) {
    TIFF* tif = d.tif;
    if (!d.areas.empty()) {
        if (!SeekOK(tif, d.dataStart)) {
            TIFFError(tif->tif_name, "Error writing data for field \"%s\"", fieldName(d.areas.front().tag));
            return false;
        }
        // Areas lie back to back; the pad byte of each but the last is
        // written as 0, the last one's is left out.
        for (size_t i = 0; i < d.areas.size(); ++i) {
            const ValueArea& a = d.areas[i];
            const uint32_t size = i + 1 < d.areas.size() ? d.areas[i + 1].begin - a.begin : a.size;
            if (!WriteOK(tif, d.data.data() + a.begin, static_cast<int32_t>(size))) {
                TIFFError(tif->tif_name, "Error writing data for field \"%s\"", fieldName(a.tag));
                return false;
            }
        }
    }
    const uint32_t n = static_cast<uint32_t>(d.entries.size());
    std::vector<uint8_t, Allocator<uint8_t>> head(2 + 12 * n + 4);
    put16(head.data(), static_cast<uint16_t>(n), d.big);
    uint8_t* p = head.data() + 2;
    for (const TIFFDirEntry& e : d.entries) {
        put16(p, e.de_tag, d.big);
        put16(p + 2, e.de_type, d.big);
        put32(p + 4, e.de_count, d.big);
        put32(p + 8, e.de_offset, d.big);
        p += 12;
    }
    put32(p, link, d.big);
    if (!SeekOK(tif, diroff) || !WriteOK(tif, head.data(), 2)) {
        TIFFError(tif->tif_name, "Error writing directory count");
        return false;
    }
    if (!WriteOK(tif, head.data() + 2, static_cast<int32_t>(12 * n))) {
        TIFFError(tif->tif_name, "Error writing directory contents");
        return false;
    }
    if (!WriteOK(tif, p, 4)) {
        TIFFError(tif->tif_name, "Error writing directory link");
        return false;
    }
    return true;
}

// Builds the directory, writes it at the end of the file and links it;
// `index` receives its place in the chain.
bool writeAndLinkDirectory(TIFF* tif, uint32_t& index) {
    uint32_t n = 0;
    forEachFieldToWrite(tif, [&](const TIFFFieldInfo* fip) {
        n += static_cast<uint32_t>(entriesOfBit(fip->field_bit));
        return true;
    });
    const uint32_t eof = TIFFSeekFile(tif, 0, TIFF_SEEK_END);
    uint32_t diroff = 0;
    uint32_t dataStart = 0;
    if (eof == kSeekFailed || !quelva::checkedAdd(eof, eof & 1, diroff) ||
        !quelva::checkedAdd(diroff, 2 + 12 * n + 4, dataStart)) {
        TIFFError(tif->tif_name, "Error writing directory count");
        return false;
    }
    DirBuilder d{tif, fileIsBigEndian(tif), dataStart, n, {}, {}, {}};
    d.entries.reserve(n);
    if (!forEachFieldToWrite(tif, [&](const TIFFFieldInfo* fip) { return writeField(d, fip); }))
        return false;
    if (d.entries.size() != n) {
        TIFFError(tif->tif_name, "Internal error, fewer directory entries than counted");
        return false;
    }
    // A directory new to the file ends the chain; one written again keeps
    // the link it had.
    const uint32_t oldoff = tif->tif_diroff;
    const uint32_t link = oldoff ? tif->tif_nextdiroff : 0;
    if (!writeDirectoryBytes(d, diroff, link))
        return false;
    if (oldoff)
        return relinkDirectory(tif, oldoff, diroff, index);
    tif->tif_diroff = diroff;
    if (!linkAtEnd(tif, index)) {
        tif->tif_diroff = 0;
        return false;
    }
    tif->tif_nextdiroff = 0;
    return true;
}

} // namespace

int TIFFLinkDirectory(TIFF* tif) {
    uint32_t index = 0;
    return linkAtEnd(tif, index);
}

extern "C" int TIFFWriteDirectory(TIFF* tif) {
    if (tif->tif_mode == O_RDONLY)
        return 1;
    if (!finishImageData(tif))
        return 0;
    uint32_t index = 0;
    try {
        if (!writeAndLinkDirectory(tif, index))
            return 0;
    } catch (const std::bad_alloc&) {
        TIFFError(tif->tif_name, "Cannot write directory, out of space");
        return 0;
    }
    // The current directory is the one just written (a new file's first is 0).
    tif->tif_curdir = static_cast<int>(index);
    tif->tif_chainend = TIFFGetFileSize(tif);
    TIFFFreeDirectory(tif);
    tif->tif_flags &= ~TIFF_DIRTYDIRECT;
    TIFFDefaultDirectory(tif);
    tif->tif_diroff = 0;
    tif->tif_curoff = 0;
    tif->tif_row = -1;
    tif->tif_curstrip = -1;
    tif->tif_curtile = -1;
    return 1;
}
