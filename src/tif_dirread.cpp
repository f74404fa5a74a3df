// Reading a directory from the file and fetching the values of its entries.
//
// A directory is a 16-bit entry count, that many 12-byte entries (tag, type,
// count, value field) and the 32-bit offset of the next directory, all in the
// file's byte order. Once an entry has been loaded and, for a file of the
// other byte order, swapped as 16/16/32/32 bits, its value field is one 32-bit
// number holding the four file bytes: the first file byte is its most
// significant byte in an "MM" file and its least significant one in an "II"
// file. So a SHORT 5 stored inline reads as 0x00050000 from "MM" bytes
// 00 05 00 00 and as 0x00000005 from "II" bytes 05 00 00 00; the per-type
// shift and mask of the handle take the first value out in either case.
// Values of more than 4 bytes live elsewhere in the file, at the offset the
// value field holds.
//
// Reading takes two passes over the entries. The first checks each entry
// against the field table and stores the fields that shape the image (sizes,
// tiles, planes, samples) so that the second pass can size the strip arrays
// and check per-sample counts. Nothing is allocated from a count before the
// bytes it describes are known to lie inside the file, so a hostile count
// costs a message, not memory.
#include "tiffiop.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>

namespace {

// An entry that has been dealt with, or is to be ignored, gets this tag.
constexpr uint16_t kDoneTag = 0;
constexpr uint32_t kWholeImage = 0xFFFFFFFF;
// Uncompressed single strips are cut into strips of about this many bytes.
constexpr uint32_t kChopStripBytes = 8192;
// Each Huffman table has room for 16 code-length counts and 256 values.
constexpr uint32_t kHuffCounts = 16;
constexpr uint32_t kHuffMaxValues = 256;
constexpr uint32_t kQTableBytes = 64;
constexpr uint32_t kMaxSamples = 4; // the SamplesPerPixel setter refuses more

template <class T>
using Owned = std::unique_ptr<T[], quelva::FreeDeleter>;

static_assert(sizeof(TIFFDirEntry) == 12, "entries are read straight into TIFFDirEntry records");

bool isBigEndianFile(const TIFF* tif) { return tif->tif_header.tiff_magic == TIFF_BIGENDIAN; }
bool swabs(const TIFF* tif) { return (tif->tif_flags & TIFF_SWAB) != 0; }
bool isMapped(const TIFF* tif) { return (tif->tif_flags & TIFF_MAPPED) != 0; }

uint64_t fileSize(TIFF* tif) {
    return isMapped(tif) ? static_cast<uint32_t>(std::max<int32_t>(tif->tif_size, 0)) : TIFFGetFileSize(tif);
}

// Bytes of one value of a type; 0 for a code outside the type table.
uint32_t typeWidth(uint16_t type) { return type < TIFF_NTYPES ? static_cast<uint32_t>(tiffDataWidth[type]) : 0; }

uint64_t valueBytes(const TIFFDirEntry& dp) { return uint64_t{dp.de_count} * typeWidth(dp.de_type); }

// The first row of a tag. Scanned here rather than asked of TIFFFieldWithTag,
// whose last-hit memory may answer with a later row of the same tag.
const TIFFFieldInfo* firstRow(uint16_t tag) {
    for (const TIFFFieldInfo* fip = tiffFieldInfo; fip->field_tag != 0; ++fip)
        if (fip->field_tag == tag)
            return fip;
    return nullptr;
}

const char* fieldName(uint16_t tag) {
    const TIFFFieldInfo* fip = firstRow(tag);
    return fip ? fip->field_name : "Unknown";
}

void* DirAlloc(TIFF* tif, uint64_t size, const char* what) {
    // A block of at least one byte, so that an empty array is not mistaken
    // for a failed allocation.
    void* p = size <= UINT32_MAX ? _TIFFmalloc(static_cast<uint32_t>(std::max<uint64_t>(size, 1))) : nullptr;
    if (!p)
        TIFFError(tif->tif_name, "No space %s", what);
    return p;
}

template <class T>
Owned<T> DirAllocArray(TIFF* tif, uint64_t count, const char* what) {
    return Owned<T>(static_cast<T*>(DirAlloc(tif, count * sizeof(T), what)));
}

bool inFile(TIFF* tif, uint32_t offset, uint64_t size) { return uint64_t{offset} + size <= fileSize(tif); }

// Whether the out-of-line values of an entry lie inside the file; reports the
// fetch error when they do not. Checked before anything is allocated for them.
bool DirDataInFile(TIFF* tif, const TIFFDirEntry& dp) {
    const uint64_t size = valueBytes(dp);
    if (size <= 4 || inFile(tif, dp.de_offset, size))
        return true;
    TIFFError(tif->tif_name, "Error fetching data for field \"%s\"", fieldName(dp.de_tag));
    return false;
}

template <class T>
Owned<T> DirAllocFor(TIFF* tif, const TIFFDirEntry& dp, uint64_t count, const char* what) {
    if (!DirDataInFile(tif, dp))
        return nullptr;
    return DirAllocArray<T>(tif, count, what);
}

// The first value of an entry narrower than 4 bytes, from its value field.
uint32_t DirInlineValue(const TIFF* tif, const TIFFDirEntry& dp) {
    if (dp.de_type >= TIFF_NTYPES)
        return 0;
    return (dp.de_offset >> tif->tif_typeshift[dp.de_type]) & tif->tif_typemask[dp.de_type];
}

int DirCheckCount(TIFF* tif, const TIFFDirEntry& dp, uint64_t expected) {
    if (dp.de_count == expected)
        return 1;
    TIFFWarning(tif->tif_name, "incorrect count for field \"%s\" (%lu, expecting %lu); tag ignored",
                fieldName(dp.de_tag), static_cast<unsigned long>(dp.de_count), static_cast<unsigned long>(expected));
    return 0;
}

// Loads the values found at the entry's offset into `buf` and brings them
// into machine byte order. An empty entry loads nothing and succeeds.
bool DirFetchData(TIFF* tif, const TIFFDirEntry& dp, std::span<uint8_t> buf) {
    const uint64_t size = valueBytes(dp);
    if (size == 0)
        return true;
    bool ok = size <= buf.size() && size <= INT32_MAX && inFile(tif, dp.de_offset, size);
    if (ok && isMapped(tif))
        std::memcpy(buf.data(), tif->tif_base + dp.de_offset, size);
    else if (ok)
        ok = SeekOK(tif, dp.de_offset) && ReadOK(tif, buf.data(), static_cast<int32_t>(size));
    if (!ok) {
        TIFFError(tif->tif_name, "Error fetching data for field \"%s\"", fieldName(dp.de_tag));
        return false;
    }
    if (swabs(tif)) {
        switch (dp.de_type) {
        case TIFF_SHORT:
        case TIFF_SSHORT:
            TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(buf.data()), dp.de_count);
            break;
        case TIFF_LONG:
        case TIFF_SLONG:
        case TIFF_FLOAT:
            TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(buf.data()), dp.de_count);
            break;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
            TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(buf.data()), 2 * dp.de_count);
            break;
        default:
            break;
        }
    }
    return true;
}

template <class T>
std::span<uint8_t> bytesOf(T* values, uint64_t count) {
    return {reinterpret_cast<uint8_t*>(values), static_cast<size_t>(count * sizeof(T))};
}

// Ink names are several texts one after another, each ended by its zero; the
// setter keeps only the first, so the whole block is stored here. `names` holds
// count bytes followed by a zero.
bool DirStoreInkNames(TIFF* tif, const char* names, uint64_t count) {
    const uint32_t length = static_cast<uint32_t>(count) + (count == 0 || names[count - 1] != '\0' ? 1 : 0);
    char* copy = static_cast<char*>(_TIFFmalloc(length));
    if (!copy) {
        TIFFError(tif->tif_name, "No space %s", "to fetch tag value");
        return false;
    }
    std::memcpy(copy, names, length);
    TIFFDirectory& td = tif->tif_dir;
    _TIFFfree(td.td_inknames);
    td.td_inknames = copy;
    td.td_inknameslen = length;
    return true;
}

// The entry's ASCII bytes, not terminated: from the value field when they fit
// in it, else from the file. `buf` holds at least count bytes.
bool DirFetchText(TIFF* tif, const TIFFDirEntry& dp, char* buf) {
    if (dp.de_count > 4)
        return DirFetchData(tif, dp, bytesOf(buf, dp.de_count));
    uint32_t field = dp.de_offset;
    if (swabs(tif))
        TIFFSwabLong(&field); // back to the bytes as they lie in the file
    std::memcpy(buf, &field, dp.de_count);
    return true;
}

bool DirRationalValue(TIFF* tif, const TIFFDirEntry& dp, uint32_t num, uint32_t denom, float& out) {
    if (denom == 0) {
        TIFFError(tif->tif_name, "%s: Rational with zero denominator (num = %lu)", fieldName(dp.de_tag),
                  static_cast<unsigned long>(num));
        return false;
    }
    if (dp.de_type == TIFF_SRATIONAL)
        out = static_cast<float>(static_cast<double>(static_cast<int32_t>(num)) / static_cast<int32_t>(denom));
    else
        out = static_cast<float>(static_cast<double>(num) / denom);
    return true;
}

float DirFetchRational(TIFF* tif, const TIFFDirEntry& dp) {
    std::array<uint32_t, 2> pair{};
    float v = 1.0f;
    if (!DirFetchData(tif, dp, bytesOf(pair.data(), 2)) || !DirRationalValue(tif, dp, pair[0], pair[1], v))
        return 1.0f;
    return v;
}

float DirFetchFloat(const TIFFDirEntry& dp) {
    float v;
    std::memcpy(&v, &dp.de_offset, sizeof v);
    return v;
}

// BYTE values widened to 16 bits; `v` holds at least count values.
bool DirFetchBytes(TIFF* tif, const TIFFDirEntry& dp, uint16_t* v) {
    if (dp.de_count > 4) {
        if (!DirFetchData(tif, dp, bytesOf(v, dp.de_count)))
            return false;
        // The bytes were loaded into the front of the array: widen them from
        // the back, so that no byte is overwritten before it has been read.
        const auto* bytes = reinterpret_cast<const uint8_t*>(v);
        for (uint32_t i = dp.de_count; i-- > 0;) {
            const uint16_t wide = bytes[i];
            std::memcpy(v + i, &wide, sizeof wide);
        }
        return true;
    }
    const bool mm = isBigEndianFile(tif);
    for (uint32_t i = 0; i < dp.de_count; i++)
        v[i] = static_cast<uint16_t>((dp.de_offset >> (mm ? 24 - 8 * i : 8 * i)) & 0xFF);
    return true;
}

// SHORT values; `v` holds at least count values.
bool DirFetchShorts(TIFF* tif, const TIFFDirEntry& dp, uint16_t* v) {
    if (dp.de_count > 2)
        return DirFetchData(tif, dp, bytesOf(v, dp.de_count));
    const auto high = static_cast<uint16_t>(dp.de_offset >> 16);
    const auto low = static_cast<uint16_t>(dp.de_offset);
    const bool mm = isBigEndianFile(tif);
    if (dp.de_count > 0)
        v[0] = mm ? high : low;
    if (dp.de_count > 1)
        v[1] = mm ? low : high;
    return true;
}

bool DirFetchLongs(TIFF* tif, const TIFFDirEntry& dp, uint32_t* v) {
    if (dp.de_count == 1) {
        v[0] = dp.de_offset;
        return true;
    }
    return DirFetchData(tif, dp, bytesOf(v, dp.de_count));
}

bool DirFetchRationals(TIFF* tif, const TIFFDirEntry& dp, float* v) {
    Owned<uint32_t> pairs = DirAllocFor<uint32_t>(tif, dp, 2 * uint64_t{dp.de_count}, "to fetch array of rationals");
    if (!pairs || !DirFetchData(tif, dp, bytesOf(pairs.get(), 2 * uint64_t{dp.de_count})))
        return false;
    for (uint32_t i = 0; i < dp.de_count; i++)
        if (!DirRationalValue(tif, dp, pairs[2 * i], pairs[2 * i + 1], v[i]))
            return false;
    return true;
}

bool DirFetchFloats(TIFF* tif, const TIFFDirEntry& dp, float* v) {
    return DirFetchData(tif, dp, bytesOf(v, dp.de_count));
}

// PageNumber, HalftoneHints, DotRange, YCbCrSubsampling: two 16-bit values.
int DirFetchPair(TIFF* tif, const TIFFDirEntry& dp) {
    std::array<uint16_t, 4> v{};
    bool ok = false;
    switch (dp.de_type) {
    case TIFF_BYTE:
    case TIFF_SBYTE:
        ok = dp.de_count <= v.size() && DirFetchBytes(tif, dp, v.data());
        break;
    case TIFF_SHORT:
    case TIFF_SSHORT:
        ok = dp.de_count <= 2 && DirFetchShorts(tif, dp, v.data());
        break;
    default:
        break;
    }
    return ok && TIFFSetField(tif, dp.de_tag, static_cast<int>(v[0]), static_cast<int>(v[1]));
}

// An array of values for a tag that takes one pointer.
template <class T, class Fetch>
int DirSetArray(TIFF* tif, const TIFFDirEntry& dp, uint64_t count, Fetch fetch) {
    Owned<T> values = DirAllocFor<T>(tif, dp, count, "to fetch tag value");
    return values && fetch(tif, dp, values.get()) && TIFFSetField(tif, dp.de_tag, values.get());
}

// The general case: one value, or an array, passed to the setter.
int DirFetchTagValue(TIFF* tif, const TIFFDirEntry& dp) {
    const uint16_t tag = dp.de_tag;
    if (dp.de_count <= 1) {
        if (!DirCheckCount(tif, dp, 1))
            return 0;
        switch (dp.de_type) {
        case TIFF_BYTE:
        case TIFF_SHORT:
        case TIFF_SBYTE:
        case TIFF_SSHORT: {
            // A narrow entry may set a tag whose setter takes 32 bits.
            const uint32_t v = DirInlineValue(tif, dp);
            const TIFFFieldInfo* fip = firstRow(tag);
            if (fip && (fip->field_type == TIFF_LONG || fip->field_type == TIFF_SLONG))
                return TIFFSetField(tif, tag, v);
            return TIFFSetField(tif, tag, static_cast<int>(v & 0xFFFF));
        }
        case TIFF_LONG:
        case TIFF_SLONG:
            return TIFFSetField(tif, tag, dp.de_offset);
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
            return TIFFSetField(tif, tag, static_cast<double>(DirFetchRational(tif, dp)));
        case TIFF_FLOAT:
            return TIFFSetField(tif, tag, static_cast<double>(DirFetchFloat(dp)));
        case TIFF_ASCII: {
            std::array<char, 4> c{};
            DirFetchText(tif, dp, c.data());
            c[1] = '\0';
            return TIFFSetField(tif, tag, c.data());
        }
        default:
            return 0;
        }
    }
    const uint64_t count = dp.de_count;
    switch (dp.de_type) {
    case TIFF_BYTE:
    case TIFF_SBYTE:
        return DirSetArray<uint16_t>(tif, dp, count, DirFetchBytes);
    case TIFF_ASCII: {
        Owned<char> text = DirAllocFor<char>(tif, dp, count + 1, "to fetch tag value");
        if (!text || !DirFetchText(tif, dp, text.get()))
            return 0;
        text[count] = '\0';
        if (!TIFFSetField(tif, tag, text.get()))
            return 0;
        return tag != TIFFTAG_INKNAMES || DirStoreInkNames(tif, text.get(), count);
    }
    case TIFF_SHORT:
    case TIFF_SSHORT:
        return DirSetArray<uint16_t>(tif, dp, count, DirFetchShorts);
    case TIFF_LONG:
    case TIFF_SLONG:
        return DirSetArray<uint32_t>(tif, dp, count, DirFetchLongs);
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
        return DirSetArray<float>(tif, dp, count, DirFetchRationals);
    case TIFF_FLOAT:
        return DirSetArray<float>(tif, dp, count, DirFetchFloats);
    default:
        return 0;
    }
}

// The count check of an entry whose value the directory cannot do without:
// the mismatch is warned about like any other, and the failed read that
// follows is an error.
bool DirCheckRequiredCount(TIFF* tif, const TIFFDirEntry& dp, uint64_t expected) {
    if (DirCheckCount(tif, dp, expected))
        return true;
    TIFFError(tif->tif_name, "TIFF directory has an unusable \"%s\" field", fieldName(dp.de_tag));
    return false;
}

// The one value shared by all samples of a per-sample tag.
bool DirFetchSampleValue(TIFF* tif, const TIFFDirEntry& dp, int& out) {
    if (!DirCheckRequiredCount(tif, dp, tif->tif_dir.td_samplesperpixel))
        return false;
    std::array<uint16_t, kMaxSamples> v{};
    if (dp.de_count > v.size() || !DirFetchShorts(tif, dp, v.data()))
        return false;
    for (uint32_t i = 1; i < dp.de_count; i++) {
        if (v[i] != v[0]) {
            TIFFError(tif->tif_name, "Cannot handle different per-sample values for field \"%s\"",
                      fieldName(dp.de_tag));
            return false;
        }
    }
    out = v[0];
    return true;
}

// BitsPerSample, Compression, MinSampleValue, MaxSampleValue: one inline
// value, or the common value of all samples.
int DirSetSampleField(TIFF* tif, const TIFFDirEntry& dp, bool alwaysPerSample) {
    int v = 0;
    if (dp.de_count == 1 && !alwaysPerSample)
        v = static_cast<int>(DirInlineValue(tif, dp));
    else if (!DirFetchSampleValue(tif, dp, v))
        return 0;
    return TIFFSetField(tif, dp.de_tag, v);
}

int DirFetchStripArray(TIFF* tif, const TIFFDirEntry& dp, uint32_t nstrips, uint32_t** array) {
    if (!DirCheckRequiredCount(tif, dp, nstrips))
        return 0;
    if (!*array) {
        Owned<uint32_t> fresh = DirAllocFor<uint32_t>(tif, dp, nstrips, "for strip array");
        if (!fresh)
            return 0;
        *array = fresh.release();
    }
    if (dp.de_type != TIFF_SHORT)
        return DirFetchLongs(tif, dp, *array);
    Owned<uint16_t> shorts = DirAllocFor<uint16_t>(tif, dp, nstrips, "to fetch strip tag");
    if (!shorts || !DirFetchShorts(tif, dp, shorts.get()))
        return 0;
    std::copy(shorts.get(), shorts.get() + nstrips, *array);
    return 1;
}

int DirFetchRefBlackWhite(TIFF* tif, const TIFFDirEntry& dp) {
    if (dp.de_type == TIFF_RATIONAL)
        return DirFetchTagValue(tif, dp);
    Owned<uint32_t> longs = DirAllocFor<uint32_t>(tif, dp, dp.de_count, "for \"ReferenceBlackWhite\" array");
    if (!longs || !DirFetchLongs(tif, dp, longs.get()))
        return 0;
    Owned<float> floats = DirAllocArray<float>(tif, dp.de_count, "for \"ReferenceBlackWhite\" array");
    if (!floats)
        return 0;
    std::copy(longs.get(), longs.get() + dp.de_count, floats.get());
    return TIFFSetField(tif, dp.de_tag, floats.get());
}

int DirFetchExtraSamples(TIFF* tif, const TIFFDirEntry& dp) {
    if (dp.de_count != 1) {
        TIFFError(tif->tif_name, "Can not handle more than 1 extra sample/pixel");
        return 0;
    }
    if (DirInlineValue(tif, dp) != EXTRASAMPLE_ASSOCALPHA) {
        TIFFError(tif->tif_name, "Can only handle associated-alpha extra samples");
        return 0;
    }
    return TIFFSetField(tif, TIFFTAG_MATTEING, 1);
}

// ColorMap (three tables) and TransferFunction (one or three tables) of
// 2^BitsPerSample values each.
int DirFetchColorTables(TIFF* tif, const TIFFDirEntry& dp) {
    const uint16_t bits = tif->tif_dir.td_bitspersample;
    const uint64_t n = bits < 32 ? uint64_t{1} << bits : uint64_t{1} << 32; // more than any count
    if ((dp.de_tag == TIFFTAG_COLORMAP || dp.de_count != n) && !DirCheckCount(tif, dp, 3 * n))
        return 0;
    Owned<uint16_t> tables = DirAllocFor<uint16_t>(tif, dp, dp.de_count, "to read \"TransferFunction\" tag");
    if (!tables || !DirFetchShorts(tif, dp, tables.get()))
        return 0;
    uint16_t* t = tables.get();
    if (dp.de_count == n)
        return TIFFSetField(tif, dp.de_tag, t, t, t);
    return TIFFSetField(tif, dp.de_tag, t, t + n, t + 2 * n);
}

// The per-sample file offsets of the JPEG tables: in the value field for a
// single table, else out of line. The count has been checked to be at most 4.
bool DirFetchTableOffsets(TIFF* tif, const TIFFDirEntry& dp, std::array<uint32_t, kMaxSamples>& offsets) {
    if (dp.de_count <= 1) {
        offsets[0] = dp.de_offset;
        return true;
    }
    return DirFetchData(tif, dp, bytesOf(offsets.data(), dp.de_count));
}

// JPEG tables come one per sample: a count that does not match the final
// SamplesPerPixel (possible when the entry preceded SamplesPerPixel) would
// leave readers of the block short of tables.
bool DirCheckTableCount(TIFF* tif, const TIFFDirEntry& dp) {
    return DirCheckCount(tif, dp, tif->tif_dir.td_samplesperpixel) != 0;
}

// A table block: `count` table pointers, then the tables. The block is the
// directory's as soon as it exists, so it is released with the directory
// whatever happens while the tables load.
unsigned char* DirTableBlock(TIFF* tif, JPEGTableBlock* field, uint32_t count, uint32_t tableBytes,
                             const char* what) {
    const uint64_t pointers = uint64_t{count} * sizeof(unsigned char*);
    auto* block = static_cast<unsigned char*>(DirAlloc(tif, pointers + uint64_t{count} * tableBytes, what));
    if (!block)
        return nullptr;
    std::memset(block, 0, pointers + uint64_t{count} * tableBytes);
    _TIFFfree(*field);
    *field = reinterpret_cast<JPEGTableBlock>(block);
    return block + pointers;
}

// A block that did not load in full has null pointers for the tables it did
// not reach, and may keep the counts of a Huffman table refused for adding up
// to more values than it holds. It is dropped with its field: a repeated entry
// would otherwise leave the field set, from the entry before, over that block.
void DirKeepTablesIfLoaded(TIFFDirectory& td, bool loaded, JPEGTableBlock* block, int bit) {
    if (loaded) {
        TIFFSetFieldBit(td, bit);
        return;
    }
    _TIFFfree(*block);
    *block = nullptr;
    TIFFClrFieldBit(td, bit);
}

int DirFetchQTables(TIFF* tif, const TIFFDirEntry& dp) {
    std::array<uint32_t, kMaxSamples> offsets{};
    if (!DirCheckTableCount(tif, dp) || !DirFetchTableOffsets(tif, dp, offsets))
        return 0;
    JPEGTableBlock* field = &tif->tif_dir.td_qmatrix;
    unsigned char* table = DirTableBlock(tif, field, dp.de_count, kQTableBytes, "for JPEG Q table");
    if (!table)
        return 0;
    for (uint32_t i = 0; i < dp.de_count; i++, table += kQTableBytes) {
        (*field)[i] = table;
        const TIFFDirEntry e{dp.de_tag, TIFF_BYTE, kQTableBytes, offsets[i]};
        if (!DirFetchData(tif, e, {table, kQTableBytes}))
            return 0;
    }
    return 1;
}

int DirFetchHuffTables(TIFF* tif, const TIFFDirEntry& dp, JPEGTableBlock* field) {
    std::array<uint32_t, kMaxSamples> offsets{};
    if (!DirCheckTableCount(tif, dp) || !DirFetchTableOffsets(tif, dp, offsets))
        return 0;
    unsigned char* table = DirTableBlock(tif, field, dp.de_count, kHuffCounts + kHuffMaxValues, "for JPEG Huffman table");
    if (!table)
        return 0;
    for (uint32_t i = 0; i < dp.de_count; i++) {
        (*field)[i] = table;
        const TIFFDirEntry counts{dp.de_tag, TIFF_BYTE, kHuffCounts, offsets[i]};
        if (!DirFetchData(tif, counts, {table, kHuffCounts}))
            return 0;
        uint32_t nvalues = 0;
        for (uint32_t k = 0; k < kHuffCounts; k++)
            nvalues += table[k];
        if (nvalues > kHuffMaxValues || offsets[i] > UINT32_MAX - kHuffCounts) {
            TIFFError(tif->tif_name, "Bad Huffman table %lu for field \"%s\"", static_cast<unsigned long>(i),
                      fieldName(dp.de_tag));
            return 0;
        }
        const TIFFDirEntry values{dp.de_tag, TIFF_BYTE, nvalues, offsets[i] + kHuffCounts};
        if (!DirFetchData(tif, values, {table + kHuffCounts, nvalues}))
            return 0;
        table += kHuffCounts + nvalues;
    }
    return 1;
}

void DirMissing(TIFF* tif, const char* name) {
    TIFFError(tif->tif_name, "TIFF directory is missing required \"%s\" field", name);
}

// Step 3 of reading: the entries of the directory at `off`, and the link to
// the next one (into tif_nextdiroff, only when the entries were read). Null
// after reporting when they cannot be read.
Owned<TIFFDirEntry> DirLoad(TIFF* tif, uint32_t off, uint16_t& n) {
    const uint64_t size = fileSize(tif);
    uint16_t count = 0;
    if (isMapped(tif)) {
        if (uint64_t{off} + 2 > size) {
            TIFFError(tif->tif_name, "Can not read TIFF directory count");
            return nullptr;
        }
        std::memcpy(&count, tif->tif_base + off, 2);
    } else {
        if (!SeekOK(tif, off)) {
            TIFFError(tif->tif_name, "Seek error accessing TIFF directory");
            return nullptr;
        }
        if (!ReadOK(tif, &count, 2)) {
            TIFFError(tif->tif_name, "Can not read TIFF directory count");
            return nullptr;
        }
    }
    if (swabs(tif))
        TIFFSwabShort(&count);
    const uint64_t entriesEnd = uint64_t{off} + 2 + uint64_t{count} * sizeof(TIFFDirEntry);
    // The entries must lie in the file before room is made for them.
    if (entriesEnd > size) {
        TIFFError(tif->tif_name, "Can not read TIFF directory");
        return nullptr;
    }
    Owned<TIFFDirEntry> dir = DirAllocArray<TIFFDirEntry>(tif, count, "to read TIFF directory");
    if (!dir)
        return nullptr;
    const auto entryBytes = static_cast<int32_t>(count * sizeof(TIFFDirEntry));
    uint32_t link = 0;
    if (isMapped(tif)) {
        std::memcpy(dir.get(), tif->tif_base + off + 2, static_cast<size_t>(entryBytes));
        if (entriesEnd + 4 <= size)
            std::memcpy(&link, tif->tif_base + entriesEnd, 4);
    } else {
        if (!ReadOK(tif, dir.get(), entryBytes)) {
            TIFFError(tif->tif_name, "Can not read TIFF directory");
            return nullptr;
        }
        if (!ReadOK(tif, &link, 4))
            link = 0;
    }
    if (swabs(tif))
        TIFFSwabLong(&link);
    tif->tif_nextdiroff = link;
    n = count;
    return dir;
}

bool isFirstPassTag(uint16_t tag) {
    switch (tag) {
    case TIFFTAG_IMAGEWIDTH:
    case TIFFTAG_IMAGELENGTH:
    case TIFFTAG_IMAGEDEPTH:
    case TIFFTAG_TILEWIDTH:
    case TIFFTAG_TILELENGTH:
    case TIFFTAG_TILEDEPTH:
    case TIFFTAG_PLANARCONFIG:
    case TIFFTAG_ROWSPERSTRIP:
    case TIFFTAG_SAMPLESPERPIXEL:
        return true;
    default:
        return false;
    }
}

// Step 5: checks every entry against the field table and stores the fields
// that shape the image. Ignored and finished entries get kDoneTag.
bool DirFirstPass(TIFF* tif, std::span<TIFFDirEntry> entries) {
    TIFFDirectory& td = tif->tif_dir;
    const TIFFFieldInfo* fip = tiffFieldInfo;
    bool warnedOrder = false;
    for (TIFFDirEntry& dp : entries) {
        if (swabs(tif)) {
            TIFFSwabShort(&dp.de_tag);
            TIFFSwabShort(&dp.de_type);
            TIFFSwabLong(&dp.de_count);
            TIFFSwabLong(&dp.de_offset);
        }
        if (dp.de_tag < fip->field_tag) {
            if (!warnedOrder) {
                TIFFWarning(tif->tif_name, "invalid TIFF directory; tags are not sorted in ascending order");
                warnedOrder = true;
            }
            fip = tiffFieldInfo;
        }
        while (fip->field_tag != 0 && fip->field_tag < dp.de_tag)
            ++fip;
        if (fip->field_tag == 0 || fip->field_tag != dp.de_tag) {
            TIFFWarning(tif->tif_name, "unknown field with tag %d (0x%x) ignored", dp.de_tag, dp.de_tag);
            dp.de_tag = kDoneTag;
            fip = tiffFieldInfo;
            continue;
        }
        if (fip->field_bit == FIELD_IGNORE) {
            dp.de_tag = kDoneTag;
            continue;
        }
        // Rows of one tag are adjacent: step through them to the entry's type.
        while (dp.de_type != fip->field_type) {
            const TIFFFieldInfo* row = fip++;
            if (fip->field_tag == 0 || fip->field_tag != dp.de_tag) {
                TIFFWarning(tif->tif_name, "wrong data type %d for \"%s\"; tag ignored", dp.de_type, row->field_name);
                dp.de_tag = kDoneTag;
                break;
            }
        }
        if (dp.de_tag == kDoneTag)
            continue;
        if (fip->field_readcount != TIFF_VARIABLE) {
            const uint32_t expected = fip->field_readcount == TIFF_SPP
                                          ? td.td_samplesperpixel
                                          : static_cast<uint32_t>(fip->field_readcount);
            if (!DirCheckCount(tif, dp, expected)) {
                dp.de_tag = kDoneTag;
                continue;
            }
        }
        if (isFirstPassTag(dp.de_tag)) {
            if (!DirFetchTagValue(tif, dp))
                return false;
            dp.de_tag = kDoneTag;
            continue;
        }
        switch (dp.de_tag) {
        case TIFFTAG_STRIPOFFSETS:
        case TIFFTAG_STRIPBYTECOUNTS:
        case TIFFTAG_TILEOFFSETS:
        case TIFFTAG_TILEBYTECOUNTS:
            TIFFSetFieldBit(td, fip->field_bit);
            break;
        case TIFFTAG_EXTRASAMPLES:
            DirFetchExtraSamples(tif, dp); // the directory is read whether or not it is stored
            dp.de_tag = kDoneTag;
            break;
        default:
            break;
        }
    }
    return true;
}

// Step 6: the required fields and the strip or tile layout.
bool DirSetupLayout(TIFF* tif) {
    TIFFDirectory& td = tif->tif_dir;
    if (!TIFFFieldSet(td, FIELD_IMAGEDIMENSIONS)) {
        DirMissing(tif, "ImageLength");
        return false;
    }
    if (!TIFFFieldSet(td, FIELD_PLANARCONFIG)) {
        DirMissing(tif, "PlanarConfiguration");
        return false;
    }
    if (!TIFFFieldSet(td, FIELD_TILEDIMENSIONS)) {
        if (td.td_rowsperstrip == kWholeImage)
            td.td_stripsperimage = td.td_imagelength != 0 ? 1 : 0;
        else
            td.td_stripsperimage = quelva::howMany(td.td_imagelength, td.td_rowsperstrip);
        td.td_tilewidth = td.td_imagewidth;
        td.td_tilelength = td.td_rowsperstrip;
        td.td_tiledepth = td.td_imagedepth;
        tif->tif_flags &= ~TIFF_ISTILED;
    } else {
        td.td_stripsperimage = TIFFNumberOfTiles(tif);
        // TIFFNumberOfTiles yields 0 for an empty image, and also after it has
        // reported a count that does not fit in 32 bits.
        const bool empty = td.td_imagewidth == 0 || td.td_imagelength == 0 || td.td_imagedepth == 0 ||
                           td.td_tilewidth == 0 || td.td_tilelength == 0 || td.td_tiledepth == 0;
        if (td.td_stripsperimage == 0 && !empty)
            return false;
        tif->tif_flags |= TIFF_ISTILED;
    }
    td.td_nstrips = td.td_stripsperimage;
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE) {
        quelva::CheckedSize c(tif, "TIFFReadDirectory");
        td.td_nstrips = c.mul(td.td_stripsperimage, td.td_samplesperpixel);
        if (!c.ok())
            return false;
    }
    if (!TIFFFieldSet(td, FIELD_STRIPOFFSETS)) {
        DirMissing(tif, isTiled(tif) ? "TileOffsets" : "StripOffsets");
        return false;
    }
    return true;
}

bool isColorTableTag(uint16_t tag) { return tag == TIFFTAG_COLORMAP || tag == TIFFTAG_TRANSFERFUNCTION; }

// Step 7 for one entry. False when the whole read fails.
bool DirSecondPassEntry(TIFF* tif, const TIFFDirEntry& dp) {
    TIFFDirectory& td = tif->tif_dir;
    switch (dp.de_tag) {
    case TIFFTAG_BITSPERSAMPLE:
    case TIFFTAG_COMPRESSION:
    case TIFFTAG_MINSAMPLEVALUE:
    case TIFFTAG_MAXSAMPLEVALUE:
        return DirSetSampleField(tif, dp, false);
    case TIFFTAG_SAMPLEFORMAT:
    case TIFFTAG_DATATYPE:
        return DirSetSampleField(tif, dp, true);
    case TIFFTAG_STRIPOFFSETS:
    case TIFFTAG_TILEOFFSETS:
        return DirFetchStripArray(tif, dp, td.td_nstrips, &td.td_stripoffset);
    case TIFFTAG_STRIPBYTECOUNTS:
    case TIFFTAG_TILEBYTECOUNTS:
        return DirFetchStripArray(tif, dp, td.td_nstrips, &td.td_stripbytecount);
    case TIFFTAG_COLORMAP:
    case TIFFTAG_TRANSFERFUNCTION:
        DirFetchColorTables(tif, dp);
        break;
    case TIFFTAG_PAGENUMBER:
    case TIFFTAG_HALFTONEHINTS:
    case TIFFTAG_DOTRANGE:
    case TIFFTAG_YCBCRSUBSAMPLING:
        DirFetchPair(tif, dp);
        break;
    case TIFFTAG_REFERENCEBLACKWHITE:
        DirFetchRefBlackWhite(tif, dp);
        break;
    case TIFFTAG_JPEGQTABLES:
        DirKeepTablesIfLoaded(td, DirFetchQTables(tif, dp), &td.td_qmatrix, FIELD_JPEGQTABLES);
        break;
    case TIFFTAG_JPEGDCTABLES:
        DirKeepTablesIfLoaded(td, DirFetchHuffTables(tif, dp, &td.td_dctab), &td.td_dctab, FIELD_JPEGDCTABLES);
        break;
    case TIFFTAG_JPEGACTABLES:
        DirKeepTablesIfLoaded(td, DirFetchHuffTables(tif, dp, &td.td_actab), &td.td_actab, FIELD_JPEGACTABLES);
        break;
    case TIFFTAG_OLDSUBFILETYPE: {
        const uint32_t v = DirInlineValue(tif, dp);
        if (v == OFILETYPE_REDUCEDIMAGE)
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t{FILETYPE_REDUCEDIMAGE});
        else if (v == OFILETYPE_PAGE)
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t{FILETYPE_PAGE});
        break;
    }
    default:
        DirFetchTagValue(tif, dp);
        break;
    }
    return true;
}

// Step 7, in file order. A colour table that a directory out of tag order
// lists before BitsPerSample waits until the end: its size depends on
// BitsPerSample.
bool DirSecondPass(TIFF* tif, std::span<const TIFFDirEntry> entries) {
    size_t bitsEnd = 0; // one past the last BitsPerSample entry
    for (size_t i = 0; i < entries.size(); i++)
        if (entries[i].de_tag == TIFFTAG_BITSPERSAMPLE)
            bitsEnd = i + 1;
    auto waits = [&](size_t i) { return i < bitsEnd && isColorTableTag(entries[i].de_tag); };
    for (bool late : {false, true})
        for (size_t i = 0; i < entries.size(); i++)
            if (entries[i].de_tag != kDoneTag && waits(i) == late && !DirSecondPassEntry(tif, entries[i]))
                return false;
    return true;
}

// Replaces the byte count of a single strip by an estimate: the whole rows of
// an uncompressed image, or, for compressed data, what the file holds beyond
// the header and the directory.
bool DirEstimateByteCounts(TIFF* tif, std::span<const TIFFDirEntry> entries, uint16_t n) {
    TIFFDirectory& td = tif->tif_dir;
    Owned<uint32_t> counts = DirAllocArray<uint32_t>(tif, 1, "for \"StripByteCounts\" array");
    if (!counts)
        return false;
    if (td.td_compression == COMPRESSION_NONE) {
        quelva::CheckedSize c(tif, "DirEstimateByteCounts");
        const uint32_t rowBits = c.mul(c.mul(td.td_imagewidth, td.td_bitspersample), td.td_samplesperpixel);
        counts[0] = c.mul(quelva::howMany(rowBits, 8), td.td_imagelength);
        if (!c.ok())
            return false;
    } else {
        const int64_t size = static_cast<int64_t>(fileSize(tif));
        // Header 8, entry count 2, link 4, the entries, and their values.
        int64_t used = 14 + 12 * int64_t{n};
        for (const TIFFDirEntry& dp : entries)
            if (valueBytes(dp) > 4)
                used += static_cast<int64_t>(valueBytes(dp));
        int64_t count = std::max<int64_t>(size - used, 0);
        if (td.td_nstrips > 0 && td.td_stripoffset[0] + count > size)
            count = std::max<int64_t>(size - td.td_stripoffset[0], 0);
        counts[0] = static_cast<uint32_t>(count);
    }
    _TIFFfree(td.td_stripbytecount);
    td.td_stripbytecount = counts.release();
    TIFFSetFieldBit(td, FIELD_STRIPBYTECOUNTS);
    // RowsPerStrip is never 0: an empty image keeps its (default) value.
    if (!TIFFFieldSet(td, FIELD_ROWSPERSTRIP) && td.td_imagelength != 0)
        td.td_rowsperstrip = td.td_imagelength;
    return true;
}

// Step 8: the colour map of palette images, and the strip byte counts.
bool DirCheckStrips(TIFF* tif, std::span<const TIFFDirEntry> entries, uint16_t n) {
    TIFFDirectory& td = tif->tif_dir;
    if (td.td_photometric == PHOTOMETRIC_PALETTE && !TIFFFieldSet(td, FIELD_COLORMAP)) {
        DirMissing(tif, "Colormap");
        return false;
    }
    if (!TIFFFieldSet(td, FIELD_STRIPBYTECOUNTS)) {
        if (td.td_nstrips > 1) {
            DirMissing(tif, "StripByteCounts");
            return false;
        }
        TIFFWarning(tif->tif_name, "TIFF directory is missing required \"%s\" field, calculating from imagelength",
                    "StripByteCounts");
        return DirEstimateByteCounts(tif, entries, n);
    }
    if (td.td_nstrips == 1) {
        const int64_t room = static_cast<int64_t>(fileSize(tif)) - td.td_stripoffset[0];
        if (td.td_stripbytecount[0] == 0 ||
            (td.td_compression == COMPRESSION_NONE && td.td_stripbytecount[0] > room)) {
            TIFFWarning(tif->tif_name, "Bogus \"%s\" field, ignoring and calculating from imagelength",
                        "StripByteCounts");
            return DirEstimateByteCounts(tif, entries, n);
        }
    }
    return true;
}

// Cuts the one strip of an uncompressed image into strips of about
// kChopStripBytes (at least one row each), so that scanline reading never
// needs the whole image in memory. Left as it is when that cannot be done.
bool DirChopStrip(TIFF* tif) {
    TIFFDirectory& td = tif->tif_dir;
    uint32_t rowBytes = 0;
    if (!TIFFVTileSizeChecked(tif, 1, rowBytes))
        return false;
    uint32_t rowsPerStrip = 1;
    uint32_t stripBytes = rowBytes;
    if (rowBytes != 0 && rowBytes <= kChopStripBytes) {
        rowsPerStrip = kChopStripBytes / rowBytes;
        stripBytes = rowsPerStrip * rowBytes;
    }
    const uint32_t bytecount = td.td_stripbytecount[0];
    const uint32_t offset = td.td_stripoffset[0];
    // Nothing to cut: a row of 0 bytes, or a strip no file of 32-bit offsets can hold.
    if (rowBytes == 0 || bytecount == 0 || uint64_t{offset} + bytecount > UINT32_MAX)
        return true;
    // The strip's bytes cut into pieces of stripBytes, the last one what
    // remains. A strip too short for the image stays whole (reading fails
    // where its bytes end): cutting it would leave rows without the strip
    // entries that TIFFNumberOfStrips counts.
    const uint32_t nstrips = quelva::howMany(bytecount, stripBytes);
    if (nstrips < quelva::howMany(td.td_imagelength, rowsPerStrip))
        return true;
    Owned<uint32_t> counts = DirAllocArray<uint32_t>(tif, nstrips, "for chopped \"StripByteCounts\" array");
    if (!counts)
        return true;
    Owned<uint32_t> offsets = DirAllocArray<uint32_t>(tif, nstrips, "for chopped \"StripOffsets\" array");
    if (!offsets)
        return true;
    uint32_t left = bytecount;
    for (uint32_t s = 0; s < nstrips; s++) {
        const uint32_t bytes = std::min(stripBytes, left);
        offsets[s] = offset + (bytecount - left);
        counts[s] = bytes;
        left -= bytes;
    }
    td.td_nstrips = td.td_stripsperimage = nstrips;
    td.td_rowsperstrip = td.td_tilelength = rowsPerStrip;
    _TIFFfree(td.td_stripoffset);
    _TIFFfree(td.td_stripbytecount);
    td.td_stripoffset = offsets.release();
    td.td_stripbytecount = counts.release();
    return true;
}

// The row (and, for tiles, tile) size of the image must be representable:
// the sizes report their own overflow, which fails the read.
bool DirCheckSizes(TIFF* tif, uint32_t& scanline, uint32_t& tileSize) {
    const TIFFDirectory& td = tif->tif_dir;
    scanline = TIFFScanlineSize(tif);
    const bool emptyRow = td.td_imagewidth == 0 || td.td_bitspersample == 0;
    if (scanline == 0 && !emptyRow)
        return false; // a row of more than 32 bits of bits
    tileSize = 0;
    if (!isTiled(tif))
        return true;
    if (!TIFFVTileSizeChecked(tif, td.td_tilelength, tileSize))
        return false;
    if (tileSize > INT32_MAX) {
        TIFFError(tif->tif_name, "Integer overflow in %s", "TIFFTileSize");
        return false;
    }
    return true;
}

// Steps 5 to 11 on the loaded entries: the fields, the strip layout and the
// sizes of a row and a tile. False when the directory cannot be used.
bool DirReadFields(TIFF* tif, std::span<TIFFDirEntry> entries, uint32_t& scanline, uint32_t& tileSize) {
    const auto n = static_cast<uint16_t>(entries.size());
    if (!DirFirstPass(tif, entries) || !DirSetupLayout(tif) || !DirSecondPass(tif, entries) ||
        !DirCheckStrips(tif, entries, n))
        return false;
    TIFFDirectory& td = tif->tif_dir;
    if (!TIFFFieldSet(td, FIELD_MAXSAMPLEVALUE))
        td.td_maxsamplevalue = td.td_bitspersample >= 32 ? UINT32_MAX : (uint32_t{1} << td.td_bitspersample) - 1;
    if (!TIFFFieldSet(td, FIELD_COMPRESSION))
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // Only strips are chopped: a chopped tile would no longer match the tile
    // size that tile reading decodes.
    if (!isTiled(tif) && td.td_nstrips == 1 && td.td_compression == COMPRESSION_NONE &&
        td.td_tilewidth == td.td_imagewidth && !DirChopStrip(tif))
        return false;
    return DirCheckSizes(tif, scanline, tileSize);
}

// A directory that failed to read keeps the fields it got but loses its
// strips (or tiles): its sizes are 0, so decoding a row of it would succeed
// without delivering anything. Every read of its image data fails instead,
// with the out-of-range message.
void DirDropStrips(TIFF* tif) {
    TIFFDirectory& td = tif->tif_dir;
    _TIFFfree(td.td_stripoffset);
    _TIFFfree(td.td_stripbytecount);
    td.td_stripoffset = nullptr;
    td.td_stripbytecount = nullptr;
    td.td_nstrips = 0;
    TIFFClrFieldBit(td, FIELD_STRIPOFFSETS);
    TIFFClrFieldBit(td, FIELD_STRIPBYTECOUNTS);
}

} // namespace

extern "C" int TIFFReadDirectory(TIFF* tif) {
    const uint32_t off = tif->tif_nextdiroff;
    if (off == 0) {
        tif->tif_diroff = 0;
        return 0;
    }
    // A directory that the chain loops back to, or whose entries cannot be
    // read, leaves the handle as it was: the current directory, its codec,
    // tif_diroff and tif_curdir. Asking again then fails the same way, at the
    // same index, instead of counting the failed directory once more.
    const int index = tif->tif_curdir + 1;
    if (!TIFFRecordDirOffset(tif, static_cast<uint32_t>(index), off, "TIFFReadDirectory"))
        return 0; // the chain loops back on a directory already read
    uint16_t n = 0;
    Owned<TIFFDirEntry> dir = DirLoad(tif, off, n);
    if (!dir)
        return 0;
    tif->tif_diroff = off;
    if (tif->tif_cleanup)
        tif->tif_cleanup(tif);
    tif->tif_curdir = index;

    tif->tif_flags &= ~TIFF_BEENWRITING;
    TIFFFreeDirectory(tif);
    TIFFDefaultDirectory(tif);
    // A file without PlanarConfiguration is contiguous.
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    uint32_t scanline = 0;
    uint32_t tileSize = 0;
    const bool ok = DirReadFields(tif, {dir.get(), n}, scanline, tileSize);
    dir.reset();
    if (!ok)
        DirDropStrips(tif);

    // The positions and sizes of the previous directory no longer apply,
    // whether or not this one could be read: a failed directory gets sizes of
    // 0, so that nothing is decoded into buffers sized for the old one.
    tif->tif_row = -1;
    tif->tif_curstrip = -1;
    tif->tif_col = -1;
    tif->tif_curtile = -1;
    tif->tif_tilesize = ok ? static_cast<int32_t>(tileSize) : 0;
    tif->tif_scanlinesize = ok ? scanline : 0;
    return ok ? 1 : 0;
}
