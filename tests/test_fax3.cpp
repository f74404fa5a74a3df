// CCITT Group 3 (Compression 3), through the public read and write paths:
// exact code streams in both directions, damaged and hostile streams, and
// round trips over a table of bilevel images.
#include "capture.h"
#include "client_stream.h"
#include "fax_support.h"
#include "tif_fax3.h"
#include "tiff_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quelva_test;
using namespace quelva_test::fax;

namespace {

// Rows given as strings of pixel values ('1' = value 1), padded with 0.
Bilevel fromRows(uint32_t width, const std::vector<std::string>& rows) {
    Bilevel img(width, static_cast<uint32_t>(rows.size()));
    for (uint32_t y = 0; y < img.height; ++y)
        for (uint32_t x = 0; x < rows[y].size(); ++x)
            img.set(x, y, rows[y][x] == '1');
    return img;
}

// The copy runs from the start of row y to the end of the image. Passing img.width cuts the text
// to that row's pixels, so later rows and pad bits do not show. y must name an existing row.
std::string rowBits(const Bilevel& img, uint32_t y) {
    return bitString(Bytes(img.rows.begin() + size_t{y} * img.rowBytes(), img.rows.end()), img.width);
}

// What a read returned together with the bytes it delivered. A result of -2 means the file did not
// open, which keeps it apart from the -1 of a failed decode; data is then empty in both cases.
struct StripRead {
    int32_t result;
    Bytes data;
};

// Decodes one strip of a file with TIFFReadEncodedStrip (size -1).
StripRead readStrip(const Bytes& file, uint32_t strip = 0) {
    MemoryTiff m(file, false, "fax.tif");
    if (!m)
        return {-2, {}};
    // The 0xAA filling makes untouched bytes visible: where a test expects zero after the data ran
    // out, the decoder must have written those zeros itself. The result is cut to the reported
    // length below, so the 16 extra bytes never reach a test.
    Bytes buf(TIFFStripSize(m.get()) + 16, 0xAA);
    const int32_t n = TIFFReadEncodedStrip(m.get(), strip, buf.data(), -1);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return {n, buf};
}

// Eleven 0 bits and a 1. It is a std::string so that + works against the neighbouring literals,
// which the compiler joins first. The tables below are built from it during static initialisation,
// in order of definition, so it has to stay above them.
const std::string kEOL = "000000000001";

// ---- Exact code streams, both directions ------------------------------------

struct Stream {
    // Becomes the suffix of the test name, so it must be unique within the table and hold nothing
    // but letters, digits and underscores, or GoogleTest rejects the suite.
    const char* name;
    // With GROUP3OPT_FILLBITS, 0 bits go in front of an EOL until its last bit closes a byte. At
    // the start of a strip that takes 4 (4 + 12 = 16). After a 5-bit row 21 bits are used, so 7
    // more are needed (21 + 7 + 12 = 40); after a 4-bit row 20 are used and none are needed (20 +
    // 12 = 32).
    uint32_t group3Options;
    float yResolution;
    // Decides with yResolution how often a 1-D row recurs in 2-D coding. 196 per inch gives one in
    // four rows and 98 one in two. Values per centimetre count after conversion: 77 is about 195.6
    // per inch and still gives four, 59 is about 149.9 and gives two. With resolution 0 the table
    // expects two.
    uint16_t resolutionUnit;
    uint32_t width;
    std::vector<std::string> rows;
    std::string bits; // the whole strip, padded with 0 bits to a byte
};

// Rows follow one another without byte alignment: a tag 1 row takes 12 + 1 + 5 = 18 bits, a tag 0
// row 12 + 1 + 1 = 14. The list of tags is therefore the expected pattern of 1-D and 2-D rows.
std::string kRows(const std::vector<int>& tags) {
    // Rows of 8 white pixels: 1-D white 8 (10011) or 2-D V0 (1), each after its EOL and tag.
    std::string s;
    for (int tag : tags)
        s += kEOL + (tag ? "1" "10011" : "0" "1");
    return s;
}

// A 1-D row opens with a white run, so startsBlack begins with white 0 (00110101), then black 3
// and white 5. Long runs are sums: white3000 is 2560 + 384 + 56. In modes2D the second row shifts
// both edges right by one (011 twice) and ends with V0. The third passes over the black 5..8 above
// it (0001), then codes white 3 and black 2 horizontally, counted from pixel 9. The fourth equals
// the third, so three V0 codes suffice.
const Stream kStreams[] = {
    {"white1728", 0, 0, RESUNIT_INCH, 1728, {""}, kEOL + "010011011" "00110101"},
    {"white3000", 0, 0, RESUNIT_INCH, 3000, {""}, kEOL + "000000011111" "00110111" "01011001"},
    {"startsBlack", 0, 0, RESUNIT_INCH, 8, {"111"}, kEOL + "00110101" "10" "1100"},
    {"blackRuns", 0, 0, RESUNIT_INCH, 70, {std::string(2, '0') + std::string(65, '1') + "001"},
     kEOL + "0111" "0000001111" "010" "0111" "010"}, // white 2, black 64 + 1, white 2, black 1
    {"fillAfter3FreeBits", GROUP3OPT_FILLBITS, 0, RESUNIT_INCH, 8, {"", ""},
     "0000" + kEOL + "10011" "0000000" + kEOL + "10011"},
    {"fillAfter4FreeBits", GROUP3OPT_FILLBITS, 0, RESUNIT_INCH, 3, {"", ""}, "0000" + kEOL + "1000" + kEOL + "1000"},
    {"modes2D", GROUP3OPT_2DENCODING, 196, RESUNIT_INCH, 16,
     {"0000111100000000", "0000011110000000", "0000000000001100", "0000000000001100"},
     kEOL + "1" "1011" "011" "10011" + kEOL + "0" "011" "011" "1" + kEOL + "0" "0001" "001" "1000" "11" "1" + kEOL +
         "0" "1" "1" "1"},
    {"blackStartHorizontal", GROUP3OPT_2DENCODING, 98, RESUNIT_INCH, 16, {"", "11"},
     kEOL + "1" "101010" + kEOL + "0" "001" "00110101" "11" "1"},
    {"k4at196dpi", GROUP3OPT_2DENCODING, 196, RESUNIT_INCH, 8, {"", "", "", "", "", ""}, kRows({1, 0, 0, 0, 1, 0})},
    {"k2at98dpi", GROUP3OPT_2DENCODING, 98, RESUNIT_INCH, 8, {"", "", "", "", "", ""}, kRows({1, 0, 1, 0, 1, 0})},
    {"k4at77dpcm", GROUP3OPT_2DENCODING, 77, RESUNIT_CENTIMETER, 8, {"", "", "", "", "", ""},
     kRows({1, 0, 0, 0, 1, 0})},
    {"k2at59dpcm", GROUP3OPT_2DENCODING, 59, RESUNIT_CENTIMETER, 8, {"", "", "", ""}, kRows({1, 0, 1, 0})},
    {"k2withoutResolution", GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS, 0, RESUNIT_INCH, 8, {"", "", ""},
     "0000" + kEOL + "1" "10011" "000000" + kEOL + "0" "1" "00" + kEOL + "1" "10011"},
};

// Both tests below run on the same entries, so one table entry fixes the encoder's output and the
// decoder's input at once. A change to an entry has to hold in both directions.
class Group3Streams : public testing::TestWithParam<Stream> {
protected:
    FaxLayout layout() const {
        FaxLayout l;
        l.group3Options = GetParam().group3Options;
        l.yResolution = GetParam().yResolution;
        l.resolutionUnit = GetParam().resolutionUnit;
        return l;
    }
};

TEST_P(Group3Streams, EncodeToExactBits) {
    const Stream& s = GetParam();
    MessageCapture capture;
    const auto file = writeFax(layout(), fromRows(s.width, s.rows), Access::Scanlines);
    ASSERT_TRUE(file) << capture.firstError();
    // Both sides are compared as text over whole bytes, so a wrong pad bit or anything appended
    // after the last row fails too, and the failure message shows the position in the code stream.
    const Bytes want = bitBytes(s.bits);
    const Bytes got = rawChunk(*file, 0);
    EXPECT_EQ(bitString(got, got.size() * 8), bitString(want, want.size() * 8));
    EXPECT_TRUE(capture.errors.empty()) << capture.firstError();
}

TEST_P(Group3Streams, DecodeExactBits) {
    const Stream& s = GetParam();
    MessageCapture capture;
    const Bilevel want = fromRows(s.width, s.rows);
    // Nothing but pad bits follows the last row in these strips. The decoder has to finish there
    // without a warning, since the row itself is complete; compare the tests below where data
    // really is short.
    const StripRead r = readStrip(faxFile(layout(), s.width, want.height, {bitBytes(s.bits)}));
    ASSERT_EQ(r.result, static_cast<int32_t>(want.rows.size())) << capture.firstError();
    EXPECT_EQ(r.data, want.rows);
    EXPECT_TRUE(capture.errors.empty() && capture.warnings.empty()) << capture.firstError() << capture.firstWarning();
}

INSTANTIATE_TEST_SUITE_P(Fax3, Group3Streams, testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Group3Encode, FillOrder2ReversesEveryOutputByte) {
    FaxLayout l;
    l.fillOrder = FILLORDER_LSB2MSB;
    const auto file = writeFax(l, Bilevel(1728, 1), Access::Strips);
    ASSERT_TRUE(file);
    Bytes want = bitBytes(kEOL + "010011011" "00110101"); // 00 14 D9 A8
    // Bits are mirrored within a byte while the bytes keep their order: 00 14 D9 A8 becomes 00 28
    // 9B 15. Reading the file back must undo this and give the white row again.
    TIFFReverseBits(want.data(), static_cast<uint32_t>(want.size()));
    EXPECT_EQ(rawChunk(*file, 0), want);
    EXPECT_EQ(readFax(*file, Access::Scanlines), Bilevel(1728, 1));
}

// ---- Decoding: what the stream says beyond the happy path ----------------------

TEST(Group3Decode, WhiteRowFollowsPhotometric) {
    for (uint16_t photometric : {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK}) {
        SCOPED_TRACE(photometric);
        FaxLayout l;
        l.photometric = photometric;
        // The same code stream is used for both photometrics: white 1728 makes 1728 / 8 = 216
        // bytes, stored as 0x00 when 0 is white and as 0xFF when 0 is black. The EOL after the row
        // must not disturb the result.
        const StripRead r = readStrip(faxFile(l, 1728, 1, {bitBytes(kEOL + "010011011" "00110101" + kEOL)}));
        ASSERT_EQ(r.result, 216);
        EXPECT_EQ(r.data, Bytes(216, photometric == PHOTOMETRIC_MINISBLACK ? 0xFF : 0x00));
    }
}

TEST(Group3Decode, AnyNumberOfFillBitsBeforeAnEOL) {
    // Two rows of 8 pixels: black 3 then white 5, and all white.
    for (size_t fill : {0, 1, 7, 8, 20, 61}) {
        // The lengths cover no fill, fill shorter than a byte, a whole byte, and fill running over
        // several bytes. The zeros also trail the last row, where no EOL follows them. Black 3 and
        // white 5 give 11100000, which is 0xE0.
        SCOPED_TRACE(fill);
        const std::string zeros(fill, '0');
        const std::string bits = zeros + kEOL + "00110101" "10" "1100" + zeros + kEOL + "10011" + zeros;
        const StripRead r = readStrip(faxFile({}, 8, 2, {bitBytes(bits)}));
        ASSERT_EQ(r.result, 2);
        EXPECT_EQ(r.data, (Bytes{0xE0, 0x00}));
    }
}

TEST(Group3Decode, DataEndingEarlyLeavesTheRestZero) {
    MessageCapture capture;
    // Five rows declared, two coded: black 8, then white 3 black 5.
    const std::string bits = kEOL + "00110101" "000101" + kEOL + "1000" "0011";
    // The read still reports all 5 bytes, one for each declared row, and the shortage is only a
    // warning. Rows count from 0, so with rows 0 and 1 decoded the message names scanline 2 at x
    // 0.
    const StripRead r = readStrip(faxFile({}, 8, 5, {bitBytes(bits)}));
    ASSERT_EQ(r.result, 5);
    EXPECT_EQ(r.data, (Bytes{0xFF, 0x1F, 0, 0, 0}));
    ASSERT_EQ(capture.warnings.size(), 1u);
    EXPECT_EQ(capture.firstWarning(), "Fax3Decode1D: fax.tif: Premature EOF at scanline 2 (x 0)");
    EXPECT_TRUE(capture.errors.empty());
}

TEST(Group3Decode, DataEndingInsideARowNamesThePosition) {
    MessageCapture capture;
    // White 4, black 2, then the data stops inside the next white code (010011...).
    const StripRead r = readStrip(faxFile({}, 16, 1, {bitBytes(kEOL + "1011" "11" "010011")}));
    // The stream is 12 + 4 + 2 + 6 = 24 bits, exactly three bytes, so no pad bits can complete the
    // broken code. The six pixels already decoded are kept (00001100 = 0x0C), the rest of the row
    // is white, and x 6 is where decoding stopped.
    ASSERT_EQ(r.result, 2);
    EXPECT_EQ(r.data, (Bytes{0x0C, 0x00}));
    EXPECT_EQ(capture.firstWarning(), "Fax3Decode1D: fax.tif: Premature EOF at scanline 0 (x 6)");
}

TEST(Group3Decode, EOLInsideARowEndsItEarly) {
    MessageCapture capture;
    // Row 0: white 0, black 100 (make-up 64, terminating 36), EOL; row 1: black 1728.
    const std::string bits = kEOL + "00110101" "0000001111" "000011010100" + kEOL + "00110101" "0000001100101" "0000110111";
    // The EOL that cuts row 0 short also serves as the start of row 1, so no row is lost or
    // shifted. Pixels 100 to 1727 of row 0 come out white.
    const StripRead r = readStrip(faxFile({}, 1728, 2, {bitBytes(bits)}));
    ASSERT_EQ(r.result, 432);
    Bilevel want(1728, 2);
    for (uint32_t x = 0; x < 1728; ++x)
        want.set(x, 1, true);
    for (uint32_t x = 0; x < 100; ++x)
        want.set(x, 0, true);
    EXPECT_EQ(r.data, want.rows);
    EXPECT_EQ(capture.firstWarning(), "Fax3Decode1D: fax.tif: Premature EOL at scanline 0 (x 100)");
    EXPECT_TRUE(capture.errors.empty());
}

TEST(Group3Decode, RunsLongerThanTheRowAreClipped) {
    MessageCapture capture;
    // Width 10: white 3, then black 18 of which 7 fit; the next row is white 10.
    const StripRead r = readStrip(faxFile({}, 10, 2, {bitBytes(kEOL + "1000" "0000001000" + kEOL + "00111")}));
    // Ten pixels need two bytes. The clipped run fills pixels 3 to 9 and leaves the six pad bits
    // 0, giving 1F C0. Clipping is silent, and the EOL brings the decoder back in step for the
    // next row.
    ASSERT_EQ(r.result, 4);
    EXPECT_EQ(r.data, (Bytes{0x1F, 0xC0, 0x00, 0x00}));
    EXPECT_TRUE(capture.warnings.empty() && capture.errors.empty());
}

TEST(Group3Decode, BadCodeWordFailsTheReadButNotTheHandle) {
    MessageCapture capture;
    const Bytes file = faxFile({}, 8, 1, {bitBytes(kEOL + "1000" "000000001" "0101")});
    MemoryTiff m(file, false, "fax.tif");
    Bytes row(1);
    // Reading row 0 a second time must decode the strip afresh and fail in the same way, with the
    // same position after white 3. Clearing the capture first makes sure the message checked
    // belongs to this attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
        capture.clear();
        EXPECT_EQ(TIFFReadScanline(m.get(), row.data(), 0, 0), -1);
        EXPECT_EQ(capture.firstError(), "Fax3Decode1D: fax.tif: Bad code word at scanline 0 (x 3)");
    }
}

TEST(Group3Decode, FillOrder2BytesAreReversedBeforeDecoding) {
    FaxLayout l;
    l.fillOrder = FILLORDER_LSB2MSB;
    Bytes data = bitBytes(kEOL + "00110101" "10" "1100" + kEOL + "10011");
    TIFFReverseBits(data.data(), static_cast<uint32_t>(data.size()));
    const StripRead r = readStrip(faxFile(l, 8, 2, {data}));
    ASSERT_EQ(r.result, 2);
    EXPECT_EQ(r.data, (Bytes{0xE0, 0x00}));
}

TEST(Group3Decode, SingleV0AgainstTheWhiteLineIsAWhiteRow) {
    FaxLayout l;
    l.group3Options = GROUP3OPT_2DENCODING;
    l.photometric = PHOTOMETRIC_MINISBLACK;
    // The first row of a strip has no row above it, so the reference is an imaginary white line.
    // Its first changing element is the end of the row, and the single V0 therefore covers all
    // 1728 pixels.
    const StripRead r = readStrip(faxFile(l, 1728, 1, {bitBytes(kEOL + "0" "1")}));
    ASSERT_EQ(r.result, 216);
    EXPECT_EQ(r.data, Bytes(216, 0xFF));
}

// 2-D rows of 16 pixels against the reference row "black 4..7", each case one
// damaged or unusual row followed, where the text says decoding goes on, by a
// 1-D white row.
struct TwoDCase {
    const char* name;
    uint16_t photometric;
    std::string row; // the second row's code after its EOL and tag bit 0
    int32_t result;  // TIFFReadEncodedStrip
    std::string row1, row2; // pixel values of rows 1 and 2 when the read succeeds
    // An error message does not imply a failed read: where the data ends inside a 2-D row, the
    // error is reported but the result is still 6, with the pixels decoded so far kept. A bad code
    // word gives -1.
    const char* error;
    const char* warning;
};

const std::string kRef = "1" "1011" "011" "10011"; // tag 1, white 4, black 4, white 8

// In "uncompressed" the literal pixels are 0, 1, 1, five 0s and the 0 of the exit code, nine in
// all. V0 then runs white from 9 to the row's end, because the reference has no change after 8. In
// "eolInside2DRow" the one code 011 moves the edge from 4 to 5, hence x 5, and no black was
// started. In "dataEndsInside2DRow" the two edges land on 5 and 9, so black 5..8 survives.
const TwoDCase kTwoD[] = {
    // uncompressed: 01 (white, black), 1 (black), 000001 (five white), 00000001 + tag 0 (one white, exit)
    {"uncompressed", PHOTOMETRIC_MINISWHITE, "0000001111" "01" "1" "000001" "00000001" "0" "1" + kEOL + "1" "101010", 6,
     "0110000000000000", "0000000000000000", "", ""},
    {"uncompressedMinIsBlack", PHOTOMETRIC_MINISBLACK, "0000001111" "01" "1" "000001" "00000001" "0" "1" + kEOL + "1" "101010",
     6, "1001111111111111", "1111111111111111", "", ""},
    // exit with no white pixel, tag 1: the row goes on black (horizontal black 16, white 0)
    {"uncompressedExitToBlack", PHOTOMETRIC_MINISWHITE,
     "0000001111" "0000001" "1" "001" "0000010111" "00110101" + kEOL + "1" "101010", 6, "1111111111111111", "", "", ""},
    {"badUncompressedCode", PHOTOMETRIC_MINISWHITE, "0000001111" "01" "00000000000" "111" + kEOL + "1" "101010", -1, "", "",
     "Fax3Decode2D: fax.tif: Bad uncompressed code word at scanline 1", ""},
    {"dataEndsInUncompressedMode", PHOTOMETRIC_MINISWHITE, "0000001111" "01", 6, "0100000000000000", "",
     "Fax3Decode2D: fax.tif: Premature EOF at scanline 1", ""},
    {"bad2DCode", PHOTOMETRIC_MINISWHITE, "011" "00000010" "1111" + kEOL + "1" "101010", -1, "", "",
     "Fax3Decode2D: fax.tif: Bad 2D code word at scanline 1", ""},
    {"eolInside2DRow", PHOTOMETRIC_MINISWHITE, "011" + kEOL + "1" "101010", 6, "0000000000000000", "", "",
     "Fax3Decode2D: fax.tif: Premature EOL at scanline 1 (x 5)"},
    {"dataEndsInside2DRow", PHOTOMETRIC_MINISWHITE, "011" "011", 6, "0000011110000000", "",
     "Fax3Decode2D: fax.tif: Premature EOF at scanline 1", ""},
    {"badRunInHorizontalModeIsIgnored", PHOTOMETRIC_MINISWHITE, "001" "000000001" "1" + kEOL + "1" "101010", 6,
     "0000000000000000", "", "", "Fax3Decode2D: fax.tif: Premature EOL at scanline 1 (x -1)"},
};

class Group3TwoD : public testing::TestWithParam<TwoDCase> {};

TEST_P(Group3TwoD, Decode) {
    const TwoDCase& c = GetParam();
    MessageCapture capture;
    FaxLayout l;
    l.group3Options = GROUP3OPT_2DENCODING;
    l.photometric = c.photometric;
    // The strip is one 1-D reference row followed by the row under test; the case's own text
    // carries the rest, including any EOL and third row. Three rows of 16 pixels make the 6 bytes
    // of a successful read.
    const StripRead r = readStrip(faxFile(l, 16, 3, {bitBytes(kEOL + kRef + kEOL + "0" + c.row)}));
    ASSERT_EQ(r.result, c.result) << capture.firstError();
    if (c.result > 0) {
        Bilevel got(16, 3);
        got.rows = r.data;
        // The expected rows are pixel values, not colours, so the reference inverts with the
        // photometric just as row1 does in the table.
        const std::string ref = c.photometric == PHOTOMETRIC_MINISBLACK ? "1111000011111111" : "0000111100000000";
        EXPECT_EQ(rowBits(got, 0), ref);
        EXPECT_EQ(rowBits(got, 1), c.row1);
        // A case that gives no row2 leaves the third row unchecked.
        if (!c.row2.empty()) {
            EXPECT_EQ(rowBits(got, 2), c.row2);
        }
    }
    // Both messages are checked in all cases, also after a successful read, so an unexpected
    // warning fails the test.
    EXPECT_EQ(capture.firstError(), c.error);
    EXPECT_EQ(capture.firstWarning(), c.warning);
}

INSTANTIATE_TEST_SUITE_P(Fax3, Group3TwoD, testing::ValuesIn(kTwoD),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Group3Decode, BitsPerSampleOtherThanOneIsRefused) {
    for (uint16_t bits : {2, 8}) {
        MessageCapture capture;
        FaxLayout l;
        l.bitsPerSample = bits;
        // A result of -1 instead of -2 shows that the file opens normally and the refusal comes
        // from the read.
        EXPECT_EQ(readStrip(faxFile(l, 8, 1, {bitBytes(kEOL + "10011")})).result, -1);
        EXPECT_EQ(capture.firstError(), "fax.tif: Bits/sample must be 1 for Group 3/4 encoding/decoding");
    }
}

TEST(Group3Decode, RowsBeyondTheWidthLimitAreRefused) {
    MessageCapture capture;
    const Bytes file = faxFile({}, Fax3MaxRowPixels + 1, 1, {bitBytes(kEOL + "10011")});
    MemoryTiff m(file, false, "fax.tif");
    ASSERT_TRUE(m);
    Bytes small(16);
    // Asking for only 16 bytes shows that the refusal depends on the row width, one pixel over the
    // limit, and not on the size of the request.
    EXPECT_EQ(TIFFReadEncodedStrip(m.get(), 0, small.data(), 16), -1);
    EXPECT_EQ(capture.firstError(),
              "Fax3SetupState: fax.tif: Rows of 1048577 pixels are too wide for CCITT coding (at most 1048576)");
}

// A request that ends inside a row gets exactly the bytes it asked for.
TEST(Group3Decode, PartialRowRequestsStopAtTheirSize) {
    const Bilevel img = makeBilevel(Pattern::Text, 203, 20, 3);
    FaxLayout l;
    l.group3Options = GROUP3OPT_2DENCODING;
    const auto file = writeFax(l, img, Access::Strips);
    ASSERT_TRUE(file);
    // A row of 203 pixels takes 26 bytes and the image 520. The sizes stop inside row 0 (1, 25),
    // at its end (26), one byte into row 1 (27), 22 bytes into row 3 (100) and 17 bytes into the
    // last row (511). A new handle for each size starts the strip from its beginning.
    for (int32_t size : {1, 25, 26, 27, 100, 511}) {
        SCOPED_TRACE(size);
        MemoryTiff m(*file);
        Bytes buf(600, 0xAA);
        ASSERT_EQ(TIFFReadEncodedStrip(m.get(), 0, buf.data(), size), size);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + size, img.rows.begin()));
        EXPECT_TRUE(std::all_of(buf.begin() + size, buf.end(), [](uint8_t b) { return b == 0xAA; }));
    }
}

TEST(Group3Decode, TruncatedAndGarbageStripsFailCleanly) {
    const Bilevel img = makeBilevel(Pattern::Text, 100, 12, 4);
    MessageCapture capture;
    for (uint32_t options : {0u, uint32_t{GROUP3OPT_2DENCODING}}) {
        FaxLayout l;
        l.group3Options = options;
        const auto file = writeFax(l, img, Access::Strips);
        ASSERT_TRUE(file);
        const Bytes strip = rawChunk(*file, 0);
        // Every cut ends in a premature end of the data, which succeeds.
        EXPECT_EQ(decodeHostileStrips(l, img.width, img.height, strip, 300), static_cast<int>(strip.size()) + 1);
    }
}

// ---- Encoding failures -----------------------------------------------------------

TEST(Group3Encode, BitsPerSampleOtherThanOneIsRefused) {
    MessageCapture capture;
    FaxLayout l;
    l.bitsPerSample = 4;
    EXPECT_FALSE(writeFax(l, Bilevel(8, 1), Access::Strips));
    EXPECT_EQ(capture.firstError(), "fax-out.tif: Bits/sample must be 1 for Group 3/4 encoding/decoding");
}

TEST(Group3Encode, AFailedFlushStopsTheStrip) {
    MessageCapture capture;
    const Bilevel noise = makeBilevel(Pattern::Noise, 2592, 60, 5); // far more than one 8 KiB buffer
    ClientStream s;
    TIFF* t = openFaxWriter(s, noise.width, noise.height, COMPRESSION_CCITTFAX3);
    ASSERT_TRUE(t);
    // Set only once the handle is open, so that opening succeeds. The 19440 bytes of noise then
    // force the encoder to flush in the middle of the strip, and the write must return 0.
    s.failWrites = true;
    Bytes data = noise.rows;
    EXPECT_EQ(TIFFWriteEncodedStrip(t, 0, data.data(), static_cast<int32_t>(data.size())), 0);
    EXPECT_FALSE(capture.errors.empty());
    TIFFClose(t);
}

// The end-of-page sequence is written at close only when FAXOPT_NORTC is clear.
TEST(Group3Encode, EndOfPageSequenceWhenAsked) {
    for (uint32_t options : {0u, uint32_t{GROUP3OPT_2DENCODING}}) {
        SCOPED_TRACE(options);
        ClientStream s;
        TIFF* t = openFaxWriter(s, 8, 1, COMPRESSION_CCITTFAX3, options);
        ASSERT_TRUE(t);
        // Selecting Compression 3 sets the option bits, so this has to come after the writer is
        // opened, and before the close that acts on it.
        t->tif_options &= static_cast<uint8_t>(~FAXOPT_NORTC);
        Bytes row(1, 0);
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), 0, 0), 1);
        TIFFClose(t);
        const std::string tag = options ? "1" : "";
        std::string rtc;
        for (int i = 0; i < 6; ++i)
            rtc += kEOL + tag;
        // The row's last byte is completed at post-encode, before the sequence.
        Bytes want = bitBytes(kEOL + tag + "10011");
        const Bytes tail = bitBytes(rtc);
        want.insert(want.end(), tail.begin(), tail.end());
        const Bytes got = rawChunk(s.data, 0);
        EXPECT_EQ(bitString(got, got.size() * 8), bitString(want, want.size() * 8));
    }
}

// The exported bit writers append to the strip being written.
TEST(Group3Encode, ExportedBitWriters) {
    ClientStream s;
    TIFF* t = openFaxWriter(s, 8, 1, COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS);
    ASSERT_TRUE(t);
    Bytes row(1, 0);
    ASSERT_EQ(TIFFWriteScanline(t, row.data(), 0, 0), 1);
    Fax3PutBits(t, 0xABCDE, 20); // more than 16 bits: all 20, first bit first
    Fax3PutBits(t, 0x3, 0);      // nothing
    Fax3PutEOL(t);               // 41 bits so far, 7 free: 3 fill bits first
    TIFFClose(t);
    // 16 bits of fill and EOL, 5 of row, 20 from the first call, 3 of fill and 12 of EOL make 56
    // bits, so the last EOL closes the seventh byte. The strip is inspected after TIFFClose, once
    // the buffered output has been written.
    const Bytes want = bitBytes("0000" + kEOL + "10011" "10101011110011011110" "000" + kEOL);
    const Bytes got = rawChunk(s.data, 0);
    EXPECT_EQ(bitString(got, got.size() * 8), bitString(want, want.size() * 8));
}

// On a handle that is reading, the raw buffer holds the data still to be
// decoded: the exported bit writers leave it alone.
TEST(Group3Encode, ExportedBitWritersIgnoreAReadingHandle) {
    const Bilevel img = makeBilevel(Pattern::Text, 203, 12, 7);
    FaxLayout l;
    l.group3Options = GROUP3OPT_2DENCODING;
    const auto file = writeFax(l, img, Access::Strips);
    ASSERT_TRUE(file);
    for (bool mapped : {false, true}) {
        SCOPED_TRACE(mapped);
        MessageCapture capture;
        MemoryTiff m(*file, mapped, "fax.tif");
        Bilevel back(img.width, img.height);
        // Reading row 0 first loads the strip and leaves the decoder partway through it. Any bit
        // the writers then stored, or any change to their position, would show up in the rows
        // decoded after the loop.
        ASSERT_EQ(TIFFReadScanline(m.get(), back.rows.data(), 0, 0), 1);
        Bytes row(img.rowBytes(), 0xFF), ref(img.rowBytes(), 0x00);
        for (int i = 0; i < 64; ++i) {
            Fax3PutBits(m.get(), 0, 16);
            Fax3PutEOL(m.get());
            EXPECT_EQ(Fax3Encode2DRow(m.get(), row.data(), ref.data(), static_cast<int>(img.width)), 0);
        }
        for (uint32_t y = 1; y < img.height; ++y)
            ASSERT_EQ(TIFFReadScanline(m.get(), back.rows.data() + size_t{y} * img.rowBytes(), y, 0), 1) << y;
        EXPECT_EQ(back, img);
        // The file image must be untouched as well, whether or not the handle reads it through a
        // mapping.
        EXPECT_EQ(m.bytes(), *file);
        EXPECT_TRUE(capture.errors.empty() && capture.warnings.empty()) << capture.firstError();
    }
}

// ---- Round trips -------------------------------------------------------------------

struct Scheme {
    const char* name;
    uint32_t group3Options;
    // Picks the spacing of 1-D rows in the 2-D schemes, as in the stream table: 98 gives one in
    // two, 196 one in four.
    float yResolution;
};
const Scheme kSchemes[] = {
    {"1d", 0, 0},
    {"1dFill", GROUP3OPT_FILLBITS, 0},
    {"2dK2", GROUP3OPT_2DENCODING, 98},
    {"2dK4Fill", GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS, 196},
};

class Group3RoundTrip : public testing::TestWithParam<std::tuple<Scheme, Picture>> {};

TEST_P(Group3RoundTrip, WholeStripsAndRowByRow) {
    const auto& [scheme, pic] = GetParam();
    const Bilevel img = makeBilevel(pic.pattern, pic.width, pic.height, pic.width + pic.height);
    FaxLayout l;
    l.group3Options = scheme.group3Options;
    l.yResolution = scheme.yResolution;
    // Pictures taller than 16 rows are split into several strips, so the round trip also covers
    // coding that starts over at a strip boundary.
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

INSTANTIATE_TEST_SUITE_P(Fax3, Group3RoundTrip, testing::Combine(testing::ValuesIn(kSchemes), testing::ValuesIn(kRoundTripPictures)),
                         [](const auto& info) {
                             // The scheme name and the picture name together have to be unique
                             // over the whole product, since GoogleTest does not accept duplicate
                             // names.
                             return std::string(std::get<0>(info.param).name) + "_" + pictureName(std::get<1>(info.param));
                         });

// Scanline, strip and tile writing, either photometric, either bit order.
TEST(Group3RoundTrip, LayoutsPhotometricsAndBitOrders) {
    const Bilevel img = makeBilevel(Pattern::Text, 300, 70, 9);
    for (Access write : {Access::Scanlines, Access::Strips, Access::Tiles})
        for (uint16_t photometric : {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK})
            for (uint16_t fillOrder : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB}) {
                SCOPED_TRACE(testing::Message() << accessName(write) << " photometric " << photometric << " fill "
                                                << fillOrder);
                FaxLayout l;
                l.group3Options = GROUP3OPT_2DENCODING;
                l.photometric = photometric;
                l.fillOrder = fillOrder;
                l.rowsPerStrip = 32;
                if (write == Access::Tiles) {
                    // Tiles of 64 by 16 over 300 by 70 pixels make a grid of 5 by 5, covering 320
                    // by 80. The right and bottom tiles reach past the image, and that excess must
                    // not appear in the picture read back. TIFF requires tile sides to be
                    // multiples of 16.
                    l.tileWidth = 64;
                    l.tileLength = 16;
                }
                const auto file = writeFax(l, img, write);
                ASSERT_TRUE(file);
                // Tiled files are read by tile; files written by scanline or by strip are both
                // read by scanline, so the strip writer is checked against the row reader.
                const auto back = readFax(*file, write == Access::Tiles ? Access::Tiles : Access::Scanlines);
                ASSERT_TRUE(back);
                EXPECT_TRUE(*back == img);
            }
}

// ---- Scheme selection ----------------------------------------------------------------

TEST(CcittSchemes, OptionBitsAndBitOrderFlag) {
    const struct {
        uint16_t compression;
        uint8_t options;
    } cases[] = {{COMPRESSION_CCITTFAX3, 0x01}, {COMPRESSION_CCITTFAX4, 0x03}, {COMPRESSION_CCITTRLE, 0x07},
                 {COMPRESSION_CCITTRLEW, 0x0B}};
    for (const auto& c : cases) {
        ClientStream s;
        TIFF* t = s.open("fax-out.tif", "w");
        ASSERT_TRUE(t);
        ASSERT_EQ(TIFFSetField(t, TIFFTAG_COMPRESSION, int(c.compression)), 1);
        EXPECT_EQ(t->tif_options, c.options) << c.compression;
        EXPECT_NE(t->tif_flags & TIFF_NOBITREV, 0u) << c.compression;
        // Switching to no compression must take the flag away again, so that it does not stay
        // behind from the CCITT scheme chosen before.
        ASSERT_EQ(TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE), 1);
        EXPECT_EQ(t->tif_flags & TIFF_NOBITREV, 0u);
        TIFFClose(t);
    }
}

} // namespace
