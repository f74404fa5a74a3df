// Strip and tile geometry: numbering, counts and byte sizes, computed from the
// directory record. The record is filled directly (on a fresh directory of a
// handle opened for writing), so that values the field setter would refuse
// can be tried as well.
#include "capture.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using quelva_test::MemoryTiff;
using quelva_test::MessageCapture;

// The largest 32-bit value. As rows per strip it puts the whole image into one strip, as a row
// count for TIFFVStripSize it stands for all rows of the image, and as a tile dimension it makes
// one tile span the image.
constexpr uint32_t kAll = 0xFFFFFFFF;

// GoogleTest builds a new fixture for each test, so no directory state passes between tests.
// Within one test the loops reuse a single directory, and a field set by one case stays until a
// later one overwrites it.
class Geometry : public ::testing::Test {
public:
    // The name given here is the prefix of the messages the tests expect, so changing it breaks
    // those comparisons.
    Geometry() : file_({}, false, "geom.tif", "w") {}
    TIFF* tif() { return file_.get(); }
    TIFFDirectory& td() { return file_.get()->tif_dir; }

    // Resets photometric and subsampling to MINISBLACK and 2 x 2 on each call, so a test that
    // wants other values must set them afterwards. Rows per strip, image depth and the tile fields
    // are left as they were.
    void image(uint32_t width, uint32_t length, uint16_t bps = 8, uint16_t spp = 1,
               uint16_t planar = PLANARCONFIG_CONTIG) {
        td().td_imagewidth = width;
        td().td_imagelength = length;
        td().td_bitspersample = bps;
        td().td_samplesperpixel = spp;
        td().td_planarconfig = planar;
        td().td_photometric = PHOTOMETRIC_MINISBLACK;
        td().td_ycbcrsubsampling[0] = 2;
        td().td_ycbcrsubsampling[1] = 2;
    }
    void tiles(uint32_t width, uint32_t length, uint32_t depth = 1) {
        td().td_tilewidth = width;
        td().td_tilelength = length;
        td().td_tiledepth = depth;
    }

private:
    MemoryTiff file_;
};

// The count covers one plane only: 100 rows in strips of 30 give 4, even for three separate
// planes. A strip number is row / rows per strip, plus sample x 4 when planes are separate: row 35
// of sample 2 gives 1 + 2 x 4 = 9. Rows 89 and 90 sit on either side of the boundary between
// strips 2 and 3.
TEST_F(Geometry, StripNumbersAndCounts) {
    struct Case {
        uint32_t length, rps;
        uint16_t planar, spp;
        uint32_t row;
        uint16_t sample;
        uint32_t strips, strip;
    };
    const Case cases[] = {
        {5, kAll, PLANARCONFIG_CONTIG, 1, 4, 0, 1, 0},                 // one strip holds the image
        {0, kAll, PLANARCONFIG_CONTIG, 1, 0, 0, 0, 0},                 // no rows, no strip
        {100, 30, PLANARCONFIG_CONTIG, 1, 89, 0, 4, 2},
        {100, 30, PLANARCONFIG_CONTIG, 1, 90, 0, 4, 3},
        {100, 30, PLANARCONFIG_CONTIG, 3, 90, 2, 4, 3},                // contiguous: sample ignored
        {100, 30, PLANARCONFIG_SEPARATE, 3, 35, 2, 4, 9},              // plane 2 starts at strip 8
        {100, 0xFFFFFFFE, PLANARCONFIG_CONTIG, 1, 99, 0, 1, 0},        // no wrap in the ceiling
        {0xFFFFFFFF, 2, PLANARCONFIG_CONTIG, 1, 0xFFFFFFFE, 0, 0x80000000, 0x7FFFFFFF},
        {70000, 1, PLANARCONFIG_CONTIG, 1, 69999, 0, 70000, 69999},    // beyond 16-bit numbers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << " rps " << c.rps << " row " << c.row);
        image(10, c.length, 8, c.spp, c.planar);
        td().td_rowsperstrip = c.rps;
        // The record is filled by hand, so the strips per plane must be stored here before a strip
        // is computed; the separate-plane case needs the 4 for its plane offset.
        td().td_stripsperimage = TIFFNumberOfStrips(tif());
        EXPECT_EQ(TIFFNumberOfStrips(tif()), c.strips);
        // Capturing starts after the counts are taken, so the check below covers messages from
        // TIFFComputeStrip alone.
        MessageCapture capture;
        EXPECT_EQ(TIFFComputeStrip(tif(), c.row, c.sample), c.strip);
        EXPECT_TRUE(capture.errors.empty()) << capture.firstError();
    }
}

// Samples count from 0, so with three of them the last valid one is 2, and the max in the message
// is the number of samples. Strip 0 is also a valid result, so only the reported error tells the
// two apart.
TEST_F(Geometry, StripSampleOutOfRangeIsReportedAndGivesStripZero) {
    image(10, 100, 8, 3, PLANARCONFIG_SEPARATE);
    td().td_rowsperstrip = 30;
    td().td_stripsperimage = 4;
    MessageCapture capture;
    EXPECT_EQ(TIFFComputeStrip(tif(), 35, 3), 0u);
    EXPECT_EQ(capture.firstError(), "geom.tif: 3: Sample out of range, max 3");
}

// Plain rows are rounded up to whole bytes: 17 one-bit pixels take 3 bytes, and two rows 6.
// Contiguous YCbCr first rounds width and rows up to the subsampling factors, then adds two chroma
// samples per block. For 5 x 3 at 2 x 2 that is 6 x 4 = 24 luma bytes plus 2 x 6 chroma bytes, 36
// in all.
TEST_F(Geometry, StripSizes) {
    struct Case {
        const char* what;
        uint32_t width, length, rps;
        uint16_t bps, spp, planar, photometric, subH, subV;
        uint32_t nrows, vsize;
    };
    const Case cases[] = {
        {"whole image by default", 10, 7, kAll, 8, 3, PLANARCONFIG_CONTIG, PHOTOMETRIC_RGB, 2, 2, kAll, 210},
        {"separate planes count one sample", 10, 7, kAll, 8, 3, PLANARCONFIG_SEPARATE, PHOTOMETRIC_RGB, 2, 2, 4, 40},
        {"bilevel rows round up", 17, 7, kAll, 1, 1, PLANARCONFIG_CONTIG, PHOTOMETRIC_MINISBLACK, 2, 2, 2, 6},
        {"YCbCr 2x2", 5, 7, kAll, 8, 3, PLANARCONFIG_CONTIG, PHOTOMETRIC_YCBCR, 2, 2, 3, 36},
        {"YCbCr 4x1", 5, 7, kAll, 8, 3, PLANARCONFIG_CONTIG, PHOTOMETRIC_YCBCR, 4, 1, 2, 24},
        // 256 x 256 blocks: a 16-bit product of the factors would be 0
        {"YCbCr 256x256", 256, 256, kAll, 8, 3, PLANARCONFIG_CONTIG, PHOTOMETRIC_YCBCR, 256, 256, 1, 65538},
        {"YCbCr separate is plain", 5, 7, kAll, 8, 3, PLANARCONFIG_SEPARATE, PHOTOMETRIC_YCBCR, 2, 2, 3, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This has to come before the photometric and subsampling assignments, since it would
        // overwrite them with its defaults.
        image(c.width, c.length, c.bps, c.spp, c.planar);
        td().td_rowsperstrip = c.rps;
        td().td_photometric = c.photometric;
        td().td_ycbcrsubsampling[0] = c.subH;
        td().td_ycbcrsubsampling[1] = c.subV;
        MessageCapture capture;
        EXPECT_EQ(TIFFVStripSize(tif(), c.nrows), c.vsize);
        EXPECT_TRUE(capture.errors.empty()) << capture.firstError();
    }
    // TIFFStripSize must agree with TIFFVStripSize for the rows per strip in the record: two rows
    // of 10 RGB pixels are 2 x 30 = 60 bytes.
    image(10, 7, 8, 3);
    td().td_photometric = PHOTOMETRIC_RGB;
    td().td_rowsperstrip = kAll;
    EXPECT_EQ(TIFFStripSize(tif()), TIFFVStripSize(tif(), kAll));
    td().td_rowsperstrip = 2;
    EXPECT_EQ(TIFFStripSize(tif()), 60u);
}

// Sizes that do not fit 32 bits are reported and come out as 0, never wrapped.
TEST_F(Geometry, OversizedResultsAreReportedNotWrapped) {
    struct Case {
        const char* what;
        std::function<void(Geometry&)> setUp;
        std::function<uint32_t(TIFF*)> size;
        const char* message;
    };
    // Most cases pass the 32-bit limit at a different step of the calculation. In the first, a
    // scanline of 0x10000 pixels x 4 samples x 2 bytes is 0x80000 bytes and fits; only the product
    // with 0x10000 rows, 2^35, does not.
    const Case cases[] = {
        {"strip rows x scanline",
         [](Geometry& g) { g.image(0x10000, 0x10000, 16, 4); },
         [](TIFF* t) { return TIFFVStripSize(t, 0x10000); }, "geom.tif: Integer overflow in TIFFVStripSize"},
        {"YCbCr luma bytes",
         [](Geometry& g) {
             // Luma alone takes 2^16 x 2^16 x 2 bytes = 2^33, so the limit is passed before chroma
             // is added.
             g.image(0x10000, 0x10000, 16, 3);
             g.td().td_photometric = PHOTOMETRIC_YCBCR;
         },
         [](TIFF* t) { return TIFFVStripSize(t, 0x10000); }, "geom.tif: Integer overflow in TIFFVStripSize"},
        {"YCbCr width rounded up",
         [](Geometry& g) {
             // Rounding this odd width up to a multiple of 2 gives 2^32, one more than 32 bits can
             // hold.
             g.image(0xFFFFFFFF, 2, 8, 3);
             g.td().td_photometric = PHOTOMETRIC_YCBCR;
         },
         [](TIFF* t) { return TIFFVStripSize(t, 2); }, "geom.tif: Integer overflow in TIFFVStripSize"},
        {"YCbCr subsampling 0",
         [](Geometry& g) {
             g.image(4, 4, 8, 3);
             g.td().td_photometric = PHOTOMETRIC_YCBCR;
             // Only the vertical factor is cleared; the horizontal one keeps the 2 from image(),
             // hence "2 x 0" in the message. A zero factor cannot be used as a divisor, so it must
             // be refused first.
             g.td().td_ycbcrsubsampling[1] = 0;
         },
         [](TIFF* t) { return TIFFVStripSize(t, 4); }, "geom.tif: Invalid YCbCr subsampling 2 x 0"},
        {"tile row bits",
         [](Geometry& g) {
             g.image(16, 16, 16, 1);
             // The row would be 2^30 bytes, which fits, but its length in bits is 2^29 x 16 =
             // 2^33, and that count is what overflows.
             g.tiles(0x20000000, 16);
         },
         [](TIFF* t) { return TIFFTileRowSize(t); }, "geom.tif: Integer overflow in TIFFTileRowSize"},
        {"tile rows x row size",
         [](Geometry& g) {
             g.image(16, 16, 8, 1);
             // One row is 2^16 bytes and fits; 2^16 rows of it make 2^32. The message names
             // TIFFVTileSize although TIFFTileSize is called.
             g.tiles(0x10000, 0x10000);
         },
         [](TIFF* t) { return TIFFTileSize(t); }, "geom.tif: Integer overflow in TIFFVTileSize"},
        {"tile depth",
         [](Geometry& g) {
             g.image(16, 16, 8, 1);
             // A single slice is 0x100 x 0x100 = 2^16 bytes, so only the multiplication by the
             // depth overflows.
             g.tiles(0x100, 0x100, 0x10000);
         },
         [](TIFF* t) { return TIFFTileSize(t); }, "geom.tif: Integer overflow in TIFFVTileSize"},
        {"tile count",
         [](Geometry& g) {
             g.image(0x10000, 0x10000, 8, 1);
             g.td().td_imagedepth = 0x10000;
             // 4096 x 4096 tiles per slice is 2^24, and 2^16 slices bring the count to 2^40.
             g.tiles(16, 16, 1);
         },
         [](TIFF* t) { return TIFFNumberOfTiles(t); }, "geom.tif: Integer overflow in TIFFNumberOfTiles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp(*this);
        MessageCapture capture;
        EXPECT_EQ(c.size(tif()), 0u);
        EXPECT_EQ(capture.firstError(), c.message);
        // Exactly one message is allowed, so a size function that calls another must not report
        // the same overflow again. The message matters because 0 is also the plain result for an
        // empty tile.
        EXPECT_EQ(capture.errors.size(), 1u);
    }
}

// Tiles are numbered across, then down, then by slice, then by plane. With 100 x 50 pixels in 32 x
// 32 tiles there are 4 across and 2 down, so pixel 99,49 is in tile 1 x 4 + 3 = 7, and in plane 2
// in tile 2 x 8 + 7 = 23. The count covers one plane, like that of strips. In the last case the
// count needs all 32 bits.
TEST_F(Geometry, TileNumbersAndCounts) {
    struct Case {
        uint32_t width, length, depth, tw, tl, td;
        uint16_t planar, spp;
        uint32_t x, y, z;
        uint16_t sample;
        uint32_t tiles, tile;
    };
    const Case cases[] = {
        {100, 50, 1, 32, 32, 1, PLANARCONFIG_CONTIG, 1, 99, 49, 0, 0, 8, 7},
        {100, 50, 1, 32, 32, 1, PLANARCONFIG_CONTIG, 1, 40, 10, 0, 0, 8, 1},
        {100, 50, 1, 32, 32, 1, PLANARCONFIG_CONTIG, 1, 40, 10, 5, 0, 8, 1},       // depth 1: z ignored
        {100, 50, 1, 32, 32, 1, PLANARCONFIG_SEPARATE, 3, 0, 0, 0, 1, 8, 8},       // plane 1 follows plane 0
        {100, 50, 1, 32, 32, 1, PLANARCONFIG_SEPARATE, 3, 99, 49, 0, 2, 8, 23},
        {100, 50, 4, 32, 32, 2, PLANARCONFIG_CONTIG, 1, 40, 10, 3, 0, 16, 9},      // second slice
        {100, 50, 1, kAll, kAll, 1, PLANARCONFIG_CONTIG, 1, 99, 49, 0, 0, 1, 0},   // tiles span the image
        {100, 50, 1, 0, 32, 1, PLANARCONFIG_CONTIG, 1, 0, 0, 0, 0, 0, 1},          // width 0
        {0x80000, 0x100000, 1, 16, 16, 1, PLANARCONFIG_CONTIG, 1, 0x7FFFF, 0xFFFFF, 0, 0, 0x80000000, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.length << " tiles " << c.tw << "x" << c.tl
                                        << " at " << c.x << "," << c.y << "," << c.z << " sample " << c.sample);
        image(c.width, c.length, 8, c.spp, c.planar);
        // image() does not touch the depth, so each case sets it to keep the four slices of one
        // case out of the next.
        td().td_imagedepth = c.depth;
        tiles(c.tw, c.tl, c.td);
        EXPECT_EQ(TIFFNumberOfTiles(tif()), c.tiles);
        EXPECT_EQ(TIFFComputeTile(tif(), c.x, c.y, c.z, c.sample), c.tile);
    }
}

// Coordinates are checked in the order column, row, depth, sample, and only the first bad one is
// reported, as the case with all four out of range shows. The limit printed is the dimension
// itself, one past the last valid index. Sample is checked only for separate planes.
TEST_F(Geometry, CheckTileReportsTheFirstCoordinateOutOfRange) {
    image(100, 50, 8, 3, PLANARCONFIG_SEPARATE);
    tiles(32, 32);
    struct Case {
        uint32_t x, y, z;
        uint16_t sample, planar;
        const char* message; // "" = valid
    };
    const Case cases[] = {
        {99, 49, 0, 2, PLANARCONFIG_SEPARATE, ""},
        {100, 0, 0, 0, PLANARCONFIG_SEPARATE, "geom.tif: Col 100 out of range, max 100"},
        {100, 50, 1, 3, PLANARCONFIG_SEPARATE, "geom.tif: Col 100 out of range, max 100"},
        {0, 50, 0, 0, PLANARCONFIG_SEPARATE, "geom.tif: Row 50 out of range, max 50"},
        {0, 0, 1, 0, PLANARCONFIG_SEPARATE, "geom.tif: Depth 1 out of range, max 1"},
        {0, 0, 0, 3, PLANARCONFIG_SEPARATE, "geom.tif: Sample 3 out of range, max 3"},
        {0, 0, 0, 3, PLANARCONFIG_CONTIG, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        td().td_planarconfig = c.planar;
        MessageCapture capture;
        const bool valid = *c.message == '\0';
        EXPECT_EQ(TIFFCheckTile(tif(), c.x, c.y, c.z, c.sample), valid ? 1 : 0);
        // For a valid coordinate the expected text is empty, so this also verifies that nothing
        // was reported.
        EXPECT_EQ(capture.firstError(), c.message);
    }
}

// For YCbCr the row size ignores subsampling, so it cannot be multiplied by rows to get the tile
// size: a 16 x 16 tile has 48-byte rows but takes 256 luma + 128 chroma = 384 bytes. Three rows
// are rounded up to four, giving 64 + 32 = 96. Depth multiplies partial tiles too: 16 x 3 x 4 =
// 192.
TEST_F(Geometry, TileSizes) {
    struct Case {
        const char* what;
        uint32_t tw, tl, tdepth;
        uint16_t bps, spp, planar, photometric;
        uint32_t rowSize, nrows, vsize, size;
    };
    const Case cases[] = {
        {"contiguous RGB", 16, 8, 1, 8, 3, PLANARCONFIG_CONTIG, PHOTOMETRIC_RGB, 48, 3, 144, 384},
        {"separate RGB", 16, 8, 1, 8, 3, PLANARCONFIG_SEPARATE, PHOTOMETRIC_RGB, 16, 3, 48, 128},
        {"bilevel rows round up", 16, 8, 1, 1, 1, PLANARCONFIG_CONTIG, PHOTOMETRIC_MINISBLACK, 2, 3, 6, 16},
        {"depth multiplies", 16, 8, 4, 8, 1, PLANARCONFIG_CONTIG, PHOTOMETRIC_MINISBLACK, 16, 3, 192, 512},
        {"YCbCr 2x2 tile", 16, 16, 1, 8, 3, PLANARCONFIG_CONTIG, PHOTOMETRIC_YCBCR, 48, 3, 96, 384},
        {"width 0", 0, 8, 1, 8, 1, PLANARCONFIG_CONTIG, PHOTOMETRIC_MINISBLACK, 0, 3, 0, 0},
    };
    // Called once, before the loop, because the cases set the other fields themselves; the YCbCr
    // case relies on the 2 x 2 subsampling set here.
    image(100, 50);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        td().td_bitspersample = c.bps;
        td().td_samplesperpixel = c.spp;
        td().td_planarconfig = c.planar;
        td().td_photometric = c.photometric;
        tiles(c.tw, c.tl, c.tdepth);
        EXPECT_EQ(TIFFTileRowSize(tif()), c.rowSize);
        EXPECT_EQ(TIFFVTileSize(tif(), c.nrows), c.vsize);
        EXPECT_EQ(TIFFTileSize(tif()), c.size);
    }
}

} // namespace
