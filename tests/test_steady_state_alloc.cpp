// Steady-state reading and writing allocates nothing: once the first rows,
// strips or tiles of an image have been handled (buffers and codec states are
// set up then), every further row, strip or tile of the same image must go
// through without a single call of _TIFFmalloc or _TIFFrealloc.
//
// Every strip and tile of the test images holds the same pixels (the image
// repeats with the strip or tile as its period), so that their encoded sizes
// are equal and a raw buffer that fits the first one fits them all: what is
// measured is the cost of a row, strip or tile, never a buffer growing to a
// larger strip.
#include "client_stream.h"
#include "fax_support.h"
#include "image_roundtrip.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

using namespace quelva_test;

namespace {

struct Codec {
    const char* name;
    uint16_t compression;
    uint16_t predictor;
    uint16_t bits;
    uint16_t spp;
    uint16_t planar;
    uint32_t group3Options; // written only when not 0
    uint16_t fillOrder = FILLORDER_MSB2LSB;
};

constexpr Codec kCodecs[] = {
    {"None8", COMPRESSION_NONE, PREDICTOR_NONE, 8, 1, PLANARCONFIG_CONTIG, 0},
    {"None16x3", COMPRESSION_NONE, PREDICTOR_NONE, 16, 3, PLANARCONFIG_CONTIG, 0},
    {"None8Separate", COMPRESSION_NONE, PREDICTOR_NONE, 8, 3, PLANARCONFIG_SEPARATE, 0},
    {"Lzw8", COMPRESSION_LZW, PREDICTOR_NONE, 8, 1, PLANARCONFIG_CONTIG, 0},
    {"Lzw8Separate", COMPRESSION_LZW, PREDICTOR_NONE, 8, 3, PLANARCONFIG_SEPARATE, 0},
    {"LzwPredictor8x3", COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 8, 3, PLANARCONFIG_CONTIG, 0},
    {"LzwPredictor16", COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 16, 1, PLANARCONFIG_CONTIG, 0},
    {"LzwPredictor16x2", COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 16, 2, PLANARCONFIG_CONTIG, 0},
    {"PackBits8", COMPRESSION_PACKBITS, PREDICTOR_NONE, 8, 1, PLANARCONFIG_CONTIG, 0},
    {"PackBits16x3", COMPRESSION_PACKBITS, PREDICTOR_NONE, 16, 3, PLANARCONFIG_CONTIG, 0},
    {"Group3OneD", COMPRESSION_CCITTFAX3, PREDICTOR_NONE, 1, 1, PLANARCONFIG_CONTIG, 0},
    {"Group3TwoD", COMPRESSION_CCITTFAX3, PREDICTOR_NONE, 1, 1, PLANARCONFIG_CONTIG, GROUP3OPT_2DENCODING},
    {"Group4", COMPRESSION_CCITTFAX4, PREDICTOR_NONE, 1, 1, PLANARCONFIG_CONTIG, 0},
    // Bits reversed on the way to and from the file.
    {"None8FillOrder2", COMPRESSION_NONE, PREDICTOR_NONE, 8, 1, PLANARCONFIG_CONTIG, 0, FILLORDER_LSB2MSB},
    {"Lzw8FillOrder2", COMPRESSION_LZW, PREDICTOR_NONE, 8, 1, PLANARCONFIG_CONTIG, 0, FILLORDER_LSB2MSB},
    {"Group3TwoDFillOrder2", COMPRESSION_CCITTFAX3, PREDICTOR_NONE, 1, 1, PLANARCONFIG_CONTIG, GROUP3OPT_2DENCODING,
     FILLORDER_LSB2MSB},
};

// The image: 100 pixels across (a bilevel row is not a whole number of
// bytes), 45 rows in strips of 8 (the last strip of each plane is short) or
// in 32 x 16 tiles (those on the right and bottom edges stick out).
constexpr uint32_t kWidth = 100;
constexpr uint32_t kHeight = 45;
constexpr uint32_t kRowsPerStrip = 8;
constexpr uint32_t kTileWidth = 32;
constexpr uint32_t kTileLength = 16;
// Rows, strips or tiles handled before the counting starts: two strips'
// worth of rows, two strips, two tiles.
constexpr uint32_t kWarmUpUnits = 2;

uint32_t ceilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// A sample that repeats every kTileWidth columns and every `period` rows,
// with short runs and steps, so that every codec has real work to do. The
// planes differ only where they cannot change an encoded size.
uint32_t sample(const Codec& c, uint32_t x, uint32_t y, uint32_t ch, uint32_t period) {
    const uint32_t px = x % kTileWidth, py = y % period;
    if (c.bits == 1)
        return ((px / 3 + py) % 5 == 0 || (px + 2 * py) % 11 == 0) ? 1 : 0;
    const uint32_t v = (px * 7 + py * 13 + (px / 4) * (py % 3)) & 0xFF;
    const uint32_t plane = c.planar == PLANARCONFIG_SEPARATE ? 0 : ch * 50;
    return c.bits == 16 ? ((v + plane) & 0xFF) << 8 | ((px * py) & 0xFF) : (v + plane) & 0xFF;
}

// `npix` pixels of row y from column x0 of one plane (or of all samples when
// contiguous), as stored: 16-bit samples in the machine's order, bilevel
// pixels first in the most significant bit.
Bytes pixels(const Codec& c, uint32_t y, uint32_t x0, uint32_t npix, uint32_t period) {
    const uint32_t chans = c.planar == PLANARCONFIG_SEPARATE ? 1 : c.spp;
    Bytes out((uint64_t{npix} * chans * c.bits + 7) / 8, 0);
    for (uint32_t i = 0; i < npix; ++i)
        for (uint32_t k = 0; k < chans; ++k) {
            const uint32_t v = sample(c, x0 + i, y, k, period);
            const uint32_t at = i * chans + k;
            if (c.bits == 1)
                out[at / 8] |= static_cast<uint8_t>(v << (7 - at % 8));
            else if (c.bits == 8)
                out[at] = static_cast<uint8_t>(v);
            else {
                const auto v16 = static_cast<uint16_t>(v);
                std::memcpy(&out[2 * at], &v16, 2);
            }
        }
    return out;
}

struct Layout {
    Access access;
    uint32_t planes;
    uint32_t perPlane; // strips or tiles of one plane
    uint32_t units() const { return access == Access::Scanlines ? kHeight * planes : perPlane * planes; }
};

Layout layoutOf(const Codec& c, Access access) {
    const uint32_t planes = c.planar == PLANARCONFIG_SEPARATE ? c.spp : 1;
    const uint32_t perPlane = access == Access::Tiles ? ceilDiv(kWidth, kTileWidth) * ceilDiv(kHeight, kTileLength)
                                                      : ceilDiv(kHeight, kRowsPerStrip);
    return {access, planes, perPlane};
}

// The bytes of one scanline, strip or tile, by its number in reading order.
Bytes unitBytes(const Codec& c, const Layout& l, uint32_t unit) {
    if (l.access == Access::Scanlines)
        return pixels(c, unit % kHeight, 0, kWidth, kRowsPerStrip);
    Bytes out;
    const uint32_t inPlane = unit % l.perPlane;
    if (l.access == Access::Strips) {
        const uint32_t first = inPlane * kRowsPerStrip;
        for (uint32_t y = first; y < std::min(kHeight, first + kRowsPerStrip); ++y) {
            const Bytes row = pixels(c, y, 0, kWidth, kRowsPerStrip);
            out.insert(out.end(), row.begin(), row.end());
        }
        return out;
    }
    const uint32_t across = ceilDiv(kWidth, kTileWidth);
    const uint32_t x0 = inPlane % across * kTileWidth, y0 = inPlane / across * kTileLength;
    for (uint32_t y = y0; y < y0 + kTileLength; ++y) {
        const Bytes row = pixels(c, y, x0, kTileWidth, kTileLength);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

void describe(TIFF* tif, const Codec& c, Access access) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, int{c.bits});
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, int{c.spp});
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, int{c.planar});
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 c.bits == 1 ? PHOTOMETRIC_MINISWHITE : c.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, int{c.compression}), 1);
    if (c.predictor != PREDICTOR_NONE)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, int{c.predictor});
    if (c.group3Options != 0)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, c.group3Options);
    TIFFSetField(tif, TIFFTAG_FILLORDER, int{c.fillOrder});
    if (access == Access::Tiles) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTileWidth);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, kTileLength);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    }
}

// Calls of the memory routines made by `step` for units first..units-1,
// after `step` has run for the units before `first` uncounted.
template <class Step>
uint64_t callsAfterWarmUp(uint32_t units, uint32_t first, Step step) {
    uint64_t before = 0;
    for (uint32_t i = 0; i < units; ++i) {
        if (i == first)
            before = quelva::allocationCalls();
        if (!step(i))
            return UINT64_MAX;
    }
    return quelva::allocationCalls() - before;
}

uint32_t warmUp(const Layout& l) { return l.access == Access::Scanlines ? kWarmUpUnits * kRowsPerStrip : kWarmUpUnits; }

using Param = std::tuple<Codec, Access>;

class SteadyStateAlloc : public testing::TestWithParam<Param> {
protected:
    const Codec& codec() const { return std::get<0>(GetParam()); }
    Access access() const { return std::get<1>(GetParam()); }
    Layout layout() const { return layoutOf(codec(), access()); }

    // Writes every unit of the image, counting the calls after the warm-up;
    // the file, or nothing after a failure.
    Bytes write(uint64_t& calls) const {
        const Codec& c = codec();
        const Layout l = layout();
        MemoryTiff out(Bytes{}, false, "steady.tif", "w");
        TIFF* tif = out.get();
        EXPECT_NE(tif, nullptr);
        if (!tif)
            return {};
        describe(tif, c, access());
        // Prepared beforehand, each unit in its own copy: the predictor
        // works on what it is given.
        std::vector<Bytes> units;
        for (uint32_t i = 0; i < l.units(); ++i)
            units.push_back(unitBytes(c, l, i));
        calls = callsAfterWarmUp(l.units(), warmUp(l), [&](uint32_t i) {
            Bytes& b = units[i];
            const auto n = static_cast<int32_t>(b.size());
            switch (l.access) {
            case Access::Scanlines:
                return TIFFWriteScanline(tif, b.data(), i % kHeight, static_cast<uint16_t>(i / kHeight)) == 1;
            case Access::Strips:
                return TIFFWriteEncodedStrip(tif, i, b.data(), n) == n;
            case Access::Tiles:
                return TIFFWriteEncodedTile(tif, i, b.data(), n) == n;
            }
            return false;
        });
        EXPECT_NE(calls, UINT64_MAX) << "a write failed";
        EXPECT_EQ(TIFFWriteDirectory(tif), 1);
        return out.bytes();
    }

    // Reads every unit back, counting the calls after the warm-up, and
    // checks what was read.
    uint64_t read(const Bytes& file, bool mapped) const {
        const Codec& c = codec();
        const Layout l = layout();
        MemoryTiff in(file, mapped);
        TIFF* tif = in.get();
        EXPECT_NE(tif, nullptr);
        if (!tif)
            return UINT64_MAX;
        // Each unit into its own buffer, compared after the counting.
        std::vector<Bytes> got;
        for (uint32_t i = 0; i < l.units(); ++i)
            got.emplace_back(unitBytes(c, l, i).size());
        const uint64_t calls = callsAfterWarmUp(l.units(), warmUp(l), [&](uint32_t i) {
            Bytes& b = got[i];
            const auto n = static_cast<int32_t>(b.size());
            switch (l.access) {
            case Access::Scanlines:
                return TIFFReadScanline(tif, b.data(), i % kHeight, static_cast<uint16_t>(i / kHeight)) == 1;
            case Access::Strips:
                return TIFFReadEncodedStrip(tif, i, b.data(), -1) == n;
            case Access::Tiles:
                return TIFFReadEncodedTile(tif, i, b.data(), -1) == n;
            }
            return false;
        });
        EXPECT_NE(calls, UINT64_MAX) << "a read failed";
        for (uint32_t i = 0; i < l.units() && calls != UINT64_MAX; ++i)
            EXPECT_EQ(firstDifference(unitBytes(c, l, i), got[i]), "") << accessName(l.access) << " " << i;
        return calls;
    }
};

TEST_P(SteadyStateAlloc, WritingAndReadingAllocateNothingAfterTheFirstUnits) {
    uint64_t writeCalls = UINT64_MAX;
    const Bytes file = write(writeCalls);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(writeCalls, 0u) << "allocations while writing after the warm-up";
    for (bool mapped : {false, true})
        EXPECT_EQ(read(file, mapped), 0u) << "allocations while reading after the warm-up, mapped " << mapped;
}

std::string paramName(const testing::TestParamInfo<Param>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + accessName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Codecs, SteadyStateAlloc,
                         testing::Combine(testing::ValuesIn(kCodecs),
                                          testing::Values(Access::Scanlines, Access::Strips, Access::Tiles)),
                         paramName);

// ---- Files of the other byte order ------------------------------------------------

// 16-bit samples are swapped on the way out of the codec. The file is made
// without the library's writer of 16-bit data: the samples' bytes, swapped,
// are written as an 8-bit image of twice the samples with the same codec
// (none, LZW and PackBits code a byte stream, whatever the sample size), and
// its stored strips go into a file of the other byte order.
class OtherByteOrder : public testing::TestWithParam<uint16_t> {};

TEST_P(OtherByteOrder, ReadingAllocatesNothingAfterTheFirstStrip) {
    const bool big = machineIsBigEndian();
    const Codec wide{"", GetParam(), PREDICTOR_NONE, 16, 1, PLANARCONFIG_CONTIG, 0};
    const Codec bytes{"", GetParam(), PREDICTOR_NONE, 8, 2, PLANARCONFIG_CONTIG, 0};
    const Layout l = layoutOf(wide, Access::Strips);
    MemoryTiff out(Bytes{}, false, "swapped.tif", "w");
    describe(out.get(), bytes, Access::Strips);
    for (uint32_t i = 0; i < l.units(); ++i) {
        Bytes b = unitBytes(wide, l, i);
        for (size_t k = 0; k + 1 < b.size(); k += 2)
            std::swap(b[k], b[k + 1]);
        ASSERT_EQ(TIFFWriteEncodedStrip(out.get(), i, b.data(), static_cast<int32_t>(b.size())),
                  static_cast<int32_t>(b.size()));
    }
    ASSERT_EQ(TIFFWriteDirectory(out.get()), 1);
    MemoryTiff written(out.bytes());
    std::vector<Bytes> strips;
    for (uint32_t i = 0; i < l.units(); ++i) {
        strips.emplace_back(TIFFStripSize(written.get()) * 2);
        const int32_t n = TIFFReadRawStrip(written.get(), i, strips.back().data(), -1);
        ASSERT_GT(n, 0);
        strips.back().resize(static_cast<size_t>(n));
    }
    ImageSpec shape;
    shape.width = kWidth;
    shape.height = kHeight;
    shape.bits = 16;
    shape.rowsPerStrip = kRowsPerStrip;
    const Bytes file = encodedStripFile(shape, GetParam(), strips, big ? ByteOrder::Little : ByteOrder::Big);

    for (Access access : {Access::Scanlines, Access::Strips}) {
        SCOPED_TRACE(accessName(access));
        const Layout reading = layoutOf(wide, access);
        for (bool mapped : {false, true}) {
            MemoryTiff in(file, mapped);
            ASSERT_TRUE(in);
            std::vector<Bytes> got;
            for (uint32_t i = 0; i < reading.units(); ++i)
                got.emplace_back(unitBytes(wide, reading, i).size());
            const uint64_t calls = callsAfterWarmUp(reading.units(), warmUp(reading), [&](uint32_t i) {
                Bytes& b = got[i];
                if (access == Access::Scanlines)
                    return TIFFReadScanline(in.get(), b.data(), i, 0) == 1;
                return TIFFReadEncodedStrip(in.get(), i, b.data(), -1) == static_cast<int32_t>(b.size());
            });
            EXPECT_EQ(calls, 0u) << "mapped " << mapped;
            for (uint32_t i = 0; i < reading.units() && calls != UINT64_MAX; ++i)
                EXPECT_EQ(firstDifference(unitBytes(wide, reading, i), got[i]), "") << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, OtherByteOrder, testing::Values(COMPRESSION_NONE, COMPRESSION_LZW,
                                                                 COMPRESSION_PACKBITS));

// ---- CCITT RLE and RLE/W (decoding only) ----------------------------------------------

// Every row is white 10, black 3, white 87 (modified Huffman codes from
// the code tables), aligned to a byte (RLE) or a 16-bit word (RLE/W).
class CcittRleSteadyState : public testing::TestWithParam<uint16_t> {};

TEST_P(CcittRleSteadyState, ReadingAllocatesNothingAfterTheFirstStrip) {
    const bool words = GetParam() == COMPRESSION_CCITTRLEW;
    const std::string row = "00111" "10" "11011" "0000100";
    std::string padded = row;
    padded.resize((row.size() + (words ? 15 : 7)) / (words ? 16 : 8) * (words ? 16 : 8), '0');
    std::vector<Bytes> strips;
    for (uint32_t first = 0; first < kHeight; first += kRowsPerStrip) {
        std::string bits;
        for (uint32_t y = first; y < std::min(kHeight, first + kRowsPerStrip); ++y)
            bits += padded;
        strips.push_back(fax::bitBytes(bits));
    }
    fax::FaxLayout layout;
    layout.compression = GetParam();
    layout.rowsPerStrip = kRowsPerStrip;
    const Bytes file = fax::faxFile(layout, kWidth, kHeight, strips);
    Bytes expectedRow((kWidth + 7) / 8, 0);
    expectedRow[1] = 0x38; // pixels 10 to 12

    for (Access access : {Access::Scanlines, Access::Strips})
        for (bool mapped : {false, true}) {
            SCOPED_TRACE(testing::Message() << accessName(access) << " mapped " << mapped);
            MemoryTiff in(file, mapped);
            ASSERT_TRUE(in);
            const uint32_t units = access == Access::Scanlines ? kHeight : ceilDiv(kHeight, kRowsPerStrip);
            const uint32_t first = access == Access::Scanlines ? kWarmUpUnits * kRowsPerStrip : kWarmUpUnits;
            std::vector<Bytes> got;
            for (uint32_t i = 0; i < units; ++i) {
                const uint32_t rows =
                    access == Access::Scanlines ? 1 : std::min(kRowsPerStrip, kHeight - i * kRowsPerStrip);
                got.emplace_back(rows * expectedRow.size());
            }
            const uint64_t calls = callsAfterWarmUp(units, first, [&](uint32_t i) {
                Bytes& b = got[i];
                if (access == Access::Scanlines)
                    return TIFFReadScanline(in.get(), b.data(), i, 0) == 1;
                return TIFFReadEncodedStrip(in.get(), i, b.data(), -1) == static_cast<int32_t>(b.size());
            });
            EXPECT_EQ(calls, 0u);
            for (uint32_t i = 0; i < units && calls != UINT64_MAX; ++i)
                for (size_t at = 0; at < got[i].size(); at += expectedRow.size())
                    ASSERT_EQ(Bytes(got[i].begin() + static_cast<long>(at),
                                    got[i].begin() + static_cast<long>(at + expectedRow.size())),
                              expectedRow)
                        << i;
        }
}

INSTANTIATE_TEST_SUITE_P(Rle, CcittRleSteadyState, testing::Values(COMPRESSION_CCITTRLE, COMPRESSION_CCITTRLEW));

// ---- An image that grows as its rows come ------------------------------------------

// With ImageLength 0 every new strip extends the strip arrays; they grow
// geometrically, so writing n strips reallocates them about log2(n) times
// (two arrays each time) instead of once per strip.
TEST(SteadyStateAllocGrowing, StripArraysGrowGeometrically) {
    constexpr uint32_t kRows = 4096;
    MemoryTiff out(Bytes{}, false, "grow.tif", "w");
    TIFF* tif = out.get();
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
    Bytes row(8);
    const uint64_t calls = callsAfterWarmUp(kRows, kWarmUpUnits, [&](uint32_t y) {
        row.assign(8, static_cast<uint8_t>(y));
        return TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    });
    EXPECT_LE(calls, 2u * 13u); // 2 arrays x (log2(4096) + 1) growths
    EXPECT_EQ(tif->tif_dir.td_nstrips, kRows);
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);

    MemoryTiff in(out.bytes());
    ASSERT_TRUE(in);
    uint32_t strips = 0;
    uint32_t* counts = nullptr;
    ASSERT_EQ(TIFFGetField(in.get(), TIFFTAG_STRIPBYTECOUNTS, &counts), 1);
    strips = in.get()->tif_dir.td_nstrips;
    ASSERT_EQ(strips, kRows);
    EXPECT_EQ(std::count(counts, counts + strips, 8u), kRows);
    for (uint32_t y : {0u, 1u, 1000u, kRows - 1}) {
        ASSERT_EQ(TIFFReadScanline(in.get(), row.data(), y, 0), 1);
        EXPECT_EQ(row, Bytes(8, static_cast<uint8_t>(y))) << y;
    }
}

// ---- Stored bytes and tiles by pixel ----------------------------------------------

// Strips as stored, and tiles addressed by a pixel, go through the same
// loops without a codec's help or with the tile computed from coordinates.
TEST(SteadyStateAllocRaw, RawStripsAndTilesByPixel) {
    const Codec c = kCodecs[0];
    for (Access access : {Access::Strips, Access::Tiles}) {
        SCOPED_TRACE(accessName(access));
        const Layout l = layoutOf(c, access);
        const uint32_t across = ceilDiv(kWidth, kTileWidth);
        std::vector<Bytes> units;
        for (uint32_t i = 0; i < l.units(); ++i)
            units.push_back(unitBytes(c, l, i));
        MemoryTiff out(Bytes{}, false, "raw.tif", "w");
        describe(out.get(), c, access);
        const uint64_t writeCalls = callsAfterWarmUp(l.units(), warmUp(l), [&](uint32_t i) {
            Bytes& b = units[i];
            if (access == Access::Tiles)
                return TIFFWriteTile(out.get(), b.data(), i % across * kTileWidth, i / across * kTileLength, 0, 0) ==
                       static_cast<int32_t>(b.size());
            return TIFFWriteRawStrip(out.get(), i, b.data(), static_cast<int32_t>(b.size())) ==
                   static_cast<int32_t>(b.size());
        });
        EXPECT_EQ(writeCalls, 0u);
        ASSERT_EQ(TIFFWriteDirectory(out.get()), 1);

        for (bool mapped : {false, true}) {
            MemoryTiff in(out.bytes(), mapped);
            std::vector<Bytes> got;
            for (const Bytes& u : units)
                got.emplace_back(u.size());
            const uint64_t readCalls = callsAfterWarmUp(l.units(), warmUp(l), [&](uint32_t i) {
                Bytes& b = got[i];
                if (access == Access::Tiles)
                    return TIFFReadTile(in.get(), b.data(), i % across * kTileWidth + 1, i / across * kTileLength + 1,
                                        0, 0) == static_cast<int32_t>(b.size());
                return TIFFReadRawStrip(in.get(), i, b.data(), -1) == static_cast<int32_t>(b.size());
            });
            EXPECT_EQ(readCalls, 0u) << "mapped " << mapped;
            EXPECT_EQ(got, units);
        }
    }
}

// The counter sees the memory routines themselves.
TEST(AllocationCalls, CountsEveryMallocAndReallocCall) {
    const uint64_t before = quelva::allocationCalls();
    void* p = _TIFFmalloc(16);
    p = _TIFFrealloc(p, 64);
    _TIFFfree(p);
    EXPECT_EQ(quelva::allocationCalls() - before, 2u);
}

} // namespace
