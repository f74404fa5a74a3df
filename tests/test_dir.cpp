// The directory record: defaults, release, and setting and getting every tag
// with its checks, side effects and messages. Each case works on a fresh
// directory of a handle opened for writing on an empty in-memory file.
#include "capture.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using quelva_test::MemoryTiff;
using quelva_test::MessageCapture;

// Fixture for tests of the directory record. Tests set and read tags through tif(), look at the
// stored record through td(), and check the two traces a set leaves: the tag's fields-set bit and
// the handle's dirty flag. Each test has its own object; cases looped within one test call
// reopen() when they need a clean start.
class DirTest : public ::testing::Test {
protected:
    MessageCapture capture; // declared first: outlives the handle
    std::unique_ptr<MemoryTiff> file = fresh();

    static std::unique_ptr<MemoryTiff> fresh() {
        return std::make_unique<MemoryTiff>(quelva_test::Bytes{}, false, "mem.tif", "w");
    }
    TIFF* tif() const { return file->get(); }
    TIFFDirectory& td() const { return tif()->tif_dir; }
    // The lookup result is used without a check, so the tag must be in the field table. Tags that
    // share a bit answer alike: setting SubfileType also makes this true for OldSubfileType.
    bool isSet(uint32_t tag) const { return TIFFFieldSet(td(), TIFFFieldWithTag32(tag)->field_bit); }
    bool dirty() const { return (tif()->tif_flags & TIFF_DIRTYDIRECT) != 0; }
    // The old handle is closed before the new one is opened; plain assignment would open the new
    // one first. The messages are cleared last, so anything reported while closing does not count
    // against the next case. Pointers and references taken from the old handle are dead
    // afterwards.
    void reopen() {
        file.reset();
        file = fresh();
        capture.clear();
    }
};

// Passes its variable arguments on as a va_list, the way to reach TIFFVSetField from a test; its
// messages carry their own prefix, which is checked below. After the call ap may only be given to
// va_end.
int vsetField(TIFF* tif, uint32_t tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const int r = TIFFVSetField(tif, tag, ap);
    va_end(ap);
    return r;
}

// How a scalar tag's value travels: 16-bit values as int in and uint16_t out,
// 32-bit values as uint32_t, floating values as double in and float out.
enum class Kind { U16, U32, Float };

// The cast in each branch fixes the type that travels through the variadic call, where no
// conversion to the receiver's type takes place: a double passed for an integer tag would be
// misread. A double holds every 32-bit integer exactly, so the tables can keep all values in one
// column. Negative values belong to U16 only, since casting a negative double such as -1 to
// uint32_t is undefined.
int setScalar(TIFF* tif, uint32_t tag, Kind kind, double value) {
    switch (kind) {
    case Kind::U16: return TIFFSetField(tif, tag, static_cast<int>(value));
    case Kind::U32: return TIFFSetField(tif, tag, static_cast<uint32_t>(value));
    case Kind::Float: return TIFFSetField(tif, tag, value);
    }
    return 0;
}

// The value the getter hands back (through the fields-set check when
// `checked`), or -1 when it answers 0.
double getScalar(TIFF* tif, uint32_t tag, Kind kind, bool checked = true) {
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    float vf = 0;
    // The getter writes through an untyped pointer, so each kind needs a variable of exactly its
    // size; a 16-bit write into a 32-bit variable would leave the value dependent on byte order.
    void* out = kind == Kind::U16 ? static_cast<void*>(&v16) : kind == Kind::U32 ? static_cast<void*>(&v32) : &vf;
    if (checked) {
        // -1 cannot be mistaken for a U16 or U32 answer, as both are unsigned.
        if (!TIFFGetField(tif, tag, out))
            return -1;
    } else {
        // This path tests no fields-set bit, so it can read defaults and what is stored after a
        // refused set. If nothing is written, the result is the 0 the variables start with.
        _TIFFgetfield(&tif->tif_dir, tag, out);
    }
    switch (kind) {
    case Kind::U16: return v16;
    case Kind::U32: return v32;
    case Kind::Float: return vf;
    }
    return -1;
}

TEST_F(DirTest, FreshDirectoryHoldsTheDefaultsAndOnlyCompressionIsSet) {
    EXPECT_EQ(td().td_fieldsset[0], 1u << FIELD_COMPRESSION);
    EXPECT_EQ(td().td_fieldsset[1], 0u);
    EXPECT_FALSE(dirty());
    struct Case {
        uint32_t tag;
        Kind kind;
        double value;
    };
    const Case defaults[] = {
        {TIFFTAG_COMPRESSION, Kind::U16, 1},      {TIFFTAG_FILLORDER, Kind::U16, 1},
        {TIFFTAG_BITSPERSAMPLE, Kind::U16, 1},    {TIFFTAG_THRESHHOLDING, Kind::U16, 1},
        {TIFFTAG_ORIENTATION, Kind::U16, 1},      {TIFFTAG_SAMPLESPERPIXEL, Kind::U16, 1},
        {TIFFTAG_PREDICTOR, Kind::U16, 1},        {TIFFTAG_ROWSPERSTRIP, Kind::U32, 0xFFFFFFFF},
        {TIFFTAG_TILEWIDTH, Kind::U32, 0xFFFFFFFF}, {TIFFTAG_TILELENGTH, Kind::U32, 0xFFFFFFFF},
        {TIFFTAG_TILEDEPTH, Kind::U32, 1},        {TIFFTAG_RESOLUTIONUNIT, Kind::U16, 2},
        {TIFFTAG_SAMPLEFORMAT, Kind::U16, 4},     {TIFFTAG_IMAGEDEPTH, Kind::U32, 1},
        {TIFFTAG_YCBCRPOSITIONING, Kind::U16, 1}, {TIFFTAG_INKSET, Kind::U16, 1},
        {TIFFTAG_IMAGEWIDTH, Kind::U32, 0},       {TIFFTAG_PLANARCONFIG, Kind::U16, 0},
        {TIFFTAG_MATTEING, Kind::U16, 0},         {TIFFTAG_XRESOLUTION, Kind::Float, 0},
    };
    // Read unchecked: apart from Compression these tags have no bit set, so the checked getter
    // would answer 0 and the helper -1.
    for (const Case& c : defaults)
        EXPECT_EQ(getScalar(tif(), c.tag, c.kind, false), c.value) << TIFFFieldWithTag32(c.tag)->field_name;
    uint16_t h = 0, v = 0;
    _TIFFgetfield(&td(), TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(v, 2);
}

// Releasing drops the owned blocks but leaves these scalars and the Compression bit as they are;
// going back to the defaults is the separate job of TIFFDefaultDirectory, tested next.
TEST_F(DirTest, FreeingAFreshDirectoryKeepsItsDefaults) {
    TIFFFreeDirectory(tif());
    EXPECT_EQ(td().td_bitspersample, 1);
    EXPECT_EQ(td().td_rowsperstrip, 0xFFFFFFFFu);
    EXPECT_EQ(td().td_fieldsset[0], 1u << FIELD_COMPRESSION);
}

TEST_F(DirTest, DefaultDirectoryStartsOverAfterAFullOne) {
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_TILEWIDTH, 16u), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_ARTIST, "me"), 1);
    TIFFFreeDirectory(tif());
    EXPECT_EQ(td().td_artist, nullptr);
    EXPECT_EQ(TIFFDefaultDirectory(tif()), 1);
    EXPECT_EQ(TIFFIsTiled(tif()), 0);
    EXPECT_FALSE(isSet(TIFFTAG_ARTIST));
    EXPECT_FALSE(dirty());
}

TEST_F(DirTest, ScalarTagsRoundTrip) {
    struct Case {
        uint32_t tag;
        Kind kind;
        double value;
        double expect; // what the getter hands back
    };
    // value and expect differ where a tag takes a wide argument and keeps 16 bits: 0x10002 becomes
    // 2, 0x10005 becomes 5, 0x10003 becomes 3. Values such as 300000, 70000 and 0x12345 exceed 16
    // bits and must come back whole. 0x80000005 uses the top bit, and TileWidth 0 passes the
    // multiple-of-16 rule.
    const Case cases[] = {
        {TIFFTAG_SUBFILETYPE, Kind::U32, 0x10002, 2}, // 16 bits kept
        {TIFFTAG_IMAGEWIDTH, Kind::U32, 300000, 300000},
        {TIFFTAG_IMAGELENGTH, Kind::U32, 70000, 70000},
        {TIFFTAG_BITSPERSAMPLE, Kind::U16, 8, 8},
        {TIFFTAG_COMPRESSION, Kind::U16, COMPRESSION_PACKBITS, COMPRESSION_PACKBITS},
        {TIFFTAG_PHOTOMETRIC, Kind::U16, 2, 2},
        {TIFFTAG_THRESHHOLDING, Kind::U16, 3, 3},
        {TIFFTAG_FILLORDER, Kind::U16, 2, 2},
        {TIFFTAG_ORIENTATION, Kind::U16, 8, 8},
        {TIFFTAG_SAMPLESPERPIXEL, Kind::U16, 4, 4},
        {TIFFTAG_ROWSPERSTRIP, Kind::U32, 0x12345, 0x12345},
        {TIFFTAG_MINSAMPLEVALUE, Kind::U16, 0x10005, 5},
        {TIFFTAG_MAXSAMPLEVALUE, Kind::U16, 300, 300},
        {TIFFTAG_XRESOLUTION, Kind::Float, 72.5, 72.5},
        {TIFFTAG_YRESOLUTION, Kind::Float, 300, 300},
        {TIFFTAG_PLANARCONFIG, Kind::U16, 2, 2},
        {TIFFTAG_XPOSITION, Kind::Float, 1.25, 1.25},
        {TIFFTAG_YPOSITION, Kind::Float, 2.5, 2.5},
        {TIFFTAG_GROUP3OPTIONS, Kind::U32, 0x80000005, 0x80000005},
        {TIFFTAG_GROUP4OPTIONS, Kind::U32, 2, 2},
        {TIFFTAG_RESOLUTIONUNIT, Kind::U16, 3, 3},
        {TIFFTAG_PREDICTOR, Kind::U16, 2, 2},
        {TIFFTAG_TILEWIDTH, Kind::U32, 0, 0},
        {TIFFTAG_TILELENGTH, Kind::U32, 48, 48},
        {TIFFTAG_BADFAXLINES, Kind::U32, 70000, 70000},
        {TIFFTAG_CLEANFAXDATA, Kind::U16, 2, 2},
        {TIFFTAG_CONSECUTIVEBADFAXLINES, Kind::U32, 0x10003, 3},
        {TIFFTAG_INKSET, Kind::U16, 2, 2},
        {TIFFTAG_SAMPLEFORMAT, Kind::U16, 3, 3},
        {TIFFTAG_DATATYPE, Kind::U16, 2, 2},
        {TIFFTAG_JPEGPROC, Kind::U16, 14, 14},
        {TIFFTAG_JPEGRESTARTINTERVAL, Kind::U16, 9, 9},
        {TIFFTAG_YCBCRPOSITIONING, Kind::U16, 2, 2},
        {TIFFTAG_MATTEING, Kind::U16, 1, 1},
        {TIFFTAG_IMAGEDEPTH, Kind::U32, 7, 7},
        {TIFFTAG_TILEDEPTH, Kind::U32, 5, 5},
    };
    for (const Case& c : cases) {
        // A fresh directory per case, because cases affect each other: DataType follows
        // SampleFormat, whose field it shares, and would not start out unset.
        reopen();
        const char* name = TIFFFieldWithTag32(c.tag)->field_name;
        EXPECT_EQ(getScalar(tif(), c.tag, c.kind), c.tag == TIFFTAG_COMPRESSION ? 1 : -1) << name;
        ASSERT_EQ(setScalar(tif(), c.tag, c.kind, c.value), 1) << name << ": " << capture.firstError();
        EXPECT_EQ(getScalar(tif(), c.tag, c.kind), c.expect) << name;
        EXPECT_TRUE(isSet(c.tag)) << name;
        EXPECT_TRUE(dirty()) << name;
        EXPECT_TRUE(capture.errors.empty() && capture.warnings.empty()) << name;
    }
}

TEST_F(DirTest, OutOfRangeValuesAreRefusedAndNothingIsStored) {
    struct Case {
        uint32_t tag;
        Kind kind;
        double value;
        const char* message;
    };
    // Limits are tested from just outside: FillOrder takes 1 and 2, so 0 and 3 fail. Tile sizes
    // must be multiples of 16: 17 is 16 + 1 and 40 is 2 x 16 + 8. SamplesPerPixel -1 is cut to 16
    // bits and reported as 65535, while SampleFormat -1 is reported as given.
    const Case cases[] = {
        {TIFFTAG_FILLORDER, Kind::U16, 3, "mem.tif: 3: Bad value for \"FillOrder\""},
        {TIFFTAG_FILLORDER, Kind::U16, 0, "mem.tif: 0: Bad value for \"FillOrder\""},
        {TIFFTAG_PLANARCONFIG, Kind::U16, 3, "mem.tif: 3: Bad value for \"PlanarConfiguration\""},
        {TIFFTAG_RESOLUTIONUNIT, Kind::U16, 0, "mem.tif: 0: Bad value for \"ResolutionUnit\""},
        {TIFFTAG_RESOLUTIONUNIT, Kind::U16, 4, "mem.tif: 4: Bad value for \"ResolutionUnit\""},
        {TIFFTAG_SAMPLEFORMAT, Kind::U16, 5, "mem.tif: 5: Bad value for \"SampleFormat\""},
        {TIFFTAG_SAMPLEFORMAT, Kind::U16, -1, "mem.tif: -1: Bad value for \"SampleFormat\""},
        {TIFFTAG_DATATYPE, Kind::U16, 5, "mem.tif: 5: Bad value for \"DataType\""},
        {TIFFTAG_TILEWIDTH, Kind::U32, 17, "mem.tif: 17: Bad value for \"TileWidth\""},
        {TIFFTAG_TILELENGTH, Kind::U32, 40, "mem.tif: 40: Bad value for \"TileLength\""},
        {TIFFTAG_ROWSPERSTRIP, Kind::U32, 0, "mem.tif: 0: Bad value for \"RowsPerStrip\""},
        {TIFFTAG_TILEDEPTH, Kind::U32, 0, "mem.tif: 0: Bad value for \"TileDepth\""},
        {TIFFTAG_SAMPLESPERPIXEL, Kind::U16, 0, "mem.tif: 0: Bad value for \"SamplesPerPixel\""},
        {TIFFTAG_SAMPLESPERPIXEL, Kind::U16, 5, "mem.tif: Cannot handle 5-channel data"},
        {TIFFTAG_SAMPLESPERPIXEL, Kind::U16, -1, "mem.tif: Cannot handle 65535-channel data"},
        {TIFFTAG_MATTEING, Kind::U16, 2, "mem.tif: 2: Bad value for \"Matteing\""},
    };
    for (const Case& c : cases) {
        reopen();
        const char* name = TIFFFieldWithTag32(c.tag)->field_name;
        const double before = getScalar(tif(), c.tag, c.kind, false);
        EXPECT_EQ(setScalar(tif(), c.tag, c.kind, c.value), 0) << name;
        EXPECT_EQ(capture.firstError(), c.message);
        EXPECT_EQ(getScalar(tif(), c.tag, c.kind, false), before) << name;
        EXPECT_FALSE(isSet(c.tag)) << name;
        EXPECT_FALSE(dirty()) << name;
        EXPECT_EQ(TIFFIsTiled(tif()), 0) << name;
    }
}

TEST_F(DirTest, OrientationOutOfRangeWarnsAndKeepsThePreviousValue) {
    // Starts from a value other than the default 1, so keeping the previous value can be told from
    // falling back to the default. The bad set still answers 1: unlike the refusals above, it is
    // only a warning.
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_ORIENTATION, ORIENTATION_BOTRIGHT), 1);
    EXPECT_EQ(TIFFSetField(tif(), TIFFTAG_ORIENTATION, 9), 1);
    EXPECT_EQ(capture.firstWarning(), "mem.tif: Bad value 9 for \"Orientation\" tag ignored");
    EXPECT_TRUE(capture.errors.empty());
    EXPECT_EQ(getScalar(tif(), TIFFTAG_ORIENTATION, Kind::U16), ORIENTATION_BOTRIGHT);
}

TEST_F(DirTest, ExtraSamplesTakesOneAssociatedAlphaOnly) {
    struct Case {
        int count, kind;
        const char* message; // nullptr: accepted
    };
    // The number in a message is the count when the count is wrong and the kind when the count is
    // 1: {1, EXTRASAMPLE_UNSPECIFIED} reports 0 for the kind, {0, EXTRASAMPLE_ASSOCALPHA} reports
    // 0 for the count.
    const Case cases[] = {
        {1, EXTRASAMPLE_ASSOCALPHA, nullptr},
        {2, EXTRASAMPLE_ASSOCALPHA, "mem.tif: 2: Bad value for \"ExtraSamples\""},
        {0, EXTRASAMPLE_ASSOCALPHA, "mem.tif: 0: Bad value for \"ExtraSamples\""},
        {1, EXTRASAMPLE_UNSPECIFIED, "mem.tif: 0: Bad value for \"ExtraSamples\""},
        {1, 2, "mem.tif: 2: Bad value for \"ExtraSamples\""},
    };
    for (const Case& c : cases) {
        reopen();
        ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_SAMPLESPERPIXEL, 2), 1);
        EXPECT_EQ(TIFFSetField(tif(), TIFFTAG_EXTRASAMPLES, c.count, c.kind), c.message ? 0 : 1);
        EXPECT_EQ(capture.firstError(), c.message ? c.message : "");
        uint16_t count = 99;
        uint16_t* kinds = nullptr;
        if (c.message) {
            EXPECT_EQ(TIFFGetField(tif(), TIFFTAG_EXTRASAMPLES, &count, &kinds), 0);
            EXPECT_EQ(td().td_matteing, 0);
            continue;
        }
        ASSERT_EQ(TIFFGetField(tif(), TIFFTAG_EXTRASAMPLES, &count, &kinds), 1);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(kinds[0], EXTRASAMPLE_ASSOCALPHA);
        // An accepted ExtraSamples is the same state as Matteing 1, so either tag reads it back.
        EXPECT_EQ(getScalar(tif(), TIFFTAG_MATTEING, Kind::U16), 1);
    }
}

// DataType counts void as 0 where SampleFormat uses 4; for the signed integer format both give 2.
// A plain query turns the stored 4 into 0, whereas TIFFGetFieldDefaulted on an unset field answers
// 4 - 1 = 3.
TEST_F(DirTest, DataTypeAndSampleFormatShareOneField) {
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_DATATYPE, 0), 1);
    EXPECT_EQ(getScalar(tif(), TIFFTAG_SAMPLEFORMAT, Kind::U16), SAMPLEFORMAT_VOID);
    EXPECT_EQ(getScalar(tif(), TIFFTAG_DATATYPE, Kind::U16), 0);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT), 1);
    EXPECT_EQ(getScalar(tif(), TIFFTAG_DATATYPE, Kind::U16), SAMPLEFORMAT_INT);
}

// Counts codec cleanups, to see when the setter runs them.
int cleanups = 0;
void countCleanup(TIFF*) { ++cleanups; }

// Three sets in turn. None to none keeps the codec: no cleanup and no reinstall, though the
// directory is marked dirty. None to PackBits cleans up once. An unknown scheme is refused, yet
// the old codec's cleanup has run by then, so the count goes from 1 to 2 while td_compression
// stays PackBits.
TEST_F(DirTest, CompressionChangesRunTheOldCodecsCleanup) {
    cleanups = 0;
    tif()->tif_cleanup = countCleanup;
    tif()->tif_seek = nullptr; // installed by the uncompressed codec: shows a reinstall
    EXPECT_EQ(TIFFSetField(tif(), TIFFTAG_COMPRESSION, COMPRESSION_NONE), 1);
    EXPECT_EQ(cleanups, 0);
    EXPECT_EQ(tif()->tif_seek, nullptr);
    EXPECT_TRUE(dirty());

    EXPECT_EQ(TIFFSetField(tif(), TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS), 1);
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(td().td_compression, COMPRESSION_PACKBITS);

    tif()->tif_cleanup = countCleanup;
    EXPECT_EQ(TIFFSetField(tif(), TIFFTAG_COMPRESSION, 7), 0);
    EXPECT_EQ(capture.firstError(), "mem.tif: Unknown data compression algorithm 7 (0x7)");
    EXPECT_EQ(cleanups, 2);
    EXPECT_EQ(td().td_compression, COMPRESSION_PACKBITS);
    // Removed so that closing the handle does not go through the test's function.
    tif()->tif_cleanup = nullptr;
}

// Without tile dimensions a strip is treated as a tile as wide as the image: 8 rows at width 40
// give a 40 x 8 tile, and the image still does not count as tiled. Once tile sizes are set,
// RowsPerStrip 4 changes only its own field and the 16 x 32 tile stays.
TEST_F(DirTest, RowsPerStripSetsTileSizesOnlyWithoutTileDimensions) {
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_IMAGEWIDTH, 40u), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_ROWSPERSTRIP, 8u), 1);
    EXPECT_EQ(td().td_tilelength, 8u);
    EXPECT_EQ(td().td_tilewidth, 40u);
    EXPECT_EQ(TIFFIsTiled(tif()), 0);

    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_TILEWIDTH, 16u), 1);
    EXPECT_EQ(TIFFIsTiled(tif()), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_TILELENGTH, 32u), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_ROWSPERSTRIP, 4u), 1);
    EXPECT_EQ(td().td_tilewidth, 16u);
    EXPECT_EQ(td().td_tilelength, 32u);
    EXPECT_EQ(td().td_rowsperstrip, 4u);
}

TEST_F(DirTest, TextsAreCopiedReplacedAndMayBeCleared) {
    const uint32_t tags[] = {TIFFTAG_DOCUMENTNAME, TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE,     TIFFTAG_MODEL,
                             TIFFTAG_PAGENAME,     TIFFTAG_SOFTWARE,         TIFFTAG_DATETIME, TIFFTAG_ARTIST,
                             TIFFTAG_HOSTCOMPUTER, TIFFTAG_INKNAMES,         TIFFTAG_TARGETPRINTER};
    for (uint32_t tag : tags) {
        const char* name = TIFFFieldWithTag32(tag)->field_name;
        std::string first = "first";
        ASSERT_EQ(TIFFSetField(tif(), tag, first.c_str()), 1) << name;
        first[0] = 'X'; // the directory holds its own copy
        char* got = nullptr;
        ASSERT_EQ(TIFFGetField(tif(), tag, &got), 1) << name;
        EXPECT_STREQ(got, "first") << name;
        ASSERT_EQ(TIFFSetField(tif(), tag, "second text"), 1) << name;
        ASSERT_EQ(TIFFGetField(tif(), tag, &got), 1) << name;
        EXPECT_STREQ(got, "second text") << name;
        ASSERT_EQ(TIFFSetField(tif(), tag, static_cast<const char*>(nullptr)), 1) << name;
        // Made non-null first, so the null seen below must have been written by the getter. A
        // cleared text still counts as set: the getter answers 1 with a null pointer, so callers
        // must check both.
        got = first.data();
        EXPECT_EQ(TIFFGetField(tif(), tag, &got), 1) << name;
        EXPECT_EQ(got, nullptr) << name;
        EXPECT_TRUE(isSet(tag)) << name;
    }
}

TEST_F(DirTest, PairsRoundTrip) {
    const uint32_t tags[] = {TIFFTAG_PAGENUMBER, TIFFTAG_HALFTONEHINTS, TIFFTAG_DOTRANGE, TIFFTAG_YCBCRSUBSAMPLING};
    for (uint32_t tag : tags) {
        // The first value needs 17 bits: only the low 16 are kept, so 0x10003 comes back as 3.
        ASSERT_EQ(TIFFSetField(tif(), tag, 0x10003, 4), 1);
        uint16_t a = 0, b = 0;
        ASSERT_EQ(TIFFGetField(tif(), tag, &a, &b), 1);
        EXPECT_EQ(a, 3);
        EXPECT_EQ(b, 4);
    }
}

TEST_F(DirTest, FloatArraysAreCopiedAndNeedValues) {
    struct Case {
        uint32_t tag;
        size_t count;
    };
    // The setter is given no length: the tag alone fixes how many floats it reads, so the caller's
    // array must hold at least count of them.
    const Case cases[] = {{TIFFTAG_WHITEPOINT, 2},
                          {TIFFTAG_PRIMARYCHROMATICITIES, 6},
                          {TIFFTAG_YCBCRCOEFFICIENTS, 3},
                          {TIFFTAG_REFERENCEBLACKWHITE, 6}};
    for (const Case& c : cases) {
        const std::string name = TIFFFieldWithTag32(c.tag)->field_name;
        std::vector<float> values;
        for (size_t i = 0; i < c.count; ++i)
            values.push_back(0.5f + static_cast<float>(i));
        ASSERT_EQ(TIFFSetField(tif(), c.tag, values.data()), 1) << name;
        std::vector<float> source = values;
        values.assign(c.count, -1.0f);
        float* got = nullptr;
        ASSERT_EQ(TIFFGetField(tif(), c.tag, &got), 1) << name;
        EXPECT_EQ(std::vector<float>(got, got + c.count), source) << name;

        capture.clear();
        EXPECT_EQ(TIFFSetField(tif(), c.tag, static_cast<float*>(nullptr)), 0) << name;
        EXPECT_EQ(capture.firstError(), "mem.tif: No values given for \"" + name + "\"");
        ASSERT_EQ(TIFFGetField(tif(), c.tag, &got), 1);
        EXPECT_EQ(got[0], 0.5f) << name << " kept its values";
    }
}

TEST_F(DirTest, ColorMapCopiesThreeTablesOfTwoToTheBitsEntries) {
    // Must come first: the setter reads 2^bits entries from each table, here 4, and has no other
    // way to know their length.
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, 2), 1);
    std::vector<uint16_t> r = {1, 2, 3, 4}, g = {5, 6, 7, 8}, b = {9, 10, 11, 12};
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_COLORMAP, r.data(), g.data(), b.data()), 1);
    // Copied before r is zeroed, so the comparison below also shows that the directory does not
    // point into the caller's vectors.
    const auto source = std::vector{r, g, b};
    r.assign(4, 0);
    uint16_t* got[3] = {};
    ASSERT_EQ(TIFFGetField(tif(), TIFFTAG_COLORMAP, &got[0], &got[1], &got[2]), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::vector<uint16_t>(got[i], got[i] + 4), source[i]);
    EXPECT_EQ(td().td_colormapsize, 4u);

    // Fewer bits: the tables are still large enough and stay.
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, 1), 1);
    EXPECT_TRUE(isSet(TIFFTAG_COLORMAP));
    // Back at 2 bits the 4 entries still do, because what counts is the size the tables were built
    // with, not the last sample size. 8 bits need 256 entries and fail the check.
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, 2), 1);
    EXPECT_TRUE(isSet(TIFFTAG_COLORMAP));
    // More bits than the tables were built for: a reader would run past them.
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, 8), 1);
    EXPECT_EQ(capture.firstWarning(), "mem.tif: \"ColorMap\" dropped: its tables are too small for 8-bit samples");
    EXPECT_FALSE(isSet(TIFFTAG_COLORMAP));
    EXPECT_EQ(TIFFGetField(tif(), TIFFTAG_COLORMAP, &got[0], &got[1], &got[2]), 0);
    EXPECT_EQ(td().td_colormap[0], nullptr);
}

TEST_F(DirTest, ColorTablesRefuseMissingTablesAndHugeSampleSizes) {
    // Two entries suit the default of 1 bit. In the 17-bit cases each table would need 131072, so
    // the refusal has to come before any entry is read.
    std::vector<uint16_t> t(2, 7);
    uint16_t* none = nullptr;
    EXPECT_EQ(TIFFSetField(tif(), TIFFTAG_COLORMAP, t.data(), none, t.data()), 0);
    EXPECT_EQ(capture.firstError(), "mem.tif: No values given for \"ColorMap\"");
    EXPECT_FALSE(isSet(TIFFTAG_COLORMAP));

    for (uint32_t tag : {TIFFTAG_COLORMAP, TIFFTAG_TRANSFERFUNCTION}) {
        capture.clear();
        ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, 17), 1);
        EXPECT_EQ(TIFFSetField(tif(), tag, t.data(), t.data(), t.data()), 0);
        EXPECT_EQ(capture.firstError(),
                  std::string("mem.tif: Cannot handle 17-bit samples in \"") + TIFFFieldWithTag32(tag)->field_name + "\"");
        EXPECT_FALSE(isSet(tag));
    }
}

// The number of tables the setter reads follows the colour channels, which are the samples less
// the alpha: 1, then 3, then 1 again in the steps below. A caller passing fewer pointers than that
// would have it read arguments that are not there.
TEST_F(DirTest, TransferFunctionTakesOneTableOrOnePerColourChannel) {
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, 1), 1);
    std::vector<uint16_t> t0 = {0, 100}, t1 = {1, 101}, t2 = {2, 102};
    uint16_t* got[3] = {};

    // One channel: a single table is read.
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_TRANSFERFUNCTION, t0.data()), 1);
    EXPECT_EQ(td().td_transfercount, 1);
    ASSERT_EQ(TIFFGetField(tif(), TIFFTAG_TRANSFERFUNCTION, &got[0]), 1);
    EXPECT_EQ(std::vector<uint16_t>(got[0], got[0] + 2), t0);

    // Three channels now: the single table serves all of them.
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_SAMPLESPERPIXEL, 3), 1);
    ASSERT_EQ(TIFFGetField(tif(), TIFFTAG_TRANSFERFUNCTION, &got[0], &got[1], &got[2]), 1);
    // Here the outputs share one address, in contrast to the default curve, where each sample gets
    // its own copy.
    EXPECT_EQ(got[1], got[0]);
    EXPECT_EQ(got[2], got[0]);

    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_TRANSFERFUNCTION, t0.data(), t1.data(), t2.data()), 1);
    EXPECT_EQ(td().td_transfercount, 3);
    ASSERT_EQ(TIFFGetField(tif(), TIFFTAG_TRANSFERFUNCTION, &got[0], &got[1], &got[2]), 1);
    EXPECT_EQ(std::vector<uint16_t>(got[1], got[1] + 2), t1);
    EXPECT_EQ(std::vector<uint16_t>(got[2], got[2] + 2), t2);

    // Two samples of which one is alpha: one colour channel, one table; the
    // two tables of before are released.
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_SAMPLESPERPIXEL, 2), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_MATTEING, 1), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_TRANSFERFUNCTION, t2.data()), 1);
    EXPECT_EQ(td().td_transferfunction[1], nullptr);
    EXPECT_EQ(td().td_transferfunction[2], nullptr);
    ASSERT_EQ(TIFFGetField(tif(), TIFFTAG_TRANSFERFUNCTION, &got[0]), 1);
    EXPECT_EQ(std::vector<uint16_t>(got[0], got[0] + 2), t2);
}

// The 8 x 8 zigzag order, derived by walking the anti-diagonals: up and right
// on even ones, down and left on odd ones.
std::vector<int> zigzag() {
    std::vector<int> order;
    for (int d = 0; d < 15; ++d)
        for (int i = 0; i <= d; ++i) {
            // On d = 2 the row falls 2, 1, 0, giving positions 16, 9, 2; on d = 3 it rises from 0
            // to 3, giving 3, 10, 17, 24.
            const int row = d % 2 ? i : d - i;
            const int col = d - row;
            // From d = 8 on, the diagonals stick out of the square: at d = 8 the cells (0, 8) and
            // (8, 0) are dropped and 7 of 9 remain.
            if (row < 8 && col < 8)
                order.push_back(row * 8 + col);
        }
    return order;
}

TEST_F(DirTest, QuantisationTablesAreKeptInZigzagOrder) {
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_SAMPLESPERPIXEL, 2), 1);
    unsigned char natural[2][64];
    // Each entry of the first table holds its own position, so the stored table reads as the list
    // of source positions. The second is shifted by 100, at most 163 and so within a byte, to tell
    // the two apart.
    for (int i = 0; i < 64; ++i) {
        natural[0][i] = static_cast<unsigned char>(i);
        natural[1][i] = static_cast<unsigned char>(100 + i);
    }
    unsigned char* tables[2] = {natural[0], natural[1]};
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_JPEGQTABLES, tables), 1);
    unsigned char** block = nullptr;
    ASSERT_EQ(TIFFGetField(tif(), TIFFTAG_JPEGQTABLES, &block), 1);
    const std::vector<int> first10 = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24};
    EXPECT_EQ(std::vector<int>(block[0], block[0] + 10), first10);
    const std::vector<int> order = zigzag();
    ASSERT_EQ(order.size(), 64u);
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(block[0][k], order[k]) << k;
        EXPECT_EQ(block[1][k], 100 + order[k]) << k;
    }
}

// A table is 16 count bytes, one per code length, followed by one symbol byte per code. Its length
// is not passed but follows from the counts: A has 1 + 2 = 3 symbols and takes 19 bytes, so B must
// start 19 bytes into the block; B takes 17.
TEST_F(DirTest, HuffmanTablesArePackedBackToBackInOneBlock) {
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_SAMPLESPERPIXEL, 2), 1);
    // Table A: one 1-bit code and two 2-bit codes; table B: one 16-bit code.
    std::vector<unsigned char> a(16, 0), b(16, 0);
    a[0] = 1;
    a[1] = 2;
    a.insert(a.end(), {0x10, 0x20, 0x30});
    b[15] = 1;
    b.push_back(0x77);
    for (uint32_t tag : {TIFFTAG_JPEGDCTABLES, TIFFTAG_JPEGACTABLES}) {
        unsigned char* tables[2] = {a.data(), b.data()};
        ASSERT_EQ(TIFFSetField(tif(), tag, tables), 1);
        unsigned char** block = nullptr;
        ASSERT_EQ(TIFFGetField(tif(), tag, &block), 1);
        EXPECT_EQ(std::vector<unsigned char>(block[0], block[0] + a.size()), a);
        EXPECT_EQ(block[1], block[0] + a.size());
        EXPECT_EQ(std::vector<unsigned char>(block[1], block[1] + b.size()), b);
    }
}

// The block holds one table for each sample at the time of the set, here 2. Going down to 1 sample
// leaves enough tables; going up to 3 would leave the third sample without one, so the block is
// dropped with a warning and has to be set again.
TEST_F(DirTest, JPEGTablesNeedEveryTableAndGoWhenSamplesGrow) {
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_SAMPLESPERPIXEL, 2), 1);
    unsigned char q[64] = {};
    unsigned char* partial[2] = {q, nullptr};
    EXPECT_EQ(TIFFSetField(tif(), TIFFTAG_JPEGQTABLES, partial), 0);
    EXPECT_EQ(capture.firstError(), "mem.tif: No values given for \"JPEGQTables\"");

    unsigned char* tables[2] = {q, q};
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_JPEGQTABLES, tables), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_SAMPLESPERPIXEL, 1), 1);
    EXPECT_TRUE(isSet(TIFFTAG_JPEGQTABLES)); // more tables than samples: harmless
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_SAMPLESPERPIXEL, 3), 1);
    EXPECT_EQ(capture.firstWarning(), "mem.tif: \"JPEGQTables\" dropped: it holds fewer tables than samples");
    EXPECT_FALSE(isSet(TIFFTAG_JPEGQTABLES));
    EXPECT_EQ(td().td_qmatrix, nullptr);
}

TEST_F(DirTest, TagsWithoutASetterAreRefused) {
    struct Case {
        uint32_t tag;
        const char* message;
    };
    // Two kinds of refusal: tags the field table knows but no setter handles, reported with the
    // file name, and tags it does not know. The last row is 0x10000 + 0x100: cut to 16 bits it
    // would become ImageWidth, and the 5 passed below would land there, which the check on
    // td_imagewidth after the loop would catch.
    const Case cases[] = {
        {TIFFTAG_STRIPOFFSETS, "mem.tif: Internal error, tag value botch, tag \"StripOffsets\""},
        {TIFFTAG_TILEBYTECOUNTS, "mem.tif: Internal error, tag value botch, tag \"TileByteCounts\""},
        {TIFFTAG_OLDSUBFILETYPE, "mem.tif: Internal error, tag value botch, tag \"OldSubfileType\""},
        {TIFFTAG_CELLWIDTH, "mem.tif: Internal error, tag value botch, tag \"CellWidth\""},
        {TIFFTAG_JPEGINTERCHANGEFORMAT, "mem.tif: Internal error, tag value botch, tag \"JPEGInterchangeFormat\""},
        {700, "TIFFFieldWithTag: Internal error, unknown tag 0x2bc"},
        {0x10000u + TIFFTAG_IMAGEWIDTH, "TIFFFieldWithTag: Internal error, unknown tag 0x10100"},
    };
    for (const Case& c : cases) {
        capture.clear();
        EXPECT_EQ(TIFFSetField(tif(), c.tag, 5u), 0);
        EXPECT_EQ(capture.firstError(), c.message);
    }
    EXPECT_EQ(td().td_imagewidth, 0u);
    EXPECT_FALSE(dirty());
}

TEST_F(DirTest, AfterImageDataOnlyChangeableTagsAndImageLengthMaySet) {
    // Sets the flag by hand to stand for image data already written, without writing any.
    tif()->tif_flags |= TIFF_BEENWRITING;
    EXPECT_EQ(TIFFSetField(tif(), TIFFTAG_IMAGEWIDTH, 10u), 0);
    EXPECT_EQ(capture.firstError(), "TIFFSetField: mem.tif: Cannot modify tag \"ImageWidth\" while writing");
    capture.clear();
    EXPECT_EQ(vsetField(tif(), TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS), 0);
    EXPECT_EQ(capture.firstError(), "TIFFVSetField: mem.tif: Cannot modify tag \"Compression\" while writing");
    EXPECT_EQ(td().td_imagewidth, 0u);
    EXPECT_EQ(td().td_compression, COMPRESSION_NONE);

    capture.clear();
    EXPECT_EQ(TIFFSetField(tif(), TIFFTAG_IMAGELENGTH, 20u), 1);
    EXPECT_EQ(vsetField(tif(), TIFFTAG_ARTIST, "someone"), 1);
    EXPECT_TRUE(capture.errors.empty());
    EXPECT_EQ(TIFFSetField(tif(), 700, 1), 0);
    EXPECT_EQ(capture.firstError(), "TIFFFieldWithTag: Internal error, unknown tag 0x2bc");
    tif()->tif_flags &= ~TIFF_BEENWRITING; // nothing was written: close quietly
}

TEST_F(DirTest, GetterAnswersOnlyForRecordedTags) {
    uint32_t width = 1234;
    EXPECT_EQ(TIFFGetField(tif(), TIFFTAG_IMAGEWIDTH, &width), 0);
    EXPECT_EQ(width, 1234u); // untouched
    uint16_t cell = 77;
    EXPECT_EQ(TIFFGetField(tif(), TIFFTAG_CELLWIDTH, &cell), 0); // recognised, never stored
    EXPECT_EQ(cell, 77);
    EXPECT_TRUE(capture.errors.empty());

    EXPECT_EQ(TIFFGetField(tif(), 700, &width), 0);
    EXPECT_EQ(capture.firstError(), "TIFFGetField: Unknown field, tag 0x2bc");

    capture.clear();
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_SUBFILETYPE, 1u), 1);
    uint16_t old = 55;
    EXPECT_EQ(TIFFGetField(tif(), TIFFTAG_OLDSUBFILETYPE, &old), 1); // shares the SubfileType bit
    EXPECT_EQ(capture.firstError(), "TIFFGetField1: Internal error, no value returned for tag \"OldSubfileType\"");
    EXPECT_EQ(old, 55);
}

TEST_F(DirTest, LowLevelGetterIgnoresTheFieldsSetBits) {
    // Written straight into the record, so its bit stays clear: the checked getter answers 0, the
    // low-level one hands back 321.
    td().td_imagewidth = 321;
    uint32_t width = 0;
    EXPECT_EQ(TIFFGetField(tif(), TIFFTAG_IMAGEWIDTH, &width), 0);
    _TIFFgetfield(&td(), TIFFTAG_IMAGEWIDTH, &width);
    EXPECT_EQ(width, 321u);
    width = 9;
    _TIFFgetfield(&td(), 700, &width);
    EXPECT_EQ(width, 9u);
    EXPECT_EQ(capture.firstError(), "TIFFFieldWithTag: Internal error, unknown tag 0x2bc");
}

// Every owned block in one directory, released at close: the leak checker of
// a sanitizer build sees anything left behind.
TEST_F(DirTest, ReleaseFreesEveryOwnedBlock) {
    // Three samples, so that each of the colour and JPEG tags owns three tables. This must precede
    // the sets, since the number of tables follows from it.
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_SAMPLESPERPIXEL, 3), 1);
    std::vector<uint16_t> table(2, 1);
    float floats[6] = {1, 2, 3, 4, 5, 6};
    unsigned char q[64] = {};
    unsigned char h[17] = {};
    // One 16-bit code: 16 count bytes and one symbol make up the 17 bytes of h.
    h[15] = 1;
    unsigned char* qt[3] = {q, q, q};
    unsigned char* ht[3] = {h, h, h};
    for (uint32_t tag : {TIFFTAG_DOCUMENTNAME, TIFFTAG_ARTIST, TIFFTAG_DATETIME, TIFFTAG_HOSTCOMPUTER,
                         TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE, TIFFTAG_MODEL, TIFFTAG_SOFTWARE, TIFFTAG_PAGENAME,
                         TIFFTAG_INKNAMES, TIFFTAG_TARGETPRINTER})
        ASSERT_EQ(TIFFSetField(tif(), tag, "text"), 1);
    for (uint32_t tag :
         {TIFFTAG_WHITEPOINT, TIFFTAG_PRIMARYCHROMATICITIES, TIFFTAG_YCBCRCOEFFICIENTS, TIFFTAG_REFERENCEBLACKWHITE})
        ASSERT_EQ(TIFFSetField(tif(), tag, floats), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_COLORMAP, table.data(), table.data(), table.data()), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_TRANSFERFUNCTION, table.data(), table.data(), table.data()), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_JPEGQTABLES, qt), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_JPEGDCTABLES, ht), 1);
    ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_JPEGACTABLES, ht), 1);
    // Placed directly, because StripOffsets has no setter. They come from _TIFFmalloc because the
    // release takes them over and must match the allocator.
    td().td_stripoffset = static_cast<uint32_t*>(_TIFFmalloc(4));
    td().td_stripbytecount = static_cast<uint32_t*>(_TIFFmalloc(4));

    TIFFFreeDirectory(tif());
    const TIFFDirectory& d = td();
    const void* pointers[] = {d.td_colormap[0], d.td_colormap[1], d.td_colormap[2], d.td_documentname,
                              d.td_artist, d.td_datetime, d.td_hostcomputer, d.td_imagedescription, d.td_make,
                              d.td_model, d.td_software, d.td_pagename, d.td_ycbcrcoeffs, d.td_qmatrix, d.td_dctab,
                              d.td_actab, d.td_inknames, d.td_targetprinter, d.td_whitepoint, d.td_primarychromas,
                              d.td_refblackwhite, d.td_transferfunction[0], d.td_transferfunction[1],
                              d.td_transferfunction[2], d.td_stripoffset, d.td_stripbytecount};
    for (const void* p : pointers)
        EXPECT_EQ(p, nullptr);
    EXPECT_EQ(d.td_colormapsize, 0u);
    EXPECT_EQ(d.td_transfersize, 0u);
    // The first call left each of these pointers null, so the second finds nothing to free.
    TIFFFreeDirectory(tif()); // twice is harmless
}

} // namespace
