// Writing image data: misuse and its messages, how strips are placed and
// grow, what reaches the file (bit order, raw bytes, buffer sizes), rows and
// strips written out of order, and write failures at every step.
#include "capture.h"
#include "client_stream.h"
#include "dir_parse.h"
#include "new_file.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using quelva_test::Bytes;
using quelva_test::ClientStream;
using quelva_test::MessageCapture;
using quelva_test::NewFile;
using quelva_test::RawDir;
using quelva_test::RawFile;
using quelva_test::TempFile;

void setImage(TIFF* tif, uint32_t width, uint32_t length, uint16_t bits = 8, uint16_t spp = 1,
              uint16_t planar = PLANARCONFIG_CONTIG) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar);
}

void setTiled(TIFF* tif) {
    setImage(tif, 100, 50);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 32u);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 32u);
}

// Reads the file at `path` back: each of its first `rows` rows, `width` bytes
// long, holds its own row number in every byte.
void expectRowsHoldTheirNumber(const std::string& path, uint32_t rows, size_t width) {
    TIFF* back = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(back);
    std::vector<uint8_t> row(width);
    for (uint32_t r = 0; r < rows; ++r) {
        ASSERT_EQ(TIFFReadScanline(back, row.data(), r, 0), 1);
        EXPECT_EQ(row, std::vector<uint8_t>(width, static_cast<uint8_t>(r))) << r;
    }
    TIFFClose(back);
}

// Reads the file at `path` back: its strips, decoded, are `strips`.
void expectStripsHold(const std::string& path, const std::vector<Bytes>& strips) {
    TIFF* back = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(back);
    for (uint32_t s = 0; s < strips.size(); ++s) {
        Bytes strip(strips[s].size());
        EXPECT_EQ(TIFFReadEncodedStrip(back, s, strip.data(), static_cast<int32_t>(strip.size())),
                  static_cast<int32_t>(strip.size()));
        EXPECT_EQ(strip, strips[s]) << s;
    }
    TIFFClose(back);
}

std::string expand(const char* format, const std::string& name) {
    char text[512];
    std::snprintf(text, sizeof text, format, name.c_str());
    return text;
}

TEST(Write, MisuseIsRefusedWithItsMessage) {
    static uint8_t buf[100 * 32 * 32];
    using Op = std::function<int(TIFF*)>;
    const Op scanline = [](TIFF* t) { return TIFFWriteScanline(t, buf, 0, 0); };
    const Op encodedStrip = [](TIFF* t) { return TIFFWriteEncodedStrip(t, 0, buf, 10); };
    const Op rawStrip = [](TIFF* t) { return TIFFWriteRawStrip(t, 0, buf, 10); };
    const Op encodedTile = [](TIFF* t) { return TIFFWriteEncodedTile(t, 0, buf, 10); };
    const Op rawTile = [](TIFF* t) { return TIFFWriteRawTile(t, 0, buf, 10); };
    const Op none = nullptr;
    struct Case {
        const char* name;
        bool readOnly;
        std::function<void(TIFF*)> setup;
        Op before; // a write that succeeds first
        Op op;
        const char* error; // %s: the file name
    };
    const auto grey = [](TIFF* t) { setImage(t, 100, 50); };
    const auto separate = [](TIFF* t) {
        setImage(t, 10, 4, 8, 3, PLANARCONFIG_SEPARATE);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2u);
    };
    const auto lzw = [](TIFF* t) {
        setImage(t, 10, 4);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    };
    const std::vector<Case> cases = {
        {"read-only scanline", true, nullptr, none, scanline, "TIFFWriteScanline: %s: File not open for writing"},
        {"read-only strip", true, nullptr, none, encodedStrip, "TIFFWriteEncodedStrip: %s: File not open for writing"},
        {"read-only raw strip", true, nullptr, none, rawStrip, "TIFFWriteRawStrip: %s: File not open for writing"},
        {"read-only tile", true, nullptr, none, encodedTile, "TIFFWriteEncodedTile: %s: File not open for writing"},
        {"read-only raw tile", true, nullptr, none, rawTile, "TIFFWriteRawTile: %s: File not open for writing"},
        {"no width", false, [](TIFF*) {}, none, scanline,
         "TIFFWriteScanline: %s: Must set \"ImageWidth\" before writing data"},
        {"no planar configuration", false, [](TIFF* t) { TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 10u); }, none,
         encodedStrip, "TIFFWriteEncodedStrip: %s: Must set \"PlanarConfiguration\" before writing data"},
        {"tiles to strips", false, grey, none, encodedTile, "%s: Can not write tiles to a stripped image"},
        {"raw tiles to strips", false, grey, none, rawTile, "%s: Can not write tiles to a stripped image"},
        {"scanlines to tiles", false, setTiled, none, scanline, "%s: Can not write scanlines to a tiled image"},
        {"strips to tiles", false, setTiled, none, encodedStrip, "%s: Can not write scanlines to a tiled image"},
        {"strip out of range", false,
         [](TIFF* t) {
             setImage(t, 10, 40);
             TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 10u);
         },
         none, [](TIFF* t) { return TIFFWriteEncodedStrip(t, 4, buf, 10); },
         "TIFFWriteEncodedStrip: %s: Strip 4 out of range, max 4"},
        {"raw strip out of range", false, grey, none, [](TIFF* t) { return TIFFWriteRawStrip(t, 1, buf, 10); },
         "TIFFWriteRawStrip: %s: Strip 1 out of range, max 1"},
        {"tile out of range", false, setTiled, none, [](TIFF* t) { return TIFFWriteEncodedTile(t, 8, buf, -1); },
         "TIFFWriteEncodedTile: %s: Tile 8 out of range, max 8"},
        {"raw tile out of range", false, setTiled, none, [](TIFF* t) { return TIFFWriteRawTile(t, 9, buf, 1); },
         "TIFFWriteRawTile: %s: Tile 9 out of range, max 8"},
        {"tile outside the image", false, setTiled, none,
         [](TIFF* t) { return TIFFWriteTile(t, buf, 100, 0, 0, 0); }, "%s: Col 100 out of range, max 100"},
        {"separate planes beyond the length", false, separate, none,
         [](TIFF* t) { return TIFFWriteScanline(t, buf, 4, 0); },
         "%s: Can not change \"ImageLength\" when using separate planes"},
        {"separate planes with a length of 0", false,
         [](TIFF* t) { setImage(t, 10, 0, 8, 3, PLANARCONFIG_SEPARATE); }, none, scanline,
         "%s: Can not change \"ImageLength\" when using separate planes"},
        {"sample out of range", false, separate, none, [](TIFF* t) { return TIFFWriteScanline(t, buf, 0, 3); },
         "%s: 3: Sample out of range, max 3"},
        {"LZW rows out of order", false, lzw, scanline, [](TIFF* t) { return TIFFWriteScanline(t, buf, 2, 0); },
         "%s: Compression algorithm does not support random access"},
        {"rows skipped", false, grey, scanline, [](TIFF* t) { return TIFFWriteScanline(t, buf, 2, 0); },
         "%s: Scanlines must be written in order: row 2 given, row 1 expected"},
        {"row written again", false, grey, scanline, scanline,
         "%s: Scanlines must be written in order: row 0 given, row 1 expected"},
        {"strip entered in its middle", false, grey, none, [](TIFF* t) { return TIFFWriteScanline(t, buf, 3, 0); },
         "%s: Scanlines must be written in order: row 3 given, row 0 expected"},
        {"negative raw count", false, grey, none, [](TIFF* t) { return TIFFWriteRawStrip(t, 0, buf, -2); },
         "TIFFWriteRawStrip: %s: Negative byte count -2"},
    };
    // A small file to open read-only.
    NewFile made;
    setImage(made.tif, 100, 50);
    TIFFWriteEncodedStrip(made.tif, 0, buf, 5000);
    made.close();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewFile f;
        TIFF* tif = f.tif;
        if (c.readOnly) {
            TIFFClose(f.tif);
            f.tif = tif = TIFFOpen(made.file.c_str(), "r");
        } else {
            c.setup(tif);
        }
        ASSERT_TRUE(tif);
        const std::string name = TIFFFileName(tif);
        if (c.before) {
            ASSERT_EQ(c.before(tif), 1);
        }
        MessageCapture messages;
        EXPECT_EQ(c.op(tif), -1);
        EXPECT_EQ(messages.firstError(), expand(c.error, name));
    }
}

// The first write sizes the strip (or tile) arrays: one plane's count, times
// the samples with separate planes; one strip or tile when the image length
// is not known yet or the strips or tiles are not cut lengthwise.
TEST(Write, FirstWriteSizesTheStripArrays) {
    struct Case {
        const char* name;
        uint32_t length;
        uint32_t rowsPerStrip; // 0: left at its default
        uint32_t tileWidth;    // 0: stripped
        uint32_t tileLength;   // 0: left at its default
        uint16_t planar;
        uint32_t perPlane, total;
    };
    const Case cases[] = {
        {"one strip by default", 100, 0, 0, 0, PLANARCONFIG_CONTIG, 1, 1},
        {"30 rows per strip", 100, 30, 0, 0, PLANARCONFIG_CONTIG, 4, 4},
        {"separate planes", 100, 30, 0, 0, PLANARCONFIG_SEPARATE, 4, 12},
        {"length not known yet", 0, 30, 0, 0, PLANARCONFIG_CONTIG, 1, 1},
        {"tiles", 50, 0, 32, 32, PLANARCONFIG_CONTIG, 8, 8},
        {"tiles of separate planes", 50, 0, 32, 32, PLANARCONFIG_SEPARATE, 8, 24},
        {"tiles with a length not known yet", 0, 0, 32, 32, PLANARCONFIG_CONTIG, 1, 1},
        {"tiles not cut lengthwise", 50, 0, 32, 0, PLANARCONFIG_CONTIG, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewFile f;
        setImage(f.tif, 100, c.length, 8, 3, c.planar);
        if (c.rowsPerStrip)
            TIFFSetField(f.tif, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip);
        if (c.tileWidth)
            TIFFSetField(f.tif, TIFFTAG_TILEWIDTH, c.tileWidth);
        if (c.tileLength)
            TIFFSetField(f.tif, TIFFTAG_TILELENGTH, c.tileLength);
        ASSERT_EQ(TIFFWriteCheck(f.tif, c.tileWidth != 0, "test"), 1);
        const TIFFDirectory& td = f.tif->tif_dir;
        EXPECT_EQ(td.td_stripsperimage, c.perPlane);
        EXPECT_EQ(td.td_nstrips, c.total);
        ASSERT_TRUE(td.td_stripoffset && td.td_stripbytecount);
        EXPECT_EQ(std::count(td.td_stripoffset, td.td_stripoffset + td.td_nstrips, 0u), c.total);
        EXPECT_EQ(std::count(td.td_stripbytecount, td.td_stripbytecount + td.td_nstrips, 0u), c.total);
        EXPECT_TRUE(TIFFFieldSet(td, FIELD_STRIPOFFSETS) && TIFFFieldSet(td, FIELD_STRIPBYTECOUNTS));
    }
}

// ImageLength 0 with 8 rows per strip: the image grows as rows come, and its
// strip arrays with it.
TEST(Write, ImageGrowsWithItsRows) {
    NewFile f;
    setImage(f.tif, 10, 0);
    TIFFSetField(f.tif, TIFFTAG_ROWSPERSTRIP, 8u);
    TIFFDirectory& td = f.tif->tif_dir;
    std::vector<uint8_t> row(10);
    for (uint32_t r = 0; r < 20; ++r) {
        std::fill(row.begin(), row.end(), static_cast<uint8_t>(r));
        ASSERT_EQ(TIFFWriteScanline(f.tif, row.data(), r, 0), 1);
        EXPECT_EQ(td.td_imagelength, r + 1);
        EXPECT_EQ(td.td_stripsperimage, r / 8 + 1) << r;
        EXPECT_EQ(td.td_nstrips, r / 8 + 1) << r;
    }
    const RawFile file = f.close();
    const RawDir& d = file.dirs().at(0);
    EXPECT_EQ(file.values(*d.find(TIFFTAG_IMAGELENGTH)), std::vector<uint32_t>{20});
    EXPECT_EQ(file.values(*d.find(TIFFTAG_STRIPBYTECOUNTS)), (std::vector<uint32_t>{80, 80, 40}));
    expectRowsHoldTheirNumber(f.file.path(), 20, 10);
}

// Rows per strip left at its default: one strip holds every row, appended
// at the end of the file (right after the header) when its bytes first go
// out, and sequential rows never make the writer seek.
TEST(Write, SequentialRowsGoToOneStripWithoutSeeking) {
    ClientStream stream;
    TIFF* tif = stream.open("counting", "w");
    ASSERT_TRUE(tif);
    setImage(tif, 3000, 100);
    std::vector<uint8_t> row(3000);
    stream.seekCalls = 0;
    for (uint32_t r = 0; r < 100; ++r) {
        std::fill(row.begin(), row.end(), static_cast<uint8_t>(r * 7));
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), r, 0), 1);
    }
    EXPECT_EQ(tif->tif_rawdatasize, 8192); // a scanline below 8192 bytes
    EXPECT_EQ(stream.seekCalls, 1);        // to the end of the file, when the strip's first bytes went out
    EXPECT_EQ(tif->tif_dir.td_nstrips, 1u);
    EXPECT_EQ(tif->tif_dir.td_stripoffset[0], 8u);
    TIFFClose(tif);
    const RawFile file(stream.data);
    EXPECT_EQ(file.values(*file.dirs().at(0).find(TIFFTAG_STRIPBYTECOUNTS)), std::vector<uint32_t>{300000});
    for (uint32_t r = 0; r < 100; ++r)
        ASSERT_EQ(stream.data[8 + r * 3000 + 2999], static_cast<uint8_t>(r * 7)) << r;
}

TEST(Write, OutputBufferHoldsAScanlineOrATile) {
    struct Case {
        uint32_t width;
        bool tiled;
        int32_t size;
    };
    for (const Case c : {Case{100, false, 8192}, Case{10000, false, 10000}, Case{100, true, 8192},
                         Case{1000, true, 128 * 128}}) {
        SCOPED_TRACE(c.width);
        NewFile f;
        setImage(f.tif, c.width, 200);
        if (c.tiled) {
            TIFFSetField(f.tif, TIFFTAG_TILEWIDTH, c.width < 1000 ? 16u : 128u);
            TIFFSetField(f.tif, TIFFTAG_TILELENGTH, c.width < 1000 ? 16u : 128u);
        }
        std::vector<uint8_t> data(128 * 128 + 10000);
        if (c.tiled) {
            ASSERT_GT(TIFFWriteEncodedTile(f.tif, 0, data.data(), -1), 0);
        } else {
            ASSERT_EQ(TIFFWriteScanline(f.tif, data.data(), 0, 0), 1);
        }
        EXPECT_EQ(f.tif->tif_rawdatasize, c.size);
    }
}

// A buffer from the caller is used as it is and never released by the
// library; one too small for the encoders to work in is refused.
TEST(Write, CallerSuppliedOutputBuffer) {
    NewFile f;
    setImage(f.tif, 3000, 10);
    ASSERT_EQ(TIFFWriteCheck(f.tif, 0, "test"), 1);
    std::vector<uint8_t> small(100);
    MessageCapture messages;
    EXPECT_EQ(TIFFWriteBufferSetup(f.tif, small.data(), 100), 0);
    EXPECT_EQ(messages.firstError(), "TIFFWriteBufferSetup: " + f.file.path() + ": Output buffer of 100 bytes is too small");
    std::vector<uint8_t> own(10000);
    ASSERT_EQ(TIFFWriteBufferSetup(f.tif, own.data(), 10000), 1);
    std::vector<uint8_t> row(3000);
    for (uint32_t r = 0; r < 10; ++r) {
        std::fill(row.begin(), row.end(), static_cast<uint8_t>(r));
        ASSERT_EQ(TIFFWriteScanline(f.tif, row.data(), r, 0), 1);
        EXPECT_EQ(f.tif->tif_rawdata, own.data());
    }
    f.close(); // does not release `own`
    expectRowsHoldTheirNumber(f.file.path(), 10, 3000);
}

TEST(Write, EncodedTileTakesAtMostOneTile) {
    for (int32_t cc : {-1, 1024, 5000}) {
        SCOPED_TRACE(cc);
        NewFile f;
        setTiled(f.tif);
        std::vector<uint8_t> data(5000, 3);
        EXPECT_EQ(TIFFWriteEncodedTile(f.tif, 0, data.data(), cc), 1024);
        EXPECT_EQ(f.tif->tif_dir.td_stripbytecount[0], 1024u);
    }
}

// A tile write starts the codec at the tile's first row and column: in a
// 100 x 50 image of 32 x 32 tiles (4 across, 2 down), tile 6 begins at
// column 64 of row 32.
TEST(Write, EncodedTileStartsAtTheTilesOrigin) {
    struct Case {
        uint32_t tile, row, col;
    };
    const Case cases[] = {{0, 0, 0}, {3, 0, 96}, {4, 32, 0}, {6, 32, 64}, {7, 32, 96}};
    NewFile f;
    setTiled(f.tif);
    std::vector<uint8_t> data(1024, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tile);
        ASSERT_EQ(TIFFWriteEncodedTile(f.tif, c.tile, data.data(), -1), 1024);
        EXPECT_EQ(TIFFCurrentTile(f.tif), static_cast<int32_t>(c.tile));
        EXPECT_EQ(f.tif->tif_row, static_cast<int32_t>(c.row));
        EXPECT_EQ(f.tif->tif_col, static_cast<int32_t>(c.col));
    }
}

// A strip written twice in a row holds both writes, one after the other; a
// strip that other data have followed in the file takes no more, and what
// was written stays readable.
TEST(Write, StripsStayInOnePiece) {
    NewFile f;
    setImage(f.tif, 4, 4);
    TIFFSetField(f.tif, TIFFTAG_ROWSPERSTRIP, 2u);
    uint8_t a[8] = {1, 1, 1, 1, 2, 2, 2, 2}, b[8] = {3, 3, 3, 3, 4, 4, 4, 4};
    ASSERT_EQ(TIFFWriteEncodedStrip(f.tif, 0, a, 4), 4);
    ASSERT_EQ(TIFFWriteEncodedStrip(f.tif, 0, a + 4, 4), 4);
    EXPECT_EQ(f.tif->tif_dir.td_stripbytecount[0], 8u);
    ASSERT_EQ(TIFFWriteRawStrip(f.tif, 1, b, 8), 8);
    MessageCapture messages;
    EXPECT_EQ(TIFFWriteEncodedStrip(f.tif, 0, b, 4), -1);
    EXPECT_EQ(messages.firstError(),
              "TIFFAppendToStrip: " + std::string(f.file.path()) +
                  ": Strip 0 is followed by other data in the file, no bytes can be added to it");
    // Scanlines cannot go back to it either.
    EXPECT_EQ(TIFFWriteScanline(f.tif, b, 0, 0), -1);
    EXPECT_EQ(messages.errors.back().text, "Strip 0 already holds data, no scanlines can be added to it");
    // The strip that ends the file still takes more.
    EXPECT_EQ(TIFFWriteRawStrip(f.tif, 1, b, 2), 2);
    f.close();
    TIFF* back = TIFFOpen(f.file.c_str(), "r");
    ASSERT_TRUE(back);
    uint8_t strip[10] = {};
    EXPECT_EQ(TIFFReadRawStrip(back, 0, strip, 10), 8);
    EXPECT_EQ(Bytes(strip, strip + 8), Bytes(a, a + 8));
    EXPECT_EQ(TIFFReadRawStrip(back, 1, strip, 10), 10);
    EXPECT_EQ(Bytes(strip, strip + 10), Bytes({3, 3, 3, 3, 4, 4, 4, 4, 3, 3}));
    TIFFClose(back);
}

// An empty write gives a strip no place of its own: bytes written to it later
// go to the end of the file, whatever was written in between.
TEST(Write, AnEmptyWriteLeavesTheStripUnplaced) {
    for (bool scanlines : {false, true}) {
        SCOPED_TRACE(scanlines ? "scanlines" : "raw strip");
        NewFile f;
        setImage(f.tif, 4, 4);
        TIFFSetField(f.tif, TIFFTAG_ROWSPERSTRIP, 2u);
        uint8_t a[8] = {1, 1, 1, 1, 2, 2, 2, 2}, b[8] = {3, 3, 3, 3, 4, 4, 4, 4};
        ASSERT_EQ(TIFFWriteRawStrip(f.tif, 0, a, 0), 0);
        ASSERT_EQ(TIFFWriteRawStrip(f.tif, 1, b, 8), 8);
        if (scanlines) {
            ASSERT_EQ(TIFFWriteScanline(f.tif, a, 0, 0), 1);
            ASSERT_EQ(TIFFWriteScanline(f.tif, a + 4, 1, 0), 1);
        } else {
            ASSERT_EQ(TIFFWriteRawStrip(f.tif, 0, a, 8), 8);
        }
        f.close();
        expectStripsHold(f.file.path(), {Bytes(a, a + 8), Bytes(b, b + 8)});
    }
}

// Flushing in the middle of a strip keeps it open where the codec has nothing
// to finish, so its next rows follow; LZW, which ends its code stream there,
// takes no more rows for that strip.
TEST(Write, ScanlinesGoOnAfterAFlushInTheirStrip) {
    for (uint16_t compression : {COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW}) {
        SCOPED_TRACE(compression);
        NewFile f;
        setImage(f.tif, 4, 8);
        TIFFSetField(f.tif, TIFFTAG_COMPRESSION, compression);
        TIFFSetField(f.tif, TIFFTAG_ROWSPERSTRIP, 8u);
        MessageCapture messages;
        for (uint32_t row = 0; row < 8; ++row) {
            const Bytes line(4, static_cast<uint8_t>(row));
            if (row == 4) {
                ASSERT_EQ(TIFFFlushData(f.tif), 1);
            }
            const int written = TIFFWriteScanline(f.tif, const_cast<uint8_t*>(line.data()), row, 0);
            if (compression == COMPRESSION_LZW && row >= 4) {
                EXPECT_EQ(written, -1);
                EXPECT_EQ(messages.firstError(),
                          std::string(f.file.path()) + ": Compression algorithm does not support random access");
                break;
            }
            ASSERT_EQ(written, 1) << row << ": " << messages.firstError();
        }
        f.close();
        if (compression != COMPRESSION_LZW)
            expectRowsHoldTheirNumber(f.file.path(), 8, 4);
    }
}

// -1 encodes the whole strip: the full size, or the rows left in the last one.
TEST(Write, EncodedStripOfMinusOneIsTheWholeStrip) {
    NewFile f;
    setImage(f.tif, 10, 25);
    TIFFSetField(f.tif, TIFFTAG_ROWSPERSTRIP, 10u);
    std::vector<uint8_t> data(100, 9);
    EXPECT_EQ(TIFFWriteEncodedStrip(f.tif, 0, data.data(), -1), 100);
    EXPECT_EQ(TIFFWriteEncodedStrip(f.tif, 2, data.data(), -1), 50);
}

// FillOrder 2: the bytes reach the file with their bits reversed, the
// caller's buffer stays as it was; raw bytes are written as given.
TEST(Write, BitOrderAndRawBytes) {
    NewFile f;
    setImage(f.tif, 16, 2, 1);
    TIFFSetField(f.tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(f.tif, TIFFTAG_ROWSPERSTRIP, 1u);
    uint8_t row[2] = {0x01, 0xC0};
    ASSERT_EQ(TIFFWriteScanline(f.tif, row, 0, 0), 1);
    EXPECT_EQ(Bytes(row, row + 2), Bytes({0x01, 0xC0}));
    uint8_t raw[3] = {0x01, 0x02, 0x03};
    ASSERT_EQ(TIFFWriteRawStrip(f.tif, 1, raw, 3), 3);
    const RawFile file = f.close();
    const RawDir& d = file.dirs().at(0);
    const std::vector<uint32_t> offsets = file.values(*d.find(TIFFTAG_STRIPOFFSETS));
    EXPECT_EQ(file.values(*d.find(TIFFTAG_STRIPBYTECOUNTS)), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(Bytes(file.bytes().begin() + offsets[0], file.bytes().begin() + offsets[0] + 2), Bytes({0x80, 0x03}));
    EXPECT_EQ(Bytes(file.bytes().begin() + offsets[1], file.bytes().begin() + offsets[1] + 3), Bytes(raw, raw + 3));
}

// The codec's failure is the write's result: 0 from the strip and tile
// writers, the encode-row result from the scanline writer; nothing reaches
// the strip.
TEST(Write, EncodeFailuresAreTheResult) {
    static uint8_t buf[32 * 32];
    struct Case {
        uint16_t compression;
        bool tiled;
        std::function<int(TIFF*)> op;
        int result;
        const char* error; // %s: the file name
    };
    const std::vector<Case> cases = {
        {COMPRESSION_JPEG, false, [](TIFF* t) { return TIFFWriteEncodedStrip(t, 0, buf, 100); }, 0,
         "%s: JPEG strip encoding is not implemented"},
        {COMPRESSION_JPEG, true, [](TIFF* t) { return TIFFWriteEncodedTile(t, 0, buf, -1); }, 0,
         "%s: JPEG tile encoding is not implemented"},
        {COMPRESSION_CCITTRLE, false, [](TIFF* t) { return TIFFWriteScanline(t, buf, 0, 0); }, -1,
         "%s: CCITT RLE scanline encoding is not implemented"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        NewFile f;
        if (c.tiled)
            setTiled(f.tif);
        else
            setImage(f.tif, 100, 50, c.compression == COMPRESSION_CCITTRLE ? 1 : 8);
        ASSERT_EQ(TIFFSetField(f.tif, TIFFTAG_COMPRESSION, c.compression), 1);
        MessageCapture messages;
        EXPECT_EQ(c.op(f.tif), c.result);
        EXPECT_EQ(messages.firstError(), expand(c.error, f.file.path()));
        EXPECT_EQ(f.tif->tif_dir.td_stripbytecount[0], 0u);
    }
}

// CCITT codecs handle bit order themselves: with FillOrder 2 the stored
// bytes are those of FillOrder 1 reversed once (by the codec, not again by
// the write path), and the image reads back.
TEST(Write, CodecsThatOwnBitOrderAreNotReversedAgain) {
    std::vector<uint8_t> page(216 * 20);
    for (size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<uint8_t>((i / 216) % 3 == 0 ? 0xF0 : i % 7 == 0 ? 0x3C : 0);
    Bytes stored[2];
    for (int order = 1; order <= 2; ++order) {
        SCOPED_TRACE(order);
        NewFile f;
        setImage(f.tif, 1728, 20, 1);
        TIFFSetField(f.tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        TIFFSetField(f.tif, TIFFTAG_FILLORDER, order);
        for (uint32_t r = 0; r < 20; ++r)
            ASSERT_EQ(TIFFWriteScanline(f.tif, page.data() + r * 216, r, 0), 1);
        f.close();
        TIFF* back = TIFFOpen(f.file.c_str(), "r");
        ASSERT_TRUE(back);
        std::vector<uint8_t> row(216);
        for (uint32_t r = 0; r < 20; ++r) {
            ASSERT_EQ(TIFFReadScanline(back, row.data(), r, 0), 1);
            EXPECT_TRUE(std::equal(row.begin(), row.end(), page.begin() + r * 216)) << r;
        }
        stored[order - 1].resize(back->tif_dir.td_stripbytecount[0]);
        ASSERT_EQ(TIFFReadRawStrip(back, 0, stored[order - 1].data(), int32_t(stored[order - 1].size())),
                  int32_t(stored[order - 1].size()));
        TIFFClose(back);
    }
    ASSERT_EQ(stored[0].size(), stored[1].size());
    TIFFReverseBits(stored[1].data(), uint32_t(stored[1].size()));
    EXPECT_EQ(stored[0], stored[1]);
}

// Scanlines and whole strips mixed: the rows held for one strip reach it
// before another strip is written.
TEST(Write, HeldRowsReachTheirStripFirst) {
    NewFile f;
    setImage(f.tif, 4, 4);
    TIFFSetField(f.tif, TIFFTAG_ROWSPERSTRIP, 2u);
    uint8_t rows[8] = {1, 1, 1, 1, 2, 2, 2, 2};
    ASSERT_EQ(TIFFWriteScanline(f.tif, rows, 0, 0), 1);
    ASSERT_EQ(TIFFWriteScanline(f.tif, rows + 4, 1, 0), 1);
    uint8_t other[8] = {5, 5, 5, 5, 6, 6, 6, 6};
    ASSERT_EQ(TIFFWriteEncodedStrip(f.tif, 1, other, 8), 8);
    f.close();
    expectStripsHold(f.file.path(), {Bytes(rows, rows + 8), Bytes(other, other + 8)});
}

// A handle that writes can read what it has written between strips; while a
// strip's scanlines are being written its rows are in the raw buffer, so
// reads are refused until it is done. Whatever was read, no read bytes reach
// the file and nothing written is lost.
TEST(Write, ReadingBetweenWrites) {
    const struct {
        uint16_t compression;
        bool readsBack; // LZW keeps one state, made here for encoding
    } cases[] = {{COMPRESSION_NONE, true}, {COMPRESSION_PACKBITS, true}, {COMPRESSION_LZW, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compression);
        NewFile f;
        setImage(f.tif, 4, 6);
        TIFFSetField(f.tif, TIFFTAG_ROWSPERSTRIP, 2u);
        TIFFSetField(f.tif, TIFFTAG_COMPRESSION, c.compression);
        const auto rows = [](uint8_t first) {
            return Bytes{first, first, first, first, uint8_t(first + 1), uint8_t(first + 1), uint8_t(first + 1),
                         uint8_t(first + 1)};
        };
        Bytes strip0 = rows(0), strip2 = rows(4), back(8);
        ASSERT_EQ(TIFFWriteEncodedStrip(f.tif, 0, strip0.data(), 8), 8);
        MessageCapture messages;
        EXPECT_EQ(TIFFReadEncodedStrip(f.tif, 0, back.data(), -1), c.readsBack ? 8 : -1);
        if (c.readsBack) {
            EXPECT_EQ(back, strip0);
        }
        Bytes row(4, 2);
        ASSERT_EQ(TIFFWriteScanline(f.tif, row.data(), 2, 0), 1);
        messages.clear();
        EXPECT_EQ(TIFFReadScanline(f.tif, back.data(), 0, 0), -1);
        EXPECT_EQ(TIFFReadEncodedStrip(f.tif, 0, back.data(), -1), -1);
        EXPECT_EQ(messages.firstError(),
                  expand("%s: Can not read image data while strip 1 is being written", f.file.path()));
        row.assign(4, 3);
        ASSERT_EQ(TIFFWriteScanline(f.tif, row.data(), 3, 0), 1);
        ASSERT_EQ(TIFFWriteEncodedStrip(f.tif, 2, strip2.data(), 8), 8);
        // The strip just written is not in the raw buffer: a scanline of it is
        // loaded from the file.
        if (c.readsBack) {
            EXPECT_EQ(TIFFReadScanline(f.tif, back.data(), 4, 0), 1);
            EXPECT_EQ(Bytes(back.begin(), back.begin() + 4), Bytes(4, 4));
        }
        f.close();
        expectRowsHoldTheirNumber(f.file.path(), 6, 4);
    }
}

// A read moves the file position: bytes appended to a strip afterwards still
// go right behind that strip's earlier bytes.
TEST(Write, AppendsAfterAReadContinueTheirStrip) {
    NewFile f;
    setImage(f.tif, 4, 4);
    TIFFSetField(f.tif, TIFFTAG_ROWSPERSTRIP, 2u);
    uint8_t a[4] = {1, 1, 1, 1}, b[4] = {2, 2, 2, 2}, c[4] = {3, 3, 3, 3}, got[8];
    ASSERT_EQ(TIFFWriteRawStrip(f.tif, 0, a, 4), 4);
    ASSERT_EQ(TIFFWriteRawStrip(f.tif, 1, b, 4), 4);
    ASSERT_EQ(TIFFReadRawStrip(f.tif, 0, got, 4), 4);
    ASSERT_EQ(TIFFWriteRawStrip(f.tif, 1, c, 4), 4);
    f.close();
    TIFF* back = TIFFOpen(f.file.c_str(), "r");
    ASSERT_TRUE(back);
    EXPECT_EQ(TIFFReadRawStrip(back, 0, got, 8), 4);
    EXPECT_EQ(Bytes(got, got + 4), Bytes(a, a + 4));
    EXPECT_EQ(TIFFReadRawStrip(back, 1, got, 8), 8);
    EXPECT_EQ(Bytes(got, got + 8), Bytes({2, 2, 2, 2, 3, 3, 3, 3}));
    TIFFClose(back);
}

// "r+": a strip in the middle of the file takes no more bytes, and nothing
// that was in the file is overwritten.
TEST(Write, UpdatingAnExistingFile) {
    quelva_test::TiffBuilder b;
    auto& d = b.addDirectory();
    d.add(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {4}).add(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {4});
    d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}).add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {1});
    d.add(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {2}).add(TIFFTAG_PLANARCONFIG, TIFF_SHORT, {1});
    b.addStrips(d, {Bytes(8, 1), Bytes(8, 2)});
    TempFile file(b.build());
    TIFF* tif = TIFFOpen(file.c_str(), "r+");
    ASSERT_TRUE(tif);
    uint8_t strip[8];
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, strip, 8), 8); // reading first leaves nothing held
    MessageCapture messages;
    EXPECT_EQ(TIFFWriteRawStrip(tif, 0, strip, 8), -1);
    EXPECT_NE(messages.firstError().find("Strip 0 is followed by other data"), std::string::npos);
    TIFFClose(tif);
    const Bytes original = b.build();
    const Bytes after = RawFile::fromPath(file.path()).bytes();
    ASSERT_GE(after.size(), original.size());
    EXPECT_TRUE(std::equal(original.begin() + 8, original.end(), after.begin() + 8));
    TIFF* back = TIFFOpen(file.c_str(), "r");
    ASSERT_TRUE(back);
    for (uint8_t s = 0; s < 2; ++s) {
        EXPECT_EQ(TIFFReadEncodedStrip(back, s, strip, 8), 8);
        EXPECT_EQ(Bytes(strip, strip + 8), Bytes(8, uint8_t(s + 1)));
    }
    TIFFClose(back);
}

// ---- Write failures ------------------------------------------------------------------

// Two images with values out of line, written by scanlines, then by strips
// and closed; the stream's writes fail from call `failAt` on (0: never).
// Returns the bytes of the file and the errors reported.
Bytes writeTwoImages(int failAt, std::vector<std::string>* errors) {
    ClientStream s;
    TIFF* tif = s.open("failing", "w");
    if (!tif)
        return {};
    MessageCapture messages;
    s.writesLeft = failAt > 0 ? failAt : -1;
    std::vector<uint8_t> row(5000);
    setImage(tif, 5000, 6);
    TIFFSetField(tif, TIFFTAG_ARTIST, "An artist of some length");
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
    for (uint32_t r = 0; r < 6; ++r) {
        std::fill(row.begin(), row.end(), static_cast<uint8_t>(r + 1));
        TIFFWriteScanline(tif, row.data(), r, 0);
    }
    TIFFWriteDirectory(tif);
    setImage(tif, 100, 20, 8, 3);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 10u);
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "second image");
    TIFFWriteEncodedStrip(tif, 0, row.data(), 3000);
    TIFFWriteEncodedStrip(tif, 1, row.data(), 3000);
    TIFFClose(tif);
    for (const auto& m : messages.errors)
        errors->push_back(m.module + ": " + m.text);
    return s.data;
}

// What a directory of `f` claims: its entries and every out-of-line value
// and strip lie in the file, byte for byte as in the complete file.
void expectSameAsComplete(const RawFile& f, const RawFile& complete) {
    for (const RawDir& d : f.dirs()) {
        const auto match = std::find_if(complete.dirs().begin(), complete.dirs().end(),
                                        [&](const RawDir& c) { return c.offset == d.offset; });
        ASSERT_NE(match, complete.dirs().end()) << "directory at " << d.offset;
        ASSERT_EQ(d.entries.size(), match->entries.size());
        EXPECT_TRUE(d.link == 0 || d.link == match->link);
        for (size_t i = 0; i < d.entries.size(); ++i) {
            EXPECT_EQ(d.entries[i].field, match->entries[i].field);
            EXPECT_EQ(f.values(d.entries[i]), complete.values(match->entries[i]));
        }
        const auto offsets = f.values(*d.find(TIFFTAG_STRIPOFFSETS));
        const auto counts = f.values(*d.find(TIFFTAG_STRIPBYTECOUNTS));
        for (size_t i = 0; i < offsets.size(); ++i) {
            ASSERT_LE(size_t(offsets[i]) + counts[i], f.bytes().size());
            EXPECT_TRUE(std::equal(f.bytes().begin() + offsets[i], f.bytes().begin() + offsets[i] + counts[i],
                                   complete.bytes().begin() + offsets[i]));
        }
    }
}

// A failure at any write leaves a file whose header and chain claim only
// directories that were written completely; each failure is reported.
TEST(WriteFailure, ChainClaimsOnlyCompleteDirectories) {
    std::vector<std::string> none;
    const RawFile complete(writeTwoImages(0, &none));
    ASSERT_TRUE(none.empty()) << none.front();
    ASSERT_EQ(complete.dirs().size(), 2u);
    std::set<std::string> seen;
    for (int failAt = 1;; ++failAt) {
        SCOPED_TRACE(failAt);
        std::vector<std::string> errors;
        const RawFile f(writeTwoImages(failAt, &errors));
        if (errors.empty()) {
            EXPECT_EQ(f.bytes(), complete.bytes()); // the failure came after the last write
            break;
        }
        expectSameAsComplete(f, complete);
        for (const std::string& e : errors)
            seen.insert(e.substr(0, e.find(" at scanline")));
        ASSERT_LT(failAt, 100);
    }
    for (const char* expected : {
             "TIFFAppendToStrip: failing: Write error",
             "failing: Error flushing data before directory write",
             "failing: Error writing data for field \"Artist\"",
             "failing: Error writing data for field \"XResolution\"",
             "failing: Error writing directory count",
             "failing: Error writing directory contents",
             "failing: Error writing directory link",
             "failing: Error writing TIFF header",
             "TIFFLinkDirectory: Error writing directory link",
         })
        EXPECT_TRUE(seen.count(expected)) << expected;
}

// Real descriptors whose writes fail: a full device, a pipe nobody reads
// (writes and seeks fail), a descriptor open for reading only. Every
// failure is reported, the file keeps its empty header, and closing
// releases everything.
TEST(WriteFailure, DescriptorsThatCannotBeWritten) {
    std::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* name;
        std::function<int(const std::string&)> open; // a descriptor to put in place of the file's
    };
    const std::vector<Case> cases = {
        {"full device", [](const std::string&) { return ::open("/dev/full", O_RDWR); }},
        {"closed pipe",
         [](const std::string&) {
             int fds[2];
             if (pipe(fds) != 0)
                 return -1;
             ::close(fds[0]);
             return fds[1];
         }},
        {"read only", [](const std::string& path) { return ::open(path.c_str(), O_RDONLY); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file{Bytes{}};
        const int fd = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        TIFF* tif = TIFFFdOpen(fd, file.c_str(), "w");
        ASSERT_TRUE(tif);
        const int bad = c.open(file.path());
        ASSERT_GE(bad, 0);
        ASSERT_EQ(dup2(bad, fd), fd);
        ::close(bad);
        MessageCapture messages;
        setImage(tif, 9000, 4);
        std::vector<uint8_t> row(9000, 5);
        for (uint32_t r = 0; r < 4; ++r)
            TIFFWriteScanline(tif, row.data(), r, 0); // each row fills the buffer
        EXPECT_EQ(TIFFWriteDirectory(tif), 0);
        TIFFClose(tif);
        EXPECT_FALSE(messages.errors.empty());
        EXPECT_EQ(RawFile::fromPath(file.path()).bytes(), quelva_test::machineHeader(0));
    }
    // Opening for writing on a descriptor that cannot be written fails at once.
    TempFile file{Bytes{}};
    MessageCapture messages;
    EXPECT_EQ(TIFFFdOpen(::open(file.c_str(), O_RDONLY), file.c_str(), "w"), nullptr);
    EXPECT_EQ(messages.firstError(), file.path() + ": Error writing TIFF header");
}

} // namespace
