// CCITT RLE (Compression 2) and RLE/W (32771): modified Huffman rows without
// EOLs, aligned to bytes or 16-bit words; decoding only.
#include "capture.h"
#include "fax_support.h"
#include "tif_fax3tables.h"
#include "tiff_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quelva_test;
using namespace quelva_test::fax;

namespace {

FaxLayout rle(uint16_t compression, uint16_t photometric = PHOTOMETRIC_MINISWHITE) {
    FaxLayout l;
    l.compression = compression;
    l.photometric = photometric;
    return l;
}

struct StripRead {
    // Return value of the read: the number of bytes decoded, or -1 on failure.
    int32_t result;
    // The whole strip buffer, also when the read failed; it starts out zeroed.
    Bytes data;
};

// Decodes strip 0 in one call; the size -1 asks for the entire strip. The file name given here is
// the one that the expected messages in the tests below contain.
StripRead readStrip(const Bytes& file) {
    MemoryTiff m(file, false, "fax.tif");
    Bytes buf(TIFFStripSize(m.get()));
    const int32_t n = TIFFReadEncodedStrip(m.get(), 0, buf.data(), -1);
    return {n, buf};
}

// ---- Row alignment ----------------------------------------------------------------

// Two copies of one row; the second starts at `next`, the bytes skipped over
// are 0xFF, which would decode as white 7 runs if they were read.
struct Alignment {
    const char* name;
    uint16_t compression;
    uint32_t width;
    // Only the leading pixels need listing; an empty string stands for an entirely white row.
    std::string row; // pixel values
    std::string bits;
    // Byte offset of the second copy, and so the length of the first one with its skipped bytes.
    size_t next;
};

// RLE goes on at the next whole byte and RLE/W at the next even one, counted from the start of the
// strip. White 1728 takes 9 + 8 = 17 bits, hence three bytes, so the next row is at 3 or 4. Cases
// where both agree are included to show that RLE/W does not skip a word too many.
const Alignment kAlignments[] = {
    // white 3, black 7: 1000 0001 | 1, the rest of byte 1 dropped
    {"rleTenPixels", COMPRESSION_CCITTRLE, 10, "0001111111", "1000" "00011", 2},
    {"rlewTenPixels", COMPRESSION_CCITTRLEW, 10, "0001111111", "1000" "00011", 2},
    // white 1728 ends in byte 2: the next row starts at byte 4
    {"rlewEndsInByte2", COMPRESSION_CCITTRLEW, 1728, "", "010011011" "00110101", 4},
    {"rleEndsInByte2", COMPRESSION_CCITTRLE, 1728, "", "010011011" "00110101", 3},
    // white 3000 (2560, 384, 56) ends in byte 3: the next row starts at byte 4 as well
    {"rlewEndsInByte3", COMPRESSION_CCITTRLEW, 3000, "", "000000011111" "00110111" "01011001", 4},
    // white 5184 (2560, 2560, 64, 0) ends in byte 4: the next row starts at byte 6
    {"rlewEndsInByte4", COMPRESSION_CCITTRLEW, 5184, "", "000000011111" "000000011111" "11011" "00110101", 6},
    {"rleEndsInByte4", COMPRESSION_CCITTRLE, 5184, "", "000000011111" "000000011111" "11011" "00110101", 5},
};

class CcittRleAlignment : public testing::TestWithParam<Alignment> {};

TEST_P(CcittRleAlignment, NextRowStartsOnTheBoundary) {
    const Alignment& a = GetParam();
    Bytes data = bitBytes(a.bits);
    // Only ever lengthens the row: `next` must not be smaller than the coded bytes, or their end
    // would be cut off.
    data.resize(a.next, 0xFF);
    const Bytes again = bitBytes(a.bits);
    data.insert(data.end(), again.begin(), again.end());
    Bilevel want(a.width, 2);
    for (uint32_t y = 0; y < 2; ++y)
        for (size_t x = 0; x < a.row.size(); ++x)
            want.set(static_cast<uint32_t>(x), y, a.row[x] == '1');
    // The skipped bytes are 0xFF in either bit order, so the same layout serves for both passes.
    for (uint16_t fillOrder : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB}) {
        SCOPED_TRACE(fillOrder);
        MessageCapture capture;
        FaxLayout l = rle(a.compression);
        l.fillOrder = fillOrder;
        Bytes stored = data;
        // The bits are reversed within each byte after the rows have been put together, so the
        // positions of the rows stay the same and the decoded pixels must too.
        if (fillOrder == FILLORDER_LSB2MSB)
            TIFFReverseBits(stored.data(), static_cast<uint32_t>(stored.size()));
        const Bytes file = faxFile(l, a.width, 2, {stored});
        const StripRead r = readStrip(file);
        ASSERT_EQ(r.result, static_cast<int32_t>(want.rows.size())) << capture.firstError();
        EXPECT_EQ(r.data, want.rows);
        // Reading by scanlines has to carry the position from one call to the next, where the
        // strip read above decodes both rows in one call.
        EXPECT_EQ(readFax(file, Access::Scanlines), want);
        EXPECT_TRUE(capture.errors.empty() && capture.warnings.empty()) << capture.firstError();
    }
}

INSTANTIATE_TEST_SUITE_P(Rle, CcittRleAlignment, testing::ValuesIn(kAlignments),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Many rows ----------------------------------------------------------------------

// A modified Huffman coder for the test data, from the code tables: each row
// coded from its runs, then padded to `align` bytes from the strip's start.
Bytes encodeRows(const Bilevel& img, size_t align, bool minIsBlack) {
    std::string bits;
    const auto put = [&](const Fax3CodeEntry& e) {
        for (int i = e.codelen - 1; i >= 0; --i)
            bits += ((e.code >> i) & 1) ? '1' : '0';
    };
    for (uint32_t y = 0; y < img.height; ++y) {
        // Each row starts with a white run, so a row whose first pixel is black begins with the
        // code for white 0.
        bool black = false;
        for (uint32_t x = 0;;) {
            uint32_t run = 0;
            // A pixel is black when its value differs from `minIsBlack`: value 1 normally, value 0
            // when that is set.
            while (x + run < img.width && (img.get(x + run, y) != minIsBlack) == black)
                ++run;
            const auto& codes = black ? Fax3BlackCodes : Fax3WhiteCodes;
            uint32_t left = run;
            // Stops below 2624 = 2560 + 64, where one make-up code is enough for the rest. A run
            // of 5184 gives 2560 twice, then 64, then the terminating 0, just as in the alignment
            // cases above.
            for (; left >= 2624; left -= 2560)
                put(codes[Fax3MakeUpLast]);
            if (left >= 64)
                put(codes[63 + left / 64]);
            // Written even when the remainder is 0, since a make-up code alone does not end a run.
            put(codes[left % 64]);
            x += run;
            black = !black;
            if (x >= img.width)
                break;
        }
        // `bits` holds all rows so far, so its length is the distance from the start of the strip.
        while (bits.size() % (8 * align) != 0)
            bits += '0';
    }
    return bitBytes(bits);
}

TEST(CcittRle, ManyRowsOfEveryKind) {
    for (uint16_t compression : {COMPRESSION_CCITTRLE, COMPRESSION_CCITTRLEW})
        for (uint16_t photometric : {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK})
            for (const Picture& pic : kRoundTripPictures) {
                SCOPED_TRACE(testing::Message() << compression << " " << photometric << " " << pictureName(pic));
                MessageCapture capture;
                const Bilevel img = makeBilevel(pic.pattern, pic.width, pic.height, pic.height);
                // Alignment and photometric have to match the layout used for the file below; then
                // the decoded pixel values equal those of `img` in both photometrics.
                const Bytes data =
                    encodeRows(img, compression == COMPRESSION_CCITTRLE ? 1 : 2, photometric == PHOTOMETRIC_MINISBLACK);
                const Bytes file = faxFile(rle(compression, photometric), img.width, img.height, {data});
                for (Access a : {Access::Strips, Access::Scanlines})
                    EXPECT_EQ(readFax(file, a), img) << accessName(a);
                EXPECT_TRUE(capture.errors.empty() && capture.warnings.empty()) << capture.firstError();
            }
}

// ---- Damaged data -------------------------------------------------------------------

TEST(CcittRle, BadCodeFailsTheRead) {
    MessageCapture capture;
    // white 3, then 000000001: no black code
    const StripRead r = readStrip(faxFile(rle(COMPRESSION_CCITTRLE), 10, 1, {bitBytes("1000" "000000001")}));
    // The white run before the bad code is complete, which is why the message gives x 3 and not 0.
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(capture.firstError(), "Fax3Decode1D: fax.tif: Bad code word at scanline 0 (x 3)");
}

TEST(CcittRle, DataEndingEarlySucceeds) {
    MessageCapture capture;
    // Row 0 complete, row 1 stops after white 3.
    const StripRead r = readStrip(faxFile(rle(COMPRESSION_CCITTRLEW), 10, 3, {bitBytes("1000" "00011" "0000000" "1000")}));
    // Three rows of two bytes: the result is the full strip size although the data stops in row 1.
    // What was not decoded is white, here zero bits, and the caller learns of it only through the
    // warning.
    ASSERT_EQ(r.result, 6);
    EXPECT_EQ(r.data, (Bytes{0x1F, 0xC0, 0, 0, 0, 0}));
    EXPECT_EQ(capture.firstWarning(), "Fax3Decode1D: fax.tif: Premature EOF at scanline 1 (x 3)");
}

TEST(CcittRle, TruncatedAndGarbageStripsFailCleanly) {
    MessageCapture capture;
    const Bilevel img = makeBilevel(Pattern::Text, 120, 12, 8);
    for (uint16_t compression : {COMPRESSION_CCITTRLE, COMPRESSION_CCITTRLEW}) {
        // Coded with 1 as black, to agree with the default photometric of rle().
        const Bytes data = encodeRows(img, compression == COMPRESSION_CCITTRLE ? 1 : 2, false);
        EXPECT_EQ(decodeHostileStrips(rle(compression), img.width, img.height, data, 300),
                  static_cast<int>(data.size()) + 1);
    }
}

// ---- No encoder ---------------------------------------------------------------------

TEST(CcittRle, WritingIsRefused) {
    const struct {
        uint16_t compression;
        Access access;
        const char* message;
    } cases[] = {
        {COMPRESSION_CCITTRLE, Access::Scanlines, "fax-out.tif: CCITT RLE scanline encoding is not implemented"},
        {COMPRESSION_CCITTRLE, Access::Strips, "fax-out.tif: CCITT RLE strip encoding is not implemented"},
        {COMPRESSION_CCITTRLEW, Access::Scanlines, "fax-out.tif: CCITT RLE/W scanline encoding is not implemented"},
        {COMPRESSION_CCITTRLEW, Access::Tiles, "fax-out.tif: CCITT RLE/W tile encoding is not implemented"},
    };
    for (const auto& c : cases) {
        MessageCapture capture;
        FaxLayout l = rle(c.compression);
        // Only the tile case may set these sizes, as they make the file a tiled one. The 16 x 4
        // image fits in a single tile.
        if (c.access == Access::Tiles) {
            l.tileWidth = 16;
            l.tileLength = 16;
        }
        EXPECT_FALSE(writeFax(l, Bilevel(16, 4), c.access));
        // The message depends on both the compression and the kind of access, so a refusal from
        // another place would not pass.
        EXPECT_EQ(capture.firstError(), c.message);
    }
}

} // namespace
