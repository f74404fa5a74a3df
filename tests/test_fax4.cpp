// CCITT Group 4 (Compression 4) through the public read and write paths.
#include "capture.h"
#include "client_stream.h"
#include "fax_support.h"
#include "tiff_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quelva_test;
using namespace quelva_test::fax;

namespace {

const std::string kEOFB = "000000000001" "000000000001";

FaxLayout group4(uint16_t photometric = PHOTOMETRIC_MINISWHITE) {
    FaxLayout l;
    l.compression = COMPRESSION_CCITTFAX4;
    l.photometric = photometric;
    return l;
}

Bilevel fromRows(uint32_t width, const std::vector<std::string>& rows) {
    Bilevel img(width, static_cast<uint32_t>(rows.size()));
    for (uint32_t y = 0; y < img.height; ++y)
        for (uint32_t x = 0; x < rows[y].size(); ++x)
            img.set(x, y, rows[y][x] == '1');
    return img;
}

struct StripRead {
    int32_t result;
    Bytes data;
};

StripRead readStrip(const Bytes& file) {
    MemoryTiff m(file, false, "fax.tif");
    Bytes buf(TIFFStripSize(m.get()));
    const int32_t n = TIFFReadEncodedStrip(m.get(), 0, buf.data(), -1);
    return {n, buf};
}

// ---- Exact code streams, both directions ------------------------------------

struct Stream {
    const char* name;
    uint16_t photometric;
    uint32_t width;
    std::vector<std::string> rows;
    std::string bits;
};

const Stream kStreams[] = {
    // V0 and the EOFB, completed with seven 0 bits: 80 08 00 80.
    {"white1728", PHOTOMETRIC_MINISWHITE, 1728, {""}, "1" + kEOFB},
    {"white1728MinIsBlack", PHOTOMETRIC_MINISBLACK, 1728, {std::string(1728, '1')}, "1" + kEOFB},
    // Against the white line: horizontal white 4 black 4, then V0; then the
    // rows of the Group 3 example: VR1 VR1 V0; pass, horizontal white 3
    // black 2, V0; an identical row: V0 for each change and the end.
    {"modes", PHOTOMETRIC_MINISWHITE, 16,
     {"0000111100000000", "0000011110000000", "0000000000001100", "0000000000001100"},
     "001" "1011" "011" "1" "011" "011" "1" "0001" "001" "1000" "11" "1" "1" "1" "1" + kEOFB},
};

class Group4Streams : public testing::TestWithParam<Stream> {};

TEST_P(Group4Streams, EncodeToExactBits) {
    const Stream& s = GetParam();
    const auto file = writeFax(group4(s.photometric), fromRows(s.width, s.rows), Access::Scanlines);
    ASSERT_TRUE(file);
    const Bytes want = bitBytes(s.bits);
    const Bytes got = rawChunk(*file, 0);
    EXPECT_EQ(bitString(got, got.size() * 8), bitString(want, want.size() * 8));
}

TEST_P(Group4Streams, DecodeExactBits) {
    const Stream& s = GetParam();
    MessageCapture capture;
    const Bilevel want = fromRows(s.width, s.rows);
    const StripRead r = readStrip(faxFile(group4(s.photometric), s.width, want.height, {bitBytes(s.bits)}));
    ASSERT_EQ(r.result, static_cast<int32_t>(want.rows.size())) << capture.firstError();
    EXPECT_EQ(r.data, want.rows);
    EXPECT_TRUE(capture.errors.empty() && capture.warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(Fax4, Group4Streams, testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Group4Encode, WhiteRowBytes) {
    const auto file = writeFax(group4(), Bilevel(1728, 1), Access::Strips);
    ASSERT_TRUE(file);
    EXPECT_EQ(rawChunk(*file, 0), (Bytes{0x80, 0x08, 0x00, 0x80}));
}

TEST(Group4Encode, EveryStripAndTileEndsWithTheEOFB) {
    const Bilevel img = makeBilevel(Pattern::Text, 96, 40, 2);
    for (bool tiled : {false, true}) {
        FaxLayout l = group4();
        l.rowsPerStrip = 16;
        if (tiled) {
            l.tileWidth = 32;
            l.tileLength = 16;
        }
        const auto file = writeFax(l, img, tiled ? Access::Tiles : Access::Strips);
        ASSERT_TRUE(file);
        for (uint32_t i = 0; i < (tiled ? 9u : 3u); ++i) {
            const Bytes chunk = rawChunk(*file, i);
            const std::string bits = bitString(chunk, chunk.size() * 8);
            // The EOFB, then fewer than eight 0 bits to the byte boundary.
            const size_t at = bits.rfind(kEOFB);
            ASSERT_NE(at, std::string::npos) << i;
            EXPECT_LT(bits.size() - at - kEOFB.size(), 8u) << i;
            EXPECT_EQ(bits.find('1', at + kEOFB.size()), std::string::npos) << i;
        }
    }
}

// ---- Decoding beyond the happy path ---------------------------------------------

TEST(Group4Decode, TheEOFBIsABadCodeWhereARowIsExpected) {
    MessageCapture capture;
    const StripRead r = readStrip(faxFile(group4(), 1728, 2, {Bytes{0x80, 0x08, 0x00, 0x80}}));
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(capture.firstError(), "Fax3Decode2D: fax.tif: Bad 2D code word at scanline 1");
}

TEST(Group4Decode, DataEndingEarlyLeavesTheRestZero) {
    MessageCapture capture;
    // Three rows of 16: horizontal white 4 black 4 + V0, then VR1 and the end.
    const StripRead r = readStrip(faxFile(group4(), 16, 3, {bitBytes("001" "1011" "011" "1" "011")}));
    ASSERT_EQ(r.result, 6);
    EXPECT_EQ(r.data, (Bytes{0x0F, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(capture.firstError(), "Fax3Decode2D: fax.tif: Premature EOF at scanline 1");
}

TEST(Group4Decode, UncompressedModeWhereverItOccurs) {
    // Uncompressed: 1 (black), 0001 (three white, black), exit 0000001 with tag 1, then V0 to the end.
    const StripRead r = readStrip(faxFile(group4(), 16, 1, {bitBytes("0000001111" "1" "0001" "0000001" "1" "1")}));
    ASSERT_EQ(r.result, 2);
    // Pixels 0 and 4 black; from 5 black up to b1 of the white line (the end).
    EXPECT_EQ(r.data, (Bytes{0x8F, 0xFF}));
}

// A vertical code may put a1 left of a0: the pixels between keep the colour
// they were given. The next row is coded against those pixels, not against
// the positions the codes named.
TEST(Group4Decode, ACodeMovingLeftKeepsThePixelsItWouldRepaint) {
    MessageCapture capture;
    // Row 0: horizontal white 4 black 4, horizontal white 2 black 2, V0.
    // Row 1: V0 (black from 4), pass (black to 10), VL3 (a1 = 12 - 3 = 9, left
    // of a0 = 10, so pixel 9 stays black), V0 (a1 = 10), V0 (black to 12), V0.
    // Row 2: three V0 codes repeat row 1, black 4..11.
    const std::string bits = "001" "1011" "011" "001" "0111" "11" "1"
                             "1" "0001" "0000010" "1" "1" "1"
                             "111" + kEOFB;
    const StripRead r = readStrip(faxFile(group4(), 16, 3, {bitBytes(bits)}));
    ASSERT_EQ(r.result, 6) << capture.firstError();
    EXPECT_EQ(r.data, (Bytes{0x0F, 0x30, 0x0F, 0xF0, 0x0F, 0xF0}));
    EXPECT_TRUE(capture.errors.empty() && capture.warnings.empty());
}

TEST(Group4Decode, TruncatedAndGarbageStripsFailCleanly) {
    MessageCapture capture;
    const Bilevel img = makeBilevel(Pattern::Lines, 90, 10, 4);
    const auto file = writeFax(group4(), img, Access::Strips);
    ASSERT_TRUE(file);
    const Bytes strip = rawChunk(*file, 0);
    decodeHostileStrips(group4(), img.width, img.height, strip, 300);
}

// The exported row decoder works on the open strip: it decodes the next row
// against the reference line and sets its 1 pixels in the caller's row.
TEST(Group4Decode, ExportedRowDecoder) {
    MessageCapture capture;
    const Stream& s = kStreams[2]; // "modes": rows 0 and 1 are black 4..7 and black 5..8
    ASSERT_STREQ(s.name, "modes");
    MemoryTiff m(faxFile(group4(), s.width, 4, {bitBytes(s.bits)}), false, "fax.tif");
    Bytes row(2);
    ASSERT_EQ(TIFFReadScanline(m.get(), row.data(), 0, 0), 1);
    EXPECT_EQ(row, (Bytes{0x0F, 0x00}));
    row = {0x00, 0x01};
    EXPECT_EQ(Fax3Decode2DRow(m.get(), row.data(), 16), 1);
    EXPECT_EQ(row, (Bytes{0x07, 0x81}));
    EXPECT_TRUE(capture.errors.empty());
    EXPECT_EQ(Fax3Decode2DRow(m.get(), row.data(), 17), 0);
    EXPECT_EQ(capture.firstError(), "Fax3Decode2D: fax.tif: Cannot decode a 2D row of 17 pixels here");
}

// A row narrower than the strip's is decoded against the first pixels of the
// reference line only: a changing element beyond the row counts as the row's end.
TEST(Group4Decode, ExportedRowDecoderNarrowerThanTheRow) {
    MessageCapture capture;
    // Row 0 (16 pixels): horizontal white 11, black 5. Then an 8-pixel row:
    // VL3 puts a1 three pixels left of b1 (the row's end, 8), V0 ends the row.
    const std::string bits = "001" "01000" "0011" "0000010" "1";
    MemoryTiff m(faxFile(group4(), 16, 2, {bitBytes(bits)}), false, "fax.tif");
    Bytes row(2);
    ASSERT_EQ(TIFFReadScanline(m.get(), row.data(), 0, 0), 1);
    EXPECT_EQ(row, (Bytes{0x00, 0x1F}));
    row = {0x00, 0x00};
    EXPECT_EQ(Fax3Decode2DRow(m.get(), row.data(), 8), 1);
    EXPECT_EQ(row, (Bytes{0x07, 0x00}));
    EXPECT_TRUE(capture.errors.empty() && capture.warnings.empty()) << capture.firstError() << capture.firstWarning();
}

TEST(Group4Decode, ExportedRowDecoderNeedsATwoDimensionalState) {
    MessageCapture capture;
    MemoryTiff m(faxFile({}, 8, 1, {bitBytes("000000000001" "10011")}), false, "fax.tif");
    Bytes row(1);
    ASSERT_EQ(TIFFReadScanline(m.get(), row.data(), 0, 0), 1); // a Group 3 1-D state: no reference line
    EXPECT_EQ(Fax3Decode2DRow(m.get(), row.data(), 8), 0);
    EXPECT_EQ(capture.firstError(), "Fax3Decode2D: fax.tif: Cannot decode a 2D row of 8 pixels here");
}

// While a strip is being written the raw buffer holds output: the exported
// row decoder refuses to read it and the strip comes out whole.
TEST(Group4Decode, ExportedRowDecoderRefusesAWritingHandle) {
    MessageCapture capture;
    const Bilevel img = makeBilevel(Pattern::Text, 96, 8, 3);
    ClientStream s;
    TIFF* t = openFaxWriter(s, img.width, img.height, COMPRESSION_CCITTFAX4);
    ASSERT_TRUE(t);
    Bytes rows = img.rows;
    ASSERT_EQ(TIFFWriteScanline(t, rows.data(), 0, 0), 1);
    Bytes row(img.rowBytes());
    EXPECT_EQ(Fax3Decode2DRow(t, row.data(), static_cast<int>(img.width)), 0);
    EXPECT_EQ(capture.firstError(), "Fax3Decode2D: fax-out.tif: Cannot decode a 2D row of 96 pixels here");
    for (uint32_t y = 1; y < img.height; ++y)
        ASSERT_EQ(TIFFWriteScanline(t, rows.data() + size_t{y} * img.rowBytes(), y, 0), 1);
    TIFFClose(t);
    EXPECT_EQ(readFax(s.data, Access::Scanlines), img);
}

// ---- Round trips -----------------------------------------------------------------

class Group4RoundTrip : public testing::TestWithParam<Picture> {};

TEST_P(Group4RoundTrip, WholeStripsAndRowByRow) {
    const Picture& pic = GetParam();
    const Bilevel img = makeBilevel(pic.pattern, pic.width, pic.height, pic.width * 3 + pic.height);
    FaxLayout l = group4();
    l.rowsPerStrip = 16;
    MessageCapture capture;
    const auto file = writeFax(l, img, Access::Strips);
    ASSERT_TRUE(file) << capture.firstError();
    for (Access a : {Access::Strips, Access::Scanlines}) {
        SCOPED_TRACE(accessName(a));
        const auto back = readFax(*file, a);
        ASSERT_TRUE(back) << capture.firstError();
        EXPECT_TRUE(*back == img);
    }
    EXPECT_TRUE(capture.errors.empty() && capture.warnings.empty()) << capture.firstError() << capture.firstWarning();
}

INSTANTIATE_TEST_SUITE_P(Fax4, Group4RoundTrip, testing::ValuesIn(kRoundTripPictures),
                         [](const auto& info) { return pictureName(info.param); });

TEST(Group4RoundTrip, LayoutsPhotometricsAndBitOrders) {
    const Bilevel img = makeBilevel(Pattern::Text, 300, 70, 9);
    for (Access write : {Access::Scanlines, Access::Strips, Access::Tiles})
        for (uint16_t photometric : {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK})
            for (uint16_t fillOrder : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB}) {
                SCOPED_TRACE(testing::Message() << accessName(write) << " photometric " << photometric << " fill "
                                                << fillOrder);
                FaxLayout l = group4(photometric);
                l.fillOrder = fillOrder;
                l.rowsPerStrip = 25;
                if (write == Access::Tiles) {
                    l.tileWidth = 48;
                    l.tileLength = 32;
                }
                const auto file = writeFax(l, img, write);
                ASSERT_TRUE(file);
                const auto back = readFax(*file, write == Access::Tiles ? Access::Tiles : Access::Scanlines);
                ASSERT_TRUE(back);
                EXPECT_TRUE(*back == img);
            }
}

} // namespace
