// The C++ layer (quelva.hpp) and the in-memory files beneath it: round trips
// through memory and disk, tiles assembled into rows checked against files
// made byte by byte, typed fields, directory walks, errors carrying the
// library's messages (per thread), the memory limit, and the C openers'
// ownership, bounds and zero-filled gaps.
#include "quelva.hpp" // first: the header must stand on its own

#include "capture.h"
#include "image_roundtrip.h"
#include "tiff_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using quelva::Compression;
using quelva::File;
using quelva::FillOrder;
using quelva::ImageLayout;
using quelva::Photometric;
using quelva::PlanarConfig;
using quelva::Predictor;
using quelva::WriteOptions;
using quelva_test::Bytes;
using quelva_test::TiffBuilder;

// This is a view, not a copy, so the vector must live as long as the span is used. A temporary
// such as Bytes(11) will do only as an argument of the call that uses it, because it dies at the
// end of that expression.
std::span<const std::byte> asBytes(const Bytes& b) { return std::as_bytes(std::span(b)); }
// The opposite direction makes an owning copy, so the result stays valid after the File or vector
// behind the span is gone and can be compared with == against other Bytes.
Bytes toBytes(std::span<const std::byte> s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    return Bytes(p, p + s.size());
}

// Rows of `layout` in the layer's order (plane after plane), from the shared
// image generator.
Bytes pixelsFor(const ImageLayout& layout, uint32_t seed = 7) {
    // Tests call this again with the same layout and seed to get the expected pixels after
    // reading, so equal arguments must give equal bytes. The seed is what lets two pages of one
    // shape differ.
    quelva_test::ImageSpec shape;
    shape.width = layout.width;
    shape.height = layout.height;
    shape.bits = layout.bitsPerSample;
    shape.spp = layout.samplesPerPixel;
    shape.planar = static_cast<uint16_t>(layout.planar);
    shape.kind = quelva_test::ImageKind::Random;
    shape.seed = seed;
    return quelva_test::makeImage(shape);
}

// Writes one page into memory and returns the finished file.
std::vector<std::byte> writeToMemory(const ImageLayout& layout, const Bytes& pixels, const WriteOptions& options = {},
                                     const char* name = "memory") {
    // The order matters: bytes() is copied only after close(), when the file is finished. The copy
    // is returned because `out` and its buffer end with this function.
    File out = File::createMemory(name);
    out.writeImage(layout, asBytes(pixels), options);
    out.close();
    return {out.bytes().begin(), out.bytes().end()};
}

// A small 8-bit grey file made byte by byte, with `extra` entries added.
Bytes greyFile(uint32_t width, uint32_t height, const Bytes& pixels,
               const std::function<void(TiffBuilder::Dir&)>& extra = {}) {
    // The pixel data is stored as one strip and is not compared with width times height, which
    // lets a caller declare a huge image and store four bytes. `extra` runs after the basic
    // entries are in place, so it can remove or replace them as well as add new ones.
    TiffBuilder b;
    auto& d = b.addDirectory();
    d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {width}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {height});
    d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}).add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_MINISBLACK});
    if (extra)
        extra(d);
    b.addStrips(d, {pixels});
    return b.build();
}

// ---- Round trips ----------------------------------------------------------------------

struct RoundTrip {
    // This becomes the last part of the GoogleTest name, so it has to be unique in the table and
    // made of letters, digits and underscores only.
    const char* name;
    ImageLayout layout;
    WriteOptions options;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// reports; without it the parameter would appear as a dump of its raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class CppRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(CppRoundTrip, ImageComesBackWithItsFields) {
    const RoundTrip& c = GetParam();
    const Bytes pixels = pixelsFor(c.layout);
    // The generator and the layer compute the image size independently. If they disagreed, every
    // later comparison would be meaningless, so the test stops here.
    ASSERT_EQ(pixels.size(), File::imageSize(c.layout));
    const std::vector<std::byte> file = writeToMemory(c.layout, pixels, c.options);

    File in = File::openMemory(file, "roundtrip.tif");
    EXPECT_EQ(in.width(), c.layout.width);
    EXPECT_EQ(in.height(), c.layout.height);
    EXPECT_EQ(in.samplesPerPixel(), c.layout.samplesPerPixel);
    EXPECT_EQ(in.bitsPerSample(), c.layout.bitsPerSample);
    EXPECT_EQ(in.photometric(), c.layout.photometric);
    EXPECT_EQ(in.planarConfig(), c.layout.planar);
    EXPECT_EQ(in.compression(), c.options.compression);
    EXPECT_EQ(in.predictor(), c.options.predictor);
    EXPECT_EQ(in.fillOrder(), c.options.fillOrder);
    // A tile width of zero is the sign for strips throughout WriteOptions, and this flag selects
    // which half of the layout checks applies.
    const bool tiled = c.options.tileWidth != 0;
    ASSERT_EQ(in.isTiled(), tiled);
    if (tiled) {
        ASSERT_TRUE(in.tileSize().has_value());
        EXPECT_EQ(in.tileSize()->width, c.options.tileWidth);
        EXPECT_EQ(in.tileSize()->length, c.options.tileLength);
    } else {
        EXPECT_FALSE(in.tileSize().has_value());
        // Zero rows per strip leaves the choice to the writer, so there is no requested value to
        // compare with. Any other value, even 0xFFFFFFFF for a single strip, must come back
        // unchanged.
        if (c.options.rowsPerStrip != 0) {
            EXPECT_EQ(in.rowsPerStrip(), c.options.rowsPerStrip);
        }
    }
    ASSERT_EQ(in.imageSize(), pixels.size());
    EXPECT_EQ(quelva_test::firstDifference(pixels, toBytes(in.readImage())), "");

    // The span form fills exactly the image and leaves the rest alone.
    std::vector<std::byte> roomy(pixels.size() + 5, std::byte{0x5A});
    in.readImage(roomy);
    EXPECT_EQ(quelva_test::firstDifference(pixels, toBytes(std::span(roomy).first(pixels.size()))), "");
    EXPECT_EQ(roomy.back(), std::byte{0x5A});

    // Strips (or tiles) one by one cover the whole image.
    size_t total = 0;
    const uint32_t units = tiled ? in.tileCount() : in.stripCount();
    for (uint32_t u = 0; u < units; ++u)
        total += tiled ? in.readTile(u).size() : in.readStrip(u).size();
    // Tiles are always stored whole, so their sum includes the padding: a 40 x 20 grey image in 16
    // x 16 tiles has 3 x 2 tiles, 1536 bytes for 800 pixels. The last strip is cut to the image
    // instead: 37 x 23 in strips of 5 rows gives four of 185 bytes and one of 111, exactly 851.
    EXPECT_EQ(total, tiled ? size_t{units} * in.tileBytes() : pixels.size());
}

// The trailing empty braces leave the colormap unset. A palette image needs one assigned
// afterwards, as writing it without a colormap is an error.
ImageLayout layout(uint32_t w, uint32_t h, uint16_t spp, uint16_t bits, Photometric pm,
                   PlanarConfig planar = PlanarConfig::Contig) {
    return ImageLayout{w, h, spp, bits, pm, planar, {}};
}

// The initializer is positional: compression, predictor, rows per strip, tile width, tile length,
// fill order. The two zeros are the tile dimensions and select strips; a change to the order of
// the fields in WriteOptions must be carried over here and in tiles().
WriteOptions strips(Compression c, uint32_t rps = 0, Predictor p = Predictor::None, FillOrder f = FillOrder::MSB2LSB) {
    return WriteOptions{c, p, rps, 0, 0, f};
}

// The zero here is rows per strip, which has no meaning for a tiled image.
WriteOptions tiles(Compression c, uint32_t tw, uint32_t tl, Predictor p = Predictor::None) {
    return WriteOptions{c, p, 0, tw, tl, FillOrder::MSB2LSB};
}

// The sizes are chosen to miss the even boundaries. 23 rows do not divide into strips of 5, 45
// one-bit pixels take 6 bytes with 3 bits to spare, and 50 x 33 in 32 x 16 tiles needs 2 x 3 tiles
// with both the right and the bottom ones partly outside the image.
const RoundTrip kRoundTrips[] = {
    {"Grey8Strips", layout(37, 23, 1, 8, Photometric::MinIsBlack), strips(Compression::None, 5)},
    {"Grey8OneStrip", layout(37, 23, 1, 8, Photometric::MinIsBlack), strips(Compression::LZW, 0xFFFFFFFF)},
    {"RgbLzwPredictor", layout(37, 23, 3, 8, Photometric::RGB), strips(Compression::LZW, 0, Predictor::Horizontal)},
    {"Rgb16SeparatePackBits", layout(20, 9, 3, 16, Photometric::RGB, PlanarConfig::Separate),
     strips(Compression::PackBits, 4)},
    {"BilevelG4Lsb2Msb", layout(45, 17, 1, 1, Photometric::MinIsWhite),
     strips(Compression::CCITTFax4, 6, Predictor::None, FillOrder::LSB2MSB)},
    {"BilevelG3", layout(45, 17, 1, 1, Photometric::MinIsWhite), strips(Compression::CCITTFax3, 0)},
    {"Grey8TilesAtEdges", layout(40, 20, 1, 8, Photometric::MinIsBlack), tiles(Compression::None, 16, 16)},
    {"Grey4TilesLzw", layout(50, 33, 1, 4, Photometric::MinIsBlack), tiles(Compression::LZW, 32, 16)},
    {"RgbSeparateTilesPackBits", layout(20, 20, 3, 8, Photometric::RGB, PlanarConfig::Separate),
     tiles(Compression::PackBits, 16, 16)},
    {"Rgb16TilesPredictor", layout(33, 17, 3, 16, Photometric::RGB),
     tiles(Compression::LZW, 16, 16, Predictor::Horizontal)},
};

INSTANTIATE_TEST_SUITE_P(Layouts, CppRoundTrip, testing::ValuesIn(kRoundTrips),
                         [](const testing::TestParamInfo<RoundTrip>& i) { return std::string(i.param.name); });

TEST(CppLayer, PalettePagesAndPathFiles) {
    // Three pages, the second a palette image, written to disk and walked.
    const std::string path = testing::TempDir() + "quelva_cpp_pages.tif";
    // A 4-bit palette has 16 entries per channel, stored as all reds, then all greens, then all
    // blues. The values step by 1000 up to 47000, which fits 16 bits and makes each entry
    // different, so channels that were swapped or shifted would show.
    std::vector<uint16_t> colormap(3 * 16);
    for (size_t i = 0; i < colormap.size(); ++i)
        colormap[i] = static_cast<uint16_t>(i * 1000);
    std::vector<ImageLayout> pages = {layout(3, 2, 1, 8, Photometric::MinIsBlack),
                                      layout(5, 4, 1, 4, Photometric::Palette),
                                      layout(7, 6, 3, 8, Photometric::RGB)};
    pages[1].colormap = colormap;
    {
        // The writer lives only in this block. Its destructor closes the file, so all three pages
        // are on disk before the path is opened again for reading.
        File out = File::open(path, "w");
        // The page number doubles as the seed, and the reading loop rebuilds the expected pixels
        // from directoryIndex() in the same way.
        for (size_t p = 0; p < pages.size(); ++p)
            out.writeImage(pages[p], asBytes(pixelsFor(pages[p], static_cast<uint32_t>(p))));
    }
    File in = File::open(path);
    for (int pass = 0; pass < 2; ++pass) { // a second walk starts again at the first page
        std::vector<uint32_t> widths;
        for (File& page : in.directories()) {
            const auto index = static_cast<size_t>(page.directoryIndex());
            ASSERT_LT(index, pages.size());
            widths.push_back(page.width());
            EXPECT_EQ(toBytes(page.readImage()), pixelsFor(pages[index], static_cast<uint32_t>(index)));
        }
        EXPECT_EQ(widths, (std::vector<uint32_t>{3, 5, 7}));
        // The walk moves `in` itself from page to page and leaves it on the last one, so there is
        // no next directory to step to.
        EXPECT_TRUE(in.isLastDirectory());
        EXPECT_FALSE(in.nextDirectory());
    }
    // Directories count from zero, so this is the palette page. The move is needed because the
    // walk above ended on the RGB page, which has no colormap.
    in.setDirectory(1);
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    // The three pointers refer to arrays owned by the library, each with 2^4 = 16 entries for this
    // page. They must be used before the File moves to another directory or closes.
    ASSERT_EQ(TIFFGetField(in.handle(), TIFFTAG_COLORMAP, &red, &green, &blue), 1);
    EXPECT_EQ(std::vector<uint16_t>(red, red + 16), std::vector<uint16_t>(colormap.begin(), colormap.begin() + 16));
    EXPECT_EQ(std::vector<uint16_t>(blue, blue + 16), std::vector<uint16_t>(colormap.begin() + 32, colormap.end()));
    std::remove(path.c_str());
}

// ---- Tiles against files made byte by byte ----------------------------------------------

// A 20 x 18 grey image in 16 x 16 tiles: pixel (x, y) is x + 20 y (mod 256);
// tile bytes beyond the image hold 0xEE.
uint8_t pixelAt(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x + 20 * y); }

TEST(CppLayer, TilesAreAssembledIntoRows) {
    constexpr uint32_t w = 20, h = 18, t = 16;
    std::vector<Bytes> tileData;
    // Tiles are produced left to right and then downwards, the order in which TIFF numbers them: 0
    // and 1 on top, 2 and 3 below. The inner loops stop at the image edge, so tile 1 gets only
    // columns 16 to 19 and keeps 0xEE everywhere else.
    for (uint32_t ty = 0; ty < h; ty += t)
        for (uint32_t tx = 0; tx < w; tx += t) {
            Bytes tile(t * t, 0xEE);
            for (uint32_t y = ty; y < std::min(h, ty + t); ++y)
                for (uint32_t x = tx; x < std::min(w, tx + t); ++x)
                    tile[(y - ty) * t + (x - tx)] = pixelAt(x, y);
            tileData.push_back(tile);
        }
    TiffBuilder b;
    auto& d = b.addDirectory();
    d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {w}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {h});
    d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}).add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_MINISBLACK});
    d.add(TIFFTAG_TILEWIDTH, TIFF_LONG, {t}).add(TIFFTAG_TILELENGTH, TIFF_LONG, {t});
    b.addStrips(d, tileData, TIFF_LONG, true);
    const Bytes file = b.build();

    File in = File::openMemory(asBytes(file));
    EXPECT_EQ(in.tileCount(), 4u);
    // With two tiles across, the pixel at x = 17, y = 3 lies in tile column 17 / 16 = 1 and tile
    // row 3 / 16 = 0, which gives tile 0 * 2 + 1 = 1.
    EXPECT_EQ(in.tileAt(17, 3), 1u);
    const std::vector<std::byte> image = in.readImage();
    ASSERT_EQ(image.size(), size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            ASSERT_EQ(std::to_integer<uint8_t>(image[y * w + x]), pixelAt(x, y)) << "pixel " << x << "," << y;

    // Written back by the layer, tile 3 (bottom right) holds its 4 x 2 pixels
    // and zeros beyond the image.
    const std::vector<std::byte> rewritten =
        writeToMemory(layout(w, h, 1, 8, Photometric::MinIsBlack), toBytes(image), tiles(Compression::None, t, t));
    File again = File::openMemory(rewritten);
    std::vector<uint8_t> tile(t * t);
    // A size of -1 asks for the whole tile. This reads through the C handle because the check is
    // about the padding, which readImage() drops when it assembles rows.
    ASSERT_EQ(TIFFReadEncodedTile(again.handle(), 3, tile.data(), -1), static_cast<int32_t>(tile.size()));
    for (uint32_t y = 0; y < t; ++y)
        for (uint32_t x = 0; x < t; ++x) {
            // Tile 3 starts at pixel (16, 16). Its position (3, 1) is therefore pixel (19, 17)
            // with value 19 + 340 = 359, stored as 103, while position (4, 0) would be column 20
            // and lies outside, so it must be zero.
            const bool inside = 16 + x < w && 16 + y < h;
            ASSERT_EQ(tile[y * t + x], inside ? pixelAt(16 + x, 16 + y) : 0) << "tile pixel " << x << "," << y;
        }
}

// ---- Fields ---------------------------------------------------------------------------------

TEST(CppLayer, TypedFieldsAndAbsentOnes) {
    const Bytes file = greyFile(2, 2, {1, 2, 3, 4}, [](TiffBuilder::Dir& d) {
        d.addAscii(TIFFTAG_IMAGEDESCRIPTION, "a description").addAscii(TIFFTAG_MAKE, "a make");
        d.addAscii(TIFFTAG_MODEL, "a model").addAscii(TIFFTAG_SOFTWARE, "a program");
        d.addAscii(TIFFTAG_DATETIME, "2024:01:02 03:04:05").addAscii(TIFFTAG_ARTIST, "an artist");
        d.addAscii(TIFFTAG_HOSTCOMPUTER, "a host").addAscii(TIFFTAG_DOCUMENTNAME, "a document");
        d.addAscii(TIFFTAG_PAGENAME, "a page");
        // Rationals are given as numerator and denominator: 300 / 2 is read back as 150 and 75 / 1
        // as 75. The first one would expose a reader that ignored the denominator.
        d.add(TIFFTAG_XRESOLUTION, TIFF_RATIONAL, {300, 2}).add(TIFFTAG_YRESOLUTION, TIFF_RATIONAL, {75, 1});
        d.add(TIFFTAG_RESOLUTIONUNIT, TIFF_SHORT, {RESUNIT_CENTIMETER});
    });
    File in = File::openMemory(asBytes(file));
    using Text = std::optional<std::string> (File::*)() const;
    // Pointers to member functions let one table serve twice: each getter must return its text for
    // the full file and nothing for the bare one further down.
    const std::pair<Text, const char*> texts[] = {
        {&File::imageDescription, "a description"}, {&File::make, "a make"},     {&File::model, "a model"},
        {&File::software, "a program"},             {&File::dateTime, "2024:01:02 03:04:05"},
        {&File::artist, "an artist"},               {&File::hostComputer, "a host"},
        {&File::documentName, "a document"},        {&File::pageName, "a page"},
    };
    for (const auto& [get, expected] : texts)
        EXPECT_EQ((in.*get)(), std::optional<std::string>(expected));
    ASSERT_TRUE(in.resolution().has_value());
    EXPECT_FLOAT_EQ(in.resolution()->x, 150.0f);
    EXPECT_FLOAT_EQ(in.resolution()->y, 75.0f);
    EXPECT_EQ(in.resolution()->unit, quelva::ResolutionUnit::Centimeter);
    // The file has no depth entry, so this 1 is the library's default and not a stored value.
    EXPECT_EQ(in.depth(), 1u);
    EXPECT_EQ(in.stripCount(), 1u);

    // Without them: nothing, and the defaults where the library has them.
    const Bytes bare = greyFile(2, 2, {1, 2, 3, 4}, [](TiffBuilder::Dir& d) { d.remove(TIFFTAG_PHOTOMETRIC); });
    // The bare file also lacks the photometric entry. That tag has no default, so its getter
    // returns an empty optional, whereas samples per pixel, planar configuration and compression
    // fall back to 1, contiguous and none.
    File plain = File::openMemory(asBytes(bare));
    for (const auto& [get, expected] : texts)
        EXPECT_FALSE((plain.*get)().has_value()) << expected;
    EXPECT_FALSE(plain.resolution().has_value());
    EXPECT_FALSE(plain.photometric().has_value());
    EXPECT_EQ(plain.samplesPerPixel(), 1);
    EXPECT_EQ(plain.planarConfig(), PlanarConfig::Contig);
    EXPECT_EQ(plain.compression(), Compression::None);
}

TEST(CppLayer, RgbaRasterReadsTopDown) {
    const ImageLayout rgb = layout(3, 2, 3, 8, Photometric::RGB);
    const Bytes pixels = pixelsFor(rgb);
    const std::vector<std::byte> file = writeToMemory(rgb, pixels);
    File in = File::openMemory(file);
    const quelva::RGBAImage image = in.readRGBA();
    ASSERT_EQ(image.width, 3u);
    ASSERT_EQ(image.height, 2u);
    // The raster keeps the bottom row first; row() and rgb() count from the top.
    EXPECT_EQ(image.pixels[0], image.row(1)[0]);
    const uint32_t topLeft = image.row(0)[0];
    EXPECT_EQ(TIFFGetR(topLeft), pixels[0]);
    EXPECT_EQ(TIFFGetG(topLeft), pixels[1]);
    EXPECT_EQ(TIFFGetB(topLeft), pixels[2]);
    // rgb() drops the alpha byte of each raster pixel and puts the top row first, so its 3 x 2 x 3
    // = 18 bytes must equal the pixels that were written.
    EXPECT_EQ(toBytes(image.rgb()), pixels);
}

TEST(CppLayer, RgbaStopsOnAStripThatCannotBeRead) {
    const ImageLayout grey = layout(8, 4, 1, 8, Photometric::MinIsBlack);
    const Bytes pixels = pixelsFor(grey);
    // Four rows at two per strip make two strips. Only the second is damaged below, so rows 0 and
    // 1 remain decodable.
    const std::vector<std::byte> good = writeToMemory(grey, pixels, strips(Compression::LZW, 2));
    Bytes broken = toBytes(good);
    {
        // The intact file is opened only to learn where its strips lie; `broken` is a byte for
        // byte copy, so the offsets hold for it too. The two arrays belong to the library, hence
        // the fill happens while this File is still open.
        File in = File::openMemory(good);
        uint32_t *offsets = nullptr, *counts = nullptr;
        ASSERT_EQ(TIFFGetField(in.handle(), TIFFTAG_STRIPOFFSETS, &offsets), 1);
        ASSERT_EQ(TIFFGetField(in.handle(), TIFFTAG_STRIPBYTECOUNTS, &counts), 1);
        // All ones: the first code, 511, is no code the table holds.
        std::fill_n(broken.begin() + offsets[1], counts[1], 0xFF);
    }
    File in = File::openMemory(asBytes(broken), "broken.tif");
    try {
        in.readRGBA();
        ADD_FAILURE() << "a strip that cannot be decoded passed";
    } catch (const quelva::Error& e) {
        EXPECT_EQ(e.operation(), "TIFFReadRGBAImage");
        ASSERT_FALSE(e.messages().empty());
        EXPECT_NE(e.messages()[0].str().find("broken.tif"), std::string::npos) << e.what();
    }
    // Carrying on past it: the first strip (the top two rows) is converted.
    const quelva::RGBAImage image = in.readRGBA(false);
    // A call that carries on does not throw, but the messages it collected remain available, so
    // the caller can still find out that part of the image is unreadable.
    EXPECT_FALSE(quelva::lastMessages().empty());
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ(TIFFGetR(image.row(y)[x]), pixels[y * 8 + x]);

    // The reader's one tolerated error, an assumed photometric interpretation,
    // does not fail the call.
    const Bytes bare = greyFile(2, 1, {40, 50}, [](TiffBuilder::Dir& d) { d.remove(TIFFTAG_PHOTOMETRIC); });
    File plain = File::openMemory(asBytes(bare));
    // With no photometric entry the samples are taken as min-is-black, so the second pixel, 50,
    // appears as a grey whose green channel is 50.
    EXPECT_EQ(TIFFGetG(plain.readRGBA().row(0)[1]), 50u);
}

// ---- Errors ---------------------------------------------------------------------------------

struct BadFile {
    const char* name;
    Bytes bytes;
    const char* message; // what() of the Error
};

TEST(CppLayer, OpenFailuresCarryTheLibraryMessage) {
    // Each case fails at a different step of reading the 8-byte header. "XX" is 0x58 twice, 22616
    // in either byte order; "II" selects little-endian, so 43, 0 is version 43 where 42 is
    // required; three bytes are too few for a header at all.
    const BadFile cases[] = {
        {"magic.tif", {'X', 'X', 42, 0, 8, 0, 0, 0}, "magic.tif: Not a TIFF file, bad magic number 22616 (0x5858)"},
        {"version.tif", {'I', 'I', 43, 0, 8, 0, 0, 0}, "version.tif: Not a TIFF file, bad version number 43 (0x2b)"},
        {"short.tif", {'I', 'I', 42}, "short.tif: Cannot read TIFF header"},
    };
    for (const BadFile& c : cases) {
        try {
            File::openMemory(asBytes(c.bytes), c.name);
            ADD_FAILURE() << c.name << " opened";
        } catch (const quelva::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.operation(), "TIFFMemoryOpen");
            // Exactly one message is expected, with the name given to openMemory as its module. A
            // second one would mean that the failure was reported twice or that an earlier case's
            // message was left over.
            ASSERT_EQ(e.messages().size(), 1u) << c.name;
            EXPECT_EQ(e.messages()[0].module, c.name);
        }
    }
    try {
        File::open("/nonexistent-quelva-dir/x.tif");
        ADD_FAILURE() << "opened a missing path";
    } catch (const quelva::Error& e) {
        EXPECT_STREQ(e.what(), "TIFFOpen: /nonexistent-quelva-dir/x.tif: Cannot open");
    }
}

// The text of the Error that `f` throws, or "" when it throws none.
template <class F>
std::string errorOf(F&& f) {
    // Only quelva::Error is caught; any other exception travels on and fails the test. A call that
    // wrongly succeeds returns "", which differs from every expected text.
    try {
        f();
    } catch (const quelva::Error& e) {
        return e.what();
    }
    return "";
}

TEST(CppLayer, UsageErrorsAreReported) {
    // 4 x 3 grey pixels make one strip of 12 bytes, so the 11-byte buffers in the cases are short
    // by exactly one.
    const Bytes file = greyFile(4, 3, Bytes(12, 9));
    File in = File::openMemory(asBytes(file), "use.tif");
    std::vector<std::byte> small(11);
    const ImageLayout grey = layout(4, 3, 1, 8, Photometric::MinIsBlack);
    // The cases run in order on the same `in`, so a refused call must leave it open and usable for
    // the next. Strip numbers start at zero, which makes 1 the first invalid one here, and an
    // 8-bit palette needs 3 x 256 = 768 colormap entries.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { in.readStrip(0, small); }, "use.tif: Buffer of 11 bytes is too small for strip 0 of 12 bytes"},
        {[&] { in.readImage(small); }, "use.tif: Buffer of 11 bytes is too small for the image of 12 bytes"},
        {[&] { in.readStrip(1); }, "use.tif: Strip 1 out of range, max 1"},
        {[&] { in.readTile(0); }, "use.tif: Can not read tiles from a stripped image"},
        {[&] {
             File out = File::createMemory("out.tif");
             out.writeImage(grey, asBytes(Bytes(11)));
         },
         "out.tif: Pixel data of 11 bytes given, the image needs 12"},
        {[&] { in.writeImage(grey, asBytes(Bytes(12))); }, "use.tif: File not open for writing"},
        {[&] {
             File out = File::createMemory("pal.tif");
             out.writeImage(layout(1, 1, 1, 8, Photometric::Palette), asBytes(Bytes(1)));
         },
         "pal.tif: Colormap of 0 entries given, 768 needed"},
        {[&] { in.setField(TIFFTAG_SAMPLESPERPIXEL, 9); }, "use.tif: Cannot handle 9-channel data"},
    };
    for (const auto& [call, message] : cases)
        EXPECT_EQ(errorOf(call), message);

    // A moved-from File is closed; closing again does nothing.
    File moved = std::move(in);
    EXPECT_FALSE(in.isOpen());
    EXPECT_EQ(errorOf([&] { in.width(); }), "File is not open");
    EXPECT_NO_THROW(in.close());
    // The open handle went over with the move, so the new owner still reads the width while the
    // old one reports that it is closed.
    EXPECT_EQ(moved.width(), 4u);
    moved.close();
    EXPECT_NO_THROW(moved.close());
}

// Rows of no bytes have nothing to copy into a strip (the sanitizer build
// checks that no copy is made from or into no memory).
TEST(CppLayer, AnImageOfEmptyRowsIsWritten) {
    File out = File::createMemory("empty.tif");
    out.writeImage(layout(0, 2, 1, 8, Photometric::MinIsBlack), {});
    out.close();
    // The file must also open again: the zero width has to survive as a stored field although
    // there are no pixels behind it.
    const Bytes whole = toBytes(out.bytes());
    File in = File::openMemory(asBytes(whole));
    EXPECT_EQ(in.width(), 0u);
    EXPECT_EQ(in.height(), 2u);
}

TEST(CppLayer, MemoryLimitStopsHugeDeclaredImages) {
    // 20000 x 20000 RGB pixels declared in one strip, four bytes stored.
    const Bytes file = greyFile(20000, 20000, {1, 2, 3, 4}, [](TiffBuilder::Dir& d) {
        // greyFile() has already entered one 8-bit sample and a grey photometric, so these are
        // removed before their RGB versions are added. BitsPerSample then carries one value per
        // sample.
        d.remove(TIFFTAG_BITSPERSAMPLE).remove(TIFFTAG_PHOTOMETRIC);
        d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8, 8, 8}).add(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {3});
        d.add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_RGB});
    });
    File in = File::openMemory(asBytes(file), "huge.tif");
    // The sizes follow from the declared dimensions, not from the four stored bytes: 20000 x 20000
    // x 3 is 1.2 billion bytes, and the raster takes four bytes per pixel, 1.6 billion. Both
    // exceed the default limit of 1 GiB.
    EXPECT_EQ(errorOf([&] { in.readImage(); }),
              "huge.tif: Image needs 1200000000 bytes, above the memory limit of 1073741824 bytes");
    EXPECT_EQ(errorOf([&] { in.readRGBA(); }),
              "huge.tif: RGBA raster needs 1600000000 bytes, above the memory limit of 1073741824 bytes");

    // The limit is per File; a caller's span is not limited.
    const Bytes grey = greyFile(4, 3, Bytes(12, 9));
    File small = File::openMemory(asBytes(grey), "small.tif");
    // One byte below the strip's 12, so the vector that readStrip(0) would have to allocate is
    // refused, while the same strip goes into the caller's 12-byte buffer.
    small.setMemoryLimit(11);
    EXPECT_EQ(errorOf([&] { small.readStrip(0); }),
              "small.tif: Strip needs 12 bytes, above the memory limit of 11 bytes");
    std::vector<std::byte> room(12);
    EXPECT_EQ(small.readStrip(0, room), 12u);
}

TEST(CppLayer, DirectoryLoopEndsTheWalkWithAnError) {
    TiffBuilder b;
    for (int i = 0; i < 2; ++i) {
        auto& d = b.addDirectory();
        d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {1}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {1});
        d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}).add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {1});
        b.addStrips(d, {{7}});
    }
    // The offset of the first directory has to be known before the file is built, so the layout is
    // worked out first. The second directory's link is then pointed back at it in place of the
    // zero that would end the chain.
    const uint32_t first = b.layout().dirs[0].offset;
    b.dir(1).link(first);
    const Bytes file = b.build();
    File in = File::openMemory(asBytes(file), "loop.tif");
    int pages = 0;
    try {
        for (File& page : in.directories()) {
            (void)page;
            // An undetected loop would never end, so the count stops the test at ten pages.
            ASSERT_LT(++pages, 10);
        }
        ADD_FAILURE() << "the walk ended without an error";
    } catch (const quelva::Error& e) {
        EXPECT_EQ(e.operation(), "TIFFReadDirectory");
        EXPECT_NE(std::string(e.what()).find("loops"), std::string::npos) << e.what();
    }
    // Both pages are delivered before the error, because the loop is noticed only on the step from
    // the second directory back to the first.
    EXPECT_EQ(pages, 2);
}

TEST(CppLayer, DamagedFilesFailCleanly) {
    // Two pages, tiled and stripped; every truncation and every byte set to
    // 0xFF in turn must end in a result or a quelva::Error, nothing else.
    const std::vector<std::pair<ImageLayout, WriteOptions>> pages = {
        {layout(40, 20, 1, 4, Photometric::MinIsBlack), tiles(Compression::LZW, 16, 16)},
        {layout(9, 7, 3, 8, Photometric::RGB, PlanarConfig::Separate), strips(Compression::PackBits, 3)},
    };
    File out = File::createMemory();
    for (const auto& [l, options] : pages)
        out.writeImage(l, asBytes(pixelsFor(l)), options);
    out.close();
    const Bytes whole = toBytes(out.bytes());
    // Returns the number of pages read completely before the end or the first error. The count is
    // checked for the undamaged file alone, which proves that the walk really reaches both pages;
    // the damaged runs only have to return.
    auto walk = [](const Bytes& file) {
        size_t pagesRead = 0;
        try {
            File in = File::openMemory(asBytes(file));
            // A damaged dimension can declare an enormous image. With 1 MiB as the limit such a
            // file ends in an error instead of a large allocation in each of the many runs.
            in.setMemoryLimit(1 << 20);
            for (File& page : in.directories()) {
                page.readImage();
                // Passing false carries on past strips or tiles that cannot be decoded, so more of
                // the conversion code sees the damaged data. It is reached only if readImage() did
                // not throw for this page.
                page.readRGBA(false);
                ++pagesRead;
            }
        } catch (const quelva::Error& e) {
            // Every failure is reported where it is detected.
            EXPECT_FALSE(e.messages().empty()) << e.what();
        }
        return pagesRead;
    };
    EXPECT_EQ(walk(whole), pages.size());
    for (size_t cut = 0; cut < whole.size(); ++cut)
        walk(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    // Each round starts from a fresh copy, so exactly one byte differs from the good file and a
    // failure can be traced to a single offset.
    for (size_t at = 0; at < whole.size(); ++at) {
        Bytes damaged = whole;
        damaged[at] = 0xFF;
        walk(damaged);
    }
}

// ---- Messages: warnings, other handlers, threads -----------------------------------------

TEST(CppLayer, WarningsOfTheLastCallAreKept) {
    const Bytes file = greyFile(1, 1, {5}, [](TiffBuilder::Dir& d) { d.add(40000, TIFF_SHORT, {1}); });
    File in = File::openMemory(asBytes(file), "warn.tif");
    const std::vector<quelva::Message> messages = quelva::lastMessages();
    // The open succeeds and throws nothing, so lastMessages() is the only way for the caller to
    // learn about the warning.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].severity, quelva::Severity::Warning);
    EXPECT_EQ(messages[0].str(), "warn.tif: unknown field with tag 40000 (0x9c40) ignored");
    in.readImage(); // the next call starts afresh
    EXPECT_TRUE(quelva::lastMessages().empty());
}

TEST(CppLayer, HandlersInstalledAfterwardsKeepTheMessages) {
    // The layer's handlers must be in place first, so that the handler saved in `ours` below is
    // the layer's own and can be put back later.
    quelva::installMessageHandlers();
    std::string caller;
    // The library takes a plain function pointer, to which only a lambda without captures
    // converts. A static variable can be used without capturing it, so it carries the address of
    // the local string.
    static std::string* sink = nullptr;
    sink = &caller;
    const TIFFErrorHandler ours = TIFFSetErrorHandler([](const char* module, const char* fmt, va_list ap) {
        char text[256];
        std::vsnprintf(text, sizeof text, fmt, ap);
        *sink = std::string(module) + ": " + text;
    });
    const Bytes empty;
    // The replacement handler receives the text, so the layer collects nothing and the Error falls
    // back to the name of the operation followed by "failed".
    EXPECT_EQ(errorOf([&] { File::openMemory(asBytes(empty), "own.tif"); }), "TIFFMemoryOpen failed");
    EXPECT_EQ(caller, "own.tif: Cannot read TIFF header");
    // With the layer's handler back, the same failure carries its message again. This also keeps
    // the lambda from being called after `caller` has gone out of scope, and leaves the
    // process-wide setting as later tests expect it.
    TIFFSetErrorHandler(ours);
    EXPECT_EQ(errorOf([&] { File::openMemory(asBytes(empty), "own.tif"); }), "own.tif: Cannot read TIFF header");
}

TEST(CppLayer, TwoThreadsGetTheirOwnMessages) {
    const ImageLayout grey = layout(16, 16, 1, 8, Photometric::MinIsBlack);
    const Bytes pixels = pixelsFor(grey);
    const std::vector<std::byte> good = writeToMemory(grey, pixels, strips(Compression::LZW, 3));
    // Each thread has a broken file of its own; a strip cut short fails in
    // the middle of a read, after the open succeeded.
    struct Job {
        std::string name;
        Bytes broken;
        std::string expected;
    };
    const Job jobs[] = {
        {"a.tif", {'X', 'X', 42, 0, 8, 0, 0, 0}, "a.tif: Not a TIFF file, bad magic number 22616 (0x5858)"},
        {"b.tif", {'I', 'I', 43, 0, 8, 0, 0, 0}, "b.tif: Not a TIFF file, bad version number 43 (0x2b)"},
    };
    constexpr int kRounds = 200;
    // Both threads wait here until the other has arrived, so their loops overlap instead of one
    // finishing before the other starts.
    std::latch start(2);
    std::atomic<int> wrong{0};
    auto work = [&](const Job& job) {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            // Each round fails first and succeeds afterwards. The error must name this thread's
            // own file, and the good read that follows must leave no messages, neither from the
            // failure just before nor from the other thread.
            if (errorOf([&] { File::openMemory(asBytes(job.broken), job.name); }) != job.expected)
                ++wrong;
            File in = File::openMemory(good, job.name);
            if (toBytes(in.readImage()) != pixels || !quelva::lastMessages().empty())
                ++wrong;
        }
    };
    // std::thread copies its arguments unless they are wrapped, so std::cref passes the job
    // itself. The array and everything the lambda captures by reference stay alive until both
    // joins.
    std::thread a(work, std::cref(jobs[0]));
    std::thread b(work, std::cref(jobs[1]));
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- The C openers of in-memory files ------------------------------------------------------

TEST(MemoryFiles, CreateHandsTheBufferOverAtClose) {
    // The library holds on to the addresses of these two variables and updates them as the file
    // grows, so both must outlive the TIFF handle.
    void* data = nullptr;
    uint32_t size = 0;
    TIFF* tif = TIFFMemoryCreate("made.tif", &data, &size);
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(size, 8u); // the header, already visible
    // Field values pass through variable arguments, where nothing converts them to the type the
    // library reads. The dimensions are 32-bit fields, hence the explicit uint32_t.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t{3});
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t{1});
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    uint8_t row[3] = {10, 20, 30};
    ASSERT_EQ(TIFFWriteScanline(tif, row, 0, 0), 1);
    // Until the directory is written the header points at no page, so this has to come before the
    // buffer is opened as a file below.
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    {
        // Between calls the bytes so far are a readable file.
        TIFF* view = TIFFMemoryOpen("view.tif", data, size);
        ASSERT_NE(view, nullptr);
        uint8_t back[3] = {};
        EXPECT_EQ(TIFFReadEncodedStrip(view, 0, back, -1), 3);
        EXPECT_EQ(std::memcmp(back, row, 3), 0);
        // The view reads from the writer's buffer, so it is closed before the writer continues and
        // may change or move that memory.
        TIFFClose(view);
    }
    TIFFClose(tif);
    ASSERT_NE(data, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The strip follows the header; the directory starts on the next even
    // offset, 12, and the byte skipped before it is zero.
    ASSERT_GT(size, 14u);
    EXPECT_EQ(Bytes(bytes + 8, bytes + 11), (Bytes{10, 20, 30}));
    EXPECT_EQ(bytes[11], 0);
    uint32_t diroff = 0;
    // Bytes 4 to 7 of the header hold the offset of the first directory. The file was created in
    // the machine's own byte order, so a plain copy gives the number: the 8-byte header and 3
    // pixels end at 11, rounded up to 12.
    std::memcpy(&diroff, bytes + 4, 4);
    EXPECT_EQ(diroff, 12u);
    // The buffer comes from the library's allocator, so it must go back through _TIFFfree and not
    // through free or delete.
    _TIFFfree(data); // the caller's now
}

TEST(MemoryFiles, ReadingNeverWritesIntoTheCallersBytes) {
    // 1-bit data stored least significant bit first: reversed on the way in,
    // which must happen in a copy, not in the caller's (mapped) bytes.
    TiffBuilder b;
    auto& d = b.addDirectory();
    d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {16}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {2});
    d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {1}).add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_MINISBLACK});
    d.add(TIFFTAG_FILLORDER, TIFF_SHORT, {FILLORDER_LSB2MSB});
    // Two rows of 16 one-bit pixels make 4 bytes. Reversing the bits of each turns 0x01 into 0x80,
    // 0x02 into 0x40, 0x0F into 0xF0 and 0x80 into 0x01.
    b.addStrips(d, {{0x01, 0x02, 0x0F, 0x80}});
    const Bytes file = b.build();
    const Bytes before = file;
    TIFF* tif = TIFFMemoryOpen("bits.tif", file.data(), static_cast<uint32_t>(file.size()));
    ASSERT_NE(tif, nullptr);
    // The second pass would reveal a reversal done in place: it would reverse the bytes once more
    // and return 0x01, 0x02, 0x0F, 0x80.
    for (int pass = 0; pass < 2; ++pass) {
        uint8_t strip[4] = {};
        ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, strip, -1), 4);
        EXPECT_EQ(Bytes(strip, strip + 4), (Bytes{0x80, 0x40, 0xF0, 0x01}));
    }
    TIFFClose(tif);
    EXPECT_EQ(file, before);
}

TEST(MemoryFiles, EveryTruncationFailsCleanly) {
    const ImageLayout grey = layout(9, 7, 1, 8, Photometric::MinIsBlack);
    const Bytes pixels = pixelsFor(grey);
    const Bytes whole = toBytes(writeToMemory(grey, pixels, strips(Compression::PackBits, 2)));
    quelva_test::MessageCapture capture;
    // The last round, with cut equal to the size, is the complete file and shows that the loop
    // below can read the image at all.
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        // An exact-size copy, so a read past the end is an error under ASan.
        const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        capture.clear();
        TIFF* tif = TIFFMemoryOpen("cut.tif", part.data(), static_cast<uint32_t>(part.size()));
        if (cut < 8) {
            EXPECT_EQ(tif, nullptr);
            EXPECT_EQ(capture.firstError(), "cut.tif: Cannot read TIFF header") << cut;
            continue;
        }
        // From 8 bytes on the header is complete, but the directory it points to may be cut off.
        // The open may then fail, though not without reporting an error.
        if (!tif) {
            EXPECT_FALSE(capture.errors.empty()) << "open failed silently at " << cut;
            continue;
        }
        Bytes image;
        bool complete = true;
        for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
            // The strip size comes from fields of a cut file, so the buffer is capped at 64 KiB.
            // The same capped size is passed to the read, which must not write beyond it.
            Bytes strip(std::min<uint32_t>(TIFFStripSize(tif), 1u << 16));
            const int32_t n = TIFFReadEncodedStrip(tif, s, strip.data(), static_cast<int32_t>(strip.size()));
            complete = complete && n > 0;
            if (n > 0)
                image.insert(image.end(), strip.begin(), strip.begin() + n);
        }
        // Only the whole file has to give back every pixel: 7 rows at two per strip are four
        // strips, the last with a single row of 9 bytes. For shorter cuts any result is accepted
        // as long as the calls return.
        if (cut == whole.size()) {
            EXPECT_TRUE(complete && image == pixels);
        }
        TIFFClose(tif);
    }
}

TEST(MemoryFiles, BadArgumentsAreRefused) {
    quelva_test::MessageCapture capture;
    // An invented address that is only handed over by location and never read through. In the two
    // create calls exactly one of the two locations is null, so each check is exercised
    // separately.
    void* data = reinterpret_cast<void*>(1);
    uint32_t size = 1;
    EXPECT_EQ(TIFFMemoryOpen("x.tif", nullptr, 4), nullptr);
    EXPECT_EQ(capture.firstError(), "TIFFMemoryOpen: x.tif: No data for a memory file of 4 bytes");
    capture.clear();
    EXPECT_EQ(TIFFMemoryCreate("y.tif", nullptr, &size), nullptr);
    EXPECT_EQ(capture.firstError(), "TIFFMemoryCreate: y.tif: No place to return the memory file");
    capture.clear();
    EXPECT_EQ(TIFFMemoryCreate("y.tif", &data, nullptr), nullptr);
    EXPECT_FALSE(capture.errors.empty());
    capture.clear();
    // Without a name the file is called "memory".
    EXPECT_EQ(TIFFMemoryOpen(nullptr, nullptr, 0), nullptr);
    // No data with a size of zero counts as an empty file and not as a bad argument, so this call
    // gets as far as the header and fails there, unlike the first case with its claimed 4 bytes.
    EXPECT_EQ(capture.firstError(), "memory: Cannot read TIFF header");
}

TEST(MemoryFiles, MovedFilesKeepWritingIntoTheirBuffer) {
    // The library keeps the caller's buffer locations current; they must
    // survive moving the File before anything is written.
    const ImageLayout grey = layout(8, 8, 1, 8, Photometric::MinIsBlack);
    const Bytes pixels = pixelsFor(grey);
    std::vector<File> files;
    files.push_back(File::createMemory("first.tif"));
    files.push_back(File::createMemory("second.tif")); // may move the first
    File target = File::createMemory("replaced.tif");
    // After this, files[0] is an empty shell that stays in the vector, and `target` owns the
    // handle and buffer of "first.tif". A location that still pointed into the old object would
    // send the writes below to the wrong place.
    target = std::move(files[0]); // closes and drops "replaced.tif"
    target.writeImage(grey, asBytes(pixels));
    files[1].writeImage(grey, asBytes(pixels), strips(Compression::LZW));
    // Both files are closed before bytes() is used, since only then are they finished. They hold
    // the same pixels, one uncompressed and one LZW, and each must decode from its own buffer.
    target.close();
    files[1].close();
    for (File* f : {&target, &files[1]}) {
        File in = File::openMemory(f->bytes());
        EXPECT_EQ(toBytes(in.readImage()), pixels);
    }
}

} // namespace
