// Malformed and hostile directories: truncations, offsets and counts beyond
// the file, chains that loop, strip arrays of the wrong length, sizes whose
// products overflow 32 bits, and more than 65535 strips or tiles. Every case
// runs in both byte orders, through the read procedure and through a mapped
// file: each must fail with an error message (or read correctly), never
// crash, hang or allocate what the file cannot hold.
#include "capture.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

using quelva_test::ByteOrder;
using quelva_test::Bytes;
using quelva_test::MemoryTiff;
using quelva_test::MessageCapture;
using quelva_test::TiffBuilder;

namespace {

// A 4 x 3 8-bit grey image in one-row strips (three of them unless told
// otherwise): the strip arrays of several strips are out of line, every other
// value inline.
TiffBuilder::Dir& smallImage(TiffBuilder& b, uint32_t rowsPerStrip = 1) {
    TiffBuilder::Dir& d = b.addDirectory();
    d.add(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {4}).add(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {3});
    d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}).add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_MINISBLACK});
    d.add(TIFFTAG_ROWSPERSTRIP, TIFF_SHORT, {rowsPerStrip});
    std::vector<Bytes> strips;
    // Steps through the rows a strip at a time, and the last strip takes only the rows that are
    // left. A rowsPerStrip of 1 gives strips of 4 bytes filled with 0x10, 0x11 and 0x12; 3 gives a
    // single strip of 12 bytes. It must not be 0, or the loop would never advance.
    for (uint32_t row = 0; row < 3; row += rowsPerStrip)
        strips.push_back(Bytes(4 * std::min<uint32_t>(rowsPerStrip, 3 - row), static_cast<uint8_t>(0x10 + row)));
    b.addStrips(d, strips);
    return d;
}

// The size must be smaller than the input for this to cut anything: resize would pad a larger size
// with zero bytes.
Bytes truncated(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

// One row of the table: make fills a fresh builder, in whichever byte order the test runs, and
// returns the finished file.
struct HostileCase {
    // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::function<Bytes(TiffBuilder&)> make;
    const char* error; // the first error, exactly
};

// The test parameter is an index into this table, and the suite takes its range from std::size, so
// a new row is run without further registration.
const HostileCase kHostileCases[] = {
    {"HeaderTruncated", [](TiffBuilder& b) { smallImage(b); return truncated(b.build(), 5); },
     "Cannot read TIFF header"},
    {"EntryCountTruncated",
     [](TiffBuilder& b) {
         smallImage(b);
         // A directory opens with a two-byte entry count; keeping one byte past its offset leaves
         // half of that count.
         return truncated(b.build(), b.layout().dirs[0].offset + 1);
     },
     "Can not read TIFF directory count"},
    {"EntriesTruncated",
     [](TiffBuilder& b) {
         smallImage(b);
         // Keeps the two-byte count, three whole 12-byte entries and 5 bytes of the fourth, so the
         // count reads well and the entries do not.
         return truncated(b.build(), b.layout().dirs[0].offset + 2 + 12 * 3 + 5);
     },
     "Can not read TIFF directory"},
    {"OutOfLineValuesTruncated",
     [](TiffBuilder& b) {
         smallImage(b);
         const auto layout = b.layout();
         // The cut falls six bytes into the out-of-line array. The entry itself is whole, so the
         // error must come from fetching the values.
         return truncated(b.build(), layout.dirs[0].entry(TIFFTAG_STRIPBYTECOUNTS).valueOffset + 6);
     },
     "Error fetching data for field \"StripByteCounts\""},
    {"DirectoryBeyondFile", [](TiffBuilder& b) { smallImage(b); b.firstDirectory(0x7FFFFFF0); return b.build(); },
     "Can not read TIFF directory count"},
    {"DirectoryAtLastOffset", [](TiffBuilder& b) { smallImage(b); b.firstDirectory(0xFFFFFFFF); return b.build(); },
     "Can not read TIFF directory count"},
    {"EntryCountLargerThanFile",
     [](TiffBuilder& b) {
         // 65535 entries of 12 bytes would take 786420 bytes. The count itself is readable, so the
         // failure comes one step later than in the cases where the count is missing.
         smallImage(b).entryCount(0xFFFF);
         return b.build();
     },
     "Can not read TIFF directory"},
    {"StripOffsetsBeyondFile",
     [](TiffBuilder& b) {
         // Three LONGs take 12 bytes, and 0xFFFFFFF8 + 12 wraps to 4 in 32 bits. An end position
         // computed that way would seem to lie inside the file.
         smallImage(b).remove(TIFFTAG_STRIPOFFSETS).addField(TIFFTAG_STRIPOFFSETS, TIFF_LONG, 3, 0xFFFFFFF8);
         return b.build();
     },
     "Error fetching data for field \"StripOffsets\""},
    {"StripCountFarLargerThanFile",
     [](TiffBuilder& b) {
         // 2^30 strips are claimed and listed: 4 GB of offsets in a tiny file.
         TiffBuilder::Dir& d = smallImage(b).remove(TIFFTAG_IMAGELENGTH).remove(TIFFTAG_STRIPOFFSETS);
         // With one row per strip, the length calls for exactly as many strips as the entry lists,
         // so the count agrees and only the size is wrong. That size, 0x40000000 * 4, is 2^32 and
         // would be 0 in 32 bits.
         d.add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {0x40000000}).addField(TIFFTAG_STRIPOFFSETS, TIFF_LONG, 0x40000000, 8);
         d.remove(TIFFTAG_STRIPBYTECOUNTS).addField(TIFFTAG_STRIPBYTECOUNTS, TIFF_SHORT, 0x40000000, 8);
         return b.build();
     },
     "Error fetching data for field \"StripOffsets\""},
    {"ShortStripCountFarLargerThanFile",
     [](TiffBuilder& b) {
         TiffBuilder::Dir& d = smallImage(b).remove(TIFFTAG_IMAGELENGTH).remove(TIFFTAG_STRIPBYTECOUNTS);
         // As SHORTs, 0x7FFFFFFF values take 0xFFFFFFFE bytes, which still fits in 32 bits. Unlike
         // the LONG case above, nothing wraps here, so the array has to be refused for its sheer
         // size.
         d.add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {0x7FFFFFFF}).addField(TIFFTAG_STRIPBYTECOUNTS, TIFF_SHORT,
                                                                      0x7FFFFFFF, 8);
         d.remove(TIFFTAG_STRIPOFFSETS).addField(TIFFTAG_STRIPOFFSETS, TIFF_SHORT, 0x7FFFFFFF, 8);
         return b.build();
     },
     "Error fetching data for field \"StripOffsets\""},
    {"StripOffsetsTooShort",
     [](TiffBuilder& b) {
         // The image has three strips but only two offsets. Both values load without trouble; it
         // is the count that makes the field unusable.
         smallImage(b).remove(TIFFTAG_STRIPOFFSETS).add(TIFFTAG_STRIPOFFSETS, TIFF_LONG, {8, 12});
         return b.build();
     },
     "TIFF directory has an unusable \"StripOffsets\" field"},
    {"StripByteCountsTooLong",
     [](TiffBuilder& b) {
         // The opposite mismatch: four byte counts for three strips.
         smallImage(b).remove(TIFFTAG_STRIPBYTECOUNTS).add(TIFFTAG_STRIPBYTECOUNTS, TIFF_SHORT, {4, 4, 4, 4});
         return b.build();
     },
     "TIFF directory has an unusable \"StripByteCounts\" field"},
    {"PerSampleCountHuge",
     [](TiffBuilder& b) {
         // The expected error is about the field, not about fetching its data, so the count has to
         // be judged before any attempt to load the values.
         smallImage(b).remove(TIFFTAG_BITSPERSAMPLE).addField(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 0xFFFFFFFF, 8);
         return b.build();
     },
     "TIFF directory has an unusable \"BitsPerSample\" field"},
    {"WidthTimesBitsOverflows",
     [](TiffBuilder& b) {
         // 0x20000000 pixels of 8 bits make 2^32 bits per row, one more than 32 bits can hold.
         smallImage(b).remove(TIFFTAG_IMAGEWIDTH).add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {0x20000000});
         return b.build();
     },
     "Integer overflow in TIFFScanlineSize"},
    {"SamplesTimesWidthOverflows",
     [](TiffBuilder& b) {
         TiffBuilder::Dir& d = smallImage(b).remove(TIFFTAG_IMAGEWIDTH).remove(TIFFTAG_BITSPERSAMPLE);
         // Width times samples is 0x08000000 * 4 = 2^29 and still fits; the further factor of 8
         // bits takes the row to 2^32 bits.
         d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {0x08000000}).add(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {4});
         d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8, 8, 8, 8});
         return b.build();
     },
     "Integer overflow in TIFFScanlineSize"},
    {"BitsTimesWidthOverflows",
     [](TiffBuilder& b) {
         TiffBuilder::Dir& d = smallImage(b).remove(TIFFTAG_IMAGEWIDTH).remove(TIFFTAG_BITSPERSAMPLE);
         // 65538 * 65535 is 2^32 + 65534, so a wrapped product would be 65534: neither zero nor
         // otherwise conspicuous, and far too small for the row.
         d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {65538}).add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {65535});
         return b.build();
     },
     "Integer overflow in TIFFScanlineSize"},
    {"WidthTimesLengthOverflowsEstimate",
     [](TiffBuilder& b) {
         TiffBuilder::Dir& d = b.addDirectory();
         // There is no StripByteCounts field, so the sizes have to be estimated from the image.
         // One row is 65536 bytes and fits, but 65536 rows of it come to 2^32 bytes.
         d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {65536}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {65536});
         d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}).add(TIFFTAG_STRIPOFFSETS, TIFF_LONG, {8});
         return b.build();
     },
     "Integer overflow in DirEstimateByteCounts"},
    {"StripCountTimesPlanesOverflows",
     [](TiffBuilder& b) {
         TiffBuilder::Dir& d = b.addDirectory();
         d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {1}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {0xFFFFFFFF});
         d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8, 8}).add(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {2});
         d.add(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {1}).add(TIFFTAG_PLANARCONFIG, TIFF_SHORT, {PLANARCONFIG_SEPARATE});
         // One row per strip gives 0xFFFFFFFF strips per plane, and two planes wrap to 0xFFFFFFFE.
         // The entry claims exactly that count, so a wrapped product would agree with the array
         // and the mismatch check could not catch it.
         d.addField(TIFFTAG_STRIPOFFSETS, TIFF_LONG, 0xFFFFFFFE, 8);
         return b.build();
     },
     "Integer overflow in TIFFReadDirectory"},
    {"TileCountOverflows",
     [](TiffBuilder& b) {
         TiffBuilder::Dir& d = b.addDirectory();
         // Each direction needs 0xFFFFFFF0 / 16 = 0x0FFFFFFF tiles. Either number fits in 32 bits,
         // their product does not.
         d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {0xFFFFFFF0}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {0xFFFFFFF0});
         d.add(TIFFTAG_TILEWIDTH, TIFF_SHORT, {16}).add(TIFFTAG_TILELENGTH, TIFF_SHORT, {16});
         d.add(TIFFTAG_TILEOFFSETS, TIFF_LONG, {8});
         return b.build();
     },
     "Integer overflow in TIFFNumberOfTiles"},
    {"TileSizeOverflows",
     [](TiffBuilder& b) {
         TiffBuilder::Dir& d = b.addDirectory();
         d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {16}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {16});
         d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8});
         // The image needs only one tile, so the tile count is harmless. A tile row is 65536
         // bytes, and 65536 such rows reach 2^32 bytes.
         d.add(TIFFTAG_TILEWIDTH, TIFF_LONG, {65536}).add(TIFFTAG_TILELENGTH, TIFF_LONG, {65536});
         d.add(TIFFTAG_TILEOFFSETS, TIFF_LONG, {8}).add(TIFFTAG_TILEBYTECOUNTS, TIFF_LONG, {4});
         return b.build();
     },
     "Integer overflow in TIFFVTileSize"},
};

using HostileParam = std::tuple<ByteOrder, bool, size_t>;

// The parameters are the byte order, whether the file is mapped, and the index into kHostileCases.
class HostileDirs : public ::testing::TestWithParam<HostileParam> {};

TEST_P(HostileDirs, FailsWithError) {
    const auto [order, mapped, index] = GetParam();
    const HostileCase& c = kHostileCases[index];
    TiffBuilder b(order);
    Bytes bytes = c.make(b);
    // Has to exist before the file is opened, because the errors under test are raised during the
    // open.
    MessageCapture capture;
    MemoryTiff file(std::move(bytes), mapped);
    EXPECT_FALSE(file);
    // An assertion rather than an expectation, since the next lines index the first error.
    ASSERT_FALSE(capture.errors.empty());
    EXPECT_EQ(capture.errors[0].text, c.error);
    EXPECT_EQ(capture.errors[0].module, "mem.tif");
}

// Gives names such as II_Read_HeaderTruncated or MM_Mapped_TileSizeOverflows, so a failure shows
// the byte order, the access mode and the case.
std::string hostileName(const ::testing::TestParamInfo<HostileParam>& info) {
    const auto [order, mapped, index] = info.param;
    return std::string(order == ByteOrder::Big ? "MM_" : "II_") + (mapped ? "Mapped_" : "Read_") +
           kHostileCases[index].name;
}

// Every case runs in each combination of byte order and access mode: 2 * 2 * 20 = 80 tests for the
// twenty rows of the table.
INSTANTIATE_TEST_SUITE_P(Cases, HostileDirs,
                         ::testing::Combine(::testing::Values(ByteOrder::Little, ByteOrder::Big),
                                            ::testing::Bool(),
                                            ::testing::Range<size_t>(0, std::size(kHostileCases))),
                         hostileName);

// The parameters are the byte order and whether the file is mapped; each test builds its own file.
class HostileFiles : public ::testing::TestWithParam<std::tuple<ByteOrder, bool>> {};

// A link cut off after the entries ends the chain; the directory still reads.
TEST_P(HostileFiles, LinkTruncated) {
    const auto [order, mapped] = GetParam();
    TiffBuilder b(order);
    smallImage(b, 3); // one strip: every value inline
    // The second directory gives the first one a link that is not zero. Without it, a lost link
    // would look the same as the normal end of a chain.
    b.addDirectory().add(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {1});
    const auto layout = b.layout();
    // The four-byte link follows the count and the 12-byte entries, so cutting at entriesEnd + 2
    // leaves half of it.
    const uint32_t entriesEnd = layout.dirs[0].offset + 2 + 12 * static_cast<uint32_t>(layout.dirs[0].entries.size());
    MessageCapture capture;
    MemoryTiff file(truncated(b.build(), entriesEnd + 2), mapped);
    ASSERT_TRUE(file) << capture.firstError();
    // The damaged link must count as zero, the end of the chain, and not as the two bytes that
    // survived.
    EXPECT_EQ(file.get()->tif_nextdiroff, 0u);
    EXPECT_EQ(TIFFLastDirectory(file.get()), 1);
}

// Strip data cut off: the directory reads, the missing strip fails, the others read.
TEST_P(HostileFiles, StripDataTruncated) {
    const auto [order, mapped] = GetParam();
    TiffBuilder b(order);
    TiffBuilder::Dir& d = smallImage(b);
    // Placeholder offsets of the final type and count. They give the layout its final size, so end
    // can be measured first and the real values put in afterwards without moving anything.
    d.remove(TIFFTAG_STRIPOFFSETS).add(TIFFTAG_STRIPOFFSETS, TIFF_LONG, {0, 0, 0});
    const uint32_t end = b.layout().size; // the strips go behind everything else
    d.remove(TIFFTAG_STRIPOFFSETS).add(TIFFTAG_STRIPOFFSETS, TIFF_LONG, {end, end + 4, end + 8});
    b.writeAt(end, {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3});
    MessageCapture capture;
    // Ten of the twelve strip bytes stay: strips 0 and 1 are whole and strip 2 keeps two of its
    // four bytes.
    MemoryTiff file(truncated(b.build(), end + 10), mapped);
    ASSERT_TRUE(file) << capture.firstError();
    Bytes strip(4);
    EXPECT_EQ(TIFFReadEncodedStrip(file.get(), 1, strip.data(), -1), 4);
    EXPECT_EQ(strip, (Bytes{2, 2, 2, 2}));
    EXPECT_TRUE(capture.errors.empty());
    EXPECT_EQ(TIFFReadEncodedStrip(file.get(), 2, strip.data(), -1), -1);
    EXPECT_FALSE(capture.errors.empty());
}

// Reading forward through a chain that comes back to a directory already read
// stops with an error instead of going round for ever.
TEST_P(HostileFiles, LoopingChainsStop) {
    const auto [order, mapped] = GetParam();
    struct Case {
        size_t dirs;
        size_t loopTo; // the last directory links back to this one
    };
    // The last directory links to itself, to the first one, or into the middle. In the third case
    // the chain runs 0, 1, 2 and then back to 1, so comparing only with the first directory would
    // not be enough.
    for (const Case c : {Case{1, 0}, Case{2, 0}, Case{3, 1}}) {
        TiffBuilder b(order);
        for (size_t i = 0; i < c.dirs; i++)
            smallImage(b);
        // Taken once all directories are in place, since the link written below needs their final
        // offsets.
        const auto layout = b.layout();
        b.dir(c.dirs - 1).link(layout.dirs[c.loopTo].offset);
        MessageCapture capture;
        MemoryTiff file(b.build(), mapped);
        ASSERT_TRUE(file);
        // Opening the file has already read directory 0, so dirs - 1 more reads succeed. With a
        // single directory the very first call must fail.
        for (size_t i = 1; i < c.dirs; i++)
            EXPECT_EQ(TIFFReadDirectory(file.get()), 1) << c.dirs << "/" << i;
        EXPECT_TRUE(capture.errors.empty());
        EXPECT_EQ(TIFFReadDirectory(file.get()), 0) << c.dirs;
        ASSERT_EQ(capture.errors.size(), 1u) << c.dirs;
        EXPECT_EQ(capture.errors[0].module, "TIFFReadDirectory");
        // Asking again keeps failing the same way, and the handle stays on
        // the last directory read.
        EXPECT_EQ(TIFFReadDirectory(file.get()), 0);
        ASSERT_EQ(capture.errors.size(), 2u);
        EXPECT_EQ(capture.errors[1].text, capture.errors[0].text);
        EXPECT_EQ(TIFFCurrentDirectory(file.get()), static_cast<int>(c.dirs - 1));
        EXPECT_EQ(file.get()->tif_diroff, layout.dirs[c.dirs - 1].offset);
    }
}

// After a directory that fails to read, the handle reads nothing, neither
// with the previous directory's sizes nor from strip arrays the failed one did
// load: a caller that goes on reading gets failures, each with a message.
TEST_P(HostileFiles, FailedDirectoryLeavesNothingToRead) {
    const auto [order, mapped] = GetParam();
    struct Case {
        const char* name;
        // Damages the second directory of the file, a small image that is otherwise valid.
        void (*spoil)(TiffBuilder::Dir&);
    };
    const Case cases[] = {
        {"strip arrays unusable",
         [](TiffBuilder::Dir& d) {
             // Two byte counts for three strips.
             d.remove(TIFFTAG_STRIPBYTECOUNTS).add(TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, {4, 4});
         }},
        {"strip arrays loaded, ColorMap missing",
         [](TiffBuilder::Dir& d) {
             // The strip arrays stay valid and can load; the directory fails because a palette
             // image needs a ColorMap and none is given.
             d.remove(TIFFTAG_PHOTOMETRIC).add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_PALETTE});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b(order);
        // The first directory has rows of 1000 bytes, while the reads after the failure pass a
        // buffer of 4. If the old sizes were still in force, those reads could write far past it.
        TiffBuilder::Dir& wide = b.addDirectory();
        wide.add(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {1000}).add(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {1});
        wide.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8});
        b.addStrips(wide, {Bytes(1000, 7)});
        c.spoil(smallImage(b));
        MessageCapture capture;
        MemoryTiff file(b.build(), mapped);
        ASSERT_TRUE(file);
        TIFF* tif = file.get();
        Bytes row(1000);
        // Reads real data first, so the handle holds the wide image's strip state when the next
        // directory fails.
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1);
        EXPECT_EQ(TIFFReadDirectory(tif), 0);
        // The directory number moves on to 1 although the read failed, but no strip is current and
        // the strip arrays cannot be fetched.
        EXPECT_EQ(TIFFCurrentDirectory(tif), 1);
        EXPECT_EQ(TIFFCurrentStrip(tif), -1);
        uint32_t* offsets = nullptr;
        EXPECT_EQ(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets), 0);
        Bytes small(4);
        for (int read = 0; read < 3; ++read) {
            // Clears the earlier messages, so each of the three reads has to report its own
            // failure.
            capture.clear();
            const int32_t got = read == 0   ? TIFFReadScanline(tif, small.data(), 0, 0)
                                : read == 1 ? TIFFReadEncodedStrip(tif, 0, small.data(), -1)
                                            : TIFFReadRawStrip(tif, 0, small.data(), -1);
            EXPECT_EQ(got, -1) << read;
            // A maximum of 0 shows that the handle now has no strips, which puts even strip 0 out
            // of range.
            EXPECT_EQ(capture.firstError(), "mem.tif: 0: Strip out of range, max 0") << read;
        }
    }
}

// Strip and tile numbers are 32-bit: the 70000th strip or tile is found.
TEST_P(HostileFiles, MoreThan65535StripsAndTiles) {
    const auto [order, mapped] = GetParam();
    constexpr uint32_t kCount = 70000;
    auto pattern = [](uint32_t i) { return static_cast<uint8_t>((i * 7) ^ (i >> 8)); };
    for (bool tiles : {false, true}) {
        TiffBuilder b(order);
        TiffBuilder::Dir& d = b.addDirectory();
        // Strips: one 8-bit pixel per row. Tiles: 16 x 16 1-bit tiles of 32 bytes, stacked.
        const uint32_t pieceBytes = tiles ? 32 : 1;
        d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {tiles ? 16u : 1u});
        // Stacked tiles make the image 16 * 70000 = 1120000 rows high, and the strips make it
        // 70000. Both exceed a SHORT, hence the LONG type.
        d.add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {tiles ? 16 * kCount : kCount});
        d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {tiles ? 1u : 8u});
        if (tiles)
            d.add(TIFFTAG_TILEWIDTH, TIFF_SHORT, {16}).add(TIFFTAG_TILELENGTH, TIFF_SHORT, {16});
        else
            d.add(TIFFTAG_ROWSPERSTRIP, TIFF_SHORT, {1});
        std::vector<Bytes> pieces;
        for (uint32_t i = 0; i < kCount; i++)
            pieces.push_back(Bytes(pieceBytes, pattern(i)));
        b.addStrips(d, pieces, TIFF_LONG, tiles);
        MessageCapture capture;
        MemoryTiff file(b.build(), mapped);
        ASSERT_TRUE(file) << capture.firstError();
        TIFF* tif = file.get();
        EXPECT_EQ(tif->tif_dir.td_nstrips, kCount);
        Bytes piece(pieceBytes);
        // The first piece, the two on either side of the 16-bit limit, and the last.
        for (uint32_t i : {0u, 65535u, 65536u, kCount - 1}) {
            const int32_t got = tiles ? TIFFReadEncodedTile(tif, i, piece.data(), -1)
                                      : TIFFReadEncodedStrip(tif, i, piece.data(), -1);
            ASSERT_EQ(got, static_cast<int32_t>(pieceBytes)) << i << ": " << capture.firstError();
            EXPECT_EQ(piece, Bytes(pieceBytes, pattern(i))) << i;
        }
        // Goes the other way, from a pixel position to a number: the top row of the last tile is
        // 16 * 69999 = 1119984.
        const uint32_t last = tiles ? TIFFComputeTile(tif, 0, 16 * (kCount - 1), 0, 0)
                                    : TIFFComputeStrip(tif, kCount - 1, 0);
        EXPECT_EQ(last, kCount - 1);
    }
}

// Cutting a valid file at every length, and overwriting each byte of its
// directory with 0xFF in turn: every open either succeeds or reports an
// error, and whatever opens can have all its strips read without harm.
TEST_P(HostileFiles, EveryTruncationAndCorruption) {
    const auto [order, mapped] = GetParam();
    TiffBuilder b(order);
    // The text and the rational are longer than the four bytes an entry can hold, so the damage
    // below also reaches out-of-line values of other types.
    smallImage(b).addAscii(TIFFTAG_ARTIST, "artist name").add(TIFFTAG_XRESOLUTION, TIFF_RATIONAL, {72, 1});
    const Bytes good = b.build();
    std::vector<Bytes> files;
    for (size_t size = 0; size < good.size(); size++)
        files.push_back(truncated(good, size));
    // Starts at the directory, so the bytes before it keep their values, and runs to the end of
    // the file. Each variant differs from the good file in at most one byte.
    for (size_t pos = b.layout().dirs[0].offset; pos < good.size(); pos++) {
        files.push_back(good);
        files.back()[pos] = 0xFF;
    }
    for (size_t i = 0; i < files.size(); i++) {
        MessageCapture capture;
        MemoryTiff file(files[i], mapped);
        if (!file) {
            EXPECT_FALSE(capture.errors.empty()) << "file " << i;
            continue;
        }
        TIFF* tif = file.get();
        const uint32_t size = TIFFStripSize(tif);
        // A damaged width or rows-per-strip value can open and still declare an enormous strip.
        // The limit of 1 MB keeps the test from allocating a buffer that big.
        if (size > (1u << 20))
            continue; // declared larger than any test strip: not read
        // At least one byte, so that data() points at real storage even when the strip size is 0.
        Bytes buf(std::max<uint32_t>(size, 1));
        // The results are ignored on purpose: a damaged strip may fail or decode to anything, as
        // long as the read stays within the buffer.
        for (uint32_t s = 0; s < tif->tif_dir.td_nstrips; s++)
            TIFFReadEncodedStrip(tif, s, buf.data(), static_cast<int32_t>(buf.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFiles,
                         ::testing::Combine(::testing::Values(ByteOrder::Little, ByteOrder::Big), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<ByteOrder, bool>>& info) {
                             // Gives the four names II_Read, II_Mapped, MM_Read and MM_Mapped.
                             return std::string(std::get<0>(info.param) == ByteOrder::Big ? "MM" : "II") +
                                    (std::get<1>(info.param) ? "_Mapped" : "_Read");
                         });

} // namespace
