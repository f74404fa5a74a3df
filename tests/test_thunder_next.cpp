// ThunderScan and NeXT decoding, through the ordinary read path: the worked
// examples, round trips through test-only encoders (whole strips and row by
// row), streams that run past the row or the data, requests that end inside a
// row; and JPEG images, refused by the placeholders on every path.
#include "capture.h"
#include "tiff_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using quelva_test::Bytes;
using quelva_test::MemoryTiff;
using quelva_test::MessageCapture;
using quelva_test::TiffBuilder;

TiffBuilder::Dir& describe(TiffBuilder& b, uint16_t compression, uint16_t bps, uint32_t width, uint32_t length) {
    auto& d = b.addDirectory();
    d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {width}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {length});
    d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {bps}).add(TIFFTAG_COMPRESSION, TIFF_SHORT, {compression});
    d.add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {PHOTOMETRIC_MINISBLACK});
    return d;
}

// One stripped (or tiled) image of one sample per pixel.
Bytes imageFile(uint16_t compression, uint16_t bps, uint32_t width, uint32_t length, const std::vector<Bytes>& blocks,
                uint32_t rowsPerStrip = 0, uint32_t tile = 0) {
    TiffBuilder b;
    auto& d = describe(b, compression, bps, width, length);
    if (rowsPerStrip)
        d.add(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {rowsPerStrip});
    if (tile)
        d.add(TIFFTAG_TILEWIDTH, TIFF_LONG, {tile}).add(TIFFTAG_TILELENGTH, TIFF_LONG, {tile});
    b.addStrips(d, blocks, TIFF_LONG, tile != 0);
    return b.build();
}

// One strip whose stored bytes are `coded`, followed in the file by `tail`:
// bytes outside the strip that would complete the row if a decoder read them.
// Opened mapped, the strip is decoded in place, so the tail is really there.
Bytes fileWithTail(uint16_t compression, uint16_t bps, uint32_t width, uint32_t length, const Bytes& coded,
                   const Bytes& tail) {
    TiffBuilder b;
    auto& d = describe(b, compression, bps, width, length);
    Bytes blob = coded;
    blob.insert(blob.end(), tail.begin(), tail.end());
    const uint32_t offset = b.addBlob(blob);
    d.add(TIFFTAG_STRIPOFFSETS, TIFF_LONG, {offset});
    d.add(TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, {static_cast<uint32_t>(coded.size())});
    return b.build();
}

// Pixels of `bits` bits packed most significant first, each row on a byte.
Bytes pack(const std::vector<std::vector<uint8_t>>& rows, unsigned bits) {
    Bytes out;
    for (const auto& row : rows) {
        unsigned acc = 0, n = 0;
        for (uint8_t p : row) {
            acc = (acc << bits) | p;
            if ((n += bits) == 8) {
                out.push_back(static_cast<uint8_t>(acc));
                acc = n = 0;
            }
        }
        if (n)
            out.push_back(static_cast<uint8_t>(acc << (8 - n)));
    }
    return out;
}

struct Decoded {
    int32_t result;
    Bytes bytes;
    std::vector<std::string> errors;
};

// Decodes strip 0 asking for `size` bytes into a buffer with guard bytes after
// it, and checks that the guard survives.
Decoded decodeStrip(const Bytes& file, int32_t size, uint32_t capacity, bool mapped = false) {
    MessageCapture cap;
    MemoryTiff t(file, mapped);
    EXPECT_TRUE(t) << cap.firstError();
    Decoded d{-1, Bytes(capacity + 16, 0x5A), {}};
    if (t)
        d.result = TIFFReadEncodedStrip(t.get(), 0, d.bytes.data(), size);
    for (size_t i = capacity; i < d.bytes.size(); ++i)
        EXPECT_EQ(d.bytes[i], 0x5A) << "byte " << i << " written past the request";
    d.bytes.resize(d.result > 0 ? static_cast<size_t>(d.result) : capacity);
    for (const auto& m : cap.errors)
        d.errors.push_back(m.module + ": " + m.text);
    return d;
}

// ---- Test-only encoders ------------------------------------------------------------

// ThunderScan: runs of the last pixel, three small 2-bit deltas, two 3-bit
// deltas (the second may be the no-pixel code), or a raw pixel, whichever
// covers the most pixels next.
Bytes thunderEncode(const std::vector<std::vector<uint8_t>>& rows) {
    auto wrap = [](int d) { return ((d + 8) & 15) - 8; };
    constexpr int two[] = {0, 1, -1};
    constexpr unsigned twoCode[] = {0, 1, 3};
    Bytes out;
    for (const auto& row : rows) {
        unsigned last = 0;
        size_t i = 0;
        auto delta = [&](size_t k) { return wrap(int(row[k]) - int(last)); };
        while (i < row.size()) {
            size_t run = 0;
            while (i + run < row.size() && row[i + run] == last && run < 63)
                ++run;
            if (run >= 2) {
                out.push_back(static_cast<uint8_t>(run));
                i += run;
                continue;
            }
            // Up to three deltas of -1..1, each from the pixel before it.
            unsigned code = 0x40, n = 0, prev = last;
            for (; n < 3 && i + n < row.size(); ++n) {
                const int d = wrap(int(row[i + n]) - int(prev));
                const auto* it = std::find(std::begin(two), std::end(two), d);
                if (it == std::end(two))
                    break;
                code |= twoCode[it - two] << (4 - 2 * n);
                prev = row[i + n];
            }
            if (n >= 2) {
                for (unsigned k = n; k < 3; ++k)
                    code |= 2u << (4 - 2 * k); // no pixel
                out.push_back(static_cast<uint8_t>(code));
                last = prev;
                i += n;
                continue;
            }
            const int d1 = delta(i);
            if (d1 >= -3 && d1 <= 3) {
                unsigned c = 0x80 | (unsigned(d1 & 7) << 3);
                last = row[i++];
                const int d2 = i < row.size() ? delta(i) : 99;
                if (d2 >= -3 && d2 <= 3) {
                    c |= unsigned(d2 & 7);
                    last = row[i++];
                } else {
                    c |= 4; // no pixel
                }
                out.push_back(static_cast<uint8_t>(c));
                continue;
            }
            out.push_back(static_cast<uint8_t>(0xC0 | row[i]));
            last = row[i++];
        }
    }
    return out;
}

// NeXT: row r is coded as a literal row, a literal span of its bytes from
// the first to the last that is not 0xFF, or runs, by r mod 3.
Bytes nextEncode(const std::vector<std::vector<uint8_t>>& rows) {
    Bytes out;
    for (size_t r = 0; r < rows.size(); ++r) {
        const Bytes bytes = pack({rows[r]}, 2);
        if (r % 3 == 0) {
            out.push_back(0x00);
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else if (r % 3 == 1) {
            const auto first = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0xFF; });
            const auto last = std::find_if(bytes.rbegin(), bytes.rend(), [](uint8_t b) { return b != 0xFF; }).base();
            const uint32_t off = static_cast<uint32_t>(first - bytes.begin());
            const uint32_t len = first < last ? static_cast<uint32_t>(last - first) : 0;
            out.insert(out.end(), {0x40, uint8_t(off >> 8), uint8_t(off), uint8_t(len >> 8), uint8_t(len)});
            out.insert(out.end(), first, first + len);
        } else {
            const auto& px = rows[r];
            for (size_t i = 0; i < px.size();) {
                size_t n = 1;
                while (i + n < px.size() && px[i + n] == px[i] && n < 63)
                    ++n;
                // Count 0 would be the literal codes 0x00 and 0x40 only for grey 0 and 1.
                out.push_back(static_cast<uint8_t>((px[i] << 6) | n));
                i += n;
            }
        }
    }
    return out;
}

// Rows of pixels that change slowly, with runs and jumps, so every code kind
// of both encoders comes up.
std::vector<std::vector<uint8_t>> randomRows(uint32_t width, uint32_t rows, unsigned maxPixel, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::vector<uint8_t>> out(rows, std::vector<uint8_t>(width));
    for (auto& row : out) {
        unsigned p = gen() % (maxPixel + 1);
        for (auto& px : row) {
            const unsigned roll = gen() % 10;
            if (roll < 3)
                p = (p + 1) % (maxPixel + 1);
            else if (roll < 5)
                p = (p + maxPixel) % (maxPixel + 1);
            else if (roll == 5)
                p = gen() % (maxPixel + 1);
            px = static_cast<uint8_t>(p);
        }
    }
    // A white row, which the NeXT span codes with length 0.
    if (rows > 4)
        std::fill(out[4].begin(), out[4].end(), uint8_t(maxPixel));
    return out;
}

// ---- Worked examples -----------------------------------------------------------------

struct Example {
    const char* name;
    uint16_t compression;
    uint32_t width;
    Bytes coded;
    Bytes decoded;
};

TEST(VendorCodecs, WorkedExamples) {
    const std::vector<Example> cases = {
        {"thunder raw 7, run of 4", COMPRESSION_THUNDERSCAN, 5, {0xC7, 0x04}, {0x77, 0x77, 0x70}},
        {"thunder two-bit deltas 0, +1, none after 5", COMPRESSION_THUNDERSCAN, 3, {0xC5, 0x46}, {0x55, 0x60}},
        {"thunder two-bit delta -1 wraps", COMPRESSION_THUNDERSCAN, 2, {0x7E}, {0xFE}},
        {"thunder three-bit deltas +3, -2", COMPRESSION_THUNDERSCAN, 3, {0xC4, 0x9E}, {0x47, 0x50}},
        {"thunder three-bit +2 and no pixel", COMPRESSION_THUNDERSCAN, 1, {0x94}, {0x20}},
        {"thunder run after an odd pixel count", COMPRESSION_THUNDERSCAN, 4, {0xC3, 0x03}, {0x33, 0x33}},
        {"thunder run of 0 adds nothing", COMPRESSION_THUNDERSCAN, 2, {0xC1, 0x00, 0xC2}, {0x12}},
        {"next runs", COMPRESSION_NEXT, 8, {0x04, 0x84}, {0x00, 0xAA}},
        {"next one run", COMPRESSION_NEXT, 8, {0xC8}, {0xFF, 0xFF}},
        {"next runs ending inside a byte", COMPRESSION_NEXT, 6, {0x43, 0x83}, {0x56, 0xA0}},
        {"next literal row", COMPRESSION_NEXT, 7, {0x00, 0x12, 0x34}, {0x12, 0x34}},
        {"next literal span", COMPRESSION_NEXT, 16, {0x40, 0x00, 0x01, 0x00, 0x02, 0xAB, 0xCD},
         {0xFF, 0xAB, 0xCD, 0xFF}},
    };
    for (const Example& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t bps = c.compression == COMPRESSION_NEXT ? 2 : 4;
        const Decoded d = decodeStrip(imageFile(c.compression, bps, c.width, 1, {c.coded}), -1,
                                      static_cast<uint32_t>(c.decoded.size()));
        EXPECT_EQ(d.result, static_cast<int32_t>(c.decoded.size()));
        EXPECT_EQ(d.bytes, c.decoded);
        EXPECT_TRUE(d.errors.empty()) << d.errors.front();
    }
}

// ---- Round trips ---------------------------------------------------------------------

struct Codec {
    const char* name;
    uint16_t compression;
    unsigned bits;
    Bytes (*encode)(const std::vector<std::vector<uint8_t>>&);
};

const Codec kCodecs[] = {
    {"thunder", COMPRESSION_THUNDERSCAN, 4, thunderEncode},
    {"next", COMPRESSION_NEXT, 2, nextEncode},
};

// Whole strips, and the same strips row by row, give the packed pixels back.
TEST(VendorCodecs, RoundTripWholeAndRowByRow) {
    for (const Codec& codec : kCodecs)
        for (uint32_t width : {1u, 2u, 5u, 17u, 64u, 301u}) {
            SCOPED_TRACE(testing::Message() << codec.name << ", width " << width);
            constexpr uint32_t kRows = 9, kRowsPerStrip = 4;
            const auto rows = randomRows(width, kRows, (1u << codec.bits) - 1, width);
            std::vector<Bytes> strips;
            for (uint32_t r = 0; r < kRows; r += kRowsPerStrip)
                strips.push_back(codec.encode({rows.begin() + r, rows.begin() + std::min(kRows, r + kRowsPerStrip)}));
            MessageCapture cap;
            MemoryTiff t(imageFile(codec.compression, static_cast<uint16_t>(codec.bits), width, kRows, strips,
                                   kRowsPerStrip));
            ASSERT_TRUE(t) << cap.firstError();
            const uint32_t scanline = TIFFScanlineSize(t.get());
            Bytes whole(scanline * kRows), byRow(scanline * kRows);
            int32_t got = 0;
            for (uint32_t s = 0; s < strips.size(); ++s)
                got += TIFFReadEncodedStrip(t.get(), s, whole.data() + s * kRowsPerStrip * scanline, -1);
            EXPECT_EQ(got, static_cast<int32_t>(whole.size()));
            for (uint32_t r = 0; r < kRows; ++r)
                EXPECT_EQ(TIFFReadScanline(t.get(), byRow.data() + r * scanline, r, 0), 1) << "row " << r;
            const Bytes expected = pack(rows, codec.bits);
            EXPECT_EQ(whole, expected);
            EXPECT_EQ(byRow, expected);
            EXPECT_EQ(cap.firstError(), "");
        }
}

// A request that ends inside a row decodes that row but stores only what was
// asked for; for NeXT the row cut is a literal row, a literal span and runs.
TEST(VendorCodecs, RequestEndingInsideARowWritesOnlyTheRequest) {
    for (const Codec& codec : kCodecs)
        for (uint32_t cutRow = 0; cutRow < 3; ++cutRow) {
            SCOPED_TRACE(testing::Message() << codec.name << ", cut in row " << cutRow);
            const auto rows = randomRows(20, 3, (1u << codec.bits) - 1, 11);
            const Bytes expected = pack(rows, codec.bits);
            const uint32_t scanline = static_cast<uint32_t>(expected.size() / 3);
            const int32_t size = static_cast<int32_t>(cutRow * scanline + 3);
            const Bytes file = imageFile(codec.compression, static_cast<uint16_t>(codec.bits), 20, 3, {codec.encode(rows)});
            const Decoded d = decodeStrip(file, size, static_cast<uint32_t>(size));
            EXPECT_EQ(d.result, size);
            EXPECT_EQ(d.bytes, Bytes(expected.begin(), expected.begin() + size));
        }
}

// ---- Streams that run past the row or the data ---------------------------------------------

struct BadStream {
    const char* name;
    uint16_t compression;
    uint32_t width;
    Bytes coded;
    Bytes tail; // follows the strip in the file and would complete the row
    const char* error;
};

TEST(VendorCodecs, StreamsThatDoNotFitTheRowFail) {
    const std::vector<BadStream> cases = {
        {"thunder data end early", COMPRESSION_THUNDERSCAN, 5, {0xC7}, {0x04},
         "ThunderDecode: Not enough data at scanline 0 (1 != 5)"},
        {"thunder run past the row", COMPRESSION_THUNDERSCAN, 5, {0xC7, 0x3F}, {},
         "ThunderDecode: Too much data at scanline 0 (64 != 5)"},
        {"thunder deltas past the row", COMPRESSION_THUNDERSCAN, 2, {0xC1, 0x45}, {},
         "ThunderDecode: Too much data at scanline 0 (4 != 2)"},
        {"next literal row short", COMPRESSION_NEXT, 8, {0x00, 0x12}, {0x34}, "NeXTDecode: Not enough data for scanline 0"},
        {"next span header cut", COMPRESSION_NEXT, 8, {0x40, 0x00, 0x00}, {0x00, 0x00},
         "NeXTDecode: Not enough data for scanline 0"},
        {"next span data cut", COMPRESSION_NEXT, 8, {0x40, 0x00, 0x00, 0x00, 0x02, 0x11}, {0x22},
         "NeXTDecode: Not enough data for scanline 0"},
        {"next span past the row", COMPRESSION_NEXT, 8, {0x40, 0x00, 0x01, 0x00, 0x02, 0x11, 0x22}, {},
         "NeXTDecode: Not enough data for scanline 0"},
        {"next span offset far past the row", COMPRESSION_NEXT, 8, {0x40, 0xFF, 0xFF, 0x00, 0x01, 0x11}, {},
         "NeXTDecode: Not enough data for scanline 0"},
        {"next runs end early", COMPRESSION_NEXT, 8, {0x43}, {0xC5}, "NeXTDecode: Not enough data for scanline 0"},
    };
    for (const BadStream& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t bps = c.compression == COMPRESSION_NEXT ? 2 : 4;
        const uint32_t scanline = (c.width * bps + 7) / 8;
        const Decoded d = decodeStrip(fileWithTail(c.compression, bps, c.width, 1, c.coded, c.tail), -1, scanline, true);
        EXPECT_EQ(d.result, -1);
        EXPECT_EQ(d.errors, std::vector<std::string>{std::string("mem.tif: ") + c.error});
    }
}

// Row by row, each row continues from where the last one stopped in the raw
// data and may use only what is left of it: the second row is cut short, and
// the bytes after the strip would complete it.
TEST(VendorCodecs, RowByRowStopsAtTheEndOfTheData) {
    struct Case {
        const char* name;
        uint16_t compression;
        uint32_t width;
        Bytes coded, tail;
        const char* error;
    };
    const Case cases[] = {
        {"thunder", COMPRESSION_THUNDERSCAN, 4, {0xC1, 0x03, 0xC5}, {0x03},
         "mem.tif: ThunderDecode: Not enough data at scanline 1 (1 != 4)"},
        {"next", COMPRESSION_NEXT, 8, {0x00, 0x12, 0x34, 0x00, 0x56}, {0x78},
         "mem.tif: NeXTDecode: Not enough data for scanline 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t bps = c.compression == COMPRESSION_NEXT ? 2 : 4;
        MessageCapture cap;
        MemoryTiff t(fileWithTail(c.compression, bps, c.width, 2, c.coded, c.tail), true);
        ASSERT_TRUE(t) << cap.firstError();
        Bytes row(TIFFScanlineSize(t.get()));
        EXPECT_EQ(TIFFReadScanline(t.get(), row.data(), 0, 0), 1);
        EXPECT_EQ(TIFFReadScanline(t.get(), row.data(), 1, 0), -1);
        EXPECT_EQ(cap.firstError(), c.error);
    }
}

// Runs that reach past the width store nothing beyond the row: the row's
// last byte keeps only the pixels inside it, and the next row decodes on.
TEST(VendorCodecs, NeXTRunPastTheWidthStaysInTheRow) {
    const Decoded d = decodeStrip(imageFile(COMPRESSION_NEXT, 2, 6, 2, {{0xC8, 0x00, 0x12, 0x34}}), -1, 4);
    EXPECT_EQ(d.result, 4);
    EXPECT_EQ(d.bytes, (Bytes{0xFF, 0xF0, 0x12, 0x34}));
}

// ---- Tiles ---------------------------------------------------------------------------------

TEST(VendorCodecs, ThunderScanTilesAreNotDecoded) {
    MessageCapture cap;
    MemoryTiff t(imageFile(COMPRESSION_THUNDERSCAN, 4, 16, 16, {Bytes(16, 0xC1)}, 0, 16));
    ASSERT_TRUE(t) << cap.firstError();
    Bytes tile(TIFFTileSize(t.get()));
    EXPECT_EQ(TIFFReadTile(t.get(), tile.data(), 0, 0, 0, 0), -1);
    EXPECT_EQ(cap.firstError(), "mem.tif: ThunderScan tile decoding is not implemented");
}

// A NeXT tile is coded in rows of the tile's width.
TEST(VendorCodecs, NeXTTilesDecodeInTileRows) {
    const auto rows = randomRows(16, 16, 3, 5);
    MessageCapture cap;
    MemoryTiff t(imageFile(COMPRESSION_NEXT, 2, 20, 16, {nextEncode(rows), Bytes{0xC0 | 16}}, 0, 16));
    ASSERT_TRUE(t) << cap.firstError();
    Bytes tile(TIFFTileSize(t.get()));
    ASSERT_EQ(tile.size(), 64u);
    EXPECT_EQ(TIFFReadTile(t.get(), tile.data(), 0, 0, 0, 0), 64);
    EXPECT_EQ(tile, pack(rows, 2));
    EXPECT_EQ(cap.firstError(), "");
}

// ---- JPEG ------------------------------------------------------------------------------------

TEST(JPEG, EveryReadIsRefusedByThePlaceholders) {
    MessageCapture cap;
    MemoryTiff strips(imageFile(COMPRESSION_JPEG, 8, 4, 2, {Bytes(8, 0)}));
    MemoryTiff tiles(imageFile(COMPRESSION_JPEG, 8, 16, 16, {Bytes(256, 0)}, 0, 16));
    ASSERT_TRUE(strips && tiles) << cap.firstError();
    Bytes buf(256);
    struct Case {
        const char* name;
        int result;
        const char* error;
    };
    const Case cases[] = {
        {"scanline", TIFFReadScanline(strips.get(), buf.data(), 0, 0), "mem.tif: JPEG scanline decoding is not implemented"},
        {"strip", TIFFReadEncodedStrip(strips.get(), 0, buf.data(), -1), "mem.tif: JPEG strip decoding is not implemented"},
        {"tile", TIFFReadTile(tiles.get(), buf.data(), 0, 0, 0, 0), "mem.tif: JPEG tile decoding is not implemented"},
    };
    ASSERT_EQ(cap.errors.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].result, -1);
        EXPECT_EQ(cap.errors[i].module + ": " + cap.errors[i].text, cases[i].error);
    }
    // The whole-image reader meets the same refusal on its first strip.
    cap.clear();
    uint32_t raster[8];
    std::fill(std::begin(raster), std::end(raster), 0xA5A5A5A5u);
    EXPECT_EQ(TIFFReadRGBAImage(strips.get(), 4, 2, raster, 1), 1);
    EXPECT_EQ(cap.firstError(), "mem.tif: JPEG strip decoding is not implemented");
    EXPECT_TRUE(std::all_of(std::begin(raster), std::end(raster), [](uint32_t p) { return p == 0xA5A5A5A5u; }));
}

TEST(JPEG, EveryWriteIsRefusedByThePlaceholders) {
    struct Case {
        const char* name;
        bool tiled;
        int (*write)(TIFF*, Bytes&);
        int failure;
        const char* error;
    };
    const Case cases[] = {
        {"scanline", false, [](TIFF* tif, Bytes& b) { return TIFFWriteScanline(tif, b.data(), 0, 0); }, -1,
         "mem.tif: JPEG scanline encoding is not implemented"},
        {"strip", false,
         [](TIFF* tif, Bytes& b) { return static_cast<int>(TIFFWriteEncodedStrip(tif, 0, b.data(), 16)); }, 0,
         "mem.tif: JPEG strip encoding is not implemented"},
        {"tile", true,
         [](TIFF* tif, Bytes& b) { return static_cast<int>(TIFFWriteEncodedTile(tif, 0, b.data(), 256)); }, 0,
         "mem.tif: JPEG tile encoding is not implemented"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture cap;
        MemoryTiff t(Bytes{}, false, "mem.tif", "w");
        ASSERT_TRUE(t) << cap.firstError();
        TIFF* tif = t.get();
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16u);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 16u);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        if (c.tiled) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
        }
        ASSERT_EQ(cap.firstError(), "");
        Bytes data(256, 0);
        EXPECT_EQ(c.write(tif, data), c.failure);
        EXPECT_EQ(cap.firstError(), c.error);
    }
}

} // namespace
