// Reading directories: every accepted entry type, inline and out of line, in
// both byte orders and through both the read procedure and a mapped file;
// the two passes, the warnings, the required fields, the byte-count estimate
// and strip chopping.
#include "capture.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

using quelva_test::ByteOrder;
using quelva_test::Bytes;
using quelva_test::MemoryTiff;
using quelva_test::MessageCapture;
using quelva_test::TempFile;
using quelva_test::TiffBuilder;

namespace {

// An uncompressed image whose strip bytes count up from a per-strip start.
struct Image {
    // Cases set these members with designated initializers such as {.spp = 3, .photometric =
    // PHOTOMETRIC_RGB}. C++20 wants those in declaration order, so moving a member here can break
    // the case tables below.
    uint32_t width = 4;
    uint32_t length = 2;
    uint16_t bps = 8;
    uint16_t spp = 1;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint32_t rowsPerStrip = 0; // 0: no RowsPerStrip entry, one strip
};

// Byte i of strip s is s * 31 + i, cut to 8 bits: byte 3 of strip 2 is 65, and byte 300 of strip 0
// wraps to 44. A test can rebuild the expected data by calling this again with the same size and
// strip number.
Bytes stripBytes(size_t size, uint32_t strip) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = static_cast<uint8_t>(strip * 31 + i);
    return b;
}

// Rounds up to whole bytes, as rows are byte aligned: 4 pixels of 1 bit make 4 bits and so 1 byte.
// Samples are counted together, which fits pixels stored contiguously, not separate planes.
uint32_t rowBytes(const Image& im) { return (im.width * im.bps * im.spp + 7) / 8; }

// The entries of `im`, its strips as blobs. Entries added afterwards with the
// same tag replace nothing: remove() first where a case overrides one.
TiffBuilder::Dir& addImage(TiffBuilder& b, const Image& im) {
    TiffBuilder::Dir& d = b.addDirectory();
    d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {im.width});
    d.add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {im.length});
    // BitsPerSample needs one value per sample. With three samples, a count other than 3 is
    // refused by the reader, as PerSampleValues shows.
    if (im.spp == 1)
        d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {im.bps});
    else
        d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, std::vector<uint32_t>(im.spp, im.bps));
    d.add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {im.photometric});
    d.add(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {im.spp});
    // Without a RowsPerStrip entry the step is the whole image, so the loop below makes one strip.
    // A step of 0 would never advance through the rows.
    const uint32_t rps = im.rowsPerStrip ? im.rowsPerStrip : im.length;
    if (im.rowsPerStrip)
        d.add(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {im.rowsPerStrip});
    std::vector<Bytes> strips;
    // The last strip holds just the rows that are left: 5 rows at 2 per strip give strips of 2, 2
    // and 1 rows, which at 3 bytes a row are 6, 6 and 3 bytes.
    for (uint32_t row = 0, s = 0; row < im.length; row += rps, s++)
        strips.push_back(stripBytes(size_t{rowBytes(im)} * std::min(rps, im.length - row), s));
    b.addStrips(d, strips);
    return d;
}

// T must be exactly the type that TIFFGetField stores for the tag, since nothing checks the
// pointer passed through its variable arguments: uint16_t for Orientation, uint32_t for
// ImageWidth, float for XResolution, char* for text. If the field is not set, the test is marked
// failed and a zero value comes back.
template <class T>
T field(TIFF* tif, uint32_t tag) {
    T v{};
    EXPECT_EQ(TIFFGetField(tif, tag, &v), 1) << "tag " << tag;
    return v;
}

// Tells whether a field is set and drops its value. The buffer is wide enough for a number or a
// pointer, and the three further pointers receive the rest where a tag hands back several values,
// as ColorMap does with its three tables. Fewer arguments would let the getter write through
// garbage.
bool fieldIsSet(TIFF* tif, uint32_t tag) {
    uint32_t dummy[8] = {};
    void* p[4] = {};
    return TIFFGetField(tif, tag, &dummy, &p[1], &p[2], &p[3]) == 1;
}

// Copies the array the getter points to, taking its length from td_nstrips, so comparing the
// result checks the strip count as well as the values. A null array gives an empty vector, and the
// comparison fails without a crash.
std::vector<uint32_t> stripArray(TIFF* tif, uint32_t tag) {
    uint32_t* a = nullptr;
    EXPECT_EQ(TIFFGetField(tif, tag, &a), 1);
    const uint32_t n = tif->tif_dir.td_nstrips;
    return a ? std::vector<uint32_t>(a, a + n) : std::vector<uint32_t>{};
}

// ---- Every accepted type, inline and out of line, both orders ---------------

struct TypeCase {
    // Becomes the end of the generated test name, so it must be unique in the table and made of
    // letters and digits.
    const char* name;
    Image image;
    // Runs after addImage and before the file is built. A case that changes one of the image's own
    // entries must remove it first, because add() keeps both.
    std::function<void(TiffBuilder&, TiffBuilder::Dir&)> entries;
    // Runs on the opened file. ReadsBack then demands that neither the open nor this function
    // caused an error or a warning.
    std::function<void(TIFF*, const TiffBuilder&)> check;
};

// Each row is run in both byte orders and through both ways of reading, so the values must be
// valid for all four. Cases that expect a message belong in the tests further down.
const TypeCase kTypeCases[] = {
    {"ShortInlineWidth", {},
     [](TiffBuilder&, TiffBuilder::Dir& d) {
         // 300 is 0x012C, with two different bytes, so a swap too many or too few would show as
         // 0x2C01, which is 11265.
         d.remove(TIFFTAG_IMAGEWIDTH).add(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {300});
     },
     [](TIFF* tif, const TiffBuilder&) { EXPECT_EQ(field<uint32_t>(tif, TIFFTAG_IMAGEWIDTH), 300u); }},
    {"LongInlineWidth", {},
     [](TiffBuilder&, TiffBuilder::Dir& d) {
         // 70000 does not fit 16 bits: a reader that cut it to a short would return 4464.
         d.remove(TIFFTAG_IMAGEWIDTH).add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {70000});
     },
     [](TIFF* tif, const TiffBuilder&) { EXPECT_EQ(field<uint32_t>(tif, TIFFTAG_IMAGEWIDTH), 70000u); }},
    {"ShortSubfileTypeWidened", {},
     [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_SUBFILETYPE, TIFF_SHORT, {FILETYPE_PAGE}); },
     [](TIFF* tif, const TiffBuilder&) {
         // The entry holds a short, but the field is read back through a 32-bit variable, so the
         // value must have been widened before it was stored.
         EXPECT_EQ(field<uint32_t>(tif, TIFFTAG_SUBFILETYPE), uint32_t{FILETYPE_PAGE});
     }},
    {"ShortPairInline", {},
     [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_PAGENUMBER, TIFF_SHORT, {3, 7}); },
     [](TIFF* tif, const TiffBuilder&) {
         uint16_t page = 0, pages = 0;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_PAGENUMBER, &page, &pages), 1);
         EXPECT_EQ(page, 3);
         EXPECT_EQ(pages, 7);
     }},
    {"BytePairInline", {},
     [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_DOTRANGE, TIFF_BYTE, {10, 200}); },
     [](TIFF* tif, const TiffBuilder&) {
         // The file holds bytes, while the getter fills 16-bit variables. 200 is above 127, so
         // treating the bytes as signed on the way would give a different number.
         uint16_t lo = 0, hi = 0;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_DOTRANGE, &lo, &hi), 1);
         EXPECT_EQ(lo, 10);
         EXPECT_EQ(hi, 200);
     }},
    {"ShortPerSampleOutOfLine", {.spp = 3, .photometric = PHOTOMETRIC_RGB},
     [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_MAXSAMPLEVALUE, TIFF_SHORT, {200, 200, 200}); },
     [](TIFF* tif, const TiffBuilder&) {
         // Three shorts take 6 bytes and overflow the 4-byte value field, so they are fetched
         // through an offset. The reader folds the three equal values into one; differing values
         // are an error, as PerSampleValues shows.
         EXPECT_EQ(field<uint16_t>(tif, TIFFTAG_BITSPERSAMPLE), 8);
         EXPECT_EQ(field<uint16_t>(tif, TIFFTAG_MAXSAMPLEVALUE), 200);
     }},
    {"ShortMinSampleInline", {},
     [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_MINSAMPLEVALUE, TIFF_SHORT, {17}); },
     [](TIFF* tif, const TiffBuilder&) { EXPECT_EQ(field<uint16_t>(tif, TIFFTAG_MINSAMPLEVALUE), 17); }},
    {"LongStripArraysOutOfLine", {.length = 3, .rowsPerStrip = 1}, [](TiffBuilder&, TiffBuilder::Dir&) {},
     [](TIFF* tif, const TiffBuilder&) {
         // Each strip is one row of 4 bytes. The strips are the first data behind the 8-byte
         // header, so they start at 8, 12 and 16.
         EXPECT_EQ(stripArray(tif, TIFFTAG_STRIPBYTECOUNTS), (std::vector<uint32_t>{4, 4, 4}));
         EXPECT_EQ(stripArray(tif, TIFFTAG_STRIPOFFSETS), (std::vector<uint32_t>{8, 12, 16}));
     }},
    {"ShortStripArraysOutOfLine", {.length = 3, .rowsPerStrip = 1},
     [](TiffBuilder&, TiffBuilder::Dir& d) {
         // Both LONG arrays give way to SHORT ones that describe the same strips. The numbers are
         // written out by hand, so they depend on the image's 4-byte rows and on the strips lying
         // directly behind the header.
         d.remove(TIFFTAG_STRIPOFFSETS).remove(TIFFTAG_STRIPBYTECOUNTS);
         d.add(TIFFTAG_STRIPOFFSETS, TIFF_SHORT, {8, 12, 16}).add(TIFFTAG_STRIPBYTECOUNTS, TIFF_SHORT, {4, 4, 4});
     },
     [](TIFF* tif, const TiffBuilder&) {
         EXPECT_EQ(stripArray(tif, TIFFTAG_STRIPBYTECOUNTS), (std::vector<uint32_t>{4, 4, 4}));
         EXPECT_EQ(stripArray(tif, TIFFTAG_STRIPOFFSETS), (std::vector<uint32_t>{8, 12, 16}));
     }},
    {"ShortStripArraysInline", {.length = 2, .rowsPerStrip = 1},
     [](TiffBuilder&, TiffBuilder::Dir& d) {
         // Two shorts fill the 4-byte value field exactly, so these arrays sit inside their
         // entries, unlike the three-element arrays of the case above.
         d.remove(TIFFTAG_STRIPOFFSETS).remove(TIFFTAG_STRIPBYTECOUNTS);
         d.add(TIFFTAG_STRIPOFFSETS, TIFF_SHORT, {8, 12}).add(TIFFTAG_STRIPBYTECOUNTS, TIFF_SHORT, {4, 4});
     },
     [](TIFF* tif, const TiffBuilder&) {
         EXPECT_EQ(stripArray(tif, TIFFTAG_STRIPOFFSETS), (std::vector<uint32_t>{8, 12}));
         EXPECT_EQ(stripArray(tif, TIFFTAG_STRIPBYTECOUNTS), (std::vector<uint32_t>{4, 4}));
     }},
    {"LongStripArraysInline", {.width = 8000, .length = 1}, [](TiffBuilder&, TiffBuilder::Dir&) {},
     [](TIFF* tif, const TiffBuilder&) {
         // One 8000-byte strip stays whole: it is below the chopping size.
         EXPECT_EQ(stripArray(tif, TIFFTAG_STRIPOFFSETS), (std::vector<uint32_t>{8}));
         EXPECT_EQ(stripArray(tif, TIFFTAG_STRIPBYTECOUNTS), (std::vector<uint32_t>{8000}));
     }},
    {"Rational", {},
     [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_XRESOLUTION, TIFF_RATIONAL, {300, 4}); },
     [](TIFF* tif, const TiffBuilder&) { EXPECT_FLOAT_EQ(field<float>(tif, TIFFTAG_XRESOLUTION), 75.0f); }},
    {"RationalArray", {},
     [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_WHITEPOINT, TIFF_RATIONAL, {3127, 10000, 329, 1000}); },
     [](TIFF* tif, const TiffBuilder&) {
         float* wp = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_WHITEPOINT, &wp), 1);
         // The numbers given to add() pair up as numerator and denominator: 3127 / 10000 and 329 /
         // 1000.
         EXPECT_FLOAT_EQ(wp[0], 0.3127f);
         EXPECT_FLOAT_EQ(wp[1], 0.329f);
     }},
    {"RefBlackWhiteRational", {},
     [](TiffBuilder&, TiffBuilder::Dir& d) {
         // Twelve numbers make six fractions; 128 / 2 and 1 / 4 become 64 and 0.25, which shows
         // that the division is done and not just the numerator taken.
         d.add(TIFFTAG_REFERENCEBLACKWHITE, TIFF_RATIONAL, {0, 1, 255, 1, 128, 2, 255, 1, 1, 4, 255, 1});
     },
     [](TIFF* tif, const TiffBuilder&) {
         float* r = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_REFERENCEBLACKWHITE, &r), 1);
         EXPECT_EQ(std::vector<float>(r, r + 6), (std::vector<float>{0, 255, 64, 255, 0.25f, 255}));
     }},
    {"RefBlackWhiteLong", {},
     [](TiffBuilder&, TiffBuilder::Dir& d) {
         // The same field given as plain integers. 0x80000000 would turn negative if read as
         // signed; as a float, 2147483648 is exact, so the comparison needs no tolerance.
         d.add(TIFFTAG_REFERENCEBLACKWHITE, TIFF_LONG, {0, 255, 16, 240, 0x80000000u, 7});
     },
     [](TIFF* tif, const TiffBuilder&) {
         float* r = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_REFERENCEBLACKWHITE, &r), 1);
         EXPECT_EQ(std::vector<float>(r, r + 6), (std::vector<float>{0, 255, 16, 240, 2147483648.0f, 7}));
     }},
    {"AsciiInline", {}, [](TiffBuilder&, TiffBuilder::Dir& d) { d.addAscii(TIFFTAG_ARTIST, "ab"); },
     [](TIFF* tif, const TiffBuilder&) { EXPECT_STREQ(field<char*>(tif, TIFFTAG_ARTIST), "ab"); }},
    {"AsciiSingleByte", {}, [](TiffBuilder&, TiffBuilder::Dir& d) { d.addAscii(TIFFTAG_MAKE, ""); },
     [](TIFF* tif, const TiffBuilder&) { EXPECT_STREQ(field<char*>(tif, TIFFTAG_MAKE), ""); }},
    {"AsciiOutOfLine", {},
     [](TiffBuilder&, TiffBuilder::Dir& d) { d.addAscii(TIFFTAG_IMAGEDESCRIPTION, "four"); },
     [](TIFF* tif, const TiffBuilder&) {
         // With its final zero the text takes 5 bytes, one more than the value field holds. "ab"
         // above takes 3 and stays inside the entry.
         EXPECT_STREQ(field<char*>(tif, TIFFTAG_IMAGEDESCRIPTION), "four");
     }},
    {"AsciiUnterminated", {},
     [](TiffBuilder&, TiffBuilder::Dir& d) { d.addRaw(TIFFTAG_SOFTWARE, TIFF_ASCII, 6, {'q', 'u', 'e', 'l', 'v', 'a'}); },
     [](TIFF* tif, const TiffBuilder&) { EXPECT_STREQ(field<char*>(tif, TIFFTAG_SOFTWARE), "quelva"); }},
    {"LongInlineOptions", {},
     [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_GROUP3OPTIONS, TIFF_LONG, {0x12345605}); },
     [](TIFF* tif, const TiffBuilder&) {
         // The four bytes of the value all differ, so any wrong byte order, shift or mask changes
         // the result.
         EXPECT_EQ(field<uint32_t>(tif, TIFFTAG_GROUP3OPTIONS), 0x12345605u);
     }},
    {"ColorMapOutOfLine", {.bps = 2, .photometric = PHOTOMETRIC_PALETTE},
     [](TiffBuilder&, TiffBuilder::Dir& d) {
         // At 2 bits per sample each channel has 4 entries, so the entry needs 3 * 4 = 12 values:
         // four red ones, then four green, then four blue. The getter returns a pointer to each
         // group.
         d.add(TIFFTAG_COLORMAP, TIFF_SHORT, {1, 2, 3, 4, 100, 200, 300, 400, 65535, 0, 1, 2});
     },
     [](TIFF* tif, const TiffBuilder&) {
         uint16_t *r = nullptr, *g = nullptr, *bl = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &bl), 1);
         EXPECT_EQ(std::vector<uint16_t>(r, r + 4), (std::vector<uint16_t>{1, 2, 3, 4}));
         EXPECT_EQ(std::vector<uint16_t>(g, g + 4), (std::vector<uint16_t>{100, 200, 300, 400}));
         EXPECT_EQ(std::vector<uint16_t>(bl, bl + 4), (std::vector<uint16_t>{65535, 0, 1, 2}));
     }},
    {"TransferFunctionInline", {.bps = 1},
     [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_TRANSFERFUNCTION, TIFF_SHORT, {9, 65000}); },
     [](TIFF* tif, const TiffBuilder&) {
         // At 1 bit per sample the table has 2 entries, which just fit the value field. This image
         // has one sample per pixel, so a single table pointer is asked for.
         uint16_t* t = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_TRANSFERFUNCTION, &t), 1);
         EXPECT_EQ(std::vector<uint16_t>(t, t + 2), (std::vector<uint16_t>{9, 65000}));
     }},
    {"TransferFunctionSharedByThreeChannels", {.spp = 3, .photometric = PHOTOMETRIC_RGB},
     [](TiffBuilder&, TiffBuilder::Dir& d) {
         // One table of 256 entries for an image with three samples: the reader must offer it for
         // each channel. Multiplying by 257 spreads 0 to 255 over the full 16-bit range, as 255 *
         // 257 = 65535.
         std::vector<uint32_t> table(256);
         for (uint32_t i = 0; i < 256; i++)
             table[i] = i * 257;
         d.add(TIFFTAG_TRANSFERFUNCTION, TIFF_SHORT, table);
     },
     [](TIFF* tif, const TiffBuilder&) {
         uint16_t *r = nullptr, *g = nullptr, *bl = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_TRANSFERFUNCTION, &r, &g, &bl), 1);
         // A reader that filled just the first channel would leave the other pointers null. The
         // assertion stops the test before such a pointer is read.
         for (uint16_t* t : {r, g, bl}) {
             ASSERT_NE(t, nullptr);
             EXPECT_EQ(t[1], 257);
             EXPECT_EQ(t[255], 65535);
         }
     }},
    {"JPEGQTable", {},
     [](TiffBuilder& b, TiffBuilder::Dir& d) {
         Bytes table(64);
         for (size_t i = 0; i < table.size(); i++)
             table[i] = static_cast<uint8_t>(100 + i);
         // The entry does not hold the table but the file offset of its 64 bytes. The image has
         // one sample, so one offset is expected.
         d.add(TIFFTAG_JPEGQTABLES, TIFF_LONG, {b.addBlob(table)});
     },
     [](TIFF* tif, const TiffBuilder&) {
         // The getter returns an array of table pointers, one for each sample, and not the bytes
         // themselves.
         unsigned char** tables = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_JPEGQTABLES, &tables), 1);
         EXPECT_EQ(tables[0][0], 100);
         EXPECT_EQ(tables[0][63], 163);
     }},
    {"JPEGHuffmanTables", {.spp = 2, .photometric = PHOTOMETRIC_MINISBLACK},
     [](TiffBuilder& b, TiffBuilder::Dir& d) {
         // A Huffman table is 16 count bytes followed by as many value bytes as the counts add up
         // to. The first is 16 + 2 = 18 bytes long, the second 16 + 1 + 2 = 19, so the reader has
         // to sum the counts to know how much to fetch.
         Bytes t0(16, 0), t1(16, 0);
         t0[0] = 2; // two values
         t0.insert(t0.end(), {7, 9});
         t1[1] = 1;
         t1[15] = 2; // three values
         t1.insert(t1.end(), {4, 5, 6});
         const uint32_t o0 = b.addBlob(t0), o1 = b.addBlob(t1);
         // One offset per sample, hence the two samples of this image. Two LONGs take 8 bytes, so
         // the offsets themselves are also stored out of line.
         d.add(TIFFTAG_JPEGDCTABLES, TIFF_LONG, {o0, o1});
     },
     [](TIFF* tif, const TiffBuilder&) {
         unsigned char** tables = nullptr;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_JPEGDCTABLES, &tables), 1);
         EXPECT_EQ(tables[0][0], 2);
         EXPECT_EQ(tables[0][16], 7);
         EXPECT_EQ(tables[0][17], 9);
         EXPECT_EQ(tables[1], tables[0] + 18); // packed behind the first
         EXPECT_EQ(tables[1][15], 2);
         // Index 16 is the first value behind the counts, so 18 is the third and last value of
         // this table.
         EXPECT_EQ(tables[1][18], 6);
     }},
    {"YCbCrSubsamplingPair", {},
     [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {4, 1}); },
     [](TIFF* tif, const TiffBuilder&) {
         // The two shorts mean different things and come back separately; they are not folded into
         // one as the per-sample values are.
         uint16_t h = 0, v = 0;
         ASSERT_EQ(TIFFGetField(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v), 1);
         EXPECT_EQ(h, 4);
         EXPECT_EQ(v, 1);
     }},
};

using TypeParam = std::tuple<ByteOrder, bool, size_t>;

// The case travels as an index into kTypeCases, so the test body and typeCaseName look up the same
// row.
class DirReadTypes : public ::testing::TestWithParam<TypeParam> {};

// Builds the image, lets the case edit the directory, opens the result and runs the case's check.
// The message counts come last, so messages raised while the fields are fetched count too.
TEST_P(DirReadTypes, ReadsBack) {
    const auto [order, mapped, index] = GetParam();
    const TypeCase& c = kTypeCases[index];
    TiffBuilder b(order);
    TiffBuilder::Dir& d = addImage(b, c.image);
    c.entries(b, d);
    // Must exist before the file is opened: opening reads the first directory, and that is when
    // its warnings and errors are sent.
    MessageCapture capture;
    MemoryTiff file(b.build(), mapped);
    ASSERT_TRUE(file) << capture.firstError();
    EXPECT_EQ((file.get()->tif_flags & TIFF_MAPPED) != 0, mapped);
    // TIFF_SWAB marks a file whose byte order differs from the machine's, so this comparison holds
    // on little-endian hosts.
    EXPECT_EQ((file.get()->tif_flags & TIFF_SWAB) != 0, order == ByteOrder::Big);
    c.check(file.get(), b);
    EXPECT_EQ(capture.errors.size(), 0u) << capture.firstError();
    EXPECT_EQ(capture.warnings.size(), 0u) << capture.firstWarning();
}

// Gives names such as MM_Mapped_Rational. The prefixes keep the four runs of one case apart, as
// test names within a suite must not repeat.
std::string typeCaseName(const ::testing::TestParamInfo<TypeParam>& info) {
    const auto [order, mapped, index] = info.param;
    return std::string(order == ByteOrder::Big ? "MM_" : "II_") + (mapped ? "Mapped_" : "Read_") +
           kTypeCases[index].name;
}

// Multiplies two byte orders, two ways of reading and the rows of the table. The range takes its
// end from std::size, so a new row is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(AllTypes, DirReadTypes,
                         ::testing::Combine(::testing::Values(ByteOrder::Little, ByteOrder::Big),
                                            ::testing::Bool(), ::testing::Range<size_t>(0, std::size(kTypeCases))),
                         typeCaseName);

// Types that no row of a tag allows are refused with a warning naming the
// type, whatever their size, and the rest of the directory still reads.
class DirReadWrongType : public ::testing::TestWithParam<std::tuple<ByteOrder, uint16_t>> {};

// Orientation accepts SHORT alone, so any other type must cost just this entry. The last two
// checks show both halves of that: the field is unset, while the width next to it is still read.
TEST_P(DirReadWrongType, IgnoredWithWarning) {
    const auto [order, type] = GetParam();
    TiffBuilder b(order);
    TiffBuilder::Dir& d = addImage(b, {});
    // The count is 1, which is right for Orientation, and the same eight bytes are given whatever
    // the type, so the refusal can rest on nothing but the type.
    d.addRaw(TIFFTAG_ORIENTATION, type, 1, Bytes{3, 0, 0, 3, 0, 0, 0, 3});
    MessageCapture capture;
    MemoryTiff file(b.build());
    ASSERT_TRUE(file) << capture.firstError();
    ASSERT_EQ(capture.warnings.size(), 1u);
    EXPECT_EQ(capture.warnings[0].text,
              "wrong data type " + std::to_string(type) + " for \"Orientation\"; tag ignored");
    EXPECT_FALSE(fieldIsSet(file.get(), TIFFTAG_ORIENTATION));
    EXPECT_EQ(field<uint32_t>(file.get(), TIFFTAG_IMAGEWIDTH), 4u);
}

// These are the types 1 to 12 without SHORT, which is 3, and two numbers beyond TIFF_DOUBLE to
// show that a type outside the named ones is refused in the same way.
INSTANTIATE_TEST_SUITE_P(RefusedTypes, DirReadWrongType,
                         ::testing::Combine(::testing::Values(ByteOrder::Little, ByteOrder::Big),
                                            ::testing::Values(TIFF_BYTE, TIFF_ASCII, TIFF_LONG, TIFF_RATIONAL,
                                                              TIFF_SBYTE, TIFF_UNDEFINED, TIFF_SSHORT, TIFF_SLONG,
                                                              TIFF_SRATIONAL, TIFF_FLOAT, TIFF_DOUBLE, 13, 0xFFFF)));

// The exact value-field layout of a narrow inline value in each byte order.
TEST(DirReadInline, ShortTakesFirstHalfOfValueField) {
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
        TiffBuilder b(order);
        TiffBuilder::Dir& d = addImage(b, {});
        // The value fills the first two bytes of the field in either order, and the other two are
        // padding. Taking the last two bytes would read 0 here instead of 5.
        const Bytes five = order == ByteOrder::Big ? Bytes{0, 5, 0, 0} : Bytes{5, 0, 0, 0};
        d.addRaw(TIFFTAG_ORIENTATION, TIFF_SHORT, 1, five);
        MemoryTiff file(b.build());
        ASSERT_TRUE(file);
        EXPECT_EQ(field<uint16_t>(file.get(), TIFFTAG_ORIENTATION), 5);
    }
}

// The ordinary file procedures (no in-memory client) read the same.
TEST(DirReadFile, OpensThroughFileProcedures) {
    TiffBuilder b(ByteOrder::Big);
    addImage(b, {.width = 3, .length = 5, .rowsPerStrip = 2}).addAscii(TIFFTAG_ARTIST, "someone");
    TempFile file(b.build());
    // This handle has no wrapper to close it, so the test must reach TIFFClose. The assertion
    // below returns early just when there is nothing to close.
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(field<uint32_t>(tif, TIFFTAG_IMAGELENGTH), 5u);
    EXPECT_STREQ(field<char*>(tif, TIFFTAG_ARTIST), "someone");
    // 5 rows at 2 per strip round up to 3 strips.
    EXPECT_EQ(tif->tif_dir.td_nstrips, 3u);
    TIFFClose(tif);
}

// ---- The first pass: order, unknown tags, types and counts ----------------------

TEST(DirReadFirstPass, UnsortedEntriesWarnOnceAndStillRead) {
    TiffBuilder b;
    TiffBuilder::Dir& d = addImage(b, {.width = 5, .length = 3});
    // Without this the builder sorts the entries by tag, and the moves below would leave no trace
    // in the file.
    d.keepOrder();
    // Move ImageLength behind BitsPerSample, and ImageWidth behind everything.
    d.remove(TIFFTAG_IMAGELENGTH).add(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {3});
    d.remove(TIFFTAG_IMAGEWIDTH).add(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {5});
    MessageCapture capture;
    MemoryTiff file(b.build());
    ASSERT_TRUE(file) << capture.firstError();
    // The order drops at least twice, before ImageLength and again from ImageLength (257) to
    // ImageWidth (256), yet the reader must complain once per directory.
    ASSERT_EQ(capture.warnings.size(), 1u);
    EXPECT_EQ(capture.warnings[0].text, "invalid TIFF directory; tags are not sorted in ascending order");
    EXPECT_EQ(capture.warnings[0].module, "mem.tif");
    EXPECT_EQ(field<uint32_t>(file.get(), TIFFTAG_IMAGELENGTH), 3u);
    EXPECT_EQ(field<uint32_t>(file.get(), TIFFTAG_IMAGEWIDTH), 5u);
}

TEST(DirReadFirstPass, UnknownAndIgnoredTags) {
    struct Case {
        uint16_t tag;
        std::vector<std::string> warnings;
    };
    // An empty list means that the tag is in the field table but is skipped without a message. Tag
    // 100 gives two warnings in a fixed order, because the sort check comes before the lookup.
    const Case cases[] = {
        {700, {"unknown field with tag 700 (0x2bc) ignored"}},
        {TIFFTAG_CELLWIDTH, {}},
        {TIFFTAG_FREEOFFSETS, {}},
        // Below the lowest tag of the table: out of order even as the first entry.
        {100, {"invalid TIFF directory; tags are not sorted in ascending order",
               "unknown field with tag 100 (0x64) ignored"}},
        {65535, {"unknown field with tag 65535 (0xffff) ignored"}},
    };
    for (const Case& c : cases) {
        TiffBuilder b;
        // FreeOffsets is given as LONG so that its type is accepted; a wrong type would bring a
        // warning of its own.
        addImage(b, {}).add(c.tag, c.tag == TIFFTAG_FREEOFFSETS ? TIFF_LONG : TIFF_SHORT, {1});
        MessageCapture capture;
        MemoryTiff file(b.build());
        ASSERT_TRUE(file) << c.tag;
        std::vector<std::string> got;
        for (const auto& w : capture.warnings)
            got.push_back(w.text);
        // Compares the whole list, so an additional message or a changed order fails as well as a
        // missing one.
        EXPECT_EQ(got, c.warnings) << c.tag;
    }
}

TEST(DirReadFirstPass, RationalWidthIsWrongType) {
    TiffBuilder b;
    TiffBuilder::Dir& d = addImage(b, {});
    // 4 / 1 would be the right width. The entry is refused for its type, whatever its value.
    d.remove(TIFFTAG_IMAGEWIDTH).add(TIFFTAG_IMAGEWIDTH, TIFF_RATIONAL, {4, 1});
    MessageCapture capture;
    MemoryTiff file(b.build());
    ASSERT_TRUE(file); // ImageLength alone records the image dimensions
    EXPECT_EQ(capture.firstWarning(), "mem.tif: wrong data type 5 for \"ImageWidth\"; tag ignored");
    // Width and length share one "is set" mark. ImageLength has set it, so the getter succeeds for
    // the width too and returns the initial 0.
    EXPECT_EQ(field<uint32_t>(file.get(), TIFFTAG_IMAGEWIDTH), 0u);
}

TEST(DirReadFirstPass, WrongCountIgnoresEntry) {
    TiffBuilder b;
    // One count is too large and one too small. Both entries are dropped whole: the first is not
    // cut down to one value, and the second is not filled up.
    addImage(b, {}).add(TIFFTAG_ORIENTATION, TIFF_SHORT, {3, 3}).add(TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {1});
    MessageCapture capture;
    MemoryTiff file(b.build());
    ASSERT_TRUE(file);
    // The warnings follow tag order, Orientation (274) before YCbCrSubsampling (530).
    ASSERT_EQ(capture.warnings.size(), 2u);
    EXPECT_EQ(capture.warnings[0].text, "incorrect count for field \"Orientation\" (2, expecting 1); tag ignored");
    EXPECT_EQ(capture.warnings[1].text,
              "incorrect count for field \"YCbCrSubsampling\" (1, expecting 2); tag ignored");
    EXPECT_FALSE(fieldIsSet(file.get(), TIFFTAG_ORIENTATION));
}

// ---- Required fields ---------------------------------------------------------

TEST(DirReadRequired, MissingFieldsFailTheRead) {
    struct Case {
        const char* name;
        std::function<void(TiffBuilder::Dir&)> edit;
        const char* error;
    };
    // Each edit starts from an image that reads well and breaks one thing. NoDimensions has to
    // take out both entries, since either one alone marks the dimensions as set.
    const Case cases[] = {
        {"NoDimensions",
         [](TiffBuilder::Dir& d) { d.remove(TIFFTAG_IMAGEWIDTH).remove(TIFFTAG_IMAGELENGTH); },
         "TIFF directory is missing required \"ImageLength\" field"},
        {"NoStripOffsets", [](TiffBuilder::Dir& d) { d.remove(TIFFTAG_STRIPOFFSETS); },
         "TIFF directory is missing required \"StripOffsets\" field"},
        {"NoTileOffsets",
         [](TiffBuilder::Dir& d) {
             // The tile size makes the image a tiled one, so the reader asks for tile offsets and
             // names those in the error, not the strip offsets that were removed.
             d.remove(TIFFTAG_STRIPOFFSETS).add(TIFFTAG_TILEWIDTH, TIFF_SHORT, {16}).add(TIFFTAG_TILELENGTH,
                                                                                         TIFF_SHORT, {16});
         },
         "TIFF directory is missing required \"TileOffsets\" field"},
        {"PaletteWithoutColorMap",
         [](TiffBuilder::Dir& d) { d.remove(TIFFTAG_PHOTOMETRIC).add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {3}); },
         "TIFF directory is missing required \"Colormap\" field"},
        {"TwoStripsWithoutByteCounts",
         [](TiffBuilder::Dir& d) {
             // 2 rows at 1 per strip need two byte counts. For a single strip the reader would
             // estimate the missing count and go on with a warning; with two strips it gives up.
             d.remove(TIFFTAG_STRIPBYTECOUNTS).remove(TIFFTAG_STRIPOFFSETS);
             d.add(TIFFTAG_ROWSPERSTRIP, TIFF_SHORT, {1}).add(TIFFTAG_STRIPOFFSETS, TIFF_LONG, {8, 12});
         },
         "TIFF directory is missing required \"StripByteCounts\" field"},
        {"BadPlanarConfig", [](TiffBuilder::Dir& d) { d.add(TIFFTAG_PLANARCONFIG, TIFF_SHORT, {3}); },
         "3: Bad value for \"PlanarConfiguration\""},
    };
    for (const Case& c : cases) {
        TiffBuilder b;
        c.edit(addImage(b, {}));
        MessageCapture capture;
        MemoryTiff file(b.build());
        EXPECT_FALSE(file) << c.name;
        // Stops before errors[0] is used on an empty list. The first error is the one compared, so
        // later ones may follow it.
        ASSERT_FALSE(capture.errors.empty()) << c.name;
        EXPECT_EQ(capture.errors[0].text, c.error) << c.name;
        EXPECT_EQ(capture.errors[0].module, "mem.tif") << c.name;
    }
}

// ---- Strip layout, byte-count estimate and chopping ----------------------------------

TEST(DirReadStrips, StripsPerImage) {
    struct Case {
        uint32_t length;
        uint32_t rowsPerStrip; // 0: no entry
        uint16_t planar;
        uint16_t spp;
        uint32_t stripsPerImage;
        uint32_t nstrips;
    };
    // Strips per image are rows divided by rows per strip, rounded up, and separate planes
    // multiply that by the samples: 10 / 3 gives 4, and 3 planes give 12. In the last row, adding
    // rowsPerStrip - 1 in 32 bits would wrap 0xFFFFFFFF to 0x7FFFFFFE and give 0 strips instead of
    // 2.
    const Case cases[] = {
        {10, 0, 1, 1, 1, 1},    // missing RowsPerStrip: one strip
        {10, 100, 1, 1, 1, 1},  // more rows per strip than rows
        {10, 3, 1, 1, 4, 4},    // rounds up
        {10, 3, 2, 3, 4, 12},   // separate planes
        {0, 0, 1, 1, 0, 0},     // an empty image has no strip
        {0xFFFFFFFF, 0x80000000, 1, 1, 2, 2}, // no wrap near 2^32
    };
    for (const Case& c : cases) {
        TiffBuilder b;
        TiffBuilder::Dir& d = b.addDirectory();
        d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {1}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {c.length});
        d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, std::vector<uint32_t>(c.spp, 8));
        d.add(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {c.spp}).add(TIFFTAG_PLANARCONFIG, TIFF_SHORT, {c.planar});
        d.add(TIFFTAG_COMPRESSION, TIFF_SHORT, {COMPRESSION_PACKBITS}); // not chopped
        if (c.rowsPerStrip)
            d.add(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {c.rowsPerStrip});
        const uint32_t data = b.addBlob(Bytes(4, 0x80));
        // The strips all point at the same four bytes. The pixel data is never read here; the
        // arrays just need the right number of elements.
        d.add(TIFFTAG_STRIPOFFSETS, TIFF_LONG, std::vector<uint32_t>(c.nstrips, data));
        d.add(TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, std::vector<uint32_t>(c.nstrips, 4));
        MessageCapture capture;
        MemoryTiff file(b.build());
        ASSERT_TRUE(file) << c.length << "/" << c.rowsPerStrip << ": " << capture.firstError();
        EXPECT_EQ(file.get()->tif_dir.td_stripsperimage, c.stripsPerImage) << c.length;
        EXPECT_EQ(file.get()->tif_dir.td_nstrips, c.nstrips) << c.length;
        EXPECT_EQ(TIFFIsTiled(file.get()), 0);
    }
}

// No Compression and no RowsPerStrip entry is added, so the image is one uncompressed strip, the
// kind that the reader divides when it opens the file. The offsets, the counts and the rows per
// strip must then agree with each other.
TEST(DirReadStrips, ChopsOneUncompressedStrip) {
    struct Case {
        uint32_t width;
        uint32_t length;
        uint32_t rowsPerStrip;
        std::vector<uint32_t> counts;
        uint32_t bytes = 0; // of the one strip; 0: exactly the image's
    };
    // A piece holds as many whole rows as fit in 8192 bytes, but at least one. For 100-byte rows
    // that is 81, so 10000 bytes split into 8100 and 1900. For 10-byte rows it is 819, which
    // becomes the rows per strip even though the 50 bytes stay in one piece.
    const Case cases[] = {
        {100, 100, 81, {8100, 1900}},
        {10000, 3, 1, {10000, 10000, 10000}}, // rows above 8 KB: one row each
        {8192, 2, 1, {8192, 8192}},
        {10, 5, 819, {50}}, // already small: stays one strip
        // Bytes beyond the image are cut like the rest: the pieces follow the bytes.
        {100, 100, 81, {8100, 8100, 3800}, 20000},
    };
    for (const Case& c : cases) {
        TiffBuilder b;
        TiffBuilder::Dir& d = b.addDirectory();
        d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {c.width}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {c.length});
        d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8});
        const uint32_t bytes = c.bytes ? c.bytes : c.width * c.length;
        b.addStrips(d, {stripBytes(bytes, 0)});
        MemoryTiff file(b.build());
        ASSERT_TRUE(file);
        TIFF* tif = file.get();
        EXPECT_EQ(stripArray(tif, TIFFTAG_STRIPBYTECOUNTS), c.counts) << c.width;
        EXPECT_EQ(tif->tif_dir.td_rowsperstrip, c.rowsPerStrip) << c.width;
        // The number of pieces follows the bytes in the strip: 20000 bytes give 3 pieces, although
        // the 100 rows would fill just 2.
        EXPECT_EQ(tif->tif_dir.td_stripsperimage, c.counts.size());
        std::vector<uint32_t> offsets(c.counts.size());
        // Pieces lie back to back, so each offset is the previous one plus its count. The next
        // loop adds the 8-byte header, which turns 0 and 8100 into 8 and 8108.
        for (size_t i = 1; i < offsets.size(); i++)
            offsets[i] = offsets[i - 1] + c.counts[i - 1];
        for (uint32_t& o : offsets)
            o += 8;
        EXPECT_EQ(stripArray(tif, TIFFTAG_STRIPOFFSETS), offsets) << c.width;
        // The data of every chopped strip is the original image's, in order.
        Bytes row(c.width);
        // The last row lies in a later piece where the strip was cut. With 100-byte rows, row 99
        // is row 18 of the second piece, at 8100 + 1800 = 9900, so a wrong offset or a wrong row
        // count returns other bytes.
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), c.length - 1, 0), 1);
        const Bytes whole = stripBytes(bytes, 0);
        // Counted from the image's rows and not from the end of the strip, which in the 20000-byte
        // case runs past the last row.
        const auto lastRow = whole.begin() + size_t{c.width} * (c.length - 1);
        EXPECT_EQ(row, Bytes(lastRow, lastRow + c.width)) << c.width;
    }
}

// A strip with bytes for fewer rows than the image stays one strip: chopped
// by its bytes it would become fewer strips than the rows need, and strip
// arrays shorter than TIFFNumberOfStrips.
TEST(DirReadStrips, StripShorterThanTheImageIsNotChopped) {
    struct Case {
        uint32_t width;
        uint32_t length;
        uint32_t bytes;
    };
    // In the last case a piece of 81 rows would use up all 8100 bytes, giving one strip where 100
    // rows need two.
    const Case cases[] = {
        {10000, 3, 10000}, // one row of three
        {12824, 20, 240},  // not even one row
        {100, 100, 8100},  // the first chopped strip only
    };
    for (const Case& c : cases) {
        TiffBuilder b;
        TiffBuilder::Dir& d = b.addDirectory();
        d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {c.width}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {c.length});
        d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8});
        b.addStrips(d, {stripBytes(c.bytes, 0)});
        MessageCapture capture;
        MemoryTiff file(b.build());
        ASSERT_TRUE(file) << capture.firstError();
        TIFF* tif = file.get();
        EXPECT_EQ(tif->tif_dir.td_nstrips, 1u) << c.width;
        // TIFFNumberOfStrips works from the dimensions, the arrays from what was read. Callers
        // loop up to this number, so it must not exceed the array length.
        EXPECT_EQ(TIFFNumberOfStrips(tif), 1u) << c.width;
        EXPECT_EQ(stripArray(tif, TIFFTAG_STRIPBYTECOUNTS), std::vector<uint32_t>{c.bytes}) << c.width;
        // The rows the bytes hold read; the last one does not, and says why.
        Bytes row(c.width);
        // Row 0 reads where the strip holds at least one full row: 10000 and 8100 bytes are enough
        // for their widths, 240 bytes are not enough for 12824.
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), c.bytes >= c.width ? 1 : -1) << c.width;
        // In the 240-byte case the read above has already left an error. Clearing makes sure that
        // the message checked below comes from the last row.
        capture.clear();
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), c.length - 1, 0), -1) << c.width;
        EXPECT_NE(capture.firstError(), "") << c.width;
    }
}

TEST(DirReadStrips, CompressedAndTiledStripsAreNotChopped) {
    TiffBuilder b;
    // 100 * 100 bytes is above 8192, so the same image without compression would be cut in two.
    // The bytes are not valid PackBits data, which does not matter because no row is decoded.
    addImage(b, {.width = 100, .length = 100}).add(TIFFTAG_COMPRESSION, TIFF_SHORT, {COMPRESSION_PACKBITS});
    TiffBuilder t;
    TiffBuilder::Dir& td = t.addDirectory();
    td.add(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {96}).add(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {96});
    td.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8});
    td.add(TIFFTAG_TILEWIDTH, TIFF_SHORT, {96}).add(TIFFTAG_TILELENGTH, TIFF_SHORT, {96});
    // One tile of 96 * 96 = 9216 bytes, also above the chopping size, so it is the tiling and not
    // the size that keeps it whole.
    t.addStrips(td, {Bytes(96 * 96, 1)}, TIFF_LONG, true);
    for (TiffBuilder* builder : {&b, &t}) {
        MemoryTiff file(builder->build());
        ASSERT_TRUE(file);
        EXPECT_EQ(file.get()->tif_dir.td_nstrips, 1u);
    }
}

TEST(DirReadStrips, MissingOrBogusByteCountIsEstimated) {
    struct Case {
        const char* name;
        uint16_t compression;
        std::function<void(TiffBuilder&, TiffBuilder::Dir&)> edit;
        const char* warning;
        // The 8 x 3 image has 24 strip bytes, so most cases must arrive at 24 by one of the two
        // ways of estimating.
        uint32_t expected; // the strip's byte count after reading
    };
    const char* missing =
        "TIFF directory is missing required \"StripByteCounts\" field, calculating from imagelength";
    const char* bogus = "Bogus \"StripByteCounts\" field, ignoring and calculating from imagelength";
    const Case cases[] = {
        // Uncompressed: whole rows times rows, 8 x 3 pixels of 8 bits.
        {"MissingNone", COMPRESSION_NONE, [](TiffBuilder&, TiffBuilder::Dir& d) { d.remove(TIFFTAG_STRIPBYTECOUNTS); },
         missing, 24},
        {"ZeroNone", COMPRESSION_NONE,
         [](TiffBuilder&, TiffBuilder::Dir& d) {
             d.remove(TIFFTAG_STRIPBYTECOUNTS).add(TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, {0});
         },
         bogus, 24},
        {"PastEndOfFileNone", COMPRESSION_NONE,
         [](TiffBuilder&, TiffBuilder::Dir& d) {
             // Far more than the whole file holds, so the count is treated like a zero one:
             // ignored and calculated again.
             d.remove(TIFFTAG_STRIPBYTECOUNTS).add(TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, {1000000});
         },
         bogus, 24},
        // Compressed: what the file holds besides header, directory and values;
        // here that is exactly the 24 strip bytes, which lie behind the header.
        {"MissingCompressed", COMPRESSION_PACKBITS,
         [](TiffBuilder&, TiffBuilder::Dir& d) {
             // With its final zero the text takes 12 bytes outside its entry. The estimate has to
             // subtract them along with the directory to arrive at 24.
             d.remove(TIFFTAG_STRIPBYTECOUNTS).addAscii(TIFFTAG_ARTIST, "out of line");
         },
         missing, 24},
        // Bytes that belong to no entry come before the strip, which ends the
        // file: the estimate is cut back to what lies behind the strip's offset.
        {"MissingCompressedClamped", COMPRESSION_PACKBITS,
         [](TiffBuilder& b, TiffBuilder::Dir& d) {
             b.addBlob(Bytes(100, 0xEE));
             // The offset 0 holds the place of the real one, so that the layout below is measured
             // with the final set of entries. Without it the directory would be one entry short
             // and the measured end too low.
             d.remove(TIFFTAG_STRIPBYTECOUNTS).remove(TIFFTAG_STRIPOFFSETS).add(TIFFTAG_STRIPOFFSETS, TIFF_LONG, {0});
             const uint32_t end = b.layout().size; // an inline value: the layout stays
             d.remove(TIFFTAG_STRIPOFFSETS).add(TIFFTAG_STRIPOFFSETS, TIFF_LONG, {end});
             // The strip is these 5 bytes at the very end. The 100 stray bytes count as image data
             // in the first estimate, so without the cut the count would run past the end of the
             // file.
             b.writeAt(end, Bytes(5, 0x11));
         },
         missing, 5},
        {"ZeroCompressed", COMPRESSION_PACKBITS,
         [](TiffBuilder&, TiffBuilder::Dir& d) {
             d.remove(TIFFTAG_STRIPBYTECOUNTS).add(TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, {0});
         },
         bogus, 24},
    };
    for (const Case& c : cases) {
        TiffBuilder b;
        TiffBuilder::Dir& d = addImage(b, {.width = 8, .length = 3});
        // Added before the edit runs, since an edit may measure the layout, and an entry added
        // later would move the end of the file.
        d.add(TIFFTAG_COMPRESSION, TIFF_SHORT, {c.compression});
        c.edit(b, d);
        MessageCapture capture;
        MemoryTiff file(b.build());
        ASSERT_TRUE(file) << c.name << ": " << capture.firstError();
        EXPECT_EQ(capture.firstWarning(), std::string("mem.tif: ") + c.warning) << c.name;
        EXPECT_EQ(stripArray(file.get(), TIFFTAG_STRIPBYTECOUNTS), std::vector<uint32_t>{c.expected}) << c.name;
        // Set from the image length, then (uncompressed) chopped to 8192 / 8 rows.
        EXPECT_EQ(file.get()->tif_dir.td_rowsperstrip, c.compression == COMPRESSION_NONE ? 1024u : 3u) << c.name;
    }
}

// ---- Second pass ---------------------------------------------------------------

TEST(DirReadSecondPass, PerSampleValues) {
    struct Case {
        std::vector<uint32_t> bits;
        const char* error; // "" when the directory reads
        const char* warning;
    };
    // Two ways to fail: differing values are an error at once, while a wrong count first costs the
    // entry, with a warning, and then the read fails because BitsPerSample is unusable without it.
    const Case cases[] = {
        {{8, 8, 8}, "", ""},
        {{8, 8, 16}, "Cannot handle different per-sample values for field \"BitsPerSample\"", ""},
        {{8, 8}, "TIFF directory has an unusable \"BitsPerSample\" field",
         "incorrect count for field \"BitsPerSample\" (2, expecting 3); tag ignored"},
    };
    for (const Case& c : cases) {
        TiffBuilder b;
        TiffBuilder::Dir& d = addImage(b, {.spp = 3, .photometric = PHOTOMETRIC_RGB});
        d.remove(TIFFTAG_BITSPERSAMPLE).add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, c.bits);
        MessageCapture capture;
        MemoryTiff file(b.build());
        // An empty error text marks the row that must open, so success is expected exactly when
        // the first character is the terminator.
        EXPECT_EQ(static_cast<bool>(file), *c.error == '\0') << c.bits.size();
        if (file) {
            EXPECT_EQ(field<uint16_t>(file.get(), TIFFTAG_BITSPERSAMPLE), 8);
        } else {
            EXPECT_EQ(capture.firstError(), std::string("mem.tif: ") + c.error);
        }
        EXPECT_EQ(capture.warnings.empty() ? "" : capture.warnings[0].text, c.warning);
    }
}

TEST(DirReadSecondPass, FieldsLeftOutButReadGoesOn) {
    struct Case {
        const char* name;
        std::function<void(TiffBuilder&, TiffBuilder::Dir&)> entries;
        // The field that must be unset afterwards, or 0 for the rational that reads as 1 instead.
        // The ExtraSamples cases ask for Matteing, the field which that entry sets, as
        // AssociatedAlphaSetsMatteing shows.
        uint32_t tag;
        const char* error;
    };
    const Case cases[] = {
        {"ZeroDenominator", [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_YRESOLUTION, TIFF_RATIONAL, {300, 0}); },
         0, "YResolution: Rational with zero denominator (num = 300)"},
        {"ZeroDenominatorInArray",
         [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_WHITEPOINT, TIFF_RATIONAL, {1, 2, 3, 0}); },
         TIFFTAG_WHITEPOINT, "WhitePoint: Rational with zero denominator (num = 3)"},
        {"TwoExtraSamples",
         [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_EXTRASAMPLES, TIFF_SHORT, {1, 1}); },
         TIFFTAG_MATTEING, "Can not handle more than 1 extra sample/pixel"},
        {"UnassociatedAlpha",
         [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_EXTRASAMPLES, TIFF_SHORT, {2}); },
         TIFFTAG_MATTEING, "Can only handle associated-alpha extra samples"},
        {"HuffmanTableTooLong",
         [](TiffBuilder& b, TiffBuilder::Dir& d) {
             // 16 counts of 17 add up to 272, but a table of byte values can have at most 256.
             Bytes counts(16, 17); // 272 values
             d.add(TIFFTAG_JPEGACTABLES, TIFF_LONG, {b.addBlob(counts)});
         },
         TIFFTAG_JPEGACTABLES, "Bad Huffman table 0 for field \"JPEGACTables\""},
        // The entry repeated: the field the first one set does not survive
        // over the block the second one left half loaded.
        {"RepeatedHuffmanTableTooLong",
         [](TiffBuilder& b, TiffBuilder::Dir& d) {
             // A valid table of 17 bytes, 16 counts and one value. It is loaded first, so there is
             // a set field for the second entry to take down.
             Bytes good(16, 0);
             good[0] = 1;
             good.push_back(0x42);
             d.add(TIFFTAG_JPEGDCTABLES, TIFF_LONG, {b.addBlob(good)});
             d.add(TIFFTAG_JPEGDCTABLES, TIFF_LONG, {b.addBlob(Bytes(16, 0xFF))}); // 4080 values
         },
         TIFFTAG_JPEGDCTABLES, "Bad Huffman table 0 for field \"JPEGDCTables\""},
        {"RepeatedQTableBeyondFile",
         [](TiffBuilder& b, TiffBuilder::Dir& d) {
             d.add(TIFFTAG_JPEGQTABLES, TIFF_LONG, {b.addBlob(Bytes(64, 1))});
             // Close to 2^32 on purpose: adding the 64 bytes of a table in 32-bit arithmetic wraps
             // to 0x30, which would look like a place inside the file.
             d.add(TIFFTAG_JPEGQTABLES, TIFF_LONG, {0xFFFFFFF0});
         },
         TIFFTAG_JPEGQTABLES, "Error fetching data for field \"JPEGQTables\""},
        {"QTableBeyondFile",
         [](TiffBuilder&, TiffBuilder::Dir& d) { d.add(TIFFTAG_JPEGQTABLES, TIFF_LONG, {0xFFFFFFF0}); },
         TIFFTAG_JPEGQTABLES, "Error fetching data for field \"JPEGQTables\""},
        {"TextBeyondFile",
         [](TiffBuilder&, TiffBuilder::Dir& d) { d.addField(TIFFTAG_ARTIST, TIFF_ASCII, 0x7FFFFFFF, 8); },
         TIFFTAG_ARTIST, "Error fetching data for field \"Artist\""},
        {"ColorMapOffsetBeyondFile",
         [](TiffBuilder&, TiffBuilder::Dir& d) { d.addField(TIFFTAG_COLORMAP, TIFF_SHORT, 768, 0x7FFFFFF0); },
         TIFFTAG_COLORMAP, "Error fetching data for field \"ColorMap\""},
    };
    for (const Case& c : cases) {
        TiffBuilder b;
        c.entries(b, addImage(b, {}));
        MessageCapture capture;
        MemoryTiff file(b.build());
        // The open itself must succeed: these errors cost a field, not the directory.
        ASSERT_TRUE(file) << c.name;
        ASSERT_FALSE(capture.errors.empty()) << c.name;
        EXPECT_EQ(capture.errors[0].text, c.error) << c.name;
        if (c.tag) {
            EXPECT_FALSE(fieldIsSet(file.get(), c.tag)) << c.name;
        } else { // a single rational that cannot be read reads as 1
            EXPECT_FLOAT_EQ(field<float>(file.get(), TIFFTAG_YRESOLUTION), 1.0f);
        }
    }
}

TEST(DirReadSecondPass, AssociatedAlphaSetsMatteing) {
    TiffBuilder b;
    addImage(b, {.spp = 2}).add(TIFFTAG_EXTRASAMPLES, TIFF_SHORT, {EXTRASAMPLE_ASSOCALPHA});
    MemoryTiff file(b.build());
    ASSERT_TRUE(file);
    EXPECT_EQ(field<uint16_t>(file.get(), TIFFTAG_MATTEING), 1);
}

TEST(DirReadSecondPass, EveryInkNameIsKept) {
    // The length is given because a string built from the literal alone would end at the first
    // zero, after "cyan". 4 + 1 + 7 makes 12.
    const std::string names("cyan\0magenta", 12); // the builder adds the final zero
    TiffBuilder b;
    addImage(b, {.spp = 2}).addAscii(TIFFTAG_INKNAMES, names);
    MemoryTiff file(b.build());
    ASSERT_TRUE(file);
    char* stored = nullptr;
    ASSERT_EQ(TIFFGetField(file.get(), TIFFTAG_INKNAMES, &stored), 1);
    // 13 bytes cover both names with both zeros; comparing as C strings would look at the first
    // name alone.
    EXPECT_EQ(std::string(stored, 13), std::string("cyan\0magenta\0", 13));
    char* text = nullptr;
    size_t size = 0;
    // The stream allocates its buffer as it grows. text and size are valid once the stream is
    // closed, so the fclose must come before they are read, and the buffer is then freed here.
    FILE* out = open_memstream(&text, &size);
    TIFFPrintDirectory(file.get(), out, 0);
    std::fclose(out);
    EXPECT_NE(std::string(text, size).find("  Ink Names: cyan, magenta\n"), std::string::npos) << text;
    std::free(text);
}

TEST(DirReadSecondPass, OldSubfileType) {
    // -1 marks the old values that set nothing. 2 and 3 map to the newer flags; 1 and 4 must leave
    // SubfileType unset.
    const std::pair<uint32_t, int> cases[] = {{1, -1}, {2, FILETYPE_REDUCEDIMAGE}, {3, FILETYPE_PAGE}, {4, -1}};
    for (const auto& [old, expected] : cases) {
        TiffBuilder b;
        addImage(b, {}).add(TIFFTAG_OLDSUBFILETYPE, TIFF_SHORT, {old});
        MemoryTiff file(b.build());
        ASSERT_TRUE(file);
        uint32_t v = 0;
        const int set = TIFFGetField(file.get(), TIFFTAG_SUBFILETYPE, &v);
        EXPECT_EQ(set, expected >= 0 ? 1 : 0) << old;
        if (expected >= 0) {
            EXPECT_EQ(v, static_cast<uint32_t>(expected)) << old;
        }
    }
}

TEST(DirReadSecondPass, UnknownCompressionFailsTheRead) {
    TiffBuilder b;
    // Unlike the fields above, an unknown compression scheme is fatal. The test requires some
    // error but does not fix its wording.
    addImage(b, {}).add(TIFFTAG_COMPRESSION, TIFF_SHORT, {12345});
    MessageCapture capture;
    MemoryTiff file(b.build());
    EXPECT_FALSE(file);
    EXPECT_FALSE(capture.errors.empty());
}

TEST(DirReadSecondPass, ColorMapBeforeBitsPerSampleInUnsortedDirectory) {
    TiffBuilder b;
    TiffBuilder::Dir& d = addImage(b, {.bps = 2, .photometric = PHOTOMETRIC_PALETTE});
    d.keepOrder().remove(TIFFTAG_BITSPERSAMPLE);
    // The size of a colour map depends on BitsPerSample, here 3 * 4 = 12 values, but that entry
    // comes later in the file. Judged by another depth, such as 8 bits with 768 values, the count
    // would be refused, so the reader has to take the depth first.
    d.add(TIFFTAG_COLORMAP, TIFF_SHORT, std::vector<uint32_t>(12, 5)).add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {2});
    MessageCapture capture;
    MemoryTiff file(b.build());
    ASSERT_TRUE(file) << capture.firstError();
    uint16_t *r = nullptr, *g = nullptr, *bl = nullptr;
    ASSERT_EQ(TIFFGetField(file.get(), TIFFTAG_COLORMAP, &r, &g, &bl), 1);
    EXPECT_EQ(bl[3], 5);
}

// In a sorted directory the entries are taken in file order, colour tables
// included, and so are their messages.
TEST(DirReadSecondPass, SortedDirectoryInFileOrder) {
    TiffBuilder b;
    TiffBuilder::Dir& d = addImage(b, {.bps = 2});
    // At 2 bits a table has 4 entries, so 5 values are neither one shared table nor the 12 of
    // three. The empty Artist entry has a higher tag, so its warning must come second; handling
    // colour tables in a later step would swap the two.
    d.add(TIFFTAG_TRANSFERFUNCTION, TIFF_SHORT, std::vector<uint32_t>(5, 1)).addField(TIFFTAG_ARTIST, TIFF_ASCII, 0, 0);
    MessageCapture capture;
    MemoryTiff file(b.build());
    ASSERT_TRUE(file) << capture.firstError();
    ASSERT_EQ(capture.warnings.size(), 2u);
    EXPECT_EQ(capture.warnings[0].text, "incorrect count for field \"TransferFunction\" (5, expecting 12); tag ignored");
    EXPECT_EQ(capture.warnings[1].text, "incorrect count for field \"Artist\" (0, expecting 1); tag ignored");
}

// A table per sample, listed before SamplesPerPixel in an unsorted directory,
// must still come one per sample: readers of the block expect that many.
TEST(DirReadSecondPass, JPEGTablesCountCheckedAgainstFinalSamplesPerPixel) {
    TiffBuilder b;
    TiffBuilder::Dir& d = addImage(b, {.spp = 3, .photometric = PHOTOMETRIC_RGB});
    d.keepOrder().remove(TIFFTAG_SAMPLESPERPIXEL);
    // The single table offset would suit one sample, the count in force when the entry is met. The
    // later entry makes it three, so the check has to use the final number.
    d.add(TIFFTAG_JPEGQTABLES, TIFF_LONG, {b.addBlob(Bytes(64, 1))}).add(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {3});
    MessageCapture capture;
    MemoryTiff file(b.build());
    ASSERT_TRUE(file) << capture.firstError();
    EXPECT_FALSE(fieldIsSet(file.get(), TIFFTAG_JPEGQTABLES));
    // The first warning is the one about unsorted tags, so the count message is at index 1.
    ASSERT_EQ(capture.warnings.size(), 2u);
    EXPECT_EQ(capture.warnings[1].text, "incorrect count for field \"JPEGQTables\" (1, expecting 3); tag ignored");
}

// ---- Walking the chain -------------------------------------------------------------

TEST(DirReadChain, ReadsEachDirectoryThenStops) {
    for (bool mapped : {false, true}) {
        TiffBuilder b(ByteOrder::Big);
        for (uint32_t w : {10u, 20u, 30u})
            addImage(b, {.width = w});
        MessageCapture capture;
        MemoryTiff file(b.build(), mapped);
        ASSERT_TRUE(file);
        TIFF* tif = file.get();
        const auto layout = b.layout();
        for (uint32_t i = 0; i < 3; i++) {
            // Opening has already read directory 0, so each round checks the current one before it
            // moves on.
            EXPECT_EQ(TIFFCurrentDirectory(tif), static_cast<int>(i));
            EXPECT_EQ(tif->tif_diroff, layout.dirs[i].offset);
            EXPECT_EQ(field<uint32_t>(tif, TIFFTAG_IMAGEWIDTH), 10 * (i + 1));
            // Returns 1 while there is a next directory and 0 on the third round, where the chain
            // ends.
            EXPECT_EQ(TIFFReadDirectory(tif), i < 2 ? 1 : 0);
        }
        // Past the last one: no message, the last directory is still usable.
        EXPECT_TRUE(capture.errors.empty()) << capture.firstError();
        EXPECT_EQ(TIFFCurrentDirectory(tif), 2);
        EXPECT_EQ(field<uint32_t>(tif, TIFFTAG_IMAGEWIDTH), 30u);
        EXPECT_EQ(TIFFLastDirectory(tif), 1);
        Bytes row(30);
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), 1, 0), 1);
        // Strip numbers start again at 0 in each image, so this rebuilds the last image's 2 * 30
        // bytes; row 1 is the second half.
        const Bytes image = stripBytes(60, 0);
        EXPECT_EQ(row, Bytes(image.begin() + 30, image.end()));
        // Going back to the start and forward again is no loop.
        ASSERT_EQ(TIFFSetDirectory(tif, 0), 1);
        // Directory 1 was read once already in the loop above. Going back to 0 must also reset
        // what the reader remembers, or it would take this second visit for a cycle in the chain.
        EXPECT_EQ(TIFFReadDirectory(tif), 1);
        EXPECT_EQ(TIFFCurrentDirectory(tif), 1);
        EXPECT_EQ(field<uint32_t>(tif, TIFFTAG_IMAGEWIDTH), 20u);
        EXPECT_TRUE(capture.errors.empty()) << capture.firstError();
    }
}

} // namespace
