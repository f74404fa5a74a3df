// The directory record: its defaults and release, the copies it owns, setting
// and getting its fields tag by tag, moving to a directory by index, and the
// map of the directory chain walked so far.
//
// Invariants kept here for every reader of the record (getter, printer,
// writer, RGBA reader):
//   - a field whose bit is set never holds a null array (texts may be null);
//   - a ColorMap or TransferFunction table holds at least 2^BitsPerSample
//     entries (td_colormapsize, td_transfersize say how many it holds):
//     raising BitsPerSample past them drops the tables;
//   - a JPEG table block holds SamplesPerPixel tables: raising
//     SamplesPerPixel drops the blocks;
//   - td_matteing is 0 or 1, so ExtraSamples can hand back td_matteing itself
//     as an array of td_matteing kinds.
#include "tiffiop.h"

#include <array>
#include <cstdarg>

namespace {

// ---- Owned copies ------------------------------------------------------------

// A block of `bytes` bytes (at least one, so an empty copy is not taken for a
// failed allocation).
void* allocate(uint32_t bytes) { return _TIFFmalloc(bytes ? bytes : 1); }

// Replaces the array a field owns with a copy of `count` elements. A null source frees the array
// and leaves the field null, which counts as success. On a size overflow or a failed allocation
// the result is 0 and the field keeps what it had.
template <class T>
int storeCopy(T** field, const T* source, uint32_t count) {
    if (!source) {
        _TIFFfree(*field);
        *field = nullptr;
        return 1;
    }
    // The byte count is kept in 32 bits, so the product has to be checked: with 4-byte floats, a
    // count of 0x40000000 would wrap to 0 and the memcpy length would no longer match the count.
    uint32_t bytes = 0;
    if (!quelva::checkedMul(count, static_cast<uint32_t>(sizeof(T)), bytes))
        return 0;
    void* copy = allocate(bytes);
    if (!copy)
        return 0;
    // The copy is finished before the old array is freed. A caller may therefore pass the very
    // pointer the field holds, for example one it got from the getter, and a failure above leaves
    // the old value intact.
    std::memcpy(copy, source, bytes);
    _TIFFfree(*field);
    *field = static_cast<T*>(copy);
    return 1;
}

// Quantisation tables come in natural (row by row) order and are kept in
// zigzag order: zigzag position k holds natural coefficient kNaturalAtZigzag[k].
constexpr std::array<uint8_t, 64> kNaturalAtZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr uint32_t kQTableBytes = 64;
constexpr uint32_t kHuffCountBytes = 16;

// One JPEG table block: `count` table pointers followed by `tableBytes` bytes
// of tables; null when the size does not fit or the allocation fails.
unsigned char** allocateTableBlock(uint16_t count, uint32_t tableBytes) {
    // The pointers come first so that they get the alignment of the block; the table bytes behind
    // them need none. With 8-byte pointers, three quantisation tables take 3 x 8 + 3 x 64 = 216
    // bytes.
    uint32_t bytes = 0;
    if (!quelva::checkedMul(count, static_cast<uint32_t>(sizeof(unsigned char*)), bytes) || !quelva::checkedAdd(bytes, tableBytes, bytes))
        return nullptr;
    return static_cast<unsigned char**>(allocate(bytes));
}

// One free releases the pointers and the tables together, because the pointers lead into the same
// block. The tables must therefore never be freed one by one. The field takes ownership of
// `block`, which may be null to empty it.
void replaceTableBlock(JPEGTableBlock* field, JPEGTableBlock block) {
    _TIFFfree(*field);
    *field = block;
}

// The size of a Huffman table follows from its own first 16 bytes, which say how many codes there
// are of each length; one symbol byte per code follows. Counts of 0, 1, 5 and then zeros give 16 +
// 6 = 22 bytes. The largest result is 16 + 16 x 255 = 4096, and the caller's table must really be
// as long as its counts say.
uint32_t huffTableBytes(const unsigned char* table) {
    uint32_t bytes = kHuffCountBytes;
    for (uint32_t i = 0; i < kHuffCountBytes; ++i)
        bytes += table[i];
    return bytes;
}

} // namespace

// Stores a text with its terminating zero, so "abc" is a copy of 4 bytes. Null clears the field
// and still succeeds, which is why a text field can be marked as set and hold null.
int TIFFDirSetString(char** field, const char* text) {
    if (!text)
        return storeCopy(field, text, 0);
    const std::size_t length = std::strlen(text);
    // The length plus the terminator has to fit in 32 bits; without this test the addition below
    // could wrap to 0 or the cast could cut the length short.
    if (length >= std::numeric_limits<uint32_t>::max())
        return 0;
    return storeCopy(field, text, static_cast<uint32_t>(length) + 1);
}

// `count` is in elements, not bytes. The caller keeps its own array, and the copy belongs to the
// field from here on.
int TIFFDirSetShortArray(uint16_t** field, const uint16_t* array, uint32_t count) {
    return storeCopy(field, array, count);
}

int TIFFDirSetFloatArray(float** field, const float* array, uint32_t count) { return storeCopy(field, array, count); }

// Expects `count` tables of 64 bytes each in natural order and stores them in zigzag order. The
// old block is replaced only after the new one is complete, so a failed allocation leaves the
// field as it was.
int TIFFDirSetQTables(JPEGTableBlock* field, unsigned char** tables, uint16_t count) {
    if (!tables) {
        replaceTableBlock(field, nullptr);
        return 1;
    }
    JPEGTableBlock block = allocateTableBlock(count, count * kQTableBytes);
    if (!block)
        return 0;
    // The table bytes start right after the last pointer, as `block` counts in pointers: with
    // three tables this is the address of block[3].
    unsigned char* table = reinterpret_cast<unsigned char*>(block + count);
    for (uint16_t i = 0; i < count; ++i, table += kQTableBytes) {
        block[i] = table;
        // Position k takes the coefficient named by the zigzag list: table[2] comes from natural
        // index 8, the first coefficient of the second row. Reading the stored table back in
        // natural order needs the inverse mapping.
        for (uint32_t k = 0; k < kQTableBytes; ++k)
            table[k] = tables[i][kNaturalAtZigzag[k]];
    }
    replaceTableBlock(field, block);
    return 1;
}

// Works in two passes because Huffman tables differ in length: the first adds up the sizes for one
// allocation, the second copies. Both take the size from huffTableBytes, so the source tables must
// not change in between.
int TIFFDirSetHuffTables(JPEGTableBlock* field, unsigned char** tables, uint16_t count) {
    if (!tables) {
        replaceTableBlock(field, nullptr);
        return 1;
    }
    uint32_t tableBytes = 0;
    for (uint16_t i = 0; i < count; ++i)
        tableBytes += huffTableBytes(tables[i]); // at most 65535 x 4096: no overflow
    JPEGTableBlock block = allocateTableBlock(count, tableBytes);
    if (!block)
        return 0;
    unsigned char* table = reinterpret_cast<unsigned char*>(block + count);
    for (uint16_t i = 0; i < count; ++i) {
        const uint32_t bytes = huffTableBytes(tables[i]);
        std::memcpy(table, tables[i], bytes);
        // Each pointer is set to where its copy begins, and `table` then moves on by the actual
        // length. Tables of 22 and 28 bytes thus lie at offsets 0 and 22 of the table area, with
        // no padding.
        block[i] = table;
        table += bytes;
    }
    replaceTableBlock(field, block);
    return 1;
}

// Gives the number of entries one table needs for the current BitsPerSample: 8 bits give 256, 16
// bits give 65536. Wider samples are reported and refused, and `n` is then left untouched.
bool TIFFTableEntries(TIFF* tif, const char* fieldName, uint32_t& n) {
    const uint16_t bits = tif->tif_dir.td_bitspersample;
    if (bits > 16) {
        TIFFError(tif->tif_name, "Cannot handle %u-bit samples in \"%s\"", static_cast<unsigned>(bits), fieldName);
        return false;
    }
    n = uint32_t{1} << bits;
    return true;
}

namespace {

// ---- Releasing what the directory owns -----------------------------------------

template <class T>
void release(T*& p) {
    // `p` is a reference to the field itself, so setting it to null here keeps a later release or
    // getter from using the freed block.
    _TIFFfree(p);
    p = nullptr;
}

// The size goes to 0 along with the tables, since dropTablesSmallerThan and other readers rely on
// it to describe what is held.
void releaseColormap(TIFFDirectory& td) {
    for (uint16_t*& table : td.td_colormap)
        release(table);
    td.td_colormapsize = 0;
}

void releaseTransferFunction(TIFFDirectory& td) {
    for (uint16_t*& table : td.td_transferfunction)
        release(table);
    td.td_transfersize = 0;
    td.td_transfercount = 0;
}

// ColorMap and TransferFunction tables of fewer than 2^bits entries would be
// read past their end once BitsPerSample is `bits` (a file may list ColorMap
// before BitsPerSample): they are dropped with their bits, with a warning when
// they had been set rather than defaulted.
void dropTablesSmallerThan(TIFF* tif, uint16_t bits) {
    TIFFDirectory& td = tif->tif_dir;
    // BitsPerSample can be any 16-bit value here, and shifting a 64-bit number by 64 or more is
    // undefined. Such widths get the largest value instead, which is more than a 32-bit table size
    // can reach, so the tables are dropped.
    const uint64_t needed = bits < 64 ? uint64_t{1} << bits : ~uint64_t{0};
    // The warning has to come before the bit is cleared, as the bit is what tells a set table from
    // a default one. A default table goes silently and can be built again on the next defaulted
    // query.
    auto drop = [&](int bit, const char* name, auto&& releaser) {
        if (TIFFFieldSet(td, bit))
            TIFFWarning(tif->tif_name, "\"%s\" dropped: its tables are too small for %u-bit samples", name,
                        static_cast<unsigned>(bits));
        releaser(td);
        TIFFClrFieldBit(td, bit);
    };
    // The first table stands for all of them, because they are stored and released together. Going
    // from 8 to 16 bits needs 65536 entries against the 256 held, so the tables go.
    if (td.td_colormap[0] && needed > td.td_colormapsize)
        drop(FIELD_COLORMAP, "ColorMap", releaseColormap);
    if (td.td_transferfunction[0] && needed > td.td_transfersize)
        drop(FIELD_TRANSFERFUNCTION, "TransferFunction", releaseTransferFunction);
}

// A JPEG table block holds one table per sample as counted when it was set:
// once SamplesPerPixel grows it would be read past its end.
void dropJPEGTables(TIFF* tif) {
    TIFFDirectory& td = tif->tif_dir;
    struct Held {
        JPEGTableBlock* block;
        int bit;
        const char* name;
    };
    const std::array<Held, 3> blocks = {{{&td.td_qmatrix, FIELD_JPEGQTABLES, "JPEGQTables"},
                                         {&td.td_dctab, FIELD_JPEGDCTABLES, "JPEGDCTables"},
                                         {&td.td_actab, FIELD_JPEGACTABLES, "JPEGACTables"}}};
    // Each block is judged by its pointer and not by its bit, so a block is released even when its
    // field is not marked as set. Null blocks are passed over without a warning.
    for (const Held& held : blocks) {
        if (!*held.block)
            continue;
        if (TIFFFieldSet(td, held.bit))
            TIFFWarning(tif->tif_name, "\"%s\" dropped: it holds fewer tables than samples", held.name);
        release(*held.block);
        TIFFClrFieldBit(td, held.bit);
    }
}

// ---- Setting fields ---------------------------------------------------------------

int badValue(TIFF* tif, const TIFFFieldInfo& row, long value) {
    TIFFError(tif->tif_name, "%ld: Bad value for \"%s\"", value, row.field_name);
    return 0;
}

int noSpace(TIFF* tif, const TIFFFieldInfo& row) {
    TIFFError(tif->tif_name, "No space for \"%s\"", row.field_name);
    return 0;
}

int noValues(TIFF* tif, const TIFFFieldInfo& row) {
    TIFFError(tif->tif_name, "No values given for \"%s\"", row.field_name);
    return 0;
}

// 1 or 3: three transfer tables when more than one colour channel remains
// once the extra sample is taken away (16-bit arithmetic, as stored).
unsigned transferTableCount(const TIFFDirectory& td) {
    // RGB gives 3 - 0 = 3 channels and so three tables; grey with alpha gives 2 - 1 = 1 and so
    // one. The result depends on SamplesPerPixel and Matteing at the time of the call, and the
    // setter and the getter both use it to decide how many pointers to take from the argument
    // list.
    return static_cast<uint16_t>(td.td_samplesperpixel - td.td_matteing) > 1 ? 3 : 1;
}

// The text held for a text tag; null for every other tag.
char** textField(TIFFDirectory& td, uint32_t tag) {
    // Returns the address of the field, so that setTagValue can replace the text and getTagValues
    // can read it through the same list. A new text tag needs a row here and a release in
    // TIFFFreeDirectory.
    switch (tag) {
    case TIFFTAG_DOCUMENTNAME: return &td.td_documentname;
    case TIFFTAG_IMAGEDESCRIPTION: return &td.td_imagedescription;
    case TIFFTAG_MAKE: return &td.td_make;
    case TIFFTAG_MODEL: return &td.td_model;
    case TIFFTAG_PAGENAME: return &td.td_pagename;
    case TIFFTAG_SOFTWARE: return &td.td_software;
    case TIFFTAG_DATETIME: return &td.td_datetime;
    case TIFFTAG_ARTIST: return &td.td_artist;
    case TIFFTAG_HOSTCOMPUTER: return &td.td_hostcomputer;
    case TIFFTAG_INKNAMES: return &td.td_inknames;
    case TIFFTAG_TARGETPRINTER: return &td.td_targetprinter;
    default: return nullptr;
    }
}

// Also gives the fixed number of floats the tag carries, which is how many the setter reads from
// the caller's array. `count` is not touched when the tag is not one of these.
float** floatArrayField(TIFFDirectory& td, uint32_t tag, uint32_t& count) {
    switch (tag) {
    case TIFFTAG_WHITEPOINT: count = 2; return &td.td_whitepoint;
    case TIFFTAG_PRIMARYCHROMATICITIES: count = 6; return &td.td_primarychromas;
    case TIFFTAG_YCBCRCOEFFICIENTS: count = 3; return &td.td_ycbcrcoeffs;
    case TIFFTAG_REFERENCEBLACKWHITE: count = 6; return &td.td_refblackwhite;
    default: return nullptr;
    }
}

JPEGTableBlock* tableBlockField(TIFFDirectory& td, uint32_t tag) {
    switch (tag) {
    case TIFFTAG_JPEGQTABLES: return &td.td_qmatrix;
    case TIFFTAG_JPEGDCTABLES: return &td.td_dctab;
    case TIFFTAG_JPEGACTABLES: return &td.td_actab;
    default: return nullptr;
    }
}

// Copies `k` tables of `n` entries into field[0..k) and releases field[k..3);
// when a copy fails nothing changes.
bool storeShortTables(uint16_t* (&field)[3], uint16_t* const (&source)[3], unsigned k, uint32_t n) {
    // The copies start as null, so slots from `k` on end up null in the field, and the clean-up
    // after a failed copy can go over all three.
    uint16_t* copy[3] = {};
    for (unsigned i = 0; i < k; ++i) {
        if (!TIFFDirSetShortArray(&copy[i], source[i], n)) {
            for (uint16_t*& table : copy)
                release(table);
            return false;
        }
    }
    // Old tables are freed only now, when every copy exists. This lets a caller hand back tables
    // it got from the getter, even the same one three times.
    for (unsigned i = 0; i < 3; ++i) {
        _TIFFfree(field[i]);
        field[i] = copy[i];
    }
    return true;
}

// ColorMap (k = 3) or TransferFunction (k = 1 or 3) tables of 2^BitsPerSample entries.
int setShortTables(TIFF* tif, const TIFFFieldInfo& row, uint16_t* const (&source)[3], unsigned k) {
    // The entry count comes from the BitsPerSample now in force, so that tag has to be set before
    // the tables, and each source table must hold at least that many entries. At 4 bits, 16
    // entries are read from each.
    TIFFDirectory& td = tif->tif_dir;
    uint32_t n = 0;
    if (!TIFFTableEntries(tif, row.field_name, n))
        return 0;
    for (unsigned i = 0; i < k; ++i)
        if (!source[i])
            return noValues(tif, row);
    const bool colormap = row.field_tag == TIFFTAG_COLORMAP;
    if (!storeShortTables(colormap ? td.td_colormap : td.td_transferfunction, source, k, n))
        return noSpace(tif, row);
    // The recorded size is what later tells whether a raised BitsPerSample still fits. It is
    // updated only after a successful store, so it keeps matching the old tables when storing
    // fails.
    if (colormap) {
        td.td_colormapsize = n;
    } else {
        td.td_transfersize = n;
        td.td_transfercount = static_cast<uint16_t>(k);
    }
    return 1;
}

int setJPEGTables(TIFF* tif, const TIFFFieldInfo& row, unsigned char** tables) {
    TIFFDirectory& td = tif->tif_dir;
    if (!tables)
        return noValues(tif, row);
    // One table is read per sample, so SamplesPerPixel must be set first and the caller's array
    // needs that many pointers. Checking them all before storing means that a null among them
    // changes nothing.
    for (uint16_t i = 0; i < td.td_samplesperpixel; ++i)
        if (!tables[i])
            return noValues(tif, row);
    JPEGTableBlock* field = tableBlockField(td, row.field_tag);
    const int stored = row.field_tag == TIFFTAG_JPEGQTABLES
                           ? TIFFDirSetQTables(field, tables, td.td_samplesperpixel)
                           : TIFFDirSetHuffTables(field, tables, td.td_samplesperpixel);
    return stored ? 1 : noSpace(tif, row);
}

int setCompression(TIFF* tif, uint16_t scheme) {
    TIFFDirectory& td = tif->tif_dir;
    // Only a Compression that is marked as set has a codec to keep or clean up.
    // TIFFDefaultDirectory starts from a new record and therefore goes straight to the
    // installation below.
    if (TIFFFieldSet(td, FIELD_COMPRESSION)) {
        // The value in force keeps its codec and the codec's state.
        if (td.td_compression == scheme)
            return 1;
        // This must run before the new scheme is installed, because TIFFSetCompressionScheme
        // empties the cleanup slot, after which the old codec's routine could no longer be
        // reached.
        if (tif->tif_cleanup)
            tif->tif_cleanup(tif);
    }
    if (!TIFFSetCompressionScheme(tif, scheme))
        return 0;
    td.td_compression = scheme;
    return 1;
}

// Stores one tag's values taken from `ap`; 1 on success, 0 (reported) on failure.
int setTagValue(TIFF* tif, const TIFFFieldInfo& row, uint32_t tag, va_list ap) {
    // The types read from `ap` are part of the interface: 16-bit values arrive as int and floats
    // as double, because variadic arguments are promoted, while 32-bit values are read as
    // uint32_t. A caller that passes another type gets undefined behaviour.
    TIFFDirectory& td = tif->tif_dir;
    if (char** text = textField(td, tag)) {
        if (!TIFFDirSetString(text, va_arg(ap, const char*)))
            return noSpace(tif, row);
        if (tag == TIFFTAG_INKNAMES)
            td.td_inknameslen = 0; // one text, as given
        return 1;
    }
    switch (tag) {
    case TIFFTAG_SUBFILETYPE: td.td_subfiletype = static_cast<uint16_t>(va_arg(ap, uint32_t)); break;
    case TIFFTAG_IMAGEWIDTH: td.td_imagewidth = va_arg(ap, uint32_t); break;
    case TIFFTAG_IMAGELENGTH: td.td_imagelength = va_arg(ap, uint32_t); break;
    case TIFFTAG_BITSPERSAMPLE: {
        const auto bits = static_cast<uint16_t>(va_arg(ap, int));
        // Only a larger width can make the tables too short. Going from 8 to 4 bits keeps the 256
        // entries, of which 16 are then needed.
        if (bits > td.td_bitspersample)
            dropTablesSmallerThan(tif, bits);
        td.td_bitspersample = bits;
        break;
    }
    case TIFFTAG_COMPRESSION: return setCompression(tif, static_cast<uint16_t>(va_arg(ap, int)));
    case TIFFTAG_PHOTOMETRIC: td.td_photometric = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFFTAG_THRESHHOLDING: td.td_threshholding = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFFTAG_FILLORDER: {
        const int v = va_arg(ap, int);
        if (v != FILLORDER_MSB2LSB && v != FILLORDER_LSB2MSB)
            return badValue(tif, row, v);
        td.td_fillorder = static_cast<uint16_t>(v);
        break;
    }
    case TIFFTAG_ORIENTATION: {
        // Unlike the other range checks, a bad orientation is no failure: the previous value
        // stays, the call returns 1 and setField marks the field as set.
        const int v = va_arg(ap, int);
        if (v < ORIENTATION_TOPLEFT || v > ORIENTATION_LEFTBOT)
            TIFFWarning(tif->tif_name, "Bad value %ld for \"%s\" tag ignored", static_cast<long>(v), row.field_name);
        else
            td.td_orientation = static_cast<uint16_t>(v);
        break;
    }
    case TIFFTAG_SAMPLESPERPIXEL: {
        const int v = va_arg(ap, int);
        const auto samples = static_cast<uint16_t>(v);
        if (samples == 0)
            return badValue(tif, row, v);
        if (samples > 4) {
            TIFFError(tif->tif_name, "Cannot handle %ld-channel data", static_cast<long>(samples));
            return 0;
        }
        // The comparison needs the old count, so it comes before the assignment. Blocks of three
        // tables are dropped on going from 3 to 4 samples and kept on going from 3 to 1.
        if (samples > td.td_samplesperpixel)
            dropJPEGTables(tif);
        td.td_samplesperpixel = samples;
        break;
    }
    case TIFFTAG_ROWSPERSTRIP: {
        const uint32_t v = va_arg(ap, uint32_t);
        if (v == 0)
            return badValue(tif, row, v);
        td.td_rowsperstrip = v;
        // Without tile dimensions a strip is described as a tile as wide as the image, so code
        // working with tile sizes can treat both alike. The width copied is the one held at this
        // moment, so ImageWidth should be set first.
        if (!TIFFFieldSet(td, FIELD_TILEDIMENSIONS)) {
            td.td_tilelength = v;
            td.td_tilewidth = td.td_imagewidth;
        }
        break;
    }
    case TIFFTAG_MINSAMPLEVALUE: td.td_minsamplevalue = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFFTAG_MAXSAMPLEVALUE: td.td_maxsamplevalue = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFFTAG_XRESOLUTION: td.td_xresolution = static_cast<float>(va_arg(ap, double)); break;
    case TIFFTAG_YRESOLUTION: td.td_yresolution = static_cast<float>(va_arg(ap, double)); break;
    case TIFFTAG_PLANARCONFIG: {
        const int v = va_arg(ap, int);
        if (v != PLANARCONFIG_CONTIG && v != PLANARCONFIG_SEPARATE)
            return badValue(tif, row, v);
        td.td_planarconfig = static_cast<uint16_t>(v);
        break;
    }
    case TIFFTAG_XPOSITION: td.td_xposition = static_cast<float>(va_arg(ap, double)); break;
    case TIFFTAG_YPOSITION: td.td_yposition = static_cast<float>(va_arg(ap, double)); break;
    case TIFFTAG_GROUP3OPTIONS: td.td_group3options = va_arg(ap, uint32_t); break;
    case TIFFTAG_GROUP4OPTIONS: td.td_group4options = va_arg(ap, uint32_t); break;
    case TIFFTAG_RESOLUTIONUNIT: {
        const int v = va_arg(ap, int);
        if (v < RESUNIT_NONE || v > RESUNIT_CENTIMETER)
            return badValue(tif, row, v);
        td.td_resolutionunit = static_cast<uint16_t>(v);
        break;
    }
    case TIFFTAG_PAGENUMBER:
    case TIFFTAG_HALFTONEHINTS:
    case TIFFTAG_DOTRANGE:
    case TIFFTAG_YCBCRSUBSAMPLING: {
        // All four tags carry two 16-bit values, read in the order they are stored. The same order
        // is used when getTagValues hands them back.
        uint16_t* pair = tag == TIFFTAG_PAGENUMBER      ? td.td_pagenumber
                         : tag == TIFFTAG_HALFTONEHINTS ? td.td_halftonehints
                         : tag == TIFFTAG_DOTRANGE      ? td.td_dotrange
                                                        : td.td_ycbcrsubsampling;
        pair[0] = static_cast<uint16_t>(va_arg(ap, int));
        pair[1] = static_cast<uint16_t>(va_arg(ap, int));
        break;
    }
    case TIFFTAG_TRANSFERFUNCTION:
    case TIFFTAG_COLORMAP: {
        // The number of pointers taken from the caller is fixed here. For a TransferFunction,
        // SamplesPerPixel and Matteing must already be set, or the caller and this loop would
        // disagree on whether one or three are passed.
        const unsigned k = tag == TIFFTAG_COLORMAP ? 3 : transferTableCount(td);
        uint16_t* source[3] = {};
        for (unsigned i = 0; i < k; ++i)
            source[i] = va_arg(ap, uint16_t*);
        return setShortTables(tif, row, source, k);
    }
    case TIFFTAG_PREDICTOR: td.td_predictor = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFFTAG_WHITEPOINT:
    case TIFFTAG_PRIMARYCHROMATICITIES:
    case TIFFTAG_YCBCRCOEFFICIENTS:
    case TIFFTAG_REFERENCEBLACKWHITE: {
        uint32_t count = 0;
        float** field = floatArrayField(td, tag, count);
        const float* values = va_arg(ap, const float*);
        if (!values)
            return noValues(tif, row);
        if (!TIFFDirSetFloatArray(field, values, count))
            return noSpace(tif, row);
        break;
    }
    case TIFFTAG_TILEWIDTH:
    case TIFFTAG_TILELENGTH: {
        const uint32_t v = va_arg(ap, uint32_t);
        // TIFF requires tile sides to be multiples of 16: 256 is accepted, 100 is refused. A
        // refused value leaves the handle's tiled flag as it was.
        if (v % 16 != 0)
            return badValue(tif, row, static_cast<long>(v));
        (tag == TIFFTAG_TILEWIDTH ? td.td_tilewidth : td.td_tilelength) = v;
        tif->tif_flags |= TIFF_ISTILED;
        break;
    }
    case TIFFTAG_BADFAXLINES: td.td_badfaxlines = va_arg(ap, uint32_t); break;
    case TIFFTAG_CLEANFAXDATA: td.td_cleanfaxdata = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFFTAG_CONSECUTIVEBADFAXLINES: td.td_badfaxrun = static_cast<uint16_t>(va_arg(ap, uint32_t)); break;
    case TIFFTAG_INKSET: td.td_inkset = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFFTAG_EXTRASAMPLES: {
        // The kind is passed as a plain int after the count, not as an array, whereas the getter
        // hands back a pointer. The one accepted combination is a single associated-alpha sample,
        // which is recorded as td_matteing = 1.
        const int count = va_arg(ap, int);
        const int kind = va_arg(ap, int);
        if (count > td.td_samplesperpixel || count != 1)
            return badValue(tif, row, count);
        if (kind != EXTRASAMPLE_ASSOCALPHA)
            return badValue(tif, row, kind);
        td.td_matteing = 1;
        break;
    }
    case TIFFTAG_SAMPLEFORMAT:
    case TIFFTAG_DATATYPE: {
        // Both tags share one field. DataType has 0 for an unspecified type, which is stored as
        // SAMPLEFORMAT_VOID and turned back into 0 by the getter; a SampleFormat of 0 is refused.
        int v = va_arg(ap, int);
        if (tag == TIFFTAG_DATATYPE && v == 0)
            v = SAMPLEFORMAT_VOID;
        if (v < SAMPLEFORMAT_UINT || v > SAMPLEFORMAT_VOID)
            return badValue(tif, row, v);
        td.td_sampleformat = static_cast<uint16_t>(v);
        break;
    }
    case TIFFTAG_JPEGPROC: td.td_jpegproc = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFFTAG_JPEGRESTARTINTERVAL: td.td_jpegrestartinterval = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFFTAG_JPEGQTABLES:
    case TIFFTAG_JPEGDCTABLES:
    case TIFFTAG_JPEGACTABLES: return setJPEGTables(tif, row, va_arg(ap, unsigned char**));
    case TIFFTAG_YCBCRPOSITIONING: td.td_ycbcrpositioning = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFFTAG_MATTEING: {
        // Only "no extra sample" and "one associated-alpha sample" exist.
        const int v = va_arg(ap, int);
        if (v != 0 && v != 1)
            return badValue(tif, row, v);
        td.td_matteing = static_cast<uint16_t>(v);
        break;
    }
    case TIFFTAG_IMAGEDEPTH: td.td_imagedepth = va_arg(ap, uint32_t); break;
    case TIFFTAG_TILEDEPTH: {
        const uint32_t v = va_arg(ap, uint32_t);
        if (v == 0)
            return badValue(tif, row, v);
        td.td_tiledepth = v;
        break;
    }
    default:
        TIFFError(tif->tif_name, "Internal error, tag value botch, tag \"%s\"", row.field_name);
        return 0;
    }
    return 1;
}

int setField(TIFF* tif, uint32_t tag, va_list ap, const char* module) {
    // Once image data has been written, changing most fields would contradict what is already in
    // the file. ImageLength is let through because it may grow while rows are added, and other
    // tags pass if their table row permits it.
    if (tag != TIFFTAG_IMAGELENGTH && (tif->tif_flags & TIFF_BEENWRITING)) {
        const TIFFFieldInfo* row = TIFFFindFieldInfo32(tag, TIFF_ANY);
        if (row && !row->field_oktochange) {
            TIFFError(module, "%s: Cannot modify tag \"%s\" while writing", tif->tif_name, row->field_name);
            return 0;
        }
    }
    const TIFFFieldInfo* row = TIFFFieldWithTag32(tag);
    if (!row || !setTagValue(tif, *row, tag, ap))
        return 0;
    // The bit is set only after the values are stored, so a refused value or failed allocation
    // never marks a field that holds nothing. The directory is marked as changed under the same
    // condition.
    if (row->field_bit != FIELD_IGNORE)
        TIFFSetFieldBit(tif->tif_dir, row->field_bit);
    tif->tif_flags |= TIFF_DIRTYDIRECT;
    return 1;
}

// ---- Getting fields ---------------------------------------------------------------

// Hands back one tag's values through the pointers in `ap`; false when the tag
// has no value of its own (OldSubfileType, the ignored tags).
bool getTagValues(TIFFDirectory& td, uint32_t tag, va_list ap) {
    // The helpers capture `ap` by reference, so that each call takes the next pointer from the
    // same list; the two-value tags depend on this. The caller's variables must have exactly these
    // widths. Texts and arrays are handed out as pointers into the record: they are not to be
    // freed by the caller and end with the next set or release.
    auto put16 = [&](uint32_t v) { *va_arg(ap, uint16_t*) = static_cast<uint16_t>(v); };
    auto put32 = [&](uint32_t v) { *va_arg(ap, uint32_t*) = v; };
    auto putFloat = [&](float v) { *va_arg(ap, float*) = v; };
    if (char** text = textField(td, tag)) {
        *va_arg(ap, char**) = *text;
        return true;
    }
    switch (tag) {
    // Some fields kept in 16 bits, such as this one and the bad fax run, are handed back as 32-bit
    // values. The caller must pass a uint32_t here, whatever the width of the stored field.
    case TIFFTAG_SUBFILETYPE: put32(td.td_subfiletype); break;
    case TIFFTAG_IMAGEWIDTH: put32(td.td_imagewidth); break;
    case TIFFTAG_IMAGELENGTH: put32(td.td_imagelength); break;
    case TIFFTAG_ROWSPERSTRIP: put32(td.td_rowsperstrip); break;
    case TIFFTAG_GROUP3OPTIONS: put32(td.td_group3options); break;
    case TIFFTAG_GROUP4OPTIONS: put32(td.td_group4options); break;
    case TIFFTAG_BADFAXLINES: put32(td.td_badfaxlines); break;
    case TIFFTAG_TILEWIDTH: put32(td.td_tilewidth); break;
    case TIFFTAG_TILELENGTH: put32(td.td_tilelength); break;
    case TIFFTAG_TILEDEPTH: put32(td.td_tiledepth); break;
    case TIFFTAG_IMAGEDEPTH: put32(td.td_imagedepth); break;
    case TIFFTAG_CONSECUTIVEBADFAXLINES: put32(td.td_badfaxrun); break;
    case TIFFTAG_BITSPERSAMPLE: put16(td.td_bitspersample); break;
    case TIFFTAG_COMPRESSION: put16(td.td_compression); break;
    case TIFFTAG_PHOTOMETRIC: put16(td.td_photometric); break;
    case TIFFTAG_THRESHHOLDING: put16(td.td_threshholding); break;
    case TIFFTAG_FILLORDER: put16(td.td_fillorder); break;
    case TIFFTAG_ORIENTATION: put16(td.td_orientation); break;
    case TIFFTAG_SAMPLESPERPIXEL: put16(td.td_samplesperpixel); break;
    case TIFFTAG_PLANARCONFIG: put16(td.td_planarconfig); break;
    case TIFFTAG_RESOLUTIONUNIT: put16(td.td_resolutionunit); break;
    case TIFFTAG_PREDICTOR: put16(td.td_predictor); break;
    case TIFFTAG_MATTEING: put16(td.td_matteing); break;
    case TIFFTAG_CLEANFAXDATA: put16(td.td_cleanfaxdata); break;
    case TIFFTAG_SAMPLEFORMAT: put16(td.td_sampleformat); break;
    case TIFFTAG_YCBCRPOSITIONING: put16(td.td_ycbcrpositioning); break;
    case TIFFTAG_JPEGPROC: put16(td.td_jpegproc); break;
    case TIFFTAG_JPEGRESTARTINTERVAL: put16(td.td_jpegrestartinterval); break;
    case TIFFTAG_INKSET: put16(td.td_inkset); break;
    case TIFFTAG_MINSAMPLEVALUE: put16(td.td_minsamplevalue); break;
    case TIFFTAG_MAXSAMPLEVALUE: put16(td.td_maxsamplevalue); break;
    case TIFFTAG_XRESOLUTION: putFloat(td.td_xresolution); break;
    case TIFFTAG_YRESOLUTION: putFloat(td.td_yresolution); break;
    case TIFFTAG_XPOSITION: putFloat(td.td_xposition); break;
    case TIFFTAG_YPOSITION: putFloat(td.td_yposition); break;
    case TIFFTAG_PAGENUMBER:
        put16(td.td_pagenumber[0]);
        put16(td.td_pagenumber[1]);
        break;
    case TIFFTAG_HALFTONEHINTS:
        put16(td.td_halftonehints[0]);
        put16(td.td_halftonehints[1]);
        break;
    case TIFFTAG_YCBCRSUBSAMPLING:
        put16(td.td_ycbcrsubsampling[0]);
        put16(td.td_ycbcrsubsampling[1]);
        break;
    case TIFFTAG_DOTRANGE:
        put16(td.td_dotrange[0]);
        put16(td.td_dotrange[1]);
        break;
    case TIFFTAG_COLORMAP:
        for (uint16_t* table : td.td_colormap)
            *va_arg(ap, uint16_t**) = table;
        break;
    case TIFFTAG_TRANSFERFUNCTION:
        // A single stored table serves every channel.
        for (unsigned i = 0; i < transferTableCount(td); ++i)
            *va_arg(ap, uint16_t**) = td.td_transferfunction[i] ? td.td_transferfunction[i] : td.td_transferfunction[0];
        break;
    case TIFFTAG_STRIPOFFSETS:
    case TIFFTAG_TILEOFFSETS: *va_arg(ap, uint32_t**) = td.td_stripoffset; break;
    case TIFFTAG_STRIPBYTECOUNTS:
    case TIFFTAG_TILEBYTECOUNTS: *va_arg(ap, uint32_t**) = td.td_stripbytecount; break;
    case TIFFTAG_EXTRASAMPLES:
        put16(td.td_matteing);
        *va_arg(ap, uint16_t**) = &td.td_matteing; // 1 extra sample comes with kind 1
        break;
    case TIFFTAG_DATATYPE: put16(td.td_sampleformat == SAMPLEFORMAT_VOID ? 0 : td.td_sampleformat); break;
    case TIFFTAG_WHITEPOINT:
    case TIFFTAG_PRIMARYCHROMATICITIES:
    case TIFFTAG_YCBCRCOEFFICIENTS:
    case TIFFTAG_REFERENCEBLACKWHITE: {
        uint32_t count = 0;
        *va_arg(ap, float**) = *floatArrayField(td, tag, count);
        break;
    }
    case TIFFTAG_JPEGQTABLES:
    case TIFFTAG_JPEGDCTABLES:
    case TIFFTAG_JPEGACTABLES: *va_arg(ap, JPEGTableBlock*) = *tableBlockField(td, tag); break;
    default: return false;
    }
    return true;
}

void reportNoValue(const TIFFFieldInfo& row) {
    TIFFError("TIFFGetField1", "Internal error, no value returned for tag \"%s\"", row.field_name);
}

} // namespace

// Reads a bare record without looking at its fields-set bits, so it also hands back defaults that
// were never set. An array not yet built comes back as null, which is why TIFFVGetFieldDefaulted
// builds its arrays before calling this.
int TIFFVGetFieldValues(TIFFDirectory* td, uint32_t tag, va_list ap) {
    const TIFFFieldInfo* row = TIFFFieldWithTag32(tag);
    if (!row)
        return 0;
    if (!getTagValues(*td, tag, ap)) {
        reportNoValue(*row);
        return 0;
    }
    return 1;
}

// ---- The directory chain map ------------------------------------------------------------
//
// One block of tif_dirlistcap offsets (directory index -> file offset, 0 for
// an index not visited) followed by 2 x tif_dirlistcap hash slots, each 0 or
// 1 + the index of a recorded directory, placed by its offset: a repeated
// offset is found in constant time, also in chains of very many directories.
// tif_dirlistcap is a power of two, so the slots stay at most half full.

namespace {

constexpr uint32_t kFirstDirListCap = 16;
// At this capacity the block takes 2^26 x 12 = 805306368 bytes, which still fits in 32 bits. A
// higher limit would need the size calculation in reserveDirList checked for overflow.
constexpr uint32_t kMaxDirListCap = uint32_t{1} << 26; // 768 MB of map: far beyond any real chain

// The start depends on both the block and the capacity, so a pointer obtained here is invalid once
// reserveDirList has grown the map.
uint32_t* hashSlots(TIFF* tif) { return tif->tif_dirlist + tif->tif_dirlistcap; }

uint32_t slotOf(uint32_t diroff, uint32_t cap) {
    // Mixes all bits of the offset before the low ones are used. Without that, offsets a multiple
    // of 32 apart would all meet in the same slot of the first map, which has 2 x 16 = 32 slots
    // and keeps five bits.
    uint32_t h = diroff;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h & (2 * cap - 1);
}

// The offset must already be in tif_dirlist[index], as it is read from there. A taken slot leads
// on to the next one, wrapping at the end; the search ends because at least half the slots are
// free. Index 0 is stored as 1, so that 0 can mean a free slot.
void hashInsert(TIFF* tif, uint32_t index) {
    uint32_t* slots = hashSlots(tif);
    const uint32_t mask = 2 * tif->tif_dirlistcap - 1;
    uint32_t s = slotOf(tif->tif_dirlist[index], tif->tif_dirlistcap);
    while (slots[s] != 0)
        s = (s + 1) & mask;
    slots[s] = index + 1;
}

void hashRebuild(TIFF* tif) {
    // Entries are never removed singly: emptying one slot could cut a run of neighbouring slots
    // and hide the entries behind it. Clearing everything and inserting the remaining offsets
    // again keeps every run whole.
    std::memset(hashSlots(tif), 0, 2 * sizeof(uint32_t) * tif->tif_dirlistcap);
    for (uint32_t i = 0; i < tif->tif_dirlistcount; ++i)
        if (tif->tif_dirlist[i] != 0)
            hashInsert(tif, i);
}

// The index recorded for `diroff`, if any.
bool hashFind(TIFF* tif, uint32_t diroff, uint32_t& index) {
    if (!tif->tif_dirlist)
        return false;
    const uint32_t* slots = hashSlots(tif);
    const uint32_t mask = 2 * tif->tif_dirlistcap - 1;
    // Follows the same path as hashInsert and stops at the first free slot, since an offset that
    // had been recorded would have been placed there at the latest.
    for (uint32_t s = slotOf(diroff, tif->tif_dirlistcap); slots[s] != 0; s = (s + 1) & mask) {
        if (tif->tif_dirlist[slots[s] - 1] == diroff) {
            index = slots[s] - 1;
            return true;
        }
    }
    return false;
}

bool reserveDirList(TIFF* tif, uint32_t entries) {
    if (entries <= tif->tif_dirlistcap)
        return true;
    uint32_t cap = tif->tif_dirlistcap ? tif->tif_dirlistcap : kFirstDirListCap;
    // Doubling keeps the capacity a power of two, which the slot masks need. A request for 17
    // entries raises 16 to 32, a block of 32 x 3 x 4 = 384 bytes.
    while (cap < entries && cap < kMaxDirListCap)
        cap *= 2;
    if (cap < entries)
        return false;
    void* block = _TIFFrealloc(tif->tif_dirlist, cap * 3 * static_cast<uint32_t>(sizeof(uint32_t)));
    if (!block)
        return false;
    tif->tif_dirlist = static_cast<uint32_t*>(block);
    tif->tif_dirlistcap = cap;
    // The offsets keep their places at the front, but the slots now begin after the new capacity
    // and their mask is wider. The old slots are useless and have to be built again before any
    // lookup.
    hashRebuild(tif);
    return true;
}

} // namespace

int TIFFRecordDirOffset(TIFF* tif, uint32_t index, uint32_t diroff, const char* module) {
    // An offset of 0 is the end of the chain, not a directory. It must not be recorded, because 0
    // in the map stands for an index not visited.
    if (diroff == 0)
        return 1;
    uint32_t seen = 0;
    // With offsets 8 and 500 recorded as 0 and 1, index 2 with offset 8 is a loop and fails, while
    // index 1 with offset 500 is a repeated visit and changes nothing. An offset known under a
    // larger index is neither; the truncation below removes that entry.
    if (hashFind(tif, diroff, seen)) {
        if (seen == index)
            return 1;
        // Walking forward from the header, a smaller index holding this
        // offset means the chain has come back to it.
        if (seen < index) {
            TIFFError(module, "%s: Directory chain loops back to the directory at offset %u", tif->tif_name, diroff);
            return 0;
        }
    }
    // From `index` on, what was recorded belongs to an earlier count of the
    // chain that differs from this one: forget it.
    if (index < tif->tif_dirlistcount) {
        tif->tif_dirlistcount = index;
        hashRebuild(tif);
    }
    // The first test keeps index + 1 from wrapping to 0, which would count as a request that
    // always fits.
    if (index == std::numeric_limits<uint32_t>::max() || !reserveDirList(tif, index + 1)) {
        TIFFError(module, "%s: No space to record the directory chain", tif->tif_name);
        return 0;
    }
    // Grown memory is not cleared, so the indexes skipped over get an explicit 0. Otherwise
    // hashRebuild would take leftover bytes for offsets.
    for (uint32_t i = tif->tif_dirlistcount; i < index; ++i)
        tif->tif_dirlist[i] = 0;
    tif->tif_dirlist[index] = diroff;
    tif->tif_dirlistcount = index + 1;
    hashInsert(tif, index);
    return 1;
}

// The capacity has to return to 0 with the pointer; otherwise the next reserveDirList would
// believe there was room and the offset would be written through null.
void TIFFFreeDirList(TIFF* tif) {
    _TIFFfree(tif->tif_dirlist);
    tif->tif_dirlist = nullptr;
    tif->tif_dirlistcount = 0;
    tif->tif_dirlistcap = 0;
}

extern "C" {

// ---- Defaults and release -------------------------------------------------------------

int TIFFDefaultDirectory(TIFF* tif) {
    TIFFDirectory& td = tif->tif_dir;
    // This overwrites the record's pointers without freeing what they lead to, so a record that
    // owns arrays has to go through TIFFFreeDirectory first.
    td = TIFFDirectory{};
    td.td_fillorder = FILLORDER_MSB2LSB;
    td.td_bitspersample = 1;
    td.td_threshholding = THRESHHOLD_BILEVEL;
    td.td_orientation = ORIENTATION_TOPLEFT;
    td.td_samplesperpixel = 1;
    td.td_predictor = 1;
    // The largest value means that the whole image is one strip, which is the default in the TIFF
    // specification.
    td.td_rowsperstrip = 0xFFFFFFFF;
    td.td_tilewidth = 0xFFFFFFFF;
    td.td_tilelength = 0xFFFFFFFF;
    td.td_tiledepth = 1;
    td.td_resolutionunit = RESUNIT_INCH;
    td.td_sampleformat = SAMPLEFORMAT_VOID;
    td.td_imagedepth = 1;
    td.td_ycbcrsubsampling[0] = 2;
    td.td_ycbcrsubsampling[1] = 2;
    td.td_ycbcrpositioning = YCBCRPOSITION_CENTERED;
    td.td_inkset = INKSET_CMYK;
    // A fresh directory has no tile sizes, whatever the previous image had.
    tif->tif_flags &= ~TIFF_ISTILED;
    // Set directly rather than through TIFFSetField: a fresh directory holds no
    // image data, whatever TIFF_BEENWRITING still says about the previous one.
    const int ok = setCompression(tif, COMPRESSION_NONE);
    if (ok)
        TIFFSetFieldBit(td, FIELD_COMPRESSION);
    // Defaults are not changes made by a caller, so the fresh directory starts out as not needing
    // to be written.
    tif->tif_flags &= ~TIFF_DIRTYDIRECT;
    return ok;
}

void TIFFFreeDirectory(TIFF* tif) {
    // Releases every array and text the record owns, but leaves the fields-set bits alone. Before
    // any field is read again the record needs new defaults, or a bit could promise an array that
    // is gone. A newly added owned field must be released here too.
    TIFFDirectory& td = tif->tif_dir;
    releaseColormap(td);
    release(td.td_documentname);
    release(td.td_artist);
    release(td.td_datetime);
    release(td.td_hostcomputer);
    release(td.td_imagedescription);
    release(td.td_make);
    release(td.td_model);
    release(td.td_software);
    release(td.td_pagename);
    release(td.td_ycbcrcoeffs);
    release(td.td_qmatrix);
    release(td.td_dctab);
    release(td.td_actab);
    release(td.td_inknames);
    td.td_inknameslen = 0;
    release(td.td_targetprinter);
    release(td.td_whitepoint);
    release(td.td_primarychromas);
    release(td.td_refblackwhite);
    releaseTransferFunction(td);
    release(td.td_stripoffset);
    release(td.td_stripbytecount);
}

// ---- Setting and getting ----------------------------------------------------------------

int TIFFSetField(TIFF* tif, uint32_t tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const int result = setField(tif, tag, ap, "TIFFSetField");
    va_end(ap);
    return result;
}

int TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap) { return setField(tif, tag, ap, "TIFFVSetField"); }

int TIFFGetField(TIFF* tif, uint32_t tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const int result = TIFFVGetField(tif, tag, ap);
    va_end(ap);
    return result;
}

int TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap) {
    const TIFFFieldInfo* row = TIFFFindFieldInfo32(tag, TIFF_ANY);
    if (!row) {
        TIFFError("TIFFGetField", "Unknown field, tag 0x%x", static_cast<unsigned>(tag));
        return 0;
    }
    // An unset field gives 0 without a message and leaves the caller's variables untouched;
    // TIFFVGetFieldDefaulted relies on this to go on to the default.
    if (row->field_bit == FIELD_IGNORE || !TIFFFieldSet(tif->tif_dir, row->field_bit))
        return 0;
    if (!getTagValues(tif->tif_dir, tag, ap))
        reportNoValue(*row);
    return 1;
}

void _TIFFgetfield(TIFFDirectory* td, uint32_t tag, ...) {
    // The result is dropped, so the caller is not told when the tag has no value; its variables
    // then keep what they held.
    va_list ap;
    va_start(ap, tag);
    (void)TIFFVGetFieldValues(td, tag, ap);
    va_end(ap);
}

// ---- Navigation ----------------------------------------------------------------------------

int TIFFSetDirectory(TIFF* tif, int dirn) {
    static const char module[] = "TIFFSetDirectory";
    const bool swab = (tif->tif_flags & TIFF_SWAB) != 0;
    // The walk starts from the header every time, even when the wanted directory lies just ahead.
    // For dirn = 2 it passes directories 0 and 1 and ends with the offset of directory 2 in
    // `next`.
    uint32_t next = tif->tif_header.tiff_diroff;
    int n = dirn;
    // Skip over n directories without loading them: count, entries, link. Each
    // one passed is recorded, so a chain that loops ends with an error.
    for (uint32_t index = 0; n > 0 && next != 0; --n, ++index) {
        if (!TIFFRecordDirOffset(tif, index, next, module))
            return 0;
        uint16_t count = 0;
        if (!SeekOK(tif, next) || !ReadOK(tif, &count, sizeof(count))) {
            TIFFError(module, "%s: Error fetching directory count", tif->tif_name);
            return 0;
        }
        // The count must be in host order before it is used for the seek: 10 entries read in the
        // wrong order would be 2560 and the link would be fetched from the wrong place.
        if (swab)
            TIFFSwabShort(&count);
        (void)TIFFSeekFile(tif, uint32_t{count} * sizeof(TIFFDirEntry), TIFF_SEEK_CUR);
        if (!ReadOK(tif, &next, sizeof(next))) {
            TIFFError(module, "%s: Error fetching directory link", tif->tif_name);
            return 0;
        }
        if (swab)
            TIFFSwabLong(&next);
    }
    // If the chain ends early, `next` is 0 and `n` holds the steps not taken: asking for 5 in a
    // chain of two leaves n = 3 and tif_curdir = (5 - 3) - 1 = 1. For dirn = 2 in a longer chain
    // it is also 1, which the read then raises to 2.
    tif->tif_nextdiroff = next;
    // TIFFReadDirectory adds one: the index of the directory actually reached.
    tif->tif_curdir = (dirn - n) - 1;
    return TIFFReadDirectory(tif);
}

// A link of 0 ends a TIFF directory chain, so this tells whether another directory follows the one
// whose link was read last. It does not touch the file.
int TIFFLastDirectory(TIFF* tif) { return tif->tif_nextdiroff == 0; }

} // extern "C"
