// The horizontal differencing predictor of the LZW codec: the differences
// stored, their accumulation on reading, the settings refused, and 16-bit
// samples of a file in the other byte order.
#include "capture.h"
#include "image_roundtrip.h"
#include "lzw_reference.h"
#include "tiff_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace quelva_test;

namespace {

// Samples as bytes: 8-bit as they are, 16-bit in the machine's order or in
// big-endian order.
Bytes sampleBytes(const std::vector<uint32_t>& samples, uint16_t bits, bool bigEndian = false) {
    Bytes out;
    for (uint32_t v : samples) {
        // The narrowing cast keeps the low eight bits, so an 8-bit value comes out as one byte
        // whatever byte order is asked for.
        if (bits == 8) {
            out.push_back(static_cast<uint8_t>(v));
        } else if (bigEndian) {
            // The shifts work on the value and not on its memory, so 0x1234 becomes the bytes 12
            // 34 on every machine.
            out.push_back(static_cast<uint8_t>(v >> 8));
            out.push_back(static_cast<uint8_t>(v));
        } else {
            // The value is narrowed before the copy because copying two bytes straight out of the
            // uint32_t would pick up its upper half on a big-endian machine.
            const auto w = static_cast<uint16_t>(v);
            uint8_t b[2];
            std::memcpy(b, &w, 2);
            out.insert(out.end(), b, b + 2);
        }
    }
    return out;
}

// The two lists have the same length and order, and the differences are already reduced modulo 2
// to the power of bits, so both can go through sampleBytes and be compared byte for byte.
struct PredictorCase {
    const char* name;
    uint16_t bits, spp, planar;
    uint32_t width, height;
    std::vector<uint32_t> samples;     // canonical order: rows of plane 0, then plane 1 ...
    std::vector<uint32_t> differences; // what is stored
};

// One strip holds the full height, so strip number and plane number coincide, which the strip
// loops of the tests rely on.
ImageSpec specOf(const PredictorCase& c) {
    ImageSpec s;
    s.width = c.width;
    s.height = c.height;
    s.bits = c.bits;
    s.spp = c.spp;
    s.planar = c.planar;
    s.rowsPerStrip = c.height;
    s.predictor = PREDICTOR_HORIZONTAL;
    return s;
}

const std::vector<PredictorCase>& predictorCases() {
    constexpr uint16_t CONTIG = PLANARCONFIG_CONTIG, SEPARATE = PLANARCONFIG_SEPARATE;
    // Each difference subtracts the same sample of the pixel to the left, and the first pixel of a
    // row is kept. In the first case 15 - 10 = 5, 18 - 20 = -2 is stored as 254, and 35 - 40 = -5
    // as 251. The list is built once and lives until the program ends, so the returned reference
    // stays valid.
    static const std::vector<PredictorCase> cases = {
        {"RGB 8-bit: each byte less the one three before", 8, 3, CONTIG, 3, 1,
         {10, 20, 30, 15, 18, 40, 255, 0, 35}, {10, 20, 30, 5, 254, 10, 240, 238, 251}},
        {"a single pixel is stored as it is", 8, 3, CONTIG, 1, 1, {7, 8, 9}, {7, 8, 9}},
        {"grey 8-bit, each row starts afresh", 8, 1, CONTIG, 3, 2, {1, 2, 3, 10, 20, 30}, {1, 1, 1, 10, 10, 10}},
        {"two samples per pixel", 8, 2, CONTIG, 3, 1, {1, 100, 3, 90, 6, 80}, {1, 100, 2, 246, 3, 246}},
        {"four samples per pixel", 8, 4, CONTIG, 2, 1, {1, 2, 3, 4, 6, 8, 10, 12}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"separate planes use stride 1", 8, 3, SEPARATE, 3, 1, {5, 7, 4, 1, 1, 1, 0, 255, 0},
         {5, 2, 253, 1, 0, 0, 0, 255, 1}},
        {"16-bit differences wrap modulo 65536", 16, 1, CONTIG, 3, 1, {0xFFFF, 0x0000, 0x0005},
         {0xFFFF, 0x0001, 0x0005}},
        {"16-bit RGB, two rows", 16, 3, CONTIG, 2, 2, {100, 200, 300, 90, 250, 300, 1000, 0, 7, 999, 1, 7},
         {100, 200, 300, 0xFFF6, 50, 0, 1000, 0, 7, 0xFFFF, 1, 0}},
        {"16-bit, two samples per pixel", 16, 2, CONTIG, 3, 1, {1, 2, 11, 0, 21, 65535},
         {1, 2, 10, 65534, 10, 65535}},
    };
    return cases;
}

// Returns the strip still encoded, as it lies in the file. The caller picks atMost large enough
// for the whole strip.
Bytes storedStrip(TIFF* tif, uint32_t strip, size_t atMost) {
    Bytes raw(atMost);
    const int32_t n = TIFFReadRawStrip(tif, strip, raw.data(), static_cast<int32_t>(raw.size()));
    // A failed read gives a negative count, which would turn into a huge size if cast directly; it
    // becomes an empty result here, and the comparison in the caller then fails.
    raw.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return raw;
}

} // namespace

// Writing stores the differences (checked by decoding the stored strip with
// the independent coder); reading a strip of differences gives the samples,
// whole and row by row.
TEST(Predictor, StoresDifferencesAndAccumulatesThem) {
    for (const PredictorCase& c : predictorCases()) {
        SCOPED_TRACE(c.name);
        const ImageSpec s = specOf(c);
        const Bytes samples = sampleBytes(c.samples, c.bits);
        const Bytes differences = sampleBytes(c.differences, c.bits);

        // First half: the library encodes the samples, and only the raw strips are taken back from
        // it, so its own decoder has no part in the check.
        const Bytes written = writeImage(s, COMPRESSION_LZW, Access::Strips, samples);
        MemoryTiff in(written);
        ASSERT_TRUE(in);
        Bytes stored;
        for (uint32_t strip = 0; strip < s.planes(); ++strip) {
            // The largest case has 24 bytes of samples, so 4096 leaves ample room for the encoded
            // strip.
            const Bytes plane = lzwDecode(storedStrip(in.get(), strip, 4096));
            // Planes are joined in strip order, which matches the order of the differences in the
            // case.
            stored.insert(stored.end(), plane.begin(), plane.end());
        }
        EXPECT_EQ(stored, differences);

        // Second half: the file is built from the expected differences instead of from what was
        // written above, so a mistake that writer and reader share cannot cancel out.
        std::vector<Bytes> strips;
        // With separate planes, nine bytes split into three strips of three: bytes 0 to 2, 3 to 5
        // and 6 to 8.
        const size_t planeBytes = differences.size() / s.planes();
        for (uint32_t p = 0; p < s.planes(); ++p)
            strips.push_back(lzwEncode(Bytes(differences.begin() + static_cast<long>(p * planeBytes),
                                              differences.begin() + static_cast<long>((p + 1) * planeBytes))));
        const Bytes file = encodedStripFile(s, COMPRESSION_LZW, strips);
        EXPECT_EQ(readImage(file, s, Access::Strips), samples);
        EXPECT_EQ(readImage(file, s, Access::Scanlines), samples);
    }
}

// Writing reads the caller's samples and leaves them as they were: the same
// buffer written as every strip, or as every row, stores the same differences
// each time.
TEST(Predictor, WritingLeavesTheCallersSamplesAlone) {
    for (const PredictorCase& c : predictorCases()) {
        if (c.planar != PLANARCONFIG_CONTIG)
            continue; // one buffer per row needs every sample of a pixel
        SCOPED_TRACE(c.name);
        ImageSpec s = specOf(c);
        // Three rows of one strip each make strip y the same as row y, so both ways of writing can
        // take the same one-row buffer.
        s.height = 3;
        s.rowsPerStrip = 1;
        // The first row of the case; every row starts afresh.
        Bytes row = sampleBytes(c.samples, c.bits);
        // A row's differences do not depend on other rows, so the first rowBytes() of each list
        // still belong together: the grey case keeps 1, 2, 3 and 1, 1, 1.
        Bytes rowDifferences = sampleBytes(c.differences, c.bits);
        row.resize(s.rowBytes());
        rowDifferences.resize(s.rowBytes());
        for (bool scanlines : {false, true}) {
            SCOPED_TRACE(scanlines ? "TIFFWriteScanline" : "TIFFWriteEncodedStrip");
            MemoryTiff out(Bytes{}, false, "mem.tif", "w");
            TIFF* tif = out.get();
            ASSERT_NE(tif, nullptr);
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, int{s.bits});
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, int{s.spp});
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
            TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
            // Each way of writing gets a fresh copy, but the copy is not renewed between rows. If
            // differencing were done in place, 1, 2, 3 would become 1, 1, 1 and the next row would
            // store 1, 0, 0.
            Bytes buf = row;
            for (uint32_t y = 0; y < s.height; ++y) {
                // The two calls report success differently: 1 for a scanline, the number of bytes
                // taken for a strip.
                if (scanlines)
                    ASSERT_EQ(TIFFWriteScanline(tif, buf.data(), y, 0), 1);
                else
                    ASSERT_EQ(TIFFWriteEncodedStrip(tif, y, buf.data(), static_cast<int32_t>(buf.size())),
                              static_cast<int32_t>(buf.size()));
                EXPECT_EQ(buf, row) << "row " << y;
            }
            // The directory has to be written before the bytes are reopened, since the reader
            // finds the strips through it.
            ASSERT_EQ(TIFFWriteDirectory(tif), 1);
            MemoryTiff in(out.bytes());
            ASSERT_TRUE(in);
            Bytes stored;
            for (uint32_t strip = 0; strip < TIFFNumberOfStrips(in.get()); ++strip) {
                const Bytes decoded = lzwDecode(storedStrip(in.get(), strip, 4096));
                stored.insert(stored.end(), decoded.begin(), decoded.end());
            }
            // The same buffer went out for each row, so the expected data is the row's differences
            // repeated height times.
            Bytes expected;
            for (uint32_t y = 0; y < s.height; ++y)
                expected.insert(expected.end(), rowDifferences.begin(), rowDifferences.end());
            EXPECT_EQ(stored, expected);
        }
    }
}

// Rows long enough for the reader to take many samples per step, with a
// tail that is no whole step: every stride the reader treats apart, 8- and
// 16-bit samples, a strip read whole and row by row.
TEST(Predictor, AccumulatesLongRows) {
    for (uint16_t bits : {8, 16})
        for (uint16_t spp = 1; spp <= 4; ++spp) {
            SCOPED_TRACE(std::to_string(bits) + "-bit, " + std::to_string(spp) + " samples per pixel");
            ImageSpec s;
            // Rows are 37, 74, 111 or 148 samples long, none of them a multiple of 8 or 16.
            s.width = 37;
            s.height = 3;
            s.bits = bits;
            s.spp = spp;
            s.rowsPerStrip = s.height;
            s.predictor = PREDICTOR_HORIZONTAL;
            const uint32_t perRow = s.width * spp;
            const uint32_t mask = bits == 8 ? 0xFF : 0xFFFF;
            std::vector<uint32_t> samples, differences;
            uint32_t x = 12345;
            for (uint32_t i = 0; i < perRow * s.height; ++i) {
                // Unsigned arithmetic wraps modulo 2^32, and the start value is fixed, so the
                // samples look irregular but are the same in each run.
                x = x * 1103515245 + 12345;
                // The lowest bits of such a generator repeat after few steps, so the low eight are
                // dropped.
                samples.push_back((x >> 8) & mask);
            }
            // The first spp entries of a row are kept as they are. For the others the mask turns
            // the wrapped subtraction into the stored value: with 8 bits, 3 - 10 gives 0xFFFFFFF9,
            // of which 0xF9 remains.
            for (uint32_t i = 0; i < samples.size(); ++i)
                differences.push_back(i % perRow < spp ? samples[i] : (samples[i] - samples[i - spp]) & mask);
            const Bytes file = encodedStripFile(s, COMPRESSION_LZW, {lzwEncode(sampleBytes(differences, bits))});
            EXPECT_EQ(readImage(file, s, Access::Strips), sampleBytes(samples, bits));
            EXPECT_EQ(readImage(file, s, Access::Scanlines), sampleBytes(samples, bits));
        }
}

// A strip that ends before the request is filled fails the read, and the
// bytes it did decode are left as the stored differences: no accumulation.
TEST(Predictor, FailedDecodeIsNotAccumulated) {
    ImageSpec s;
    s.width = 8;
    s.height = 4;
    s.rowsPerStrip = 4;
    s.predictor = PREDICTOR_HORIZONTAL;
    // Ten bytes where the strip should hold 4 rows of 8, that is 32, which gives the 22 missing
    // bytes of the message.
    const Bytes differences = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
    const Bytes file = encodedStripFile(s, COMPRESSION_LZW, {lzwEncode(differences)});
    MemoryTiff in(file);
    ASSERT_TRUE(in);
    MessageCapture messages;
    // The filler shows which bytes the decoder never touched.
    Bytes out(s.rowBytes() * s.height, 0xEE);
    EXPECT_EQ(TIFFReadEncodedStrip(in.get(), 0, out.data(), -1), -1);
    // The scanline named is 0, although the ten bytes reach into the second row.
    EXPECT_EQ(messages.firstError(), "mem.tif: LZWDecode: Not enough data at scanline 0 (short 22 bytes)");
    // Had the first row been accumulated it would read 1, 2, 3 and so on up to 8 instead of eight
    // ones.
    Bytes expected = differences;
    expected.resize(out.size(), 0xEE);
    EXPECT_EQ(out, expected);
}

TEST(Predictor, RefusesUnsupportedSettings) {
    struct Case {
        uint16_t bits, predictor;
        const char* error;
    };
    const Case cases[] = {
        {4, PREDICTOR_HORIZONTAL, "mem.tif: Horizontal differencing \"Predictor\" not supported with 4-bit samples"},
        {32, PREDICTOR_HORIZONTAL, "mem.tif: Horizontal differencing \"Predictor\" not supported with 32-bit samples"},
        {8, 3, "mem.tif: \"Predictor\" value 3 not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ImageSpec s;
        s.width = 16;
        s.height = 2;
        s.rowsPerStrip = 2;
        s.bits = c.bits;
        s.predictor = c.predictor;
        Bytes data(size_t{s.rowBytes()} * 2, 0x11);
        {
            MessageCapture messages;
            const Bytes file = encodedStripFile(s, COMPRESSION_LZW, {lzwEncode(data)});
            MemoryTiff in(file);
            // Opening must succeed even with a refused setting; the refusal is expected only when
            // a strip is decoded.
            ASSERT_TRUE(in);
            EXPECT_EQ(TIFFReadEncodedStrip(in.get(), 0, data.data(), -1), -1);
            EXPECT_EQ(messages.firstError(), c.error);
            // Without clearing, firstError() would still return the message of the first attempt
            // and the second check would prove nothing.
            messages.clear();
            EXPECT_EQ(TIFFReadEncodedStrip(in.get(), 0, data.data(), -1), -1) << "refused again";
            EXPECT_EQ(messages.firstError(), c.error);
        }
        {
            MemoryTiff out(Bytes{}, false, "mem.tif", "w");
            TIFF* tif = out.get();
            ASSERT_NE(tif, nullptr);
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, int{c.bits});
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
            TIFFSetField(tif, TIFFTAG_PREDICTOR, int{c.predictor});
            // Capturing starts after the fields are set, so the error compared below comes from
            // the write call.
            MessageCapture messages;
            EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, data.data(), static_cast<int32_t>(data.size())), -1);
            EXPECT_EQ(messages.firstError(), c.error);
        }
    }
}

// 16-bit samples of a big-endian file: reading gives them in the machine's
// order (swapped before accumulation), and writing through "r+" stores the
// differences of the values in the file's order (swapped after differencing).
TEST(Predictor, SamplesOfTheOtherByteOrder) {
    const std::vector<uint32_t> samples = {0x1234, 0x1240, 0x0FFF, 0xF000, 0x0002};
    // The third difference borrows across the byte boundary: 0x0FFF - 0x1240 = 0xFDBF. Subtracting
    // the swapped values, 0xFF0F - 0x4012 = 0xBEFD, and swapping back would give 0xFDBE, so a
    // wrong order of swapping and differencing shows up.
    const std::vector<uint32_t> differences = {0x1234, 0x000C, 0xFDBF, 0xE001, 0x1002};
    ImageSpec s;
    s.width = static_cast<uint32_t>(samples.size());
    s.height = 2;
    s.rowsPerStrip = 1;
    s.bits = 16;
    // The run without a predictor checks the byte swap alone, which tells a swapping fault from a
    // differencing one.
    for (uint16_t predictor : {PREDICTOR_NONE, PREDICTOR_HORIZONTAL}) {
        SCOPED_TRACE(predictor);
        s.predictor = predictor;
        const Bytes stored = sampleBytes(predictor == PREDICTOR_NONE ? samples : differences, 16, true);
        const Bytes file =
            encodedStripFile(s, COMPRESSION_LZW, {lzwEncode(stored), lzwEncode(stored)}, ByteOrder::Big, 65536);
        Bytes expected = sampleBytes(samples, 16);
        expected.insert(expected.end(), expected.begin(), expected.end());
        EXPECT_EQ(readImage(file, s, Access::Strips), expected);
        EXPECT_EQ(readImage(file, s, Access::Scanlines), expected);

        MemoryTiff rw(file, false, "mem.tif", "r+");
        ASSERT_TRUE(rw);
        Bytes row = sampleBytes(samples, 16);
        const Bytes caller = row;
        ASSERT_EQ(TIFFWriteEncodedStrip(rw.get(), 1, row.data(), static_cast<int32_t>(row.size())),
                  static_cast<int32_t>(row.size()));
        EXPECT_EQ(row, caller) << "the caller's samples are left as they were";
        // The new bytes follow the strip's old ones.
        const Bytes encoded = lzwEncode(stored);
        // The buffer has room for 16 bytes more than expected, so surplus bytes in the strip would
        // be returned and fail the size check.
        const Bytes strip = storedStrip(rw.get(), 1, encoded.size() * 2 + 16);
        ASSERT_EQ(strip.size(), encoded.size() * 2);
        // The row went in as machine-order samples, yet its encoding must equal that of the
        // big-endian bytes prepared at the top of the loop.
        EXPECT_EQ(Bytes(strip.begin() + static_cast<long>(encoded.size()), strip.end()), encoded);
    }
}
