// LZW through the public read and write paths: exact code streams against an
// independent coder, old-style strips, corrupt strips, and round trips over a
// table of image kinds and layouts.
#include "capture.h"
#include "image_roundtrip.h"
#include "lzw_reference.h"
#include "tiff_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace quelva_test;

namespace {

constexpr uint32_t kClear = 256, kEnd = 257;

// One 8-bit grey strip of `width` x data.size() / width pixels.
ImageSpec greyStrip(uint32_t width, size_t bytes) {
    ImageSpec s;
    s.width = width;
    s.height = static_cast<uint32_t>(bytes / width);
    s.rowsPerStrip = s.height;
    return s;
}

// Writes `data` as one strip with the library and returns the strip as stored.
Bytes storedStrip(const Bytes& data, uint32_t width, Access access) {
    const ImageSpec s = greyStrip(width, data.size());
    const Bytes file = writeImage(s, COMPRESSION_LZW, access, data);
    MemoryTiff in(file);
    if (!in)
        return {};
    Bytes raw(data.size() * 2 + 64);
    const int32_t n = TIFFReadRawStrip(in.get(), 0, raw.data(), static_cast<int32_t>(raw.size()));
    raw.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return raw;
}

Bytes repeated(size_t n, uint8_t v) { return Bytes(n, v); }

Bytes gradientBytes(uint32_t width, uint32_t height) {
    ImageSpec s = greyStrip(width, size_t{width} * height);
    return makeImage(s);
}

Bytes textBytes(uint32_t width, uint32_t height) {
    ImageSpec s = greyStrip(width, size_t{width} * height);
    s.kind = ImageKind::Text;
    return makeImage(s);
}

} // namespace

TEST(LzwEncoder, OneByteIsClearByteEndAtNineBits) {
    EXPECT_EQ(storedStrip({0x41}, 1, Access::Strips), (Bytes{0x80, 0x10, 0x60, 0x20}));
}

// The stored strip equals the independent coder's output, whether the strip is
// written in one call or row by row (strings then span calls); the inputs reach
// the 12-bit table reset, the ratio check and many full output buffers.
TEST(LzwEncoder, MatchesReferenceCoder) {
    struct Case {
        const char* name;
        Bytes data;
        uint32_t width;
        bool ratioReset; // the ratio check restarts the table at least once
    };
    Bytes flatThenText = repeated(12000, 0xFF);
    const Bytes text = textBytes(400, 150);
    flatThenText.insert(flatThenText.end(), text.begin(), text.end());
    const std::vector<Case> cases = {
        {"random, table fills at 12 bits", randomBytes(9000, 3), 100, false},
        {"gradient, many output buffers", gradientBytes(600, 500), 600, false},
        {"text-like", textBytes(320, 200), 320, true},
        {"flat, then text: the ratio drops", flatThenText, 400, true},
        {"flat, long strings", repeated(100000, 0x5A), 1000, false},
        {"one byte per row", randomBytes(3000, 5), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes expected = lzwEncode(c.data);
        LzwOptions noRatio;
        noRatio.ratioCheck = false;
        EXPECT_EQ(lzwEncode(c.data, noRatio) != expected, c.ratioReset);
        for (Access access : {Access::Strips, Access::Scanlines}) {
            SCOPED_TRACE(accessName(access));
            EXPECT_EQ(firstDifference(expected, storedStrip(c.data, c.width, access)), "");
        }
    }
}

// Strips of the independent coder, new and old style, decode to their data
// whole and row by row, with strings longer than two rows split across calls.
TEST(LzwDecoder, ReadsBothCodeStyles) {
    struct Case {
        const char* name;
        Bytes data;
        uint32_t width;
        bool oldStyle;
    };
    const std::vector<Case> cases = {
        {"random, clear at 12 bits", randomBytes(9000, 6), 90, false},
        {"gradient", gradientBytes(200, 120), 200, false},
        {"run over many rows", repeated(3000, 7), 10, false},
        {"old style random", randomBytes(9000, 7), 90, true},
        {"old style text-like", textBytes(160, 100), 160, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LzwOptions opt;
        opt.oldStyle = c.oldStyle;
        ImageSpec s = greyStrip(c.width, c.data.size());
        s.rowsPerStrip = s.height / 2; // two strips, to see the style warning once per state
        const size_t half = size_t{s.rowsPerStrip} * c.width;
        const Bytes first(c.data.begin(), c.data.begin() + static_cast<long>(half));
        const Bytes second(c.data.begin() + static_cast<long>(half), c.data.end());
        const Bytes file = encodedStripFile(s, COMPRESSION_LZW, {lzwEncode(first, opt), lzwEncode(second, opt)});
        for (Access access : {Access::Strips, Access::Scanlines}) {
            SCOPED_TRACE(accessName(access));
            MessageCapture messages;
            EXPECT_EQ(firstDifference(c.data, readImage(file, s, access)), "");
            EXPECT_TRUE(messages.errors.empty()) << messages.firstError();
            if (c.oldStyle) {
                ASSERT_EQ(messages.warnings.size(), 1u);
                EXPECT_EQ(messages.firstWarning(), "mem.tif: Old-style LZW codes, convert file");
            } else {
                EXPECT_TRUE(messages.warnings.empty()) << messages.firstWarning();
            }
        }
    }
}

// Every broken strip fails the read with a message: never a crash, an
// out-of-bounds read or a read of bytes beyond the strip's own.
TEST(LzwDecoder, RefusesBrokenStrips) {
    const Bytes data = randomBytes(6000, 8);
    const Bytes good = lzwEncode(data);
    LzwOptions noClear;
    noClear.leadingClear = false;
    LzwOptions noEnd;
    noEnd.endCode = false;
    LzwOptions old;
    old.oldStyle = true;
    // 'A' repeated defines one entry per code and never clears: the table
    // runs past its end.
    std::vector<uint32_t> noClearEver = {kClear};
    noClearEver.insert(noClearEver.end(), 4900, 'A');

    struct Case {
        const char* name;
        Bytes strip;
        std::string error;   // start of the first error
        std::string warning; // the warning, if any
    };
    const std::vector<Case> cases = {
        {"first code is not a clear code", lzwEncode(data, noClear),
         "mem.tif: LZWDecode: Strip 0 does not begin with a clear code", ""},
        {"code beyond the next free entry", lzwPack({kClear, 'A', 'B', 300}),
         "mem.tif: LZWDecode: Code 300 names an undefined table entry at scanline 0", ""},
        {"string code right after a clear", lzwPack({kClear, 258}),
         "mem.tif: LZWDecode: Code 258 names an undefined table entry at scanline 0", ""},
        {"table runs full without a clear code", lzwPack(noClearEver),
         "mem.tif: LZWDecode: Code table full without a clear code at scanline 0", ""},
        {"end code before the data", lzwPack({kClear, 'A', 'B', kEnd}),
         "mem.tif: LZWDecode: Not enough data at scanline 0 (short 5998 bytes)", ""},
        {"truncated strip", Bytes(good.begin(), good.begin() + 900), "mem.tif: LZWDecode: Not enough data at scanline 0",
         "mem.tif: LZWDecode: Strip 0 not terminated with EOI code"},
        {"truncated old-style strip", [&] { Bytes b = lzwEncode(data, old); b.resize(900); return b; }(),
         "mem.tif: LZWDecodeCompat: Not enough data at scanline 0",
         "mem.tif: LZWDecode: Strip 0 not terminated with EOI code"},
        {"strip of one byte", {0x80}, "mem.tif: LZWDecode: Not enough data at scanline 0 (short 6000 bytes)",
         "mem.tif: LZWDecode: Strip 0 not terminated with EOI code"},
        {"strip of one zero byte", {0x00}, "mem.tif: LZWDecode: Not enough data at scanline 0 (short 6000 bytes)",
         "mem.tif: LZWDecode: Strip 0 not terminated with EOI code"},
        {"no end code, data one byte short", [&] { Bytes b = lzwEncode(data, noEnd); b.pop_back(); return b; }(),
         "mem.tif: LZWDecode: Not enough data at scanline 0", "mem.tif: LZWDecode: Strip 0 not terminated with EOI code"},
    };
    const ImageSpec s = greyStrip(100, data.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool mapped : {false, true}) {
            const Bytes file = encodedStripFile(s, COMPRESSION_LZW, {c.strip});
            MemoryTiff in(file, mapped);
            ASSERT_TRUE(in);
            MessageCapture messages;
            Bytes out(data.size());
            EXPECT_EQ(TIFFReadEncodedStrip(in.get(), 0, out.data(), -1), -1);
            ASSERT_FALSE(messages.errors.empty());
            EXPECT_EQ(messages.firstError().substr(0, c.error.size()), c.error);
            EXPECT_EQ(messages.errors.size(), 1u) << messages.errors.back().text;
            if (c.warning.empty()) {
                EXPECT_TRUE(messages.warnings.empty()) << messages.firstWarning();
            } else {
                ASSERT_FALSE(messages.warnings.empty());
                EXPECT_EQ(messages.warnings.back().module + ": " + messages.warnings.back().text, c.warning);
            }
            // Row by row the failure comes at some row, and later rows of the
            // strip keep failing instead of decoding what follows the fault.
            int failedAt = -1;
            for (uint32_t row = 0; row < s.height && failedAt < 0; ++row)
                if (TIFFReadScanline(in.get(), out.data(), row, 0) != 1)
                    failedAt = static_cast<int>(row);
            ASSERT_GE(failedAt, 0);
            for (uint32_t row = static_cast<uint32_t>(failedAt) + 1; row < s.height; ++row)
                EXPECT_EQ(TIFFReadScanline(in.get(), out.data(), row, 0), -1);
        }
    }
}

// Row by row, an end code stops one request and the next reads the codes
// after it; data that run out are warned about at every request that meets
// them.
TEST(LzwDecoder, RowsAfterAnEndCodeOrTheEndOfTheData) {
    std::vector<uint32_t> codes = {kClear};
    for (uint32_t i = 0; i < 10; ++i)
        codes.push_back(i);
    codes.push_back(kEnd); // row 1 gets nothing
    for (uint32_t i = 10; i < 30; ++i)
        codes.push_back(i);
    // Rows 2 and 3 follow, then the data end without an end code.
    const ImageSpec s = greyStrip(10, 40);
    const Bytes file = encodedStripFile(s, COMPRESSION_LZW, {lzwPack(codes)});
    MemoryTiff in(file);
    ASSERT_TRUE(in);
    struct Row {
        int result;
        Bytes pixels; // when read
        const char* warning;
        const char* error;
    };
    auto ramp = [](uint8_t from) {
        Bytes b(10);
        for (uint8_t i = 0; i < 10; ++i)
            b[i] = static_cast<uint8_t>(from + i);
        return b;
    };
    const Row rows[] = {
        {1, ramp(0), "", ""},
        {-1, {}, "", "LZWDecode: Not enough data at scanline 1 (short 10 bytes)"},
        {1, ramp(10), "", ""},
        {1, ramp(20), "", ""},
    };
    for (uint32_t r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        MessageCapture messages;
        Bytes out(10);
        EXPECT_EQ(TIFFReadScanline(in.get(), out.data(), r, 0), rows[r].result);
        if (rows[r].result == 1) {
            EXPECT_EQ(out, rows[r].pixels);
        }
        EXPECT_EQ(messages.firstError(), *rows[r].error ? std::string("mem.tif: ") + rows[r].error : "");
    }
    // A strip cut short: each failing row is warned about, then refused.
    const Bytes cut = encodedStripFile(s, COMPRESSION_LZW, {lzwPack({kClear, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})});
    MemoryTiff truncated(cut);
    ASSERT_TRUE(truncated);
    Bytes out(10);
    ASSERT_EQ(TIFFReadScanline(truncated.get(), out.data(), 0, 0), 1);
    for (uint32_t r = 1; r < 4; ++r) {
        SCOPED_TRACE(r);
        MessageCapture messages;
        EXPECT_EQ(TIFFReadScanline(truncated.get(), out.data(), r, 0), -1);
        EXPECT_EQ(messages.firstWarning(), "mem.tif: LZWDecode: Strip 0 not terminated with EOI code");
        ASSERT_FALSE(messages.errors.empty());
        EXPECT_EQ(messages.errors[0].text.substr(0, 38), "LZWDecode: Not enough data at scanline");
    }
}

// A strip that is a prefix of the one read before it: the raw buffer still
// holds the longer strip's bytes past the short strip's end, and they must
// not be decoded as if they belonged to it.
TEST(LzwDecoder, NeverReadsPastTheStripsOwnBytes) {
    const Bytes data = gradientBytes(100, 40);
    Bytes whole = lzwEncode(data);
    const Bytes prefix(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
    ImageSpec s = greyStrip(100, data.size());
    s.rowsPerStrip = 40;
    s.height = 80;
    const Bytes file = encodedStripFile(s, COMPRESSION_LZW, {whole, prefix});
    MemoryTiff in(file);
    ASSERT_TRUE(in);
    Bytes out(data.size());
    ASSERT_EQ(TIFFReadEncodedStrip(in.get(), 0, out.data(), -1), static_cast<int32_t>(data.size()));
    EXPECT_EQ(out, data);
    MessageCapture messages;
    EXPECT_EQ(TIFFReadEncodedStrip(in.get(), 1, out.data(), -1), -1);
    EXPECT_EQ(messages.firstWarning(), "mem.tif: LZWDecode: Strip 1 not terminated with EOI code");
}

// One LZW state serves one direction: a handle that has decoded cannot encode
// with it, nor the reverse, until the state is released.
TEST(LzwCodec, StateServesOneDirection) {
    const Bytes data = gradientBytes(64, 8);
    ImageSpec s = greyStrip(64, data.size());
    s.rowsPerStrip = 4;
    Bytes strip(data.begin(), data.begin() + 256);
    const Bytes file = encodedStripFile(s, COMPRESSION_LZW, {lzwEncode(strip), lzwEncode(strip)}, ByteOrder::Little, 65536);
    {
        MemoryTiff rw(file, false, "mem.tif", "r+");
        ASSERT_TRUE(rw);
        Bytes out(256);
        ASSERT_EQ(TIFFReadEncodedStrip(rw.get(), 0, out.data(), -1), 256);
        MessageCapture messages;
        EXPECT_EQ(TIFFWriteEncodedStrip(rw.get(), 1, strip.data(), 256), -1);
        EXPECT_EQ(messages.firstError(), "mem.tif: LZWPreEncode: Cannot encode while the LZW state is in use for decoding");
    }
    {
        MemoryTiff rw(file, false, "mem.tif", "r+");
        ASSERT_TRUE(rw);
        ASSERT_EQ(TIFFWriteEncodedStrip(rw.get(), 1, strip.data(), 256), 256);
        MessageCapture messages;
        Bytes out(256);
        EXPECT_EQ(TIFFReadEncodedStrip(rw.get(), 0, out.data(), -1), -1);
        EXPECT_EQ(messages.firstError(), "mem.tif: LZWPreDecode: Cannot decode while the LZW state is in use for encoding");
    }
}

// ---- Round trips ----------------------------------------------------------

class LzwRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(LzwRoundTrip, ReadsBackWhatWasWritten) {
    const RoundTripCase& c = GetParam();
    SCOPED_TRACE(c.shape.describe());
    const Bytes image = makeImage(c.shape);
    MessageCapture messages;
    const Bytes file = writeImage(c.shape, COMPRESSION_LZW, c.write, image);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(firstDifference(image, readImage(file, c.shape, c.read, c.mapped)), "");
    EXPECT_TRUE(messages.errors.empty()) << messages.firstError();
    EXPECT_TRUE(messages.warnings.empty()) << messages.firstWarning();
}

INSTANTIATE_TEST_SUITE_P(Images, LzwRoundTrip, ::testing::ValuesIn(roundTripCases(true)),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) { return roundTripName(info.param, info.index); });

// A request that the strip cannot fill keeps the bytes decoded up to the
// fault and leaves the rest of the caller's buffer as it was, whole or row
// by row.
TEST(LzwDecoder, FailedRequestLeavesTheRestOfTheBufferAlone) {
    const Bytes data = gradientBytes(100, 60);
    const Bytes good = lzwEncode(data);
    std::vector<uint32_t> earlyEnd = {kClear};
    for (uint8_t v : Bytes(data.begin(), data.begin() + 3))
        earlyEnd.push_back(v);
    earlyEnd.push_back(kEnd);
    struct Case {
        const char* name;
        Bytes strip;
    };
    const std::vector<Case> cases = {
        {"end code after three literals", lzwPack(earlyEnd)},
        {"truncated strip", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
        {"truncated within the first row", Bytes(good.begin(), good.begin() + 20)},
    };
    const ImageSpec s = greyStrip(100, data.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes decoded = lzwDecode(c.strip);
        ASSERT_LT(decoded.size(), data.size());
        for (bool mapped : {false, true}) {
            const Bytes file = encodedStripFile(s, COMPRESSION_LZW, {c.strip});
            MemoryTiff in(file, mapped);
            ASSERT_TRUE(in);
            MessageCapture messages;
            Bytes out(data.size(), 0xEE);
            EXPECT_EQ(TIFFReadEncodedStrip(in.get(), 0, out.data(), -1), -1);
            Bytes expected = decoded;
            expected.resize(data.size(), 0xEE);
            EXPECT_EQ(firstDifference(expected, out), "");
            // The row that fails holds the bytes decoded for it, then its
            // old contents.
            MemoryTiff rows(file, mapped);
            ASSERT_TRUE(rows);
            const size_t failing = decoded.size() / s.width;
            for (uint32_t row = 0; row <= failing; ++row) {
                Bytes line(s.width, 0xEE);
                const int r = TIFFReadScanline(rows.get(), line.data(), row, 0);
                EXPECT_EQ(r, row < failing ? 1 : -1);
                Bytes want(decoded.begin() + static_cast<long>(size_t{row} * s.width),
                           decoded.begin() + static_cast<long>(std::min(decoded.size(), size_t{row + 1} * s.width)));
                want.resize(s.width, 0xEE);
                EXPECT_EQ(firstDifference(want, line), "") << "row " << row;
            }
        }
    }
}
