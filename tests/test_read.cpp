// Reading image data from hand-made files: scanlines in and out of order,
// decoded and raw strips and tiles, the raw buffer, bit and byte order, and
// strips that lie outside the file. Most cases run on a file read through the
// read procedure and on the same file mapped in memory.
#include "capture.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using quelva_test::ByteOrder;
using quelva_test::Bytes;
using quelva_test::MemoryTiff;
using quelva_test::MessageCapture;
using quelva_test::TiffBuilder;

// As a strip height this means one strip for the whole image: describe() then writes no
// RowsPerStrip tag, and blocks() keeps the value out of its arithmetic.
constexpr uint32_t kAll = 0xFFFFFFFF;

// An uncompressed image whose every strip or tile holds distinct samples.
struct Image {
    // The defaults give 25 rows of 8 bytes in strips of 10 rows, so three strips of 80, 80 and 40
    // bytes. Many tests below have these numbers written into their expectations.
    ByteOrder order = ByteOrder::Little;
    uint32_t width = 8, length = 25, rps = 10;
    uint16_t bps = 8, spp = 1, planar = PLANARCONFIG_CONTIG, fillorder = FILLORDER_MSB2LSB;
    uint16_t compression = COMPRESSION_NONE;
    uint32_t tileWidth = 0, tileLength = 0; // 0: stripped

    bool tiled() const { return tileWidth != 0; }
    // Separate planes store a full set of strips or tiles for each sample; interleaved samples
    // share one set.
    uint32_t planes() const { return planar == PLANARCONFIG_SEPARATE ? spp : 1; }
    // A row is rounded up to whole bytes, and the product is taken in 64 bits so that it cannot
    // wrap. Three 16-bit pixels of one sample make 48 bits, hence 6 bytes. With separate planes
    // the samples are left out, since a row then holds one of them.
    uint32_t rowBytes(uint32_t pixels) const {
        const uint64_t bits = uint64_t{pixels} * bps * (planar == PLANARCONFIG_CONTIG ? spp : 1);
        return static_cast<uint32_t>((bits + 7) / 8);
    }
    // Decoded bytes of each strip or tile, in the machine's byte order.
    std::vector<Bytes> blocks() const {
        // Sizes are listed plane by plane, so an index into the result is also the strip or tile
        // number passed to the library.
        std::vector<uint32_t> sizes;
        if (tiled()) {
            // Both divisions round up, so a partly covered column or row of tiles counts. An image
            // of 60 by 40 in tiles of 16 by 16 gives 75 / 16 = 4 across and 55 / 16 = 3 down, 12
            // in all. Edge tiles keep their full size, unlike a short last strip.
            const uint32_t n = (width + tileWidth - 1) / tileWidth * ((length + tileLength - 1) / tileLength);
            sizes.assign(n * planes(), tileLength * rowBytes(tileWidth));
        } else {
            // 25 rows in strips of 10 give 34 / 10 = 3 strips. The kAll case is split off because
            // length + rps - 1 would wrap in 32 bits.
            const uint32_t per = rps == kAll ? 1 : (length + rps - 1) / rps;
            for (uint32_t p = 0; p < planes(); ++p)
                for (uint32_t s = 0; s < per; ++s) {
                    // The last strip holds what is left: for s = 2, min(10, 25 - 20) = 5 rows.
                    const uint32_t rows = rps == kAll ? length : std::min(rps, length - s * rps);
                    sizes.push_back(rows * rowBytes(width));
                }
        }
        std::vector<Bytes> out;
        for (size_t b = 0; b < sizes.size(); ++b) {
            Bytes block(sizes[b]);
            // Each byte depends on its block and its position: byte 2 of block 1 is 31 + 14 + 0 =
            // 45. The i * 7 term repeats after 256 bytes, and i / 251 shifts the later runs so
            // that they differ from the first. Across blocks the pattern repeats every 256 blocks.
            for (uint32_t i = 0; i < sizes[b]; ++i)
                block[i] = static_cast<uint8_t>(b * 31 + i * 7 + i / 251);
            out.push_back(block);
        }
        return out;
    }
    // The same bytes as stored: values in the file's byte order, bits in its
    // fill order.
    Bytes stored(Bytes block) const {
        // The expected blocks are in little-endian order, so only a big-endian file needs its
        // samples swapped.
        const bool otherOrder = order == ByteOrder::Big; // the tests run on little-endian machines
        // This is the size of a sample in bytes and hides the image's own width inside this
        // method. Single bytes need no swap.
        const uint32_t width = bps == 16 ? 2 : bps == 32 ? 4 : 1;
        if (otherOrder && width > 1)
            for (size_t i = 0; i + width <= block.size(); i += width)
                std::reverse(block.begin() + i, block.begin() + i + width);
        // Bits are reversed within each byte, independently of the sample size. The block was
        // taken by value, so the caller's copy keeps the decoded form.
        if (fillorder == FILLORDER_LSB2MSB)
            TIFFReverseBits(block.data(), static_cast<uint32_t>(block.size()));
        return block;
    }
    // Kept apart from file() so that several images can be put into one builder as successive
    // directories, as the mapped test with two fill orders does.
    void describe(TiffBuilder& b, TiffBuilder::Dir& d) const {
        d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {width}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {length});
        // BitsPerSample carries one value per sample, so three samples need three entries.
        d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, std::vector<uint32_t>(spp, bps));
        d.add(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {spp}).add(TIFFTAG_PLANARCONFIG, TIFF_SHORT, {planar});
        // Three samples are declared as RGB (2), any other number as grey with black at zero (1).
        d.add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {spp == 3u ? 2u : 1u});
        d.add(TIFFTAG_COMPRESSION, TIFF_SHORT, {compression}).add(TIFFTAG_FILLORDER, TIFF_SHORT, {fillorder});
        if (tiled())
            d.add(TIFFTAG_TILEWIDTH, TIFF_LONG, {tileWidth}).add(TIFFTAG_TILELENGTH, TIFF_LONG, {tileLength});
        else if (rps != kAll)
            d.add(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {rps});
        std::vector<Bytes> data;
        for (const Bytes& block : blocks())
            data.push_back(stored(block));
        // The last argument tells the builder whether the blocks are tiles or strips; the data go
        // in as stored, after swapping and bit reversal.
        b.addStrips(d, data, TIFF_LONG, tiled());
    }
    Bytes file() const {
        TiffBuilder b(order);
        describe(b, b.addDirectory());
        return b.build();
    }
};

// Counts what the read path does: loads (file reads), codec starts and seeks.
struct Probe {
    // The state is static because the hooks are plain function pointers with no place for an
    // object. Only one handle can therefore be probed at a time.
    static inline int reads = 0;
    static inline int starts = 0;
    static inline std::vector<int32_t> seeks;
    static inline TIFFReadWriteProc read = nullptr;
    static inline TIFFSeekMethod seek = nullptr;

    // Counts the call, then passes it on to the saved procedure, so the data still arrive as
    // usual.
    static int32_t countRead(thandle_t h, void* buf, int32_t n) {
        ++reads;
        return read(h, buf, n);
    }
    // Stands in for the codec's own start hook without calling it, and returns 1 for success.
    static int countStart(TIFF*) {
        ++starts;
        return 1;
    }
    // The recorded number is the count of rows to skip from the decoder's position, not a row
    // number in the image.
    static int countSeek(TIFF* tif, int32_t n) {
        seeks.push_back(n);
        return seek(tif, n);
    }
    // Call this once per handle and after opening it, so that reads of the header and directory
    // are not counted. A second call on the same handle would save countRead as the original
    // procedure, and the hook would then call itself without end.
    static void attach(TIFF* tif) {
        reads = starts = 0;
        seeks.clear();
        read = tif->tif_readproc;
        seek = tif->tif_seek;
        tif->tif_readproc = countRead;
        tif->tif_predecode = countStart;
        // A null seek stays null, because the read path takes that to mean a codec without random
        // access.
        tif->tif_seek = tif->tif_seek ? countSeek : nullptr;
    }
};

// The parameter is false for a file read through the read procedure and true for the same bytes
// mapped in memory.
class Read : public ::testing::TestWithParam<bool> {
protected:
    bool mapped() const { return GetParam(); }
    std::unique_ptr<MemoryTiff> open(const Image& image) { return open(image.file()); }
    // Throws where a test would assert, because a fatal gtest assertion cannot be used in a
    // function that returns a value.
    std::unique_ptr<MemoryTiff> open(Bytes bytes) {
        auto m = std::make_unique<MemoryTiff>(std::move(bytes), mapped());
        if (!*m)
            throw std::runtime_error("the test file does not open");
        // Confirms that the handle really is in the requested mode; otherwise both runs could
        // exercise the same path unnoticed.
        EXPECT_EQ((m->get()->tif_flags & TIFF_MAPPED) != 0, mapped());
        return m;
    }
    // Cuts n rows out of a decoded block, with first counted from the top of that block. The range
    // is not checked, so it must lie inside the block.
    static Bytes rows(const Bytes& strip, uint32_t rowBytes, uint32_t first, uint32_t n = 1) {
        return Bytes(strip.begin() + first * rowBytes, strip.begin() + (first + n) * rowBytes);
    }
};

INSTANTIATE_TEST_SUITE_P(ReadOrMapped, Read, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Mapped" : "Read"; });

TEST_P(Read, ScanlinesInOrderSkippingAndBackwards) {
    const Image image; // 25 rows of 8 bytes in strips of 10
    const auto strips = image.blocks();
    auto m = open(image);
    TIFF* tif = m->get();
    // Attached after opening, so the first strip load counts as read number 1.
    Probe::attach(tif);
    Bytes row(8);
    struct Step {
        uint32_t row;
        int starts, loads;
        std::vector<int32_t> seeks;
    };
    // The counts and seeks add up over the whole sequence. After row 2 the decoder stands at row
    // 3, so row 7 skips 4. Row 5 lies behind, so the strip restarts and skips 5 from its top
    // without a new load. Row 15 loads strip 1, which begins at row 10, and skips 5; row 24 loads
    // strip 2 and skips 4.
    const Step steps[] = {
        {0, 1, 1, {}}, {1, 1, 1, {}}, {2, 1, 1, {}}, // in order: one load, no seek
        {7, 1, 1, {4}},                              // forward inside the strip
        {5, 2, 1, {4, 5}},                           // backwards: restart, seek from row 0
        {15, 3, 2, {4, 5, 5}},                       // next strip: load, seek from row 10
        {24, 4, 3, {4, 5, 5, 4}},                    // the short last strip
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.row);
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), s.row, 0), 1);
        EXPECT_EQ(row, rows(strips[s.row / 10], 8, s.row % 10));
        EXPECT_EQ(Probe::starts, s.starts);
        EXPECT_EQ(Probe::seeks, s.seeks);
        // The current row is the next one to be decoded, one past the row just returned.
        EXPECT_EQ(TIFFCurrentRow(tif), static_cast<int32_t>(s.row + 1));
        // Loads are counted through the read procedure, so the figure is compared only for the
        // file that is read, not for the mapped one.
        if (!mapped()) {
            EXPECT_EQ(Probe::reads, s.loads);
        }
    }
    MessageCapture capture;
    // Rows run from 0 to 24, so 25 is the first one refused.
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 25, 0), -1);
    EXPECT_EQ(capture.firstError(), "mem.tif: 25: Row out of range, max 25");
}

// A strip read decodes the whole strip; its scanlines are then read by
// starting the strip again, not from where the strip read stopped.
TEST_P(Read, ScanlinesAfterAStripReadOfTheSameStrip) {
    const Image image;
    const auto strips = image.blocks();
    auto m = open(image);
    TIFF* tif = m->get();
    Bytes strip(80), row(8);
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), 80);
    EXPECT_EQ(TIFFCurrentRow(tif), 0);
    // Row 3 needs a skip, row 4 follows on directly and row 0 goes backwards, so the restarted
    // strip is tried in all three directions.
    for (uint32_t r : {3u, 4u, 0u}) {
        SCOPED_TRACE(r);
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1);
        EXPECT_EQ(row, rows(strips[0], 8, r));
    }
    // Eight bytes are exactly one row, so row 1 looks like the natural next one. It must still
    // come out right after a partial strip read.
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), 8), 8); // part of it
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), 1, 0), 1);
    EXPECT_EQ(row, rows(strips[0], 8, 1));
}

TEST_P(Read, ACodecWithoutSeekReadsRowsOnlyInOrder) {
    const Image image;
    auto m = open(image);
    TIFF* tif = m->get();
    // With the hook removed, any request that would have to skip rows must fail.
    tif->tif_seek = nullptr;
    Bytes row(8);
    for (uint32_t r = 0; r < 4; ++r)
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1);
    MessageCapture capture;
    // The decoder stands at row 4, so row 5 would mean skipping one row.
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 5, 0), -1);
    EXPECT_EQ(capture.firstError(), "mem.tif: Compression algorithm does not support random access");
    EXPECT_EQ(TIFFCurrentStrip(tif), 0); // the strip stays loaded
    capture.clear();
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1); // restarting the strip needs no seek
    EXPECT_EQ(row, rows(image.blocks()[0], 8, 0));
    // Row 13 is row 3 of strip 1. Loading that strip puts the decoder at row 10, and the three
    // rows between cannot be skipped.
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 13, 0), -1); // not the first row of a fresh strip
    EXPECT_EQ(capture.firstError(), "mem.tif: Compression algorithm does not support random access");
}

TEST_P(Read, SeparatePlanes) {
    Image image;
    image.width = 4;
    image.length = 100;
    image.rps = 30;
    image.spp = 3;
    image.planar = PLANARCONFIG_SEPARATE;
    // 100 rows in strips of 30 make 4 strips per plane, and three planes make 12.
    const auto strips = image.blocks();
    ASSERT_EQ(strips.size(), 12u);
    auto m = open(image);
    TIFF* tif = m->get();
    for (uint32_t s = 0; s < 12; ++s) {
        SCOPED_TRACE(s);
        Bytes out(120, 0xEE);
        const int32_t expected = s % 4 == 3 ? 40 : 120; // the last strip of each plane holds 10 rows
        ASSERT_EQ(TIFFReadEncodedStrip(tif, s, out.data(), -1), expected);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + expected), strips[s]);
    }
    Bytes row(4);
    // The strip is 35 / 30 = 1 within the plane plus 2 * 4 for the two planes before it, and the
    // row is 35 - 30 = 5.
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), 35, 2), 1); // strip 9, its row 5
    EXPECT_EQ(row, rows(strips[9], 4, 5));
    MessageCapture capture;
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 35, 3), -1);
    EXPECT_EQ(capture.firstError(), "mem.tif: 3: Sample out of range, max 3");

    // Samples are now interleaved, so a row takes 4 * 3 = 12 bytes and row 35 is row 5 of strip 1
    // whatever sample is named.
    image.planar = PLANARCONFIG_CONTIG; // the sample is not checked then
    auto contig = open(image);
    Bytes wide(12);
    EXPECT_EQ(TIFFReadScanline(contig->get(), wide.data(), 35, 7), 1);
    EXPECT_EQ(wide, rows(image.blocks()[1], 12, 5));
}

TEST_P(Read, RequestedSizes) {
    const Image image;
    const auto strips = image.blocks();
    auto m = open(image);
    TIFF* tif = m->get();
    struct Case {
        int32_t size, decoded, raw;
    };
    // The negative sizes ask for the whole strip, a size above 80 is cut to 80, and 0 succeeds
    // with nothing delivered. The strip is uncompressed, so the decoded and raw counts agree.
    const Case cases[] = {{-1, 80, 80}, {30, 30, 30}, {0, 0, 0}, {500, 80, 80}, {-7, 80, 80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes out(100, 0xEE);
        ASSERT_EQ(TIFFReadEncodedStrip(tif, 1, out.data(), c.size), c.decoded);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.decoded), Bytes(strips[1].begin(), strips[1].begin() + c.decoded));
        // The byte just after the delivered data must still hold the filler, which shows that no
        // write ran past the count. The buffer has 100 bytes so that this position exists even
        // after a full strip of 80.
        EXPECT_EQ(out[c.decoded], 0xEE);
        Bytes raw(100, 0xEE);
        ASSERT_EQ(TIFFReadRawStrip(tif, 1, raw.data(), c.size), c.raw);
        EXPECT_EQ(Bytes(raw.begin(), raw.begin() + c.raw), Bytes(strips[1].begin(), strips[1].begin() + c.raw));
        EXPECT_EQ(raw[c.raw], 0xEE);
    }
    MessageCapture capture;
    Bytes out(100);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 3, out.data(), -1), -1);
    EXPECT_EQ(capture.firstError(), "mem.tif: 3: Strip out of range, max 3");
    capture.clear();
    EXPECT_EQ(TIFFReadRawStrip(tif, 3, out.data(), -1), -1);
    EXPECT_EQ(capture.firstError(), "mem.tif: 3: Strip out of range, max 3");
}

TEST(ReadBuffer, GrowsInStepsOf1024AndKeepsACallersBuffer) {
    Image image;
    image.width = 100;
    image.length = 60;
    image.rps = 50; // strip 0: 5000 bytes
    const auto strips = image.blocks();
    MemoryTiff m(image.file());
    TIFF* tif = m.get();
    ASSERT_TRUE(tif);
    // A null pointer asks the library to allocate the buffer itself, which also lets it replace
    // the buffer by a larger one later.
    ASSERT_EQ(TIFFReadBufferSetup(tif, nullptr, 4096), 1);
    EXPECT_EQ(tif->tif_rawdatasize, 4096);
    Bytes out(5000);
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), -1), 5000);
    EXPECT_EQ(out, strips[0]);
    // The strip needs 5000 bytes, rounded up to the next multiple of 1024: 5 * 1024 = 5120.
    EXPECT_EQ(tif->tif_rawdatasize, 5120);
    // This flag marks a buffer that the library owns and may resize or free.
    EXPECT_TRUE(tif->tif_flags & TIFF_MYBUFFER);

    Bytes mine(4096);
    // The buffer now belongs to the caller, so the library may not grow it: strip 0 needs 5000
    // bytes and must fail, with pointer and size left as they were.
    ASSERT_EQ(TIFFReadBufferSetup(tif, mine.data(), 4096), 1);
    MessageCapture capture;
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), -1), -1);
    EXPECT_EQ(capture.firstError(), "TIFFFillStrip: mem.tif: Data buffer too small to hold strip 0");
    EXPECT_EQ(tif->tif_rawdata, mine.data());
    EXPECT_EQ(tif->tif_rawdatasize, 4096);
    EXPECT_EQ(TIFFCurrentStrip(tif), -1);
    // A strip that fits is read into the caller's buffer.
    Bytes last(1000);
    // Strip 1 holds the remaining 10 rows of 100 bytes, which fit into 4096.
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 1, last.data(), -1), 1000);
    EXPECT_EQ(last, strips[1]);
    EXPECT_EQ(Bytes(mine.begin(), mine.begin() + 1000), strips[1]);

    capture.clear();
    // A request that cannot be met returns 0 and leaves a recorded size of 0, not the size asked
    // for. The message names scanline 50 because strip 1, read last, begins there.
    EXPECT_EQ(TIFFReadBufferSetup(tif, nullptr, 0xFFFFFFFF), 0);
    EXPECT_EQ(capture.firstError(), "TIFFReadBufferSetup: mem.tif: No space for data buffer at scanline 50");
    EXPECT_EQ(tif->tif_rawdatasize, 0);
}

TEST_P(Read, ReplacingTheBufferMidStripReloadsTheStrip) {
    const Image image;
    auto m = open(image);
    TIFF* tif = m->get();
    Bytes row(8);
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1);
    // Row 1 is next in order, so without a reload the decoder would carry on from data that went
    // away with the old buffer.
    ASSERT_EQ(TIFFReadBufferSetup(tif, nullptr, 8192), 1);
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), 1, 0), 1);
    EXPECT_EQ(row, rows(image.blocks()[0], 8, 1));
}

TEST_P(Read, FillOrderIsReversedOnLoadUnlessTheCodecTakesIt) {
    Image image;
    image.fillorder = FILLORDER_LSB2MSB;
    const auto strips = image.blocks();
    const Bytes file = image.file();
    auto m = open(file);
    TIFF* tif = m->get();
    Bytes out(80);
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), -1), 80);
    EXPECT_EQ(out, strips[0]);
    ASSERT_EQ(TIFFReadRawStrip(tif, 0, out.data(), -1), 80);
    EXPECT_EQ(out, image.stored(strips[0])); // raw reads are never reversed
    // The flag says that the codec deals with the bit order itself, so loading leaves the bits
    // alone. The uncompressed codec just copies them, and the output equals the stored form. Strip
    // 1 is used because it has not been loaded yet and so is filled with the flag set.
    tif->tif_flags |= TIFF_NOBITREV;
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 1, out.data(), -1), 80);
    EXPECT_EQ(out, image.stored(strips[1]));
    // Reversal has to happen in a separate buffer; done in place, it would change the mapped file
    // and spoil later reads of the same strip.
    EXPECT_EQ(m->bytes(), file); // a mapped image is never written into
}

// A mapped file whose first directory is taken in place and whose second
// needs bit reversal: the second must be read into a buffer of its own.
TEST(ReadMapped, ABufferIsFoundWhenInPlaceStripsGiveWayToReversedOnes) {
    Image plain, reversed;
    reversed.fillorder = FILLORDER_LSB2MSB;
    TiffBuilder b;
    plain.describe(b, b.addDirectory());
    reversed.describe(b, b.addDirectory());
    const Bytes file = b.build();
    MemoryTiff m(file, true);
    TIFF* tif = m.get();
    ASSERT_TRUE(tif);
    Bytes out(80);
    // This read has to come first: it leaves the raw data pointer inside the mapping, the state
    // from which the second directory must recover.
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), -1), 80);
    EXPECT_EQ(out, plain.blocks()[0]);
    EXPECT_FALSE(tif->tif_flags & TIFF_MYBUFFER); // taken in place
    ASSERT_EQ(TIFFReadDirectory(tif), 1);
    for (uint32_t s = 0; s < 3; ++s) {
        const int32_t n = s == 2 ? 40 : 80;
        ASSERT_EQ(TIFFReadEncodedStrip(tif, s, out.data(), -1), n);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), reversed.blocks()[s]);
    }
    // The handle has moved from pointing into the mapping to a buffer of its own.
    EXPECT_TRUE(tif->tif_flags & TIFF_MYBUFFER);
    EXPECT_EQ(m.bytes(), file);
}

TEST_P(Read, BothByteOrdersSwap16And32BitSamples) {
    // The 8-bit case shows that single bytes pass unchanged in either order. The expected blocks
    // are the same for both orders, as they are in the machine's order.
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big})
        for (uint16_t bps : {8, 16, 32}) {
            SCOPED_TRACE(testing::Message() << (order == ByteOrder::Big ? "MM " : "II ") << bps);
            Image image;
            image.order = order;
            image.bps = bps;
            image.width = 3; // rows of 3, 6 or 12 bytes
            auto m = open(image);
            TIFF* tif = m->get();
            const auto strips = image.blocks();
            const uint32_t rowBytes = image.rowBytes(3);
            Bytes row(rowBytes);
            // Row 12 is row 2 of strip 1. Scanlines and whole strips are both tried, so swapping
            // must work for a single row as well as for a full block.
            ASSERT_EQ(TIFFReadScanline(tif, row.data(), 12, 0), 1);
            EXPECT_EQ(row, rows(strips[1], rowBytes, 2));
            Bytes strip(strips[2].size());
            ASSERT_EQ(TIFFReadEncodedStrip(tif, 2, strip.data(), -1), static_cast<int32_t>(strip.size()));
            EXPECT_EQ(strip, strips[2]);
        }
}

TEST_P(Read, Tiles) {
    Image image;
    image.width = 60; // 4 tiles across, 3 down, the last ones partly outside
    image.length = 40;
    image.tileWidth = 16;
    image.tileLength = 16;
    const auto tiles = image.blocks();
    ASSERT_EQ(tiles.size(), 12u);
    auto m = open(image);
    TIFF* tif = m->get();
    Bytes out(256, 0xEE);
    // Tile 5 is in the second row of tiles, second column (5 = 1 * 4 + 1), so its top left pixel
    // is at row 16, column 16.
    ASSERT_EQ(TIFFReadEncodedTile(tif, 5, out.data(), -1), 256);
    EXPECT_EQ(out, tiles[5]);
    EXPECT_EQ(TIFFCurrentTile(tif), 5);
    EXPECT_EQ(tif->tif_row, 16);
    EXPECT_EQ(tif->tif_col, 16);
    // Pixel (59, 39) falls in tile column 59 / 16 = 3 and tile row 39 / 16 = 2, hence tile 2 * 4 +
    // 3 = 11, which starts at row 32, column 48.
    ASSERT_EQ(TIFFReadTile(tif, out.data(), 59, 39, 0, 0), 256); // an edge tile is stored whole
    EXPECT_EQ(out, tiles[11]);
    EXPECT_EQ(tif->tif_row, 32);
    EXPECT_EQ(tif->tif_col, 48);
    ASSERT_EQ(TIFFReadEncodedTile(tif, 2, out.data(), 100), 100);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), Bytes(tiles[2].begin(), tiles[2].begin() + 100));
    ASSERT_EQ(TIFFReadRawTile(tif, 3, out.data(), -1), 256);
    EXPECT_EQ(out, tiles[3]);

    // The calls are kept as functions so that each runs later, under a message capture of its own.
    struct Refused {
        const char* what;
        std::function<int32_t()> call;
        const char* message;
    };
    Bytes row(60);
    const Refused refused[] = {
        {"tile number", [&] { return TIFFReadEncodedTile(tif, 12, out.data(), -1); },
         "mem.tif: 12: Tile out of range, max 12"},
        {"raw tile number", [&] { return TIFFReadRawTile(tif, 12, out.data(), -1); },
         "mem.tif: 12: Tile out of range, max 12"},
        {"pixel", [&] { return TIFFReadTile(tif, out.data(), 60, 0, 0, 0); }, "mem.tif: Col 60 out of range, max 60"},
        {"scanline", [&] { return TIFFReadScanline(tif, row.data(), 0, 0); },
         "mem.tif: Can not read scanlines from a tiled image"},
        {"strip", [&] { return TIFFReadEncodedStrip(tif, 0, out.data(), -1); },
         "mem.tif: Can not read scanlines from a tiled image"},
        {"raw strip", [&] { return TIFFReadRawStrip(tif, 0, out.data(), -1); },
         "mem.tif: Can not read scanlines from a tiled image"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        MessageCapture capture;
        EXPECT_EQ(r.call(), -1);
        EXPECT_EQ(capture.firstError(), r.message);
    }

    auto stripped = open(Image{});
    // The opposite mismatch: both tile calls share one signature, so a single loop covers them on
    // a stripped image.
    for (auto call : {TIFFReadEncodedTile, TIFFReadRawTile}) {
        MessageCapture capture;
        EXPECT_EQ(call(stripped->get(), 0, out.data(), -1), -1);
        EXPECT_EQ(capture.firstError(), "mem.tif: Can not read tiles from a stripped image");
    }
}

// Strip records that point outside the file fail with a message, without
// allocating for them, and leave the handle usable.
TEST_P(Read, StripsOutsideTheFileFailCleanly) {
    const Image image;
    const Bytes file = image.file();
    const auto size = static_cast<uint32_t>(file.size());
    struct Case {
        const char* what;
        uint32_t offset, count;
    };
    // The records of strip 1 are replaced by these. The second ends 5 bytes past the file. In the
    // last, 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which looks like a place inside the file, so a
    // bounds test that adds the two in 32 bits would accept it.
    const Case cases[] = {
        {"offset beyond the end", size + 100, 10},
        {"runs past the end", size - 5, 10},
        {"count far larger than the file", 8, 0xFFFFFF00},
        {"offset and count wrap 32 bits", 0xFFFFFFF0, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = open(file);
        TIFF* tif = m->get();
        // Only the directory in memory is changed, after opening; each case therefore takes a
        // fresh handle on the same bytes.
        tif->tif_dir.td_stripoffset[1] = c.offset;
        tif->tif_dir.td_stripbytecount[1] = c.count;
        Bytes out(80);
        MessageCapture capture;
        EXPECT_EQ(TIFFReadEncodedStrip(tif, 1, out.data(), -1), -1);
        // The wording depends on the path: the mapped file is checked against its size and names
        // the strip, while the other reports a failed read at the current row, still -1 as nothing
        // has been decoded.
        EXPECT_EQ(capture.firstError(), mapped() ? "TIFFFillStrip: mem.tif: Read error on strip 1"
                                                 : "TIFFFillStrip: mem.tif: Read error at scanline -1");
        EXPECT_EQ(TIFFCurrentStrip(tif), -1);
        // The raw buffer must not have been enlarged to a claimed count such as 0xFFFFFF00.
        EXPECT_LE(static_cast<uint32_t>(tif->tif_rawdatasize), size);
        capture.clear();
        EXPECT_EQ(TIFFReadRawStrip(tif, 1, out.data(), -1), -1);
        EXPECT_EQ(capture.firstError(), mapped() ? "TIFFReadRawStrip: mem.tif: Seek error at scanline -1, strip 1"
                                                 : "TIFFReadRawStrip: mem.tif: Read error at scanline -1");
        capture.clear();
        Bytes row(8);
        // Row 12 lies in strip 1, so the scanline path meets the same bad record.
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), 12, 0), -1);
        EXPECT_FALSE(capture.errors.empty());
        // The other strips still read.
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), 3, 0), 1);
        EXPECT_EQ(row, rows(image.blocks()[0], 8, 3));
    }
}

// An empty strip needs no bytes: read, it is empty wherever it is said to
// start; only the mapped image, which has no bytes beyond its end, refuses an
// offset past it.
TEST_P(Read, AnEmptyStripBeyondTheEndIsEmpty) {
    const Image image;
    const Bytes file = image.file();
    auto m = open(file);
    TIFF* tif = m->get();
    tif->tif_dir.td_stripoffset[1] = static_cast<uint32_t>(file.size()) + 100;
    tif->tif_dir.td_stripbytecount[1] = 0;
    Bytes out(80);
    MessageCapture capture;
    // Reading succeeds with a count of 0, while the mapped file gives -1 because the offset alone
    // is already out of bounds.
    EXPECT_EQ(TIFFReadRawStrip(tif, 1, out.data(), -1), mapped() ? -1 : 0);
    EXPECT_EQ(capture.firstError(), mapped() ? "TIFFReadRawStrip: mem.tif: Seek error at scanline -1, strip 1" : "");
}

// A caller's buffer too small for the strip is the first thing said, even of
// a strip that also lies outside the file.
TEST_P(Read, ACallersBufferTooSmallIsReportedFirst) {
    const Image image;
    const Bytes file = image.file();
    auto m = open(file);
    TIFF* tif = m->get();
    tif->tif_flags &= ~TIFF_MAPPED; // read into the caller's buffer, not in place
    // The buffer of 16 bytes cannot hold the strip of 80, so the size check fails before the bad
    // offset is reached.
    Bytes mine(16), out(80);
    ASSERT_EQ(TIFFReadBufferSetup(tif, mine.data(), mine.size()), 1);
    tif->tif_dir.td_stripoffset[1] = static_cast<uint32_t>(file.size()) + 100;
    MessageCapture capture;
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 1, out.data(), -1), -1);
    EXPECT_EQ(capture.firstError(), "TIFFFillStrip: mem.tif: Data buffer too small to hold strip 1");
}

// A tile outside the file fails with a message, outside the mapped file as
// well as when read, and no tile is current afterwards.
TEST_P(Read, TilesOutsideTheFileFail) {
    Image image;
    image.width = 32;
    image.length = 16;
    image.tileWidth = 16;
    image.tileLength = 16;
    const Bytes file = image.file();
    auto m = open(file);
    TIFF* tif = m->get();
    Bytes out(256);
    // A good read first makes tile 0 current, so the failure that follows has a current tile to
    // clear. It also explains the row 0, col 0 in the messages.
    ASSERT_EQ(TIFFReadEncodedTile(tif, 0, out.data(), -1), 256);
    // Tile 1 still claims 256 bytes, but only 8 remain in the file from this offset.
    tif->tif_dir.td_stripoffset[1] = static_cast<uint32_t>(file.size()) - 8;
    MessageCapture capture;
    EXPECT_EQ(TIFFReadEncodedTile(tif, 1, out.data(), -1), -1);
    EXPECT_EQ(TIFFCurrentTile(tif), -1);
    EXPECT_EQ(capture.firstError(), mapped() ? "TIFFFillTile: mem.tif: Read error on tile 1"
                                             : "TIFFFillTile: mem.tif: Read error at row 0, col 0");
    capture.clear();
    EXPECT_EQ(TIFFReadRawTile(tif, 1, out.data(), -1), -1);
    EXPECT_EQ(capture.firstError(), mapped() ? "TIFFReadRawTile: mem.tif: Seek error at row 0, col 0, tile 1"
                                             : "TIFFReadRawTile: mem.tif: Read error at row 0, col 0");
    ASSERT_EQ(TIFFReadEncodedTile(tif, 0, out.data(), -1), 256);
    EXPECT_EQ(out, image.blocks()[0]);
}

TEST_P(Read, AFailedStartLeavesNoCurrentStrip) {
    const Image image;
    auto m = open(image);
    TIFF* tif = m->get();
    // The start hook runs once the strip's data are loaded, and 0 means failure. The strip must
    // then not count as current, or a later scanline read could go on with a decoder that was not
    // started.
    tif->tif_predecode = [](TIFF* t) {
        TIFFError(t->tif_name, "refused");
        return 0;
    };
    Bytes out(80);
    MessageCapture capture;
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), -1), -1);
    EXPECT_EQ(TIFFCurrentStrip(tif), -1);
    EXPECT_EQ(capture.firstError(), "mem.tif: refused");
}

TEST_P(Read, MoreThan65535Strips) {
    Image image;
    image.width = 1;
    image.length = 70000;
    image.rps = 1;
    const auto strips = image.blocks();
    auto m = open(image);
    TIFF* tif = m->get();
    ASSERT_EQ(tif->tif_dir.td_nstrips, 70000u);
    uint8_t b = 0;
    // These lie on both sides of the 16-bit limit, with the last strip added, so a strip number
    // cut to 16 bits would show up.
    for (uint32_t s : {65535u, 65536u, 69999u}) {
        SCOPED_TRACE(s);
        ASSERT_EQ(TIFFReadScanline(tif, &b, s, 0), 1);
        EXPECT_EQ(b, strips[s][0]);
        // The byte alone is not enough, since the pattern repeats every 256 blocks: strips 0 and
        // 65536 hold the same value. The strip number tells them apart.
        EXPECT_EQ(TIFFCurrentStrip(tif), static_cast<int32_t>(s));
        b = 0;
        ASSERT_EQ(TIFFReadEncodedStrip(tif, s, &b, -1), 1);
        EXPECT_EQ(b, strips[s][0]);
    }
}

} // namespace
