// Round trips: random images of every layout written through the write path
// (scanlines, strips, tiles; uncompressed, PackBits, LZW), read back through
// the read path and compared byte for byte and field for field, in a new
// file of the machine's byte order and in a file of the other order
// extended through "r+".
#include "capture.h"
#include "client_stream.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using quelva_test::Bytes;
using quelva_test::ByteOrder;
using quelva_test::TempFile;

// Checks that what is written to a TIFF file comes back unchanged, for a table of page layouts. A
// Page holds one layout and derives its row, strip and tile sizes, and the writer and the checker
// both find their place in the pixel data with that arithmetic. Each test picks a Case by index,
// opens a file and hands the open handle to roundTrip, which makes the pixel data, calls setFields
// and then writePage for each page, closes the file, reopens it and runs expectFields and
// expectData on each directory.
enum class How { Scanlines, Strips, Tiles, EncodedTiles };

// The table fills this aggregate by position, so the order of the fields matters; the two with
// defaults come last and can be left out.
struct Page {
    uint16_t bits;
    uint16_t spp;
    uint16_t planar;
    uint32_t width, length;
    uint32_t unit; // rows per strip (0: left at its default), or the tile's width and length
    uint16_t compression;
    How how;
    uint16_t predictor = PREDICTOR_NONE;
    uint32_t tileLength = 0; // 0: square tiles of `unit`

    bool tiled() const { return how == How::Tiles || how == How::EncodedTiles; }
    uint16_t planes() const { return planar == PLANARCONFIG_SEPARATE ? spp : 1; }
    uint32_t tileWidth() const { return unit; }
    uint32_t tileRows() const { return tileLength ? tileLength : unit; }
    // Rows are padded to whole bytes: 37 one-bit pixels give (37 + 7) / 8 = 5 bytes. Samples count
    // towards a pixel only when they are interleaved; with separate planes a row holds a single
    // sample per pixel.
    uint32_t rowBytes(uint32_t pixels) const {
        const uint64_t bitsPerPixel = uint64_t{bits} * (planar == PLANARCONFIG_CONTIG ? spp : 1);
        return static_cast<uint32_t>((pixels * bitsPerPixel + 7) / 8);
    }
    // A unit of 0 means one strip for the whole plane, and a unit above the length is cut down to
    // it. With 20 rows and a unit of 7, stripsPerPlane gives (20 + 6) / 7 = 3, the last strip
    // holding 6 rows.
    uint32_t rowsPerStrip() const { return unit ? std::min(unit, length) : length; }
    uint32_t stripsPerPlane() const { return (length + rowsPerStrip() - 1) / rowsPerStrip(); }
    // Rounds up, so a partly covered column still gets a tile: width 50 with tiles of 16 gives 65
    // / 16 = 4. A tiled page therefore needs a unit other than 0, or this divides by zero.
    uint32_t tilesAcross() const { return (width + tileWidth() - 1) / tileWidth(); }
    uint32_t tilesDown() const { return (length + tileRows() - 1) / tileRows(); }
    // Edge tiles count in full, including the part outside the image. For 50 x 40 RGBA in tiles of
    // 16, a tile is 64 * 16 = 1024 bytes and the page 4 * 3 * 1024 = 12288, more than the 8000
    // bytes of visible pixels.
    uint32_t tileBytes() const { return rowBytes(tileWidth()) * tileRows(); }
    // Stripped: the plane-by-plane image, row after row. Tiled: the tiles in
    // their numbering order.
    uint32_t dataBytes() const {
        return tiled() ? tileBytes() * tilesAcross() * tilesDown() * planes() : rowBytes(width) * length * planes();
    }
};

// Whatever is set here must be matched in expectFields. It has to run before writePage, since the
// library needs the layout to place and encode the data.
void setFields(TIFF* tif, const Page& p, int index, int pages) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar);
    // Compression comes before the predictor, because the predictor tag belongs to the codec that
    // this tag selects.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
    if (p.predictor != PREDICTOR_NONE)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, p.predictor);
    if (p.tiled()) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tileWidth());
        TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tileRows());
    } else if (p.unit) {
        // With a unit of 0 the tag is not set, and rowsPerStrip() counts on the library's default
        // being a single strip.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.unit);
    }
    // The artist, the X resolution and the page number all carry the index, so directories that
    // were swapped or written twice show up as wrong fields.
    const std::string artist = "page " + std::to_string(index);
    TIFFSetField(tif, TIFFTAG_ARTIST, artist.c_str());
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 72.0 + index);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 0.5);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, index, pages);
}

// Takes the data as non-const because the write calls may change the buffer they are given. It
// returns void, as ASSERT_EQ requires of a function that uses it.
void writePage(TIFF* tif, const Page& p, std::vector<uint8_t>& data) {
    const uint32_t row = p.rowBytes(p.width);
    switch (p.how) {
    case How::Scanlines:
        // Plane s starts s * length rows into the data: with 17 rows of 21 bytes, row 2 of plane 1
        // lies at (17 + 2) * 21 = 399. Rows go in ascending order, since a compressed strip is
        // encoded row after row.
        for (uint16_t s = 0; s < p.planes(); ++s)
            for (uint32_t r = 0; r < p.length; ++r)
                ASSERT_EQ(TIFFWriteScanline(tif, data.data() + (s * p.length + r) * row, r, s), 1) << r;
        break;
    case How::Strips:
        for (uint16_t s = 0; s < p.planes(); ++s)
            for (uint32_t k = 0; k < p.stripsPerPlane(); ++k) {
                const uint32_t first = k * p.rowsPerStrip();
                // The last strip of a plane may be short: 13 rows in strips of 4 leave min(4, 13 -
                // 12) = 1 row, and the byte count passed must shrink with it.
                const uint32_t rows = std::min(p.rowsPerStrip(), p.length - first);
                const int32_t cc = static_cast<int32_t>(rows * row);
                // Strip numbers run on from plane to plane: with 14 rows in strips of 3 there are
                // 5 strips per plane, so plane 2 starts at strip 10.
                ASSERT_EQ(TIFFWriteEncodedStrip(tif, s * p.stripsPerPlane() + k,
                                                data.data() + (s * p.length + first) * row, cc),
                          cc);
            }
        break;
    case How::Tiles:
    case How::EncodedTiles: {
        const uint32_t perPlane = p.tilesAcross() * p.tilesDown();
        // t numbers the tiles through all planes. For 70 x 20 in 32 x 16 tiles there are 3 * 2 = 6
        // per plane, so t = 10 is tile 4 of plane 1, at x = 4 % 3 * 32 = 32 and y = 4 / 3 * 16 =
        // 16.
        for (uint32_t t = 0; t < perPlane * p.planes(); ++t) {
            uint8_t* tile = data.data() + t * p.tileBytes();
            const uint32_t x = (t % perPlane) % p.tilesAcross() * p.tileWidth();
            const uint32_t y = (t % perPlane) / p.tilesAcross() * p.tileRows();
            // One way names the tile by a pixel and a plane, the other by its number; the size of
            // -1 stands for a whole tile, so both must return tileBytes().
            const int32_t got = p.how == How::Tiles
                                    ? TIFFWriteTile(tif, tile, x, y, 0, static_cast<uint16_t>(t / perPlane))
                                    : TIFFWriteEncodedTile(tif, t, tile, -1);
            ASSERT_EQ(got, static_cast<int32_t>(p.tileBytes())) << t;
        }
        break;
    }
    }
}

// Uses EXPECT throughout, so one wrong field does not hide the others. Each value is compared only
// after its get has succeeded, which matters because the variables are reused from field to field.
void expectFields(TIFF* tif, const Page& p, int index, int pages) {
    // TIFFGetField is variadic and the compiler cannot check the pointers, so each variable must
    // have the width of the field it receives. The resolutions are passed in as double but come
    // back as float.
    uint32_t u32 = 0;
    uint16_t u16 = 0, u16b = 0;
    float f = 0;
    char* text = nullptr;
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &u32) && u32 == p.width);
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &u32) && u32 == p.length);
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &u16) && u16 == p.bits);
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &u16) && u16 == p.spp);
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &u16) && u16 == p.planar);
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_COMPRESSION, &u16) && u16 == p.compression);
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &u16) && u16 == (p.spp >= 3 ? 2 : 1));
    EXPECT_EQ(TIFFIsTiled(tif), p.tiled() ? 1 : 0);
    if (p.tiled()) {
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_TILEWIDTH, &u32) && u32 == p.tileWidth());
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_TILELENGTH, &u32) && u32 == p.tileRows());
    } else if (p.unit) {
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &u32) && u32 == p.unit);
    }
    if (p.predictor != PREDICTOR_NONE) {
        EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_PREDICTOR, &u16) && u16 == p.predictor);
    }
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_ARTIST, &text) && text == "page " + std::to_string(index));
    // Exact comparison works because 0.5 and small whole numbers such as 72 + index have exact
    // float values.
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &f) && f == 72.0f + index);
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_YRESOLUTION, &f) && f == 0.5f);
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &u16) && u16 == RESUNIT_CENTIMETER);
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_PAGENUMBER, &u16, &u16b) && u16 == index && u16b == pages);
}

// Reads everything twice, by position and by number, so that both read paths are held against the
// same bytes.
void expectData(TIFF* tif, const Page& p, const std::vector<uint8_t>& data) {
    if (p.tiled()) {
        const uint32_t perPlane = p.tilesAcross() * p.tilesDown();
        std::vector<uint8_t> tile(p.tileBytes());
        for (uint32_t t = 0; t < perPlane * p.planes(); ++t) {
            const auto expected = data.begin() + t * p.tileBytes();
            const uint32_t x = (t % perPlane) % p.tilesAcross() * p.tileWidth();
            const uint32_t y = (t % perPlane) / p.tilesAcross() * p.tileRows();
            ASSERT_EQ(TIFFReadTile(tif, tile.data(), x, y, 0, static_cast<uint16_t>(t / perPlane)),
                      static_cast<int32_t>(tile.size()))
                << t;
            EXPECT_TRUE(std::equal(tile.begin(), tile.end(), expected)) << "tile " << t;
            // Cleared so that the second read cannot pass on the bytes left by the first.
            std::fill(tile.begin(), tile.end(), 0);
            ASSERT_EQ(TIFFReadEncodedTile(tif, t, tile.data(), -1), static_cast<int32_t>(tile.size()));
            EXPECT_TRUE(std::equal(tile.begin(), tile.end(), expected)) << "encoded tile " << t;
        }
        return;
    }
    const uint32_t row = p.rowBytes(p.width);
    // Sized for a full strip, which also leaves room for the single rows read first.
    std::vector<uint8_t> buf(row * p.rowsPerStrip());
    for (uint16_t s = 0; s < p.planes(); ++s) {
        for (uint32_t r = 0; r < p.length; ++r) {
            ASSERT_EQ(TIFFReadScanline(tif, buf.data(), r, s), 1) << r;
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + row, data.begin() + (s * p.length + r) * row))
                << "plane " << s << " row " << r;
        }
        // Goes back to the plane's first strip after its last row was read, so the handle must
        // cope with a change of access method. In 12 rows of 150 bytes with strips of 5, the last
        // strip starts at row 10 and must return 2 * 150 = 300 bytes.
        for (uint32_t k = 0; k < p.stripsPerPlane(); ++k) {
            const uint32_t first = k * p.rowsPerStrip();
            const int32_t cc = static_cast<int32_t>(std::min(p.rowsPerStrip(), p.length - first) * row);
            ASSERT_EQ(TIFFReadEncodedStrip(tif, s * p.stripsPerPlane() + k, buf.data(), -1), cc);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + cc, data.begin() + (s * p.length + first) * row))
                << "plane " << s << " strip " << k;
        }
    }
}

constexpr uint16_t kNone = COMPRESSION_NONE;
constexpr uint16_t kLZW = COMPRESSION_LZW;
constexpr uint16_t kPackBits = COMPRESSION_PACKBITS;
constexpr uint16_t kContig = PLANARCONFIG_CONTIG;
constexpr uint16_t kSeparate = PLANARCONFIG_SEPARATE;

// The pages of a case go into one file in this order. At least one is needed, since roundTrip
// reads pages[0] for its seed.
struct Case {
    const char* name;
    std::vector<Page> pages;
};

// A function-local static is built at the first call, so the table is ready when the tests are
// registered, whatever the order of static initialisation. In a tiled row with a tileLength, the
// predictor must be spelled out to reach that field: "1, 16" is no predictor and 16 rows. Tile
// sides are multiples of 16, as TIFF requires.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"1-bit grey, odd width, scanlines", {{1, 1, kContig, 37, 20, 7, kNone, How::Scanlines}}},
        {"2-bit, strips, PackBits", {{2, 1, kContig, 29, 13, 4, kPackBits, How::Strips}}},
        {"4-bit two samples, LZW scanlines", {{4, 2, kContig, 31, 9, 3, kLZW, How::Scanlines}}},
        {"8-bit RGB, one strip", {{8, 3, kContig, 64, 33, 0, kNone, How::Scanlines}}},
        {"8-bit RGB separate, scanlines", {{8, 3, kSeparate, 21, 17, 5, kNone, How::Scanlines}}},
        {"12-bit grey, strips", {{12, 1, kContig, 15, 11, 4, kNone, How::Strips}}},
        {"16-bit grey, PackBits scanlines", {{16, 1, kContig, 40, 10, 4, kPackBits, How::Scanlines}}},
        {"16-bit RGBA separate, LZW predictor, strips",
         {{16, 4, kSeparate, 23, 14, 3, kLZW, How::Strips, PREDICTOR_HORIZONTAL}}},
        {"8-bit RGB, LZW predictor, scanlines",
         {{8, 3, kContig, 50, 12, 5, kLZW, How::Scanlines, PREDICTOR_HORIZONTAL}}},
        {"8-bit RGBA tiles", {{8, 4, kContig, 50, 40, 16, kNone, How::Tiles}}},
        {"16-bit RGB separate tiles, LZW", {{16, 3, kSeparate, 70, 20, 32, kLZW, How::EncodedTiles, 1, 16}}},
        {"1-bit tiles, PackBits", {{1, 1, kContig, 40, 40, 16, kPackBits, How::Tiles}}},
        {"4-bit RGB separate tiles", {{4, 3, kSeparate, 33, 17, 16, kNone, How::EncodedTiles}}},
        {"one pixel", {{8, 2, kContig, 1, 1, 0, kNone, How::Scanlines}}},
        {"pages of every kind",
         {{8, 1, kContig, 30, 20, 16, kNone, How::Tiles},
          {1, 1, kContig, 100, 7, 2, kPackBits, How::Scanlines},
          {16, 3, kSeparate, 9, 9, 4, kLZW, How::Strips, PREDICTOR_HORIZONTAL},
          {8, 3, kContig, 17, 5, 0, kNone, How::Strips}}},
    };
    return all;
}

std::vector<std::vector<uint8_t>> randomPages(const Case& c, uint32_t seed) {
    // One generator serves all pages, so their contents differ, while a fixed seed repeats the
    // same bytes in each run. The padding bits at a row's end are random too and must survive: 37
    // one-bit pixels leave 3 of them in 5 bytes.
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> data;
    for (const Page& p : c.pages) {
        std::vector<uint8_t> bytes(p.dataBytes());
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(rng());
        data.push_back(std::move(bytes));
    }
    return data;
}

// Writes the case's pages through `tif` (the last one written when it is
// closed), then reads them back from the file, from directory `first` on.
void roundTrip(const Case& c, TIFF* tif, const std::string& path, int first) {
    // The seed depends on the case alone, so both tests write the same pixels: one page of width
    // 37 gives 7919 + 37 = 7956.
    const auto data = randomPages(c, static_cast<uint32_t>(c.pages.size() * 7919 + c.pages[0].width));
    const int pages = static_cast<int>(c.pages.size());
    for (int i = 0; i < pages; ++i) {
        SCOPED_TRACE(i);
        setFields(tif, c.pages[i], i, pages);
        // Written from a copy, so that data[i] stays intact as the reference for reading back.
        std::vector<uint8_t> copy = data[i];
        writePage(tif, c.pages[i], copy);
        // The caller's buffers are left alone (the predictor stores its
        // differences in them).
        if (c.pages[i].predictor == PREDICTOR_NONE) {
            EXPECT_EQ(copy, data[i]);
        }
        if (i + 1 < pages) {
            ASSERT_EQ(TIFFWriteDirectory(tif), 1);
        }
    }
    // Takes over the handle: the caller must not use or close it afterwards. Closing has to
    // precede the reopening below, which would otherwise miss the last directory.
    TIFFClose(tif);

    TIFF* back = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(back);
    for (int i = 0; i < pages; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(TIFFSetDirectory(back, first + i), 1);
        expectFields(back, c.pages[i], i, pages);
        expectData(back, c.pages[i], data[i]);
    }
    // The last page read must also be the file's last directory, which catches a surplus one added
    // at close.
    EXPECT_EQ(TIFFLastDirectory(back), 1);
    TIFFClose(back);
}

// The parameter is an index into cases(), not a Case.
class RoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(RoundTrip, NewFile) {
    const Case& c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    quelva_test::MessageCapture messages;
    TempFile file{Bytes{}};
    TIFF* tif = TIFFOpen(file.c_str(), "w");
    ASSERT_TRUE(tif);
    roundTrip(c, tif, file.path(), 0);
    EXPECT_EQ(messages.firstError(), "");
}

// A hand-made file of the other byte order, its one directory written again
// and the pages added after it through "r+": every value in that order.
TEST_P(RoundTrip, OtherByteOrderThroughUpdate) {
    const Case& c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    quelva_test::MessageCapture messages;
    // Picks the order opposite to the machine's, so the test swaps bytes on either kind of host.
    quelva_test::TiffBuilder b(quelva_test::machineIsBigEndian() ? ByteOrder::Little : ByteOrder::Big);
    auto& d = b.addDirectory();
    d.add(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {2}).add(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {1});
    d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}).add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {1});
    b.addStrips(d, {Bytes{9, 8}});
    TempFile file(b.build());
    TIFF* tif = TIFFOpen(file.c_str(), "r+");
    ASSERT_TRUE(tif);
    // Checks the premise of the test: without swapping, the rest would only repeat the case of the
    // native order.
    ASSERT_NE(tif->tif_flags & TIFF_SWAB, 0u);
    // Finishes the existing directory, so that the fields set next describe a new page. The
    // hand-made image stays directory 0, which is why roundTrip starts at 1.
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    roundTrip(c, tif, file.path(), 1);
    // Opens at directory 0 again, to see that rewriting it and adding pages left its two pixels as
    // they were.
    TIFF* back = TIFFOpen(file.c_str(), "r");
    ASSERT_TRUE(back);
    uint8_t first[2] = {};
    EXPECT_EQ(TIFFReadScanline(back, first, 0, 0), 1);
    EXPECT_EQ(Bytes(first, first + 2), Bytes({9, 8}));
    TIFFClose(back);
    EXPECT_EQ(messages.firstError(), "");
}

// The range excludes its upper end, so it covers each index of the table, and a new row in cases()
// is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Layouts, RoundTrip, ::testing::Range<size_t>(0, cases().size()));

} // namespace
