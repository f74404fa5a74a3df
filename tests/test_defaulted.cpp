// Field queries with defaults: set values win, the listed tags answer with
// the directory's defaults, default arrays are built once and kept, and the
// answers come in the same shapes as those of TIFFGetField.
#include "capture.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using quelva_test::MemoryTiff;
using quelva_test::MessageCapture;

// Fixture for queries through TIFFGetFieldDefaulted. Each test gets a new fixture object, so it
// starts on a fresh directory of a handle opened for writing on empty memory. Members are
// destroyed in reverse order, so the handle closes while capture still exists; keep capture
// declared first.
class Defaulted : public ::testing::Test {
protected:
    MessageCapture capture;
    MemoryTiff file{quelva_test::Bytes{}, false, "mem.tif", "w"};
    TIFF* tif() const { return file.get(); }
    TIFFDirectory& td() const { return tif()->tif_dir; }
};

// Nothing is set here, so the answers must come from the directory's defaults. The outputs start
// at values that match no expected answer, so a call that returned 1 without writing would show,
// even for tags whose default is 0.
TEST_F(Defaulted, FreshDirectoryAnswersWithItsDefaults) {
    struct Case16 {
        uint32_t tag;
        uint16_t value;
    };
    const Case16 shorts[] = {
        {TIFFTAG_BITSPERSAMPLE, 1}, {TIFFTAG_SAMPLESPERPIXEL, 1}, {TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH},
        {TIFFTAG_THRESHHOLDING, 1}, {TIFFTAG_FILLORDER, 1},       {TIFFTAG_ORIENTATION, 1},
        {TIFFTAG_PREDICTOR, 1},     {TIFFTAG_INKSET, INKSET_CMYK}, {TIFFTAG_YCBCRPOSITIONING, 1},
        {TIFFTAG_MATTEING, 0},      {TIFFTAG_MINSAMPLEVALUE, 0},  {TIFFTAG_MAXSAMPLEVALUE, 0},
        {TIFFTAG_PLANARCONFIG, 0},  {TIFFTAG_DATATYPE, 3}, // SampleFormat 4 answers as 4 - 1
        {TIFFTAG_IMAGEDEPTH, 1},    {TIFFTAG_SUBFILETYPE, 0},
    };
    for (const Case16& c : shorts) {
        uint16_t v = 0xBEEF;
        // ASSERT ends the test at once, as v means nothing after a failed query. The text after <<
        // is evaluated only on failure, so the field lookup on the next line costs nothing in a
        // passing run.
        ASSERT_EQ(TIFFGetFieldDefaulted(tif(), c.tag, &v), 1) << c.tag;
        EXPECT_EQ(v, c.value) << TIFFFieldWithTag32(c.tag)->field_name;
    }
    struct Case32 {
        uint32_t tag;
        uint32_t value;
    };
    const Case32 longs[] = {
        {TIFFTAG_ROWSPERSTRIP, 0xFFFFFFFF}, {TIFFTAG_GROUP4OPTIONS, 0}, {TIFFTAG_TILEDEPTH, 1},
    };
    for (const Case32& c : longs) {
        uint32_t v = 0xDEADBEEF; // all 32 bits are written
        ASSERT_EQ(TIFFGetFieldDefaulted(tif(), c.tag, &v), 1) << c.tag;
        EXPECT_EQ(v, c.value) << TIFFFieldWithTag32(c.tag)->field_name;
    }
    uint16_t h = 0, v = 0;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_YCBCRSUBSAMPLING, &h, &v), 1);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(v, 2);
    EXPECT_TRUE(capture.errors.empty());
}

// 0x12345 needs more than 16 bits: a depth cut to a short would come back as 0x2345. Likewise 8
// differs from the default of 1, so a default handed back in place of the set value would be
// noticed.
TEST_F(Defaulted, SetValuesWinOverDefaults) {
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_IMAGEDEPTH, 0x12345u), 1);
    uint16_t bits = 0;
    uint32_t depth = 0;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_BITSPERSAMPLE, &bits), 1);
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_IMAGEDEPTH, &depth), 1);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(depth, 0x12345u);
}

TEST_F(Defaulted, TagsWithoutADefaultAnswerZero) {
    char* artist = nullptr;
    EXPECT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_ARTIST, &artist), 0);
    uint32_t width = 0;
    EXPECT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_IMAGEWIDTH, &width), 0);
    // Checked before the next query, because the two kinds of zero differ: a known tag without a
    // default is silent, while 700, which is 0x2bc, is unknown and reports an error.
    EXPECT_TRUE(capture.errors.empty());
    EXPECT_EQ(TIFFGetFieldDefaulted(tif(), 700, &width), 0);
    EXPECT_EQ(capture.firstError(), "TIFFGetField: Unknown field, tag 0x2bc");
}

TEST_F(Defaulted, DotRangeSpansTheSampleValues) {
    struct Case {
        int bits;
        uint16_t high;
    };
    // The high value is 2^bits - 1, held to what a uint16_t can carry: 15 bits give 32767, 16 give
    // 65535, and 32 still give 65535. The last row also covers a width at which shifting a 32-bit
    // value by the sample size would be undefined.
    const Case cases[] = {{1, 1}, {8, 255}, {15, 32767}, {16, 65535}, {32, 65535}};
    for (const Case& c : cases) {
        ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, c.bits), 1);
        uint16_t low = 9, high = 0;
        ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_DOTRANGE, &low, &high), 1);
        EXPECT_EQ(low, 0);
        EXPECT_EQ(high, c.high) << c.bits;
    }
}

// The output types depend on whether the tag is set. Unset, both arguments point to uint16_t and
// receive 1 and 0; once set, the second must point to a uint16_t* that receives the array. The
// arguments are variadic, so the compiler cannot catch a mix-up.
TEST_F(Defaulted, ExtraSamplesAnswersTwoShortsWhenUnset) {
    uint16_t one = 9, matte = 9;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_EXTRASAMPLES, &one, &matte), 1);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(matte, 0);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_SAMPLESPERPIXEL, 2), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_EXTRASAMPLES, 1, EXTRASAMPLE_ASSOCALPHA), 1);
    uint16_t count = 0;
    uint16_t* kinds = nullptr; // once set, the getter's count and array
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_EXTRASAMPLES, &count, &kinds), 1);
    EXPECT_EQ(count, 1);
    ASSERT_NE(kinds, nullptr);
    EXPECT_EQ(kinds[0], EXTRASAMPLE_ASSOCALPHA);
}

TEST_F(Defaulted, TransferFunctionIsAGammaCurve) {
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, 8), 1);
    uint16_t* table = nullptr;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_TRANSFERFUNCTION, &table), 1);
    ASSERT_NE(table, nullptr);
    struct Entry {
        int i;
        uint16_t value;
    };
    // The curve is floor(65535 x (i / 255)^2.2 + 0.5). Entry 1 works out at about 0.33 and becomes
    // 0; entry 2 at about 1.53 and becomes 2.
    const Entry entries[] = {{0, 0}, {1, 0}, {2, 2}, {128, 14386}, {254, 64971}, {255, 65535}};
    for (const Entry& e : entries)
        EXPECT_EQ(table[e.i], e.value) << e.i;
    // LE and not LT: neighbours may be equal, as entries 0 and 1 both are 0.
    for (int i = 1; i < 256; ++i)
        EXPECT_LE(table[i - 1], table[i]) << i;
    EXPECT_FALSE(TIFFFieldSet(td(), FIELD_TRANSFERFUNCTION)); // never written to the file

    uint16_t* again = nullptr;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_TRANSFERFUNCTION, &again), 1);
    EXPECT_EQ(again, table); // built once
}

TEST_F(Defaulted, TransferFunctionServesEveryColourChannel) {
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, 4), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_SAMPLESPERPIXEL, 3), 1);
    uint16_t* t[3] = {};
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_TRANSFERFUNCTION, &t[0], &t[1], &t[2]), 1);
    ASSERT_NE(t[0], nullptr);
    EXPECT_EQ(t[0][15], 65535);
    EXPECT_EQ(std::vector<uint16_t>(t[1], t[1] + 16), std::vector<uint16_t>(t[0], t[0] + 16));
    EXPECT_EQ(std::vector<uint16_t>(t[2], t[2] + 16), std::vector<uint16_t>(t[0], t[0] + 16));

    // More bits: the kept curve is too short and is built anew.
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, 8), 1);
    // All three pointers are asked for again: the tables fetched above had 16 entries, and the
    // indexes 255 and 128 below exist only in the new 256-entry ones.
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_TRANSFERFUNCTION, &t[0], &t[1], &t[2]), 1);
    EXPECT_EQ(t[0][255], 65535);
    EXPECT_EQ(t[2][128], 14386);
    EXPECT_TRUE(capture.warnings.empty()); // a default was never set: dropped silently
}

// One table per sample, each sample its own copy of the curve, and only as
// many outputs written as there are tables: a four-sample image gets the
// directory's three.
TEST_F(Defaulted, TransferFunctionHandsBackATablePerSample) {
    struct Case {
        int samples;
        int matteing;
        int tables;
    };
    // tables is the smaller of samples and 3; the alpha does not lower it, so {2, 1} still gives 2
    // and {4, 1} gives 3.
    const Case cases[] = {{1, 0, 1}, {2, 0, 2}, {2, 1, 2}, {3, 0, 3}, {4, 0, 3}, {4, 1, 3}};
    uint16_t sentinel = 0;
    for (const Case& c : cases) {
        MemoryTiff f(quelva_test::Bytes{}, false, "mem.tif", "w");
        ASSERT_EQ(TIFFSetField(f.get(), TIFFTAG_BITSPERSAMPLE, 2), 1);
        ASSERT_EQ(TIFFSetField(f.get(), TIFFTAG_SAMPLESPERPIXEL, c.samples), 1);
        if (c.matteing) {
            ASSERT_EQ(TIFFSetField(f.get(), TIFFTAG_EXTRASAMPLES, 1, EXTRASAMPLE_ASSOCALPHA), 1);
        }
        // Five outputs go in, more than any row fills. An output the call leaves alone still holds
        // the sentinel's address, which tells it apart from one written as null.
        uint16_t* t[5] = {&sentinel, &sentinel, &sentinel, &sentinel, &sentinel};
        ASSERT_EQ(TIFFGetFieldDefaulted(f.get(), TIFFTAG_TRANSFERFUNCTION, &t[0], &t[1], &t[2], &t[3], &t[4]), 1);
        const std::vector<uint16_t> curve = {0, 5845, 26858, 65535}; // 2-bit gamma 2.2
        for (int i = 0; i < c.tables; ++i) {
            ASSERT_NE(t[i], nullptr);
            ASSERT_NE(t[i], &sentinel) << c.samples << " samples, table " << i;
            EXPECT_EQ(std::vector<uint16_t>(t[i], t[i] + 4), curve) << c.samples << " samples, table " << i;
        }
        for (int i = 1; i < c.tables; ++i)
            EXPECT_NE(t[i], t[i - 1]) << c.samples << " samples: table " << i << " is a copy of its own";
        for (int i = c.tables; i < 5; ++i)
            EXPECT_EQ(t[i], &sentinel) << c.samples << " samples: output " << i << " written";
        EXPECT_FALSE(TIFFFieldSet(f.get()->tif_dir, FIELD_TRANSFERFUNCTION));
    }

    // More samples after a first query: the kept curve gains its copies.
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, 2), 1);
    uint16_t* first = nullptr;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_TRANSFERFUNCTION, &first), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_SAMPLESPERPIXEL, 3), 1);
    uint16_t* t[3] = {};
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_TRANSFERFUNCTION, &t[0], &t[1], &t[2]), 1);
    // The address from the one-sample query must survive the growth to three samples, so a caller
    // holding it can go on using it.
    EXPECT_EQ(t[0], first);
    ASSERT_NE(t[2], nullptr);
    EXPECT_NE(t[2], first);
    EXPECT_EQ(t[2][3], 65535);
}

TEST_F(Defaulted, TransferFunctionRefusesSampleSizesAbove16Bits) {
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, 16), 1);
    uint16_t* table = nullptr;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_TRANSFERFUNCTION, &table), 1);
    EXPECT_EQ(table[65535], 65535);
    EXPECT_EQ(table[32768], 14263); // floor(65535 x (32768 / 65535)^2.2 + 0.5)

    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, 40), 1);
    // Cleared so that the refused query can be seen to leave the output alone.
    table = nullptr;
    EXPECT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_TRANSFERFUNCTION, &table), 0);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(capture.firstError(), "mem.tif: Cannot handle 40-bit samples in \"TransferFunction\"");
}

TEST_F(Defaulted, ReferenceBlackWhiteHasAPairPerSample) {
    struct Case {
        int samples, bits;
        std::vector<float> values;
    };
    // Each pair is 0 and 2^bits: 8 bits give 256 and 1 bit gives 2. A four-sample image needs 4 x
    // 2 = 8 values, while one sample still gets 3 pairs, so a reader may count on six floats.
    const Case cases[] = {
        {3, 8, {0, 256, 0, 256, 0, 256}},
        {1, 8, {0, 256, 0, 256, 0, 256}}, // never fewer than the tag's six values
        {4, 1, {0, 2, 0, 2, 0, 2, 0, 2}},
    };
    for (const Case& c : cases) {
        MemoryTiff f(quelva_test::Bytes{}, false, "mem.tif", "w");
        ASSERT_EQ(TIFFSetField(f.get(), TIFFTAG_SAMPLESPERPIXEL, c.samples), 1);
        ASSERT_EQ(TIFFSetField(f.get(), TIFFTAG_BITSPERSAMPLE, c.bits), 1);
        float* rbw = nullptr;
        ASSERT_EQ(TIFFGetFieldDefaulted(f.get(), TIFFTAG_REFERENCEBLACKWHITE, &rbw), 1);
        EXPECT_EQ(std::vector<float>(rbw, rbw + c.values.size()), c.values) << c.samples;
        EXPECT_FALSE(TIFFFieldSet(f.get()->tif_dir, FIELD_REFBLACKWHITE));
    }
}

TEST_F(Defaulted, YCbCrCoefficientsAreBuiltOnceAndReplacedByASet) {
    float* first = nullptr;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_YCBCRCOEFFICIENTS, &first), 1);
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(std::vector<float>(first, first + 3), (std::vector<float>{0.299f, 0.587f, 0.114f}));
    float* second = nullptr;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_YCBCRCOEFFICIENTS, &second), 1);
    EXPECT_EQ(second, first);
    EXPECT_FALSE(TIFFFieldSet(td(), FIELD_YCBCRCOEFFICIENTS));

    const float mine[3] = {0.25f, 0.5f, 0.25f};
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_YCBCRCOEFFICIENTS, mine), 1);
    float* got = nullptr;
    // Only values are compared from here on; first and second point to the default array that the
    // set replaces, so they are not read again.
    ASSERT_EQ(TIFFGetFieldDefaulted(tif(), TIFFTAG_YCBCRCOEFFICIENTS, &got), 1);
    EXPECT_EQ(std::vector<float>(got, got + 3), std::vector<float>(mine, mine + 3));
}

} // namespace
