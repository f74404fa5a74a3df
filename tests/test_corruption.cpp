// Systematic corruption: valid files the library writes - every codec (none,
// LZW with and without the predictor, PackBits, Group 3 1-D and 2-D, Group 4)
// and layout (strips, tiles, separate planes, several directories) - and
// hand-built files of the codecs it only decodes (CCITT RLE and RLE/W,
// ThunderScan, NeXT; both byte orders) are cut at every length, have bits
// flipped in their header, directories and data, and have the fields of every
// directory entry overwritten (types, counts, offsets, and the values of the
// dimensions, BitsPerSample, SamplesPerPixel and the other fields that steer
// decoding). Each result is opened and read in full: every field, every
// strip, tile and scanline, the RGBA image and the printed directory. Each
// call must either succeed or fail with a message; the sanitizer builds check
// that nothing is read or written out of bounds on the way.
//
// The reading is the fuzz targets' own (fuzz/*.h), whose checks report a
// call that failed without an error as a finding.
#include "../fuzz/open_walk.h"
#include "../fuzz/print.h"
#include "../fuzz/read_data.h"
#include "../fuzz/rgba_input.h"
#include "../fuzz/seeds.h"

#include "dir_parse.h"
#include "fax_support.h"
#include "tiff_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Seeds of fuzz/seeds.h, a few of each codec and layout, mostly under 2 KB.
constexpr std::array kFiles = {
    "none-grey8-strips-fields",
    "none-rgb8-separate-strips-fields",
    "none-grey4-miniswhite-tiles-by-position",
    "lzw-rgb8-scanlines",
    "lzw-predictor-rgb8-tiles-fields",
    "lzw-predictor-rgba8-separate-strips-fields",
    "packbits-palette2-tiles-fields",
    "packbits-grey16-alpha-strips-fields",
    "g3-bilevel-strips",
    "g3-2d-bilevel-tiles-lsb-fields",
    "g4-bilevel-miniswhite-strips-lsb-fields",
    "three-images",
    "ccittrle-bilevel-strips",
    "ccittrlew-bilevel-strips-mm",
    "thunderscan-grey4-strips",
    "next-grey2-strips-mm",
};

// Files up to this size (all of the above) are cut at every length; larger
// ones at about this many lengths, evenly spread.
constexpr uint32_t kEveryLengthUpTo = 4096;

// ---- Files of the codecs the library only decodes ---------------------------------------------

constexpr uint32_t kHandWidth = 16;
constexpr uint32_t kHandRows = 8;
constexpr uint32_t kHandRowsPerStrip = 3;

// A stripped image of 16 x 8 pixels, three rows to a strip, whose strips hold
// `rows` (the coded bytes of each row) gathered three at a time.
Bytes handBuilt(quelva_test::ByteOrder order, uint16_t compression, uint16_t bits, uint16_t photometric,
                const std::vector<Bytes>& rows) {
    std::vector<Bytes> strips;
    for (uint32_t r = 0; r < rows.size(); ++r) {
        if (r % kHandRowsPerStrip == 0)
            strips.emplace_back();
        strips.back().insert(strips.back().end(), rows[r].begin(), rows[r].end());
    }
    quelva_test::TiffBuilder b(order);
    auto& d = b.addDirectory();
    d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {kHandWidth}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {kHandRows});
    d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {bits}).add(TIFFTAG_COMPRESSION, TIFF_SHORT, {compression});
    d.add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {photometric}).add(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {kHandRowsPerStrip});
    b.addStrips(d, strips);
    return b.build();
}

// Modified Huffman rows: white 4, black 4, white 8; then white 16 (a row
// ending without a black run), byte or word aligned.
std::vector<Bytes> ccittRleRows(uint32_t align) {
    std::vector<Bytes> rows;
    for (uint32_t r = 0; r < kHandRows; ++r) {
        Bytes row = quelva_test::fax::bitBytes(r % 2 ? "101010" : "1011" "011" "10011");
        row.resize((row.size() + align - 1) / align * align, 0);
        rows.push_back(row);
    }
    return rows;
}

// ThunderScan rows: a raw pixel and a run of 7, twice; then raw pixels with
// 2-bit and 3-bit deltas.
std::vector<Bytes> thunderScanRows() {
    std::vector<Bytes> rows;
    for (uint32_t r = 0; r < kHandRows; ++r) {
        const auto v = static_cast<uint8_t>(r * 2);
        rows.push_back(r % 2 ? Bytes{0xC3, 0x07, static_cast<uint8_t>(0xC0 | v), 0x07}
                             : Bytes{0xC4, 0x45, 0x45, 0x9E, 0x9E, 0xC7, 0x03, 0xC8, 0x07});
    }
    return rows;
}

// NeXT rows: runs; a literal row; a literal span inside a white row.
std::vector<Bytes> nextRows() {
    const std::array<Bytes, 3> kinds = {Bytes{0x04, 0x84, 0x44, 0xC4}, Bytes{0x00, 0x1B, 0xE4, 0x55, 0xAA},
                                        Bytes{0x40, 0x00, 0x01, 0x00, 0x02, 0xAB, 0xCD}};
    std::vector<Bytes> rows;
    for (uint32_t r = 0; r < kHandRows; ++r)
        rows.push_back(kinds[r % kinds.size()]);
    return rows;
}

Bytes handBuiltFile(const std::string& name) {
    using quelva_test::ByteOrder;
    if (name == "ccittrle-bilevel-strips")
        return handBuilt(ByteOrder::Little, COMPRESSION_CCITTRLE, 1, PHOTOMETRIC_MINISWHITE, ccittRleRows(1));
    if (name == "ccittrlew-bilevel-strips-mm")
        return handBuilt(ByteOrder::Big, COMPRESSION_CCITTRLEW, 1, PHOTOMETRIC_MINISBLACK, ccittRleRows(2));
    if (name == "thunderscan-grey4-strips")
        return handBuilt(ByteOrder::Little, COMPRESSION_THUNDERSCAN, 4, PHOTOMETRIC_MINISBLACK, thunderScanRows());
    if (name == "next-grey2-strips-mm")
        return handBuilt(ByteOrder::Big, COMPRESSION_NEXT, 2, PHOTOMETRIC_MINISBLACK, nextRows());
    return {};
}

Bytes validFile(const std::string& name) {
    if (Bytes hand = handBuiltFile(name); !hand.empty())
        return hand;
    for (const quelva_fuzz::Seed& seed : quelva_fuzz::seedDescriptions()) {
        if (seed.name != name)
            continue;
        quelva_fuzz::MemoryFile file;
        const Bytes& d = seed.description;
        if (!quelva_fuzz::writeImages(quelva_fuzz::describedImages(d.data(), d.size()), file))
            return {};
        return file.bytes();
    }
    return {};
}

std::vector<std::string>& findings() {
    static std::vector<std::string> list;
    return list;
}

// Opens and reads `bytes` in full in every way; the findings made on the way.
// `variant` picks how (from a mapped file or not, the image data whole or in
// parts) so that the variants of one file cover both.
std::vector<std::string> readFully(const Bytes& bytes, uint32_t variant) {
    quelva_fuzz::findingHandler() = [](const char* message) { findings().emplace_back(message); };
    findings().clear();
    const uint8_t* data = bytes.data();
    const uint8_t mapped = variant & 1;
    quelva_fuzz::openAndWalk(data, bytes.size(), mapped);
    quelva_fuzz::readAllData(data, bytes.size(), static_cast<uint8_t>(mapped | ((variant & 2) << 1)));
    quelva_fuzz::printEveryDirectory(data, bytes.size(), static_cast<uint8_t>(mapped | 2));
    quelva_fuzz::convertEveryDirectory(data, bytes.size());
    return findings();
}

// Every finding fails the test, named by the file and the corruption.
void expectClean(const Bytes& bytes, uint32_t variant, const std::string& what) {
    for (const std::string& f : readFully(bytes, variant))
        ADD_FAILURE() << what << ": " << f;
}

// ---- Writing into a file of either byte order ------------------------------------------------

void put16(Bytes& b, const quelva_test::RawFile& raw, uint32_t off, uint32_t v) {
    if (off + 2 > b.size())
        return;
    b[off + (raw.big() ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
    b[off + (raw.big() ? 1 : 0)] = static_cast<uint8_t>(v);
}

void put32(Bytes& b, const quelva_test::RawFile& raw, uint32_t off, uint32_t v) {
    if (off + 4 > b.size())
        return;
    put16(b, raw, off + (raw.big() ? 0 : 2), v >> 16);
    put16(b, raw, off + (raw.big() ? 2 : 0), v & 0xFFFF);
}

// Overwrites every value of a SHORT or LONG entry with v.
void putValues(Bytes& b, const quelva_test::RawFile& raw, const quelva_test::RawEntry& e, uint32_t v) {
    const uint32_t width = e.type == TIFF_SHORT ? 2 : 4;
    const uint32_t base = uint64_t{width} * e.count <= 4 ? e.position + 8 : e.field;
    for (uint32_t i = 0; i < e.count && i < 16; ++i)
        width == 2 ? put16(b, raw, base + 2 * i, v) : put32(b, raw, base + 4 * i, v);
}

// ---- The corruptions -------------------------------------------------------------------------

struct Corruption {
    std::string what;
    Bytes bytes;
};

std::vector<Corruption> truncations(const Bytes& file) {
    const auto size = static_cast<uint32_t>(file.size());
    const uint32_t step = size <= kEveryLengthUpTo ? 1 : size / kEveryLengthUpTo + 1;
    std::vector<Corruption> out;
    for (uint32_t n = 0; n < size; n += n < 64 ? 1 : step)
        out.push_back({"cut to " + std::to_string(n) + " bytes", Bytes(file.begin(), file.begin() + n)});
    return out;
}

// Flips: every bit of the header; bits 0 and 7 and the whole byte of every
// byte of every directory (count, entries, link); the whole byte at 64
// places spread over the rest of the file (strip data, out-of-line values).
std::vector<Corruption> bitFlips(const Bytes& file, const quelva_test::RawFile& raw) {
    std::vector<Corruption> out;
    auto flip = [&](uint32_t off, uint8_t mask) {
        Bytes b = file;
        b[off] ^= mask;
        out.push_back({"byte " + std::to_string(off) + " ^ " + std::to_string(mask), std::move(b)});
    };
    for (uint32_t off = 0; off < 8; ++off)
        for (int bit = 0; bit < 8; ++bit)
            flip(off, static_cast<uint8_t>(1u << bit));
    std::vector<bool> inDirectory(file.size(), false);
    for (const quelva_test::RawDir& d : raw.dirs()) {
        const uint32_t end = std::min<uint32_t>(d.offset + 2 + 12 * static_cast<uint32_t>(d.entries.size()) + 4,
                                                static_cast<uint32_t>(file.size()));
        for (uint32_t off = d.offset; off < end; ++off) {
            inDirectory[off] = true;
            for (uint8_t mask : {0x01, 0x80, 0xFF})
                flip(off, mask);
        }
    }
    const auto size = static_cast<uint32_t>(file.size());
    for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t off = 8 + static_cast<uint32_t>(uint64_t{size - 8} * i / 64);
        if (!inDirectory[off])
            flip(off, 0xFF);
    }
    return out;
}

// Values written into the fields that steer layout and decoding.
struct FieldValues {
    uint16_t tag;
    std::vector<uint32_t> values;
};

const std::vector<FieldValues>& steeringValues() {
    static const std::vector<FieldValues> table = {
        {TIFFTAG_IMAGEWIDTH, {0, 1, 2, 15, 17, 1000, 65535, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF}},
        {TIFFTAG_IMAGELENGTH, {0, 1, 2, 15, 17, 1000, 65535, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF}},
        {TIFFTAG_TILEWIDTH, {0, 1, 15, 16, 32, 48, 0x10000, 0x7FFFFFF0, 0xFFFFFFF0}},
        {TIFFTAG_TILELENGTH, {0, 1, 15, 16, 32, 48, 0x10000, 0x7FFFFFF0, 0xFFFFFFF0}},
        {TIFFTAG_ROWSPERSTRIP, {0, 1, 2, 3, 7, 19, 21, 65535, 0x7FFFFFFF, 0xFFFFFFFF}},
        {TIFFTAG_BITSPERSAMPLE, {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 32, 33, 64, 0xFFFF}},
        {TIFFTAG_SAMPLESPERPIXEL, {0, 1, 2, 3, 4, 5, 8, 0xFFFF}},
        {TIFFTAG_COMPRESSION,
         {0, 1, 2, 3, 4, 5, 6, 7, 32766, 32771, 32773, 32809, 0xFFFF}},
        {TIFFTAG_PHOTOMETRIC, {0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFFFF}},
        {TIFFTAG_PLANARCONFIG, {0, 1, 2, 3}},
        {TIFFTAG_PREDICTOR, {0, 1, 2, 3}},
        {TIFFTAG_FILLORDER, {0, 1, 2, 3}},
        {TIFFTAG_GROUP3OPTIONS, {0, 1, 2, 3, 4, 5, 7, 0xFFFFFFFF}},
        {TIFFTAG_EXTRASAMPLES, {0, 1, 2, 0xFFFF}},
        {TIFFTAG_ORIENTATION, {0, 1, 4, 5, 8, 9}},
        {TIFFTAG_STRIPOFFSETS, {0, 1, 8, 0x7FFFFFFF, 0xFFFFFFFF}},
        {TIFFTAG_STRIPBYTECOUNTS, {0, 1, 3, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF}},
        {TIFFTAG_TILEOFFSETS, {0, 1, 8, 0x7FFFFFFF, 0xFFFFFFFF}},
        {TIFFTAG_TILEBYTECOUNTS, {0, 1, 3, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF}},
    };
    return table;
}

// Overwrites of every entry's type, count and value field, of the steering
// fields' values, of each directory's entry count and link, and of the
// header's first-directory offset.
std::vector<Corruption> fieldOverwrites(const Bytes& file, const quelva_test::RawFile& raw) {
    const auto size = static_cast<uint32_t>(file.size());
    std::vector<Corruption> out;
    auto change = [&](const std::string& what, auto&& edit) {
        Bytes b = file;
        edit(b);
        out.push_back({what, std::move(b)});
    };
    for (uint32_t v : {0u, 1u, 7u, 8u, size - 2, size, 0xFFFFFFFFu})
        change("first directory at " + std::to_string(v), [&](Bytes& b) { put32(b, raw, 4, v); });
    for (size_t k = 0; k < raw.dirs().size(); ++k) {
        const quelva_test::RawDir& d = raw.dirs()[k];
        const std::string dir = "directory " + std::to_string(k) + " ";
        const auto n = static_cast<uint32_t>(d.entries.size());
        for (uint32_t v : {0u, 1u, n - 1, n + 1, 0xFFFFu})
            change(dir + "entry count " + std::to_string(v), [&](Bytes& b) { put16(b, raw, d.offset, v); });
        const uint32_t link = d.offset + 2 + 12 * n;
        for (uint32_t v : {d.offset, 8u, 1u, size, 0xFFFFFFFFu})
            change(dir + "link " + std::to_string(v), [&](Bytes& b) { put32(b, raw, link, v); });
        for (const quelva_test::RawEntry& e : d.entries) {
            const std::string entry = dir + "tag " + std::to_string(e.tag) + " ";
            for (uint32_t t : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 11u, 12u, 13u, 0xFFFFu})
                if (t != e.type)
                    change(entry + "type " + std::to_string(t), [&](Bytes& b) { put16(b, raw, e.position + 2, t); });
            for (uint32_t c : {0u, 1u, 2u, e.count - 1, e.count + 1, 2 * e.count, 0x10000u, 0x7FFFFFFFu, 0xFFFFFFFFu})
                if (c != e.count)
                    change(entry + "count " + std::to_string(c), [&](Bytes& b) { put32(b, raw, e.position + 4, c); });
            for (uint32_t v : {0u, 1u, 0xFFFFu, size - 1, size, size + 1, 0x7FFFFFFFu, 0xFFFFFFFFu})
                change(entry + "value field " + std::to_string(v), [&](Bytes& b) { put32(b, raw, e.position + 8, v); });
            if (e.type != TIFF_SHORT && e.type != TIFF_LONG)
                continue;
            for (const FieldValues& f : steeringValues())
                if (f.tag == e.tag)
                    for (uint32_t v : f.values)
                        change(entry + "values " + std::to_string(v), [&](Bytes& b) { putValues(b, raw, e, v); });
        }
    }
    return out;
}

class Corrupted : public testing::TestWithParam<const char*> {};

// The files start out valid: every strip or tile decodes, so that what the
// corruptions break is reached.
TEST_P(Corrupted, TheValidFileDecodesWhole) {
    const Bytes file = validFile(GetParam());
    ASSERT_FALSE(file.empty());
    quelva_fuzz::MessageCount::install();
    quelva_fuzz::MemoryFile memory(file.data(), file.size(), false);
    TIFF* tif = memory.open("valid.tif", "r");
    ASSERT_NE(tif, nullptr);
    do {
        const bool tiled = TIFFIsTiled(tif);
        std::vector<uint8_t> buf(tiled ? TIFFTileSize(tif) : TIFFStripSize(tif));
        const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_GT(tiled ? TIFFReadEncodedTile(tif, i, buf.data(), -1) : TIFFReadEncodedStrip(tif, i, buf.data(), -1), 0)
                << (tiled ? "tile " : "strip ") << i << " of directory " << TIFFCurrentDirectory(tif) << ": "
                << quelva_fuzz::MessageCount::lastError();
        }
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
}

TEST_P(Corrupted, EveryTruncationSucceedsOrFailsWithAMessage) {
    const Bytes file = validFile(GetParam());
    ASSERT_FALSE(file.empty()) << GetParam() << " is not among the seeds, or was not written";
    uint32_t variant = 0;
    for (const Corruption& c : truncations(file))
        expectClean(c.bytes, variant++, c.what);
}

TEST_P(Corrupted, EveryBitFlipSucceedsOrFailsWithAMessage) {
    const Bytes file = validFile(GetParam());
    ASSERT_FALSE(file.empty());
    const quelva_test::RawFile raw(file);
    ASSERT_FALSE(raw.dirs().empty());
    uint32_t variant = 0;
    for (const Corruption& c : bitFlips(file, raw))
        expectClean(c.bytes, variant++, c.what);
}

TEST_P(Corrupted, EveryFieldOverwriteSucceedsOrFailsWithAMessage) {
    const Bytes file = validFile(GetParam());
    ASSERT_FALSE(file.empty());
    const quelva_test::RawFile raw(file);
    ASSERT_FALSE(raw.dirs().empty());
    uint32_t variant = 0;
    for (const Corruption& c : fieldOverwrites(file, raw))
        expectClean(c.bytes, variant++, c.what);
}

INSTANTIATE_TEST_SUITE_P(EveryCodecAndLayout, Corrupted, testing::ValuesIn(kFiles),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

} // namespace
