// TIFFReadRGBAImage: pixels of every kind it converts, the placement of the
// image in the raster for every orientation and raster shape, strips, tiles
// and separate planes, stop-on-error, refusals, and hostile directories.
//
// Expected pixels are worked out from the conversion rules by hand (or, for
// the layout sweeps, from a pixel function of the position), never taken from
// the library.
#include "capture.h"
#include "client_stream.h"
#include "tiff_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using quelva_test::Bytes;
using quelva_test::MemoryTiff;
using quelva_test::MessageCapture;
using quelva_test::TiffBuilder;

// Raster pixels the reader must not touch keep this value; bits 24-31 set, so
// no converted pixel can equal it.
constexpr uint32_t kUntouched = 0xA5A5A5A5;

constexpr uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return r | (g << 8) | (b << 16); }
constexpr uint32_t grey(uint32_t v) { return v * 0x010101u; }

struct Tag {
    uint16_t tag;
    uint16_t type;
    std::vector<uint32_t> values;
};

// A directory with the usual image tags and the given strips (or tiles).
struct Image {
    uint32_t width = 1, length = 1;
    uint16_t bps = 8, spp = 1;
    std::optional<uint16_t> photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE;
    uint32_t rowsPerStrip = 0; // 0: not written
    uint32_t tileWidth = 0, tileLength = 0; // 0: stripped
    std::vector<Tag> tags{};
    std::vector<Bytes> blocks{};
    std::vector<float> refBlackWhite{}; // empty: not written
};

Bytes build(const Image& im) {
    TiffBuilder b;
    auto& d = b.addDirectory();
    d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {im.width}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {im.length});
    d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, std::vector<uint32_t>(im.spp, im.bps));
    d.add(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {im.spp});
    d.add(TIFFTAG_COMPRESSION, TIFF_SHORT, {im.compression});
    d.add(TIFFTAG_PLANARCONFIG, TIFF_SHORT, {im.planar});
    if (im.photometric)
        d.add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {*im.photometric});
    if (im.rowsPerStrip)
        d.add(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {im.rowsPerStrip});
    if (im.tileWidth)
        d.add(TIFFTAG_TILEWIDTH, TIFF_LONG, {im.tileWidth}).add(TIFFTAG_TILELENGTH, TIFF_LONG, {im.tileLength});
    for (const Tag& t : im.tags)
        d.add(t.tag, t.type, t.values);
    if (!im.refBlackWhite.empty()) {
        std::vector<uint32_t> rationals;
        for (float v : im.refBlackWhite)
            rationals.insert(rationals.end(), {static_cast<uint32_t>(v), 1});
        d.add(TIFFTAG_REFERENCEBLACKWHITE, TIFF_RATIONAL, rationals);
    }
    b.addStrips(d, im.blocks, TIFF_LONG, im.tileWidth != 0);
    return b.build();
}

struct Result {
    int rc;
    std::vector<uint32_t> raster;
};

Result readRGBA(const Bytes& file, uint32_t rw, uint32_t rh, int stop = 1) {
    MemoryTiff t(file);
    EXPECT_TRUE(t) << "the fixture does not open";
    Result r{0, std::vector<uint32_t>(size_t{rw} * rh, kUntouched)};
    if (t)
        r.rc = TIFFReadRGBAImage(t.get(), rw, rh, r.raster.data(), stop);
    return r;
}

// The image rows of a top-left image read into a raster of exactly its size,
// top row first.
std::vector<uint32_t> imageOrder(const Result& r, uint32_t w, uint32_t h) {
    std::vector<uint32_t> out;
    for (uint32_t y = 0; y < h; ++y)
        out.insert(out.end(), r.raster.begin() + (h - 1 - y) * w, r.raster.begin() + (h - y) * w);
    return out;
}

Bytes shorts(std::initializer_list<uint16_t> v) {
    Bytes out;
    for (uint16_t s : v) {
        out.push_back(static_cast<uint8_t>(s)); // the builder's files are little-endian
        out.push_back(static_cast<uint8_t>(s >> 8));
    }
    return out;
}

std::vector<uint32_t> colormap(uint32_t n, const std::function<uint32_t(uint32_t, int)>& entry) {
    std::vector<uint32_t> v;
    for (int ch = 0; ch < 3; ++ch)
        for (uint32_t i = 0; i < n; ++i)
            v.push_back(entry(i, ch));
    return v;
}

// ---- Pixels of every kind ------------------------------------------------------

struct PixelCase {
    const char* name;
    Image image;
    std::vector<uint32_t> expected; // image rows, top row first
    std::string warning = "";
    std::string error = "";
};

const std::vector<float> kNeutralYCbCr{0, 255, 128, 255, 128, 255};

std::vector<PixelCase> pixelCases() {
    std::vector<PixelCase> cases;
    auto add = [&](PixelCase c) { cases.push_back(std::move(c)); };
    // Grey and bilevel.
    add({"grey8", {.width = 3, .blocks = {{200, 0, 255}}}, {0xC8C8C8, 0, 0xFFFFFF}});
    add({"white8", {.width = 3, .photometric = PHOTOMETRIC_MINISWHITE, .blocks = {{200, 0, 255}}},
         {0x373737, 0xFFFFFF, 0}});
    add({"white1",
         {.width = 8, .bps = 1, .photometric = PHOTOMETRIC_MINISWHITE, .blocks = {{0x80}}},
         {0, grey(255), grey(255), grey(255), grey(255), grey(255), grey(255), grey(255)}});
    // 10 x 3 bilevel in strips of 2 rows, then 1: each row is a whole byte of
    // 8 pixels and the first 2 pixels of the next byte.
    {
        const uint32_t B = 0, W = grey(255);
        add({"bilevel 10 x 3 in strips of 2",
             {.width = 10, .length = 3, .bps = 1, .rowsPerStrip = 2, .blocks = {{0xA5, 0xC0, 0x0F, 0x40}, {0xFF, 0x80}}},
             {W, B, W, B, B, W, B, W, W, W, B, B, B, B, W, W, W, W, B, W, W, W, W, W, W, W, W, W, W, B}});
    }
    add({"grey2", {.width = 4, .bps = 2, .blocks = {{0x1B}}}, {0, grey(85), grey(170), grey(255)}});
    add({"grey4", {.width = 3, .bps = 4, .blocks = {{0x3C, 0xF0}}}, {grey(51), grey(204), grey(255)}});
    // MaxSampleValue 100: 50 * 255 / 100 = 127; samples above the range read as its top.
    add({"grey8 max 100",
         {.width = 3, .tags = {{TIFFTAG_MAXSAMPLEVALUE, TIFF_SHORT, {100}}}, .blocks = {{50, 100, 200}}},
         {grey(127), grey(255), grey(255)}});
    // The map is indexed by the raw sample: Min 50, Max 150 is the range 0..100.
    add({"grey8 min 50 max 150",
         {.width = 2,
          .tags = {{TIFFTAG_MINSAMPLEVALUE, TIFF_SHORT, {50}}, {TIFFTAG_MAXSAMPLEVALUE, TIFF_SHORT, {150}}},
          .blocks = {{50, 120}}},
         {grey(127), grey(255)}});
    add({"white1 max 1 of 2 bits",
         {.width = 4, .bps = 2, .photometric = PHOTOMETRIC_MINISWHITE,
          .tags = {{TIFFTAG_MAXSAMPLEVALUE, TIFF_SHORT, {1}}}, .blocks = {{0x1B}}},
         {grey(255), 0, 0, 0}});
    // Palette: 16-bit maps scale by 255 / 65535; 8-bit maps are used as they are.
    add({"palette8 16-bit map",
         {.width = 3, .photometric = PHOTOMETRIC_PALETTE,
          .tags = {{TIFFTAG_COLORMAP, TIFF_SHORT,
                    colormap(256, [](uint32_t i, int ch) { return ch == 0 ? i * 257 : ch == 1 ? 65535 - i * 257 : 32768; })}},
          .blocks = {{0, 255, 128}}},
         {rgb(0, 255, 127), rgb(255, 0, 127), rgb(128, 127, 127)}});
    add({"palette8 8-bit map",
         {.width = 2, .photometric = PHOTOMETRIC_PALETTE,
          .tags = {{TIFFTAG_COLORMAP, TIFF_SHORT,
                    colormap(256, [](uint32_t i, int ch) { return ch == 0 ? i : ch == 1 ? 255 - i : 7; })}},
          .blocks = {{3, 250}}},
         {rgb(3, 252, 7), rgb(250, 5, 7)},
         "mem.tif: Assuming 8-bit colormap"});
    add({"palette1",
         {.width = 3, .bps = 1, .photometric = PHOTOMETRIC_PALETTE,
          .tags = {{TIFFTAG_COLORMAP, TIFF_SHORT, {65535, 0, 0, 0, 0, 65535}}}, .blocks = {{0xA0}}},
         {rgb(0, 0, 255), rgb(255, 0, 0), rgb(0, 0, 255)}});
    add({"palette2",
         {.width = 4, .bps = 2, .photometric = PHOTOMETRIC_PALETTE,
          .tags = {{TIFFTAG_COLORMAP, TIFF_SHORT, colormap(4, [](uint32_t i, int ch) { return (i + ch) * 4369; })}},
          .blocks = {{0xE4}}},
         {rgb(51, 68, 85), rgb(34, 51, 68), rgb(17, 34, 51), rgb(0, 17, 34)}});
    add({"palette4",
         {.width = 3, .bps = 4, .photometric = PHOTOMETRIC_PALETTE,
          .tags = {{TIFFTAG_COLORMAP, TIFF_SHORT, colormap(16, [](uint32_t i, int ch) { return ch == 1 ? i * 4369 : 65535 - i * 4369; })}},
          .blocks = {{0x0F, 0x80}}},
         {rgb(255, 0, 255), rgb(0, 255, 0), rgb(119, 136, 119)}});
    // RGB.
    add({"rgb8", {.width = 2, .spp = 3, .photometric = PHOTOMETRIC_RGB, .blocks = {{10, 20, 30, 200, 100, 50}}},
         {10 + 20 * 256 + 30 * 65536, rgb(200, 100, 50)}});
    add({"rgb8 max 100",
         {.width = 1, .spp = 3, .photometric = PHOTOMETRIC_RGB, .tags = {{TIFFTAG_MAXSAMPLEVALUE, TIFF_SHORT, {100, 100, 100}}},
          .blocks = {{50, 100, 250}}},
         {rgb(127, 255, 255)}});
    add({"rgba8 associated alpha",
         {.width = 2, .spp = 4, .photometric = PHOTOMETRIC_RGB, .tags = {{TIFFTAG_EXTRASAMPLES, TIFF_SHORT, {1}}},
          .blocks = {{10, 20, 30, 99, 1, 2, 3, 0}}},
         {rgb(10, 20, 30), rgb(1, 2, 3)}});
    add({"rgb16", {.width = 2, .bps = 16, .spp = 3, .photometric = PHOTOMETRIC_RGB,
                   .blocks = {shorts({65535, 32768, 257, 0, 65534, 1})}},
         {rgb(255, 127, 1), rgb(0, 254, 0)}});
    // With MaxSampleValue 255 a 16-bit sample above it stays in its channel.
    add({"rgb16 max 255",
         {.width = 1, .bps = 16, .spp = 3, .photometric = PHOTOMETRIC_RGB,
          .tags = {{TIFFTAG_MAXSAMPLEVALUE, TIFF_SHORT, {255, 255, 255}}}, .blocks = {shorts({200, 255, 1000})}},
         {rgb(200, 255, 255)}});
    add({"rgb without photometric",
         {.width = 1, .spp = 3, .photometric = std::nullopt, .blocks = {{1, 2, 3}}},
         {rgb(1, 2, 3)}, "", "mem.tif: No \"PhotometricInterpretation\" tag, assuming RGB\n"});
    add({"grey without photometric", {.width = 1, .photometric = std::nullopt, .blocks = {{9}}}, {grey(9)}, "",
         "mem.tif: No \"PhotometricInterpretation\" tag, assuming min-is-black\n"});
    // CMYK: k = 255 - K; red = (255 - C) * k / 255, and so on.
    add({"cmyk8",
         {.width = 2, .spp = 4, .photometric = PHOTOMETRIC_SEPARATED, .blocks = {{0, 255, 100, 0, 51, 0, 255, 51}}},
         {rgb(255, 0, 155), rgb(163, 204, 0)}});
    add({"cmyk8 max 100",
         {.width = 1, .spp = 4, .photometric = PHOTOMETRIC_SEPARATED,
          .tags = {{TIFFTAG_MAXSAMPLEVALUE, TIFF_SHORT, {100, 100, 100, 100}}}, .blocks = {{205, 155, 0, 0}}},
         {rgb(127, 255, 255)}});
    // Separate planes.
    add({"rgb8 planes",
         {.width = 2, .spp = 3, .photometric = PHOTOMETRIC_RGB, .planar = PLANARCONFIG_SEPARATE,
          .blocks = {{10, 200}, {20, 100}, {30, 50}}},
         {rgb(10, 20, 30), rgb(200, 100, 50)}});
    add({"rgb16 planes",
         {.width = 1, .bps = 16, .spp = 3, .photometric = PHOTOMETRIC_RGB, .planar = PLANARCONFIG_SEPARATE,
          .blocks = {shorts({65535}), shorts({32768}), shorts({257})}},
         {rgb(255, 127, 1)}});
    // Grey and palette samples are taken one per pixel, one after another,
    // even when the directory claims more samples per pixel.
    add({"grey8 of three samples",
         {.width = 2, .length = 2, .spp = 3, .blocks = {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}}},
         {grey(10), grey(20), grey(30), grey(40)}});
    add({"palette4 of three samples",
         {.width = 3, .bps = 4, .spp = 3, .photometric = PHOTOMETRIC_PALETTE,
          .tags = {{TIFFTAG_COLORMAP, TIFF_SHORT, colormap(16, [](uint32_t i, int ch) { return ch == 1 ? i * 4369 : 0; })}},
          .blocks = {{0x1F, 0x80, 0, 0, 0}}},
         {rgb(0, 17, 0), rgb(0, 255, 0), rgb(0, 136, 0)}});
    add({"grey and alpha planes",
         {.width = 2, .spp = 2, .planar = PLANARCONFIG_SEPARATE, .tags = {{TIFFTAG_EXTRASAMPLES, TIFF_SHORT, {1}}},
          .blocks = {{200, 7}, {1, 2}}},
         {grey(200), grey(7)}});
    // YCbCr 4:4:4 with the neutral reference: Y alone gives grey; Cb 178 is
    // Cb' 50: B = 100 + 1.772 * 50 = 188.6, G = 100 - 0.344136 * 50 = 82.8;
    // Cr 78 is Cr' -50: R = 100 - 1.402 * 50 = 29.9, G = 100 + 0.714136 * 50 = 135.7.
    add({"ycbcr 1x1",
         {.width = 3, .spp = 3, .photometric = PHOTOMETRIC_YCBCR,
          .tags = {{TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {1, 1}}},
          .blocks = {{100, 128, 128, 100, 178, 128, 100, 128, 78}}, .refBlackWhite = kNeutralYCbCr},
         {grey(100), rgb(100, 83, 189), rgb(30, 136, 100)}});
    // Default reference (0, 256) in each pair: Y' = 128 * 255 / 256 = 127.5, and
    // Cb = Cr = 0 add nothing.
    add({"ycbcr default reference",
         {.width = 1, .spp = 3, .photometric = PHOTOMETRIC_YCBCR,
          .tags = {{TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {1, 1}}}, .blocks = {{128, 0, 0}}},
         {grey(128)}});
    // 4:2:2, 5 wide: two full clumps and a partial one of 1 column.
    add({"ycbcr 2x1 partial clump",
         {.width = 5, .spp = 3, .photometric = PHOTOMETRIC_YCBCR,
          .tags = {{TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {2, 1}}},
          .blocks = {{10, 20, 128, 128, 30, 40, 178, 128, 50, 99, 128, 78}}, .refBlackWhite = kNeutralYCbCr},
         {grey(10), grey(20), rgb(30, 13, 119), rgb(40, 23, 129), rgb(0, 86, 50)}});
    // 4:2:0, 3 x 3: bands of 2 rows, the last one of 1; clumps of 2 columns, the last one of 1.
    add({"ycbcr 2x2 partial clumps",
         {.width = 3, .length = 3, .spp = 3, .photometric = PHOTOMETRIC_YCBCR,
          .tags = {{TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {2, 2}}},
          .blocks = {{1, 2, 4, 5, 128, 128, 3, 9, 6, 9, 128, 128, 7, 8, 9, 9, 128, 128, 9, 9, 9, 9, 128, 128}},
          .refBlackWhite = kNeutralYCbCr},
         {grey(1), grey(2), grey(3), grey(4), grey(5), grey(6), grey(7), grey(8), grey(9)}});
    // 1 x 2: one clump is a column of two rows sharing Cb' 50:
    // Y 50 gives B = 50 + 1.772 * 50 = 138.6 and G = 50 - 0.344136 * 50 = 32.8.
    add({"ycbcr 1x2",
         {.width = 1, .length = 2, .spp = 3, .photometric = PHOTOMETRIC_YCBCR,
          .tags = {{TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {1, 2}}}, .blocks = {{100, 50, 178, 128}},
          .refBlackWhite = kNeutralYCbCr},
         {rgb(100, 83, 189), rgb(50, 33, 139)}});
    // 4:1:1 (4 x 1) on a 2-wide image: one clump, half of it outside the image.
    add({"ycbcr 4x1 wider than image",
         {.width = 2, .spp = 3, .photometric = PHOTOMETRIC_YCBCR,
          .tags = {{TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {4, 1}}}, .blocks = {{60, 70, 80, 90, 128, 128}},
          .refBlackWhite = kNeutralYCbCr},
         {grey(60), grey(70)}});
    return cases;
}

TEST(RGBAPixels, EveryKindGivesTheHandComputedPixels) {
    for (const PixelCase& c : pixelCases()) {
        SCOPED_TRACE(c.name);
        MessageCapture cap;
        const Result r = readRGBA(build(c.image), c.image.width, c.image.length);
        EXPECT_EQ(r.rc, 1) << cap.firstError();
        EXPECT_EQ(imageOrder(r, c.image.width, c.image.length), c.expected);
        EXPECT_EQ(cap.firstWarning(), c.warning);
        EXPECT_EQ(cap.firstError(), c.error);
    }
}

// ---- Refusals -------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    Image image;
    std::vector<std::string> errors;
};

Image rgbImage(uint16_t spp = 3) { return Image{.width = 1, .spp = spp, .photometric = PHOTOMETRIC_RGB, .blocks = {Bytes(spp)}}; }

TEST(RGBARefusals, EachRefusalIsReportedAndNothingIsWritten) {
    const std::vector<RefusalCase> cases = {
        {"3-bit", {.bps = 3, .blocks = {{0}}}, {"Sorry, can not handle 3-bit pictures"}},
        {"32-bit", {.bps = 32, .blocks = {Bytes(4)}}, {"Sorry, can not handle 32-bit pictures"}},
        {"grey and alpha interleaved",
         {.spp = 2, .tags = {{TIFFTAG_EXTRASAMPLES, TIFF_SHORT, {1}}}, .blocks = {Bytes(2)}},
         {"Sorry, can not handle 2-channel packed images with alpha"}},
        {"two channels", {.spp = 2, .blocks = {Bytes(2)}}, {"Sorry, can not handle 2-channel packed images"}},
        {"two planes", {.spp = 2, .planar = PLANARCONFIG_SEPARATE, .blocks = {{0}, {0}}},
         {"Sorry, can not handle 2-channel separated images"}},
        {"two colour planes and alpha",
         {.spp = 3, .planar = PLANARCONFIG_SEPARATE, .tags = {{TIFFTAG_EXTRASAMPLES, TIFF_SHORT, {1}}},
          .blocks = {{0}, {0}, {0}}},
         {"Sorry, can not handle 3-channel separated images with alpha"}},
        {"no photometric, grey and alpha planes",
         {.spp = 2, .photometric = std::nullopt, .planar = PLANARCONFIG_SEPARATE,
          .tags = {{TIFFTAG_EXTRASAMPLES, TIFF_SHORT, {1}}}, .blocks = {{0}, {0}}},
         {"Missing needed \"PhotometricInterpretation\" tag"}},
        {"mask", {.photometric = PHOTOMETRIC_MASK, .blocks = {{0}}},
         {"Sorry, can not handle image with PhotometricInterpretation=4"}},
        {"cielab", {.spp = 3, .photometric = PHOTOMETRIC_CIELAB, .blocks = {Bytes(3)}},
         {"Sorry, can not handle image with PhotometricInterpretation=8"}},
        {"ink set 2",
         {.spp = 4, .photometric = PHOTOMETRIC_SEPARATED, .tags = {{TIFFTAG_INKSET, TIFF_SHORT, {2}}},
          .blocks = {Bytes(4)}},
         {"Sorry, can not handle separated image with InkSet=2"}},
        {"grey16", {.bps = 16, .blocks = {Bytes(2)}}, {"Can not handle format"}},
        {"palette16",
         {.bps = 16, .photometric = PHOTOMETRIC_PALETTE,
          .tags = {{TIFFTAG_COLORMAP, TIFF_SHORT, std::vector<uint32_t>(3 * 65536, 256)}}, .blocks = {Bytes(2)}},
         {"Can not handle format"}},
        {"rgb4", {.bps = 4, .spp = 3, .photometric = PHOTOMETRIC_RGB, .blocks = {Bytes(2)}}, {"Can not handle format"}},
        {"cmyk16", {.bps = 16, .spp = 4, .photometric = PHOTOMETRIC_SEPARATED, .blocks = {Bytes(8)}},
         {"Can not handle format"}},
        {"ycbcr16",
         {.bps = 16, .spp = 3, .photometric = PHOTOMETRIC_YCBCR,
          .tags = {{TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {1, 1}}}, .blocks = {Bytes(6)}},
         {"Can not handle format"}},
        // Strips of separate planes: the picker and the gatherer both report it.
        {"cmyk planes",
         {.spp = 4, .photometric = PHOTOMETRIC_SEPARATED, .planar = PLANARCONFIG_SEPARATE,
          .blocks = {{0}, {0}, {0}, {0}}},
         {"Can not handle format", "Can not handle format"}},
        {"ycbcr plane tiles",
         {.width = 16, .length = 16, .spp = 3, .photometric = PHOTOMETRIC_YCBCR, .planar = PLANARCONFIG_SEPARATE,
          .tileWidth = 16, .tileLength = 16, .tags = {{TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {1, 1}}},
          .blocks = {Bytes(256), Bytes(256), Bytes(256)}},
         {"Can not handle format"}},
        // A pixel with fewer samples than its routine takes from it.
        {"rgb of one sample", rgbImage(1), {"Can not handle format"}},
        {"cmyk of three samples", {.spp = 3, .photometric = PHOTOMETRIC_SEPARATED, .blocks = {Bytes(3)}},
         {"Can not handle format"}},
        // An empty sample range would divide by zero.
        {"min equals max",
         {.tags = {{TIFFTAG_MINSAMPLEVALUE, TIFF_SHORT, {10}}, {TIFFTAG_MAXSAMPLEVALUE, TIFF_SHORT, {10}}},
          .blocks = {{0}}},
         {"Sorry, can not handle sample value range 10 to 10"}},
        {"min above max",
         {.spp = 3, .photometric = PHOTOMETRIC_RGB,
          .tags = {{TIFFTAG_MINSAMPLEVALUE, TIFF_SHORT, {200, 200, 200}},
                   {TIFFTAG_MAXSAMPLEVALUE, TIFF_SHORT, {100, 100, 100}}},
          .blocks = {Bytes(3)}},
         {"Sorry, can not handle sample value range 200 to 100"}},
        {"ycbcr subsampling 8",
         {.spp = 3, .photometric = PHOTOMETRIC_YCBCR, .tags = {{TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {8, 1}}},
          .blocks = {Bytes(10)}},
         {"Sorry, can not handle YCbCr subsampling 8, 1"}},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture cap;
        const Result r = readRGBA(build(c.image), 1, 1);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.raster, std::vector<uint32_t>(1, kUntouched));
        std::vector<std::string> errors;
        for (const auto& m : cap.errors)
            errors.push_back(m.text);
        EXPECT_EQ(errors, c.errors);
        for (const auto& m : cap.errors)
            EXPECT_EQ(m.module, "mem.tif");
    }
}

// Refusals that no directory read from a file reaches: the fields are set on
// the open handle.
TEST(RGBARefusals, FieldsSetAfterReading) {
    struct Case {
        const char* name;
        std::function<void(TIFF*)> set;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"palette without colour map", [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE); },
         "Missing required \"Colormap\" tag"},
        {"colour map released with the directory's values",
         [](TIFF* tif) {
             static std::vector<uint16_t> map(256, 0xFFFF);
             TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
             TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
             TIFFFreeDirectory(tif); // its bit stays set, its tables are gone
         },
         "Missing required \"Colormap\" tag"},
        {"ycbcr subsampling 0",
         [](TIFF* tif) {
             TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
             TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 0, 1);
         },
         "Sorry, can not handle YCbCr subsampling 0, 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryTiff t(build(rgbImage()));
        ASSERT_TRUE(t);
        c.set(t.get());
        MessageCapture cap;
        uint32_t pixel = kUntouched;
        EXPECT_EQ(TIFFReadRGBAImage(t.get(), 1, 1, &pixel, 1), 0);
        EXPECT_EQ(pixel, kUntouched);
        EXPECT_EQ(cap.firstError(), std::string("mem.tif: ") + c.error);
    }
}

// ---- Placement, orientation and layout ---------------------------------------------

// A kind of image for the layout sweep: how its samples are stored in a block
// and which pixel each position gives.
struct Kind {
    const char* name;
    uint16_t bps, spp, photometric, planar;
    std::vector<Tag> tags{};
    std::vector<float> refBlackWhite;
    uint16_t hs = 1, vs = 1; // YCbCr clumps
    // The stored bytes of plane p for the image rectangle at (x0, y0) of w x h
    // pixels (a strip or tile; positions outside the image hold junk).
    std::function<Bytes(const Kind&, int p, uint32_t W, uint32_t H, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h)>
        encode;
    std::function<uint32_t(uint32_t x, uint32_t y)> pixel;
};

uint8_t greyAt(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 3 + y * 29 + 1); }
bool bitAt(uint32_t x, uint32_t y) { return (x * 3 + y) % 5 < 2; }
uint8_t indexAt(uint32_t x, uint32_t y) { return static_cast<uint8_t>((x + 2 * y) & 15); }
uint8_t planeAt(int p, uint32_t x, uint32_t y) { return static_cast<uint8_t>(p == 0 ? x * 5 + y : p == 1 ? x + y * 9 : x * x + y); }

// Rows of w samples of `bits` bits, packed most significant first, each row
// starting on a byte.
Bytes packRows(uint32_t W, uint32_t H, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, unsigned bits,
               const std::function<uint32_t(uint32_t, uint32_t)>& value) {
    Bytes out;
    for (uint32_t y = y0; y < y0 + h; ++y) {
        uint32_t acc = 0, n = 0;
        for (uint32_t x = x0; x < x0 + w; ++x) {
            const uint32_t v = (x < W && y < H) ? value(x, y) : 0xEEu & ((1u << bits) - 1);
            acc = (acc << bits) | v;
            n += bits;
            if (n == 8) {
                out.push_back(static_cast<uint8_t>(acc));
                acc = n = 0;
            }
        }
        if (n)
            out.push_back(static_cast<uint8_t>(acc << (8 - n)));
    }
    return out;
}

std::vector<Kind> sweepKinds() {
    std::vector<Kind> kinds;
    kinds.push_back({"grey8", 8, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, {}, {}, 1, 1,
                     [](const Kind&, int, uint32_t W, uint32_t H, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
                         return packRows(W, H, x0, y0, w, h, 8, greyAt);
                     },
                     [](uint32_t x, uint32_t y) { return grey(greyAt(x, y)); }});
    kinds.push_back({"bilevel", 1, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, {}, {}, 1, 1,
                     [](const Kind&, int, uint32_t W, uint32_t H, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
                         return packRows(W, H, x0, y0, w, h, 1, bitAt);
                     },
                     [](uint32_t x, uint32_t y) { return bitAt(x, y) ? grey(255) : 0u; }});
    kinds.push_back({"palette4", 4, 1, PHOTOMETRIC_PALETTE, PLANARCONFIG_CONTIG,
                     {{TIFFTAG_COLORMAP, TIFF_SHORT, colormap(16, [](uint32_t i, int ch) { return ch == 2 ? 0 : ch ? (15 - i) * 4369 : i * 4369; })}},
                     {}, 1, 1,
                     [](const Kind&, int, uint32_t W, uint32_t H, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
                         return packRows(W, H, x0, y0, w, h, 4, indexAt);
                     },
                     [](uint32_t x, uint32_t y) { return rgb(indexAt(x, y) * 17u, (15 - indexAt(x, y)) * 17u, 0); }});
    kinds.push_back({"rgb8 planes", 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, {}, {}, 1, 1,
                     [](const Kind&, int p, uint32_t W, uint32_t H, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
                         return packRows(W, H, x0, y0, w, h, 8, [p](uint32_t x, uint32_t y) { return planeAt(p, x, y); });
                     },
                     [](uint32_t x, uint32_t y) { return rgb(planeAt(0, x, y), planeAt(1, x, y), planeAt(2, x, y)); }});
    // Neutral chroma, so each pixel is the grey of its own luma sample.
    auto ycbcr = [](uint16_t hs, uint16_t vs, const char* name) {
        return Kind{name, 8, 3, PHOTOMETRIC_YCBCR, PLANARCONFIG_CONTIG,
                    {{TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {hs, vs}}}, kNeutralYCbCr, hs, vs,
                    [](const Kind& k, int, uint32_t W, uint32_t H, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
                        Bytes out;
                        for (uint32_t by = y0; by < y0 + h; by += k.vs)
                            for (uint32_t bx = x0; bx < x0 + w; bx += k.hs) {
                                for (uint32_t y = by; y < by + k.vs; ++y)
                                    for (uint32_t x = bx; x < bx + k.hs; ++x)
                                        out.push_back(x < W && y < H ? greyAt(x, y) : 0xEE);
                                out.insert(out.end(), {128, 128});
                            }
                        return out;
                    },
                    [](uint32_t x, uint32_t y) { return grey(greyAt(x, y)); }};
    };
    kinds.push_back(ycbcr(2, 2, "ycbcr 2x2"));
    kinds.push_back(ycbcr(4, 1, "ycbcr 4x1"));
    // Factors without a kernel of their own: clumps that straddle tile edges
    // and bands taller than a strip of 1 or 2 rows.
    kinds.push_back(ycbcr(1, 2, "ycbcr 1x2"));
    kinds.push_back(ycbcr(4, 4, "ycbcr 4x4"));
    kinds.push_back(ycbcr(3, 3, "ycbcr 3x3"));
    return kinds;
}

struct Layout {
    const char* name;
    uint32_t rowsPerStrip; // 0: one strip
    uint32_t tile;         // square tiles of this size; 0: strips
};

// The image of a kind, W x H, cut as the layout says, with an orientation.
Image sweepImage(const Kind& k, const Layout& l, uint32_t W, uint32_t H, uint16_t orientation) {
    Image im{.width = W, .length = H, .bps = k.bps, .spp = k.spp, .photometric = k.photometric, .planar = k.planar,
             .tags = k.tags, .refBlackWhite = k.refBlackWhite};
    im.tags.push_back({TIFFTAG_ORIENTATION, TIFF_SHORT, {orientation}});
    const int planes = k.planar == PLANARCONFIG_SEPARATE ? k.spp : 1;
    // Rows of a strip or tile are stored in whole clump bands.
    auto roundRows = [&](uint32_t n) { return (n + k.vs - 1) / k.vs * k.vs; };
    if (l.tile) {
        im.tileWidth = im.tileLength = l.tile;
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < H; y += l.tile)
                for (uint32_t x = 0; x < W; x += l.tile)
                    im.blocks.push_back(k.encode(k, p, W, H, x, y, l.tile, l.tile));
    } else {
        const uint32_t rps = l.rowsPerStrip ? l.rowsPerStrip : H;
        if (l.rowsPerStrip)
            im.rowsPerStrip = rps;
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < H; y += rps)
                im.blocks.push_back(k.encode(k, p, W, H, 0, y, W, roundRows(std::min(rps, H - y))));
    }
    return im;
}

// Where the image lands: its top row at the raster's top; image row y of a
// top-left image at raster row rh - 1 - y, of a bottom-left image at rh - H + y.
std::vector<uint32_t> placed(const std::function<uint32_t(uint32_t x, uint32_t y)>& pixel, uint32_t W, uint32_t H,
                             uint32_t rw, uint32_t rh, bool topLeft) {
    std::vector<uint32_t> raster(size_t{rw} * rh, kUntouched);
    for (uint32_t y = 0; y < H; ++y) {
        const int64_t rr = topLeft ? int64_t{rh} - 1 - y : int64_t{rh} - H + y;
        if (rr < 0)
            continue;
        for (uint32_t x = 0; x < std::min(rw, W); ++x)
            raster[static_cast<size_t>(rr) * rw + x] = pixel(x, y);
    }
    return raster;
}

TEST(RGBAPlacement, SmallImageInALargerRasterByOrientation) {
    // 2 x 2 grey image, rows (1, 2) then (3, 4), into a 3 x 3 raster: the image
    // sits against the top; row 0 and column 2 keep their contents.
    const uint32_t U = kUntouched;
    struct Case {
        uint16_t orientation;
        std::vector<uint32_t> raster; // raster row 0 first
        const char* warning;
    };
    const std::vector<Case> cases = {
        {ORIENTATION_TOPLEFT, {U, U, U, grey(3), grey(4), U, grey(1), grey(2), U}, ""},
        {ORIENTATION_BOTLEFT, {U, U, U, grey(1), grey(2), U, grey(3), grey(4), U}, ""},
        {ORIENTATION_BOTRIGHT, {U, U, U, grey(1), grey(2), U, grey(3), grey(4), U}, "mem.tif: using bottom-left orientation"},
        {ORIENTATION_RIGHTBOT, {U, U, U, grey(1), grey(2), U, grey(3), grey(4), U}, "mem.tif: using bottom-left orientation"},
        {ORIENTATION_LEFTBOT, {U, U, U, grey(1), grey(2), U, grey(3), grey(4), U}, "mem.tif: using bottom-left orientation"},
        {ORIENTATION_TOPRIGHT, {U, U, U, grey(3), grey(4), U, grey(1), grey(2), U}, "mem.tif: using top-left orientation"},
        {ORIENTATION_LEFTTOP, {U, U, U, grey(3), grey(4), U, grey(1), grey(2), U}, "mem.tif: using top-left orientation"},
        {ORIENTATION_RIGHTTOP, {U, U, U, grey(3), grey(4), U, grey(1), grey(2), U}, "mem.tif: using top-left orientation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        MessageCapture cap;
        const Image im{.width = 2, .length = 2, .tags = {{TIFFTAG_ORIENTATION, TIFF_SHORT, {c.orientation}}},
                       .blocks = {{1, 2, 3, 4}}};
        const Result r = readRGBA(build(im), 3, 3);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.raster, c.raster);
        EXPECT_EQ(cap.firstWarning(), c.warning);
        EXPECT_EQ(cap.warnings.size(), c.warning[0] ? 1u : 0u);
    }
}

// Every kind, cut into strips or tiles of several sizes, with both
// orientations, into rasters of exactly the image's size, taller, wider,
// narrower and shorter: the pixels land where the placement rule puts them
// and nothing else in the raster changes.
TEST(RGBAPlacement, EveryLayoutAndRasterShape) {
    constexpr uint32_t W = 37, H = 21;
    const std::vector<Layout> layouts = {
        {"one strip", 0, 0}, {"strips of 1", 1, 0}, {"strips of 2", 2, 0}, {"strips of 5", 5, 0},
        {"tiles of 16", 0, 16}, {"tiles of 32", 0, 32},
    };
    struct Shape {
        uint32_t rw, rh;
    };
    const std::vector<Shape> shapes = {{W, H}, {W, H + 3}, {W + 2, H}, {W - 3, H}, {5, H}, {W, H - 4}, {W, H - 5}, {3, 2}, {W, 1}};
    for (const Kind& k : sweepKinds())
        for (const Layout& l : layouts)
            for (uint16_t orientation : {ORIENTATION_TOPLEFT, ORIENTATION_BOTLEFT}) {
                const Bytes file = build(sweepImage(k, l, W, H, orientation));
                for (const Shape& s : shapes) {
                    SCOPED_TRACE(testing::Message() << k.name << ", " << l.name << ", orientation " << orientation
                                                    << ", raster " << s.rw << " x " << s.rh);
                    MessageCapture cap;
                    const Result r = readRGBA(file, s.rw, s.rh);
                    EXPECT_EQ(r.rc, 1) << cap.firstError();
                    EXPECT_EQ(r.raster, placed(k.pixel, W, H, s.rw, s.rh, orientation == ORIENTATION_TOPLEFT));
                    EXPECT_EQ(cap.firstError(), "");
                }
            }
}

// A read handle whose BitsPerSample or tile size is set lower after the
// directory was read: a tile read still decodes the tile size fixed then, so
// the block buffer must hold that much (an AddressSanitizer build sees a write
// past it otherwise); a strip read decodes at most what is asked for. The
// 32 x 32 file holds 1024 bytes of 77 (0100 1101): read as 1-bit
// min-is-black, each byte gives the pixels B W B B W W B W.
TEST(RGBAFieldsSetAfterReading, TheBufferHoldsWhatTheReadDecodes) {
    const uint32_t B = 0, W = grey(255), U = kUntouched;
    const std::vector<uint32_t> bits{B, W, B, B, W, W, B, W};
    // MaxSampleValue is set too: the directory got 255, for 8 bits.
    auto toOneBit = [](TIFF* t) {
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_MAXSAMPLEVALUE, 1);
    };
    auto asBits = [&](uint32_t x, uint32_t) { return bits[x % 8]; };
    // With 16 x 16 tiles the one tile of the file is tile 0: its first 256
    // bytes fill the top-left 16 x 16 pixels; the other tiles are not in the file.
    auto quarter = [&](uint32_t x, uint32_t y) { return x < 16 && y < 16 ? grey(77) : U; };
    struct Case {
        const char* name;
        uint32_t tile; // 0: one strip
        std::function<void(TIFF*)> set;
        std::function<uint32_t(uint32_t x, uint32_t y)> pixel; // image position -> raster pixel
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"tile, 8 to 1 bits", 32, toOneBit, asBits, {}},
        {"tile, 32 x 32 to 16 x 16",
         32,
         [](TIFF* t) {
             TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
             TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
         },
         quarter,
         {"1: Tile out of range, max 1", "2: Tile out of range, max 1"}},
        {"strip, 8 to 1 bits", 0, toOneBit, asBits, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryTiff t(build(Image{.width = 32, .length = 32, .tileWidth = c.tile, .tileLength = c.tile,
                                 .blocks = {Bytes(1024, 77)}}));
        ASSERT_TRUE(t);
        c.set(t.get());
        MessageCapture cap;
        std::vector<uint32_t> raster(32 * 32, U);
        EXPECT_EQ(TIFFReadRGBAImage(t.get(), 32, 32, raster.data(), 1), 1);
        EXPECT_EQ(raster, placed(c.pixel, 32, 32, 32, 32, true));
        std::vector<std::string> errors;
        for (const auto& m : cap.errors)
            errors.push_back(m.text);
        EXPECT_EQ(errors, c.errors);
    }
}

// ---- Large blocks, read in pieces --------------------------------------------------

// An image written by the library's own writer: its fields, then each block
// (one strip or tile per plane) as `block` gives its bytes.
struct WrittenImage {
    uint32_t width, length;
    uint16_t bps = 8, spp = 1, photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_LZW;
    uint16_t planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT;
    uint32_t tileWidth = 0, tileLength = 0; // 0: one strip per plane
    uint16_t hs = 0, vs = 0;                // YCbCr subsampling with the neutral reference; 0: none
    std::function<Bytes(int plane)> block;
};

Bytes write(const WrittenImage& im) {
    quelva_test::ClientStream s;
    TIFF* t = s.open("mem.tif", "w");
    if (!t) {
        ADD_FAILURE() << "cannot open a file for writing";
        return {};
    }
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, im.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, im.length);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, im.bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, im.spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, im.photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, im.compression);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, im.planar);
    TIFFSetField(t, TIFFTAG_ORIENTATION, im.orientation);
    if (im.tileWidth) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, im.tileWidth);
        TIFFSetField(t, TIFFTAG_TILELENGTH, im.tileLength);
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, im.length);
    }
    if (im.hs) {
        float reference[6] = {0, 255, 128, 255, 128, 255};
        TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, im.hs, im.vs);
        TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, reference);
    }
    const int planes = im.planar == PLANARCONFIG_SEPARATE ? im.spp : 1;
    for (int p = 0; p < planes; ++p) {
        Bytes b = im.block(p);
        const int32_t n = static_cast<int32_t>(b.size());
        EXPECT_EQ(im.tileWidth ? TIFFWriteEncodedTile(t, p, b.data(), n) : TIFFWriteEncodedStrip(t, p, b.data(), n), n);
    }
    TIFFClose(t);
    return s.data;
}

// Pages in one strip (or tile) whose decoded block is far above 4 MiB and
// which compress far beyond 64 to 1, as flat pages do, written by the library
// itself: the reader gathers them in pieces of rows and gives every pixel.
// Each has a mark that moves from row to row, so a row out of place shows.
TEST(RGBALargeBlocks, WriterPagesDecodeInPieces) {
    struct Case {
        const char* name;
        WrittenImage image;
        std::function<uint32_t(uint32_t x, uint32_t y)> pixel;
        uint32_t rw, rh;
    };
    // 8192 x 8192 bilevel min-is-white: white but for a black pixel in column (y / 8) % 16.
    auto faxMark = [](uint32_t x, uint32_t y) { return x == (y / 8) % 16; };
    // Grey 200 but for 0 in column y % 64 (for the YCbCr page, Y 200 and 50).
    auto greyAt = [](uint32_t x, uint32_t y) -> uint8_t { return x == y % 64 ? 0 : 200; };
    auto lumaAt = [](uint32_t x, uint32_t y) -> uint8_t { return x == y % 64 ? 50 : 200; };
    auto greyRows = [greyAt](uint32_t W, uint32_t H) {
        Bytes b(size_t{W} * H);
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                b[size_t{y} * W + x] = greyAt(x, y);
        return b;
    };
    auto planeAt = [](int p, uint32_t x, uint32_t y) -> uint8_t {
        return static_cast<uint8_t>(p == 0 ? (x == y % 64 ? 250 : 10) : p == 1 ? 20 : 30 + y % 7);
    };
    const std::vector<Case> cases = {
        {"group 4 page in one strip",
         {.width = 8192, .length = 8192, .bps = 1, .photometric = PHOTOMETRIC_MINISWHITE,
          .compression = COMPRESSION_CCITTFAX4,
          .block =
              [&](int) {
                  Bytes b(size_t{1024} * 8192);
                  for (uint32_t y = 0; y < 8192; ++y) {
                      const uint32_t x = (y / 8) % 16;
                      b[size_t{y} * 1024 + x / 8] = static_cast<uint8_t>(0x80 >> (x % 8));
                  }
                  return b;
              }},
         [&](uint32_t x, uint32_t y) { return faxMark(x, y) ? 0u : grey(255); }, 16, 8192},
        // Bottom-left into a shorter raster: the first 548 rows are decoded and dropped.
        {"flat LZW page in one strip, bottom-left",
         {.width = 4096, .length = 2048, .orientation = ORIENTATION_BOTLEFT,
          .block = [&](int) { return greyRows(4096, 2048); }},
         [&](uint32_t x, uint32_t y) { return grey(greyAt(x, y)); }, 64, 1500},
        // Clumps of 4 x 4 (18 bytes, more than a scanline of 4 pixels holds), the
        // raster's first row 3 rows into a band.
        {"YCbCr 4 x 4 page in one strip, bottom-left",
         {.width = 2048, .length = 2048, .spp = 3, .photometric = PHOTOMETRIC_YCBCR,
          .orientation = ORIENTATION_BOTLEFT, .hs = 4, .vs = 4,
          .block =
              [&](int) {
                  Bytes b;
                  for (uint32_t y = 0; y < 2048; y += 4)
                      for (uint32_t x = 0; x < 2048; x += 4) {
                          for (uint32_t r = 0; r < 4; ++r)
                              for (uint32_t i = 0; i < 4; ++i)
                                  b.push_back(lumaAt(x + i, y + r));
                          b.insert(b.end(), {128, 128});
                      }
                  return b;
              }},
         [&](uint32_t x, uint32_t y) { return grey(lumaAt(x, y)); }, 64, 1001},
        {"RGB planes, one strip each",
         {.width = 2048, .length = 1024, .spp = 3, .photometric = PHOTOMETRIC_RGB, .planar = PLANARCONFIG_SEPARATE,
          .block =
              [&](int p) {
                  Bytes b(size_t{2048} * 1024);
                  for (uint32_t y = 0; y < 1024; ++y)
                      for (uint32_t x = 0; x < 2048; ++x)
                          b[size_t{y} * 2048 + x] = planeAt(p, x, y);
                  return b;
              }},
         [&](uint32_t x, uint32_t y) { return rgb(planeAt(0, x, y), planeAt(1, x, y), planeAt(2, x, y)); }, 64, 1024},
        {"grey page in one tile",
         {.width = 2048, .length = 2304, .tileWidth = 2048, .tileLength = 2304,
          .block = [&](int) { return greyRows(2048, 2304); }},
         [&](uint32_t x, uint32_t y) { return grey(greyAt(x, y)); }, 64, 2304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryTiff t(write(c.image));
        ASSERT_TRUE(t);
        const bool tiled = c.image.tileWidth != 0;
        uint32_t* stored = nullptr;
        ASSERT_TRUE(TIFFGetField(t.get(), tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &stored));
        const uint32_t decoded = tiled ? TIFFTileSize(t.get()) : TIFFStripSize(t.get());
        const uint32_t planes = c.image.planar == PLANARCONFIG_SEPARATE ? 3 : 1;
        EXPECT_GT(decoded * planes, 4u << 20);
        EXPECT_LT(uint64_t{*std::max_element(stored, stored + planes)} * 64, decoded);
        MessageCapture cap;
        std::vector<uint32_t> raster(size_t{c.rw} * c.rh, kUntouched);
        EXPECT_EQ(TIFFReadRGBAImage(t.get(), c.rw, c.rh, raster.data(), 1), 1);
        EXPECT_EQ(cap.firstError(), "");
        EXPECT_EQ(raster, placed(c.pixel, c.image.width, c.image.length, c.rw, c.rh,
                                 c.image.orientation == ORIENTATION_TOPLEFT));
    }
}

// A codec asked for part of a row may fail there, as PackBits does: blocks
// are decoded in whole codec rows even where the rows that land end inside
// one (grey taken one sample per pixel of three, YCbCr bands into a shorter
// raster, read whole or, above 4 MiB, in pieces).
TEST(RGBAPackBits, BlocksAreDecodedInWholeCodecRows) {
    struct Case {
        const char* name;
        WrittenImage image;
        uint32_t rw, rh;
    };
    auto ramp = [](uint32_t n) {
        Bytes b(n);
        for (uint32_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>(10 + i % 200);
        return b;
    };
    // Clumps of hs x 1 luma samples with neutral chroma; luma = 10 + pixel index % 200.
    auto clumps = [](uint32_t W, uint32_t H, uint32_t hs) {
        Bytes b;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; x += hs) {
                for (uint32_t i = 0; i < hs; ++i)
                    b.push_back(static_cast<uint8_t>(10 + (y * W + x + i) % 200));
                b.insert(b.end(), {128, 128});
            }
        return b;
    };
    const std::vector<Case> cases = {
        {"grey8 of three samples", {.width = 4, .length = 4, .spp = 3, .compression = COMPRESSION_PACKBITS,
                                    .block = [&](int) { return ramp(48); }}, 4, 4},
        {"YCbCr 4 x 1 into a shorter raster",
         {.width = 8, .length = 4, .spp = 3, .photometric = PHOTOMETRIC_YCBCR, .compression = COMPRESSION_PACKBITS,
          .hs = 4, .vs = 1, .block = [&](int) { return clumps(8, 4, 4); }}, 8, 3},
        {"YCbCr 2 x 1 page into a shorter raster, in pieces",
         {.width = 2048, .length = 2048, .spp = 3, .photometric = PHOTOMETRIC_YCBCR,
          .compression = COMPRESSION_PACKBITS, .hs = 2, .vs = 1, .block = [&](int) { return clumps(2048, 2048, 2); }},
         64, 1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryTiff t(write(c.image));
        ASSERT_TRUE(t);
        MessageCapture cap;
        std::vector<uint32_t> raster(size_t{c.rw} * c.rh, kUntouched);
        EXPECT_EQ(TIFFReadRGBAImage(t.get(), c.rw, c.rh, raster.data(), 1), 1);
        EXPECT_EQ(cap.firstError(), "");
        const uint32_t W = c.image.width;
        EXPECT_EQ(raster, placed([W](uint32_t x, uint32_t y) { return grey(static_cast<uint8_t>(10 + (y * W + x) % 200)); },
                                 W, c.image.length, c.rw, c.rh, true));
    }
}

// ---- Stop on error and carry on ---------------------------------------------------------

// NeXT strips of a 4-pixel 2-bit image, one row each: a literal row (code 00
// and its byte), or a code with nothing after it, which fails to decode. A
// failed request has been filled with 0xFF (every pixel 3) by the decoder.
TEST(RGBAReadErrors, StopEndsTheGatheringAndCarryOnConvertsWhatTheBufferHolds) {
    const Bytes good0{0x00, 0x1B}, bad{0x00}, good2{0x00, 0xE4};
    const Image im{.width = 4, .length = 3, .bps = 2, .compression = COMPRESSION_NEXT, .rowsPerStrip = 1,
                   .blocks = {good0, bad, good2}};
    const std::vector<uint32_t> row0{0, grey(85), grey(170), grey(255)}, row2{grey(255), grey(170), grey(85), 0},
        white(4, grey(255)), untouched(4, kUntouched);
    for (int stop : {1, 0}) {
        SCOPED_TRACE(stop);
        MessageCapture cap;
        const Result r = readRGBA(build(im), 4, 3, stop);
        EXPECT_EQ(r.rc, 1);
        std::vector<uint32_t> expected = row0; // image rows, top first
        const auto& rest1 = stop ? untouched : white;
        const auto& rest2 = stop ? untouched : row2;
        expected.insert(expected.end(), rest1.begin(), rest1.end());
        expected.insert(expected.end(), rest2.begin(), rest2.end());
        EXPECT_EQ(imageOrder(r, 4, 3), expected);
        ASSERT_EQ(cap.errors.size(), 1u);
        EXPECT_EQ(cap.firstError(), "mem.tif: NeXTDecode: Not enough data for scanline 1");
    }
}

// Tiles of 16 x 16 2-bit pixels (4 bytes per tile row, each a NeXT literal
// row), two across and two down; tile (1, 0) fails. With stop, only the rest
// of its row of tiles is skipped.
TEST(RGBAReadErrors, AFailedTileSkipsOnlyTheRestOfItsRowOfTiles) {
    auto tile = [](uint8_t b) {
        Bytes t;
        for (int row = 0; row < 16; ++row)
            t.insert(t.end(), {0x00, b, b, b, b});
        return t;
    };
    const Image im{.width = 32, .length = 32, .bps = 2, .compression = COMPRESSION_NEXT, .tileWidth = 16,
                   .tileLength = 16, .blocks = {tile(0x00), Bytes{0x00}, tile(0x55), tile(0xAA)}};
    for (int stop : {1, 0}) {
        SCOPED_TRACE(stop);
        MessageCapture cap;
        const Result r = readRGBA(build(im), 32, 32, stop);
        EXPECT_EQ(r.rc, 1);
        std::vector<uint32_t> expected;
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                if (y < 16)
                    expected.push_back(x < 16 ? 0u : stop ? kUntouched : grey(255));
                else
                    expected.push_back(x < 16 ? grey(85) : grey(170));
            }
        EXPECT_EQ(imageOrder(r, 32, 32), expected);
        EXPECT_EQ(cap.errors.size(), 1u) << cap.firstError();
    }
}

// A strip the codec cannot decode at all leaves nothing in the buffer: when
// carrying on it shows black, not what an earlier use of the memory held.
TEST(RGBAReadErrors, AnUndecodableStripShowsBlackWhenCarryingOn) {
    const Image good{.width = 1000, .length = 4, .blocks = {Bytes(4000, 200)}};
    Image jpeg = good;
    jpeg.compression = COMPRESSION_JPEG;
    readRGBA(build(good), 1000, 4); // leaves its samples in freed memory
    MessageCapture cap;
    const Result r = readRGBA(build(jpeg), 1000, 4, 0);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.raster, std::vector<uint32_t>(4000, 0));
    EXPECT_EQ(cap.firstError(), "mem.tif: JPEG strip decoding is not implemented");
}

// ---- Hostile directories ------------------------------------------------------------------

// YCbCr 4:2:0 whose strips hold one row each, fewer than a clump band: each
// strip is one band of which only the first row is an image row.
TEST(RGBAHostile, SubsamplingTallerThanTheStrip) {
    const Image im{.width = 2, .length = 2, .spp = 3, .photometric = PHOTOMETRIC_YCBCR, .rowsPerStrip = 1,
                   .tags = {{TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {2, 2}}},
                   .blocks = {{10, 20, 30, 40, 128, 128}, {50, 60, 70, 80, 128, 128}},
                   .refBlackWhite = kNeutralYCbCr};
    MessageCapture cap;
    const Result r = readRGBA(build(im), 2, 2);
    EXPECT_EQ(r.rc, 1) << cap.firstError();
    EXPECT_EQ(imageOrder(r, 2, 2), (std::vector<uint32_t>{grey(10), grey(20), grey(50), grey(60)}));
}

// A declared image far larger than its data: with a small top-left raster
// only the rows that land in it are decoded, so the one strip's buffer is one
// row, not the whole image.
TEST(RGBAHostile, HugeImageIntoASmallRasterDecodesOnlyWhatLands) {
    // PackBits: 0x81 repeats the next byte 128 times; 512 such pairs are one row of 65536.
    Bytes row;
    for (int i = 0; i < 512; ++i)
        row.insert(row.end(), {0x81, 77});
    const Image im{.width = 65536, .length = 30000, .compression = COMPRESSION_PACKBITS, .blocks = {row}};
    MessageCapture cap;
    const Result r = readRGBA(build(im), 2, 1);
    EXPECT_EQ(r.rc, 1) << cap.firstError();
    EXPECT_EQ(r.raster, (std::vector<uint32_t>{grey(77), grey(77)}));
}

TEST(RGBAHostile, OversizedStripIsRefusedWithoutAllocating) {
    // Bottom-left: the raster's only row is the image's last, so the whole
    // strip would be needed: 65536 x 65535 x 3 bytes does not fit in 32 bits.
    const Image im{.width = 65536, .length = 65535, .spp = 3, .photometric = PHOTOMETRIC_RGB,
                   .compression = COMPRESSION_PACKBITS,
                   .tags = {{TIFFTAG_ORIENTATION, TIFF_SHORT, {ORIENTATION_BOTLEFT}}}, .blocks = {{0x81, 0}}};
    MessageCapture cap;
    MemoryTiff t(build(im));
    if (!t)
        GTEST_SKIP() << "the directory reader refuses the image itself: " << cap.firstError();
    uint32_t pixel = kUntouched;
    EXPECT_EQ(TIFFReadRGBAImage(t.get(), 1, 1, &pixel, 1), 0);
    EXPECT_EQ(pixel, kUntouched);
    EXPECT_EQ(cap.firstError(), "mem.tif: Integer overflow in TIFFReadRGBAImage");
}

// A strip whose buffer would be above 4 MiB is read in pieces, however few
// bytes are stored for it: a short one is found short by the codec, and with
// stop-on-error nothing of it below the failing piece is converted.
// Bottom-left: the raster's only row is the image's last, so the whole strip
// is decoded.
TEST(RGBAHostile, LargeStripIsReadInPiecesWhateverItsStoredSize) {
    struct Case {
        const char* name;
        uint32_t length;
        uint32_t storedRows; // rows of PackBits runs actually stored
        const char* error;
    };
    // 4096 x 1100 = 4505600 bytes; each row is 32 runs of 128.
    const Case cases[] = {
        {"every row stored", 1100, 1100, ""},
        {"one row stored, in pieces", 1100, 1, "mem.tif: PackBitsDecode: Not enough data for scanline 0"},
        {"one row stored, at most 4 MiB and whole", 1024, 1, "mem.tif: PackBitsDecode: Not enough data for scanline 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes strip;
        for (uint32_t i = 0; i < 32 * c.storedRows; ++i)
            strip.insert(strip.end(), {0x81, 99});
        const Image im{.width = 4096, .length = c.length, .compression = COMPRESSION_PACKBITS,
                       .tags = {{TIFFTAG_ORIENTATION, TIFF_SHORT, {ORIENTATION_BOTLEFT}}}, .blocks = {strip}};
        MessageCapture cap;
        MemoryTiff t(build(im));
        ASSERT_TRUE(t) << cap.firstError();
        uint32_t pixel = kUntouched;
        EXPECT_EQ(TIFFReadRGBAImage(t.get(), 1, 1, &pixel, 1), 1);
        EXPECT_EQ(cap.firstError(), c.error);
        EXPECT_EQ(pixel, *c.error ? kUntouched : grey(99));
    }
}

// A piece buffer above 4 MiB - a single row that wide - is granted when the
// raster is as wide as the block, or when the largest stored block backs it at
// 64 decoded bytes per stored byte; otherwise it is refused before anything is
// allocated, so a small file declaring a vast row cannot take hundreds of
// megabytes. Rows of 4200000 8-bit pixels, top-left.
TEST(RGBAHostile, RowAbove4MiBNeedsARasterAsWideOrStoredBytes) {
    constexpr uint32_t W = 4200000;
    // LZW, written by the library: a flat row stores in a few kilobytes.
    const Bytes lzw = write({.width = W, .length = 1, .block = [](int) { return Bytes(W, 90); }});
    // PackBits: 32812 runs of 128 and one of 64 (0xC1), 65626 bytes: 64 x 65626 >= W.
    Bytes runs;
    for (int i = 0; i < 32812; ++i)
        runs.insert(runs.end(), {0x81, 90});
    runs.insert(runs.end(), {0xC1, 90});
    const Bytes packbits = build({.width = W, .compression = COMPRESSION_PACKBITS, .blocks = {runs}});
    const Bytes tile = build({.width = W, .length = 16, .compression = COMPRESSION_PACKBITS, .tileWidth = W,
                              .tileLength = 16, .blocks = {{0x81, 90}}});
    uint32_t lzwStored = 0;
    {
        MemoryTiff t(lzw);
        uint32_t* counts = nullptr;
        ASSERT_TRUE(t && TIFFGetField(t.get(), TIFFTAG_STRIPBYTECOUNTS, &counts));
        lzwStored = counts[0];
        ASSERT_LT(uint64_t{lzwStored} * 64, W);
    }
    struct Case {
        const char* name;
        const Bytes& file;
        uint32_t rw;
        std::string error; // empty: the row is converted
    };
    const std::vector<Case> cases = {
        {"LZW into a raster as wide", lzw, W, ""},
        {"LZW into a narrower raster", lzw, 100,
         "mem.tif: TIFFReadRGBAImage: Strip buffer of 4200000 bytes for at most " + std::to_string(lzwStored) +
             " stored bytes"},
        {"PackBits backing the row, narrower raster", packbits, 100, ""},
        {"a tile row into a narrower raster", tile, 100,
         "mem.tif: TIFFReadRGBAImage: Tile buffer of 4200000 bytes for at most 2 stored bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture cap;
        const Result r = readRGBA(c.file, c.rw, 1);
        EXPECT_EQ(r.rc, c.error.empty() ? 1 : 0);
        EXPECT_EQ(cap.firstError(), c.error);
        EXPECT_EQ(r.raster, std::vector<uint32_t>(c.rw, c.error.empty() ? grey(90) : kUntouched));
    }
}

// The orientation is still looked at: an unusual one is reported all the same.
TEST(RGBAHostile, EmptyImageOrRasterConvertsNothing) {
    const Bytes file = build(Image{.width = 2, .length = 2, .tags = {{TIFFTAG_ORIENTATION, TIFF_SHORT, {ORIENTATION_BOTRIGHT}}},
                                   .blocks = {{1, 2, 3, 4}}});
    for (auto [rw, rh] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {2, 0}, {0, 0}}) {
        SCOPED_TRACE(testing::Message() << rw << " x " << rh);
        MessageCapture cap;
        uint32_t dummy = kUntouched;
        MemoryTiff t(file);
        EXPECT_EQ(TIFFReadRGBAImage(t.get(), rw, rh, &dummy, 1), 1);
        EXPECT_EQ(dummy, kUntouched);
        EXPECT_EQ(cap.firstError(), "");
        EXPECT_EQ(cap.firstWarning(), "mem.tif: using bottom-left orientation");
    }
}

// Every call builds and drops its own tables: the directory, colour map
// included, is left as it was, so a second call gives the same pixels.
TEST(RGBAContextLifetime, ColourMapIsNotChangedByTheCall) {
    const Image im{.width = 2, .photometric = PHOTOMETRIC_PALETTE,
                   .tags = {{TIFFTAG_COLORMAP, TIFF_SHORT, colormap(256, [](uint32_t i, int) { return i * 257; })}},
                   .blocks = {{1, 200}}};
    MemoryTiff t(build(im));
    ASSERT_TRUE(t);
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    ASSERT_TRUE(TIFFGetField(t.get(), TIFFTAG_COLORMAP, &r, &g, &b));
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t raster[2] = {};
        EXPECT_EQ(TIFFReadRGBAImage(t.get(), 2, 1, raster, 1), 1);
        EXPECT_EQ(raster[0], grey(1));
        EXPECT_EQ(raster[1], grey(200));
        EXPECT_EQ(r[200], 200 * 257);
    }
}

} // namespace
