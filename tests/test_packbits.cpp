// PackBits through the public read and write paths: exact packets, bad
// packets, the full-buffer path, byte order, and round trips.
#include "capture.h"
#include "image_roundtrip.h"
#include "tiff_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace quelva_test;

namespace {

ImageSpec greyStrip(uint32_t width, uint32_t height) {
    ImageSpec s;
    s.width = width;
    s.height = height;
    s.rowsPerStrip = height;
    return s;
}

// Writes rows of `width` bytes as one strip and returns the strip as stored.
Bytes storedStrip(const Bytes& data, uint32_t width, Access access = Access::Strips) {
    // The data must be a whole number of rows, because the division drops a remainder, and the
    // width must not be 0.
    const ImageSpec s = greyStrip(width, static_cast<uint32_t>(data.size() / width));
    const Bytes file = writeImage(s, COMPRESSION_PACKBITS, access, data);
    MemoryTiff in(file);
    if (!in)
        return {};
    // Room for the worst case: a one-byte row is stored as two bytes, a header and the byte, so
    // the packets take at most twice the data.
    Bytes raw(data.size() * 2 + 64);
    const int32_t n = TIFFReadRawStrip(in.get(), 0, raw.data(), static_cast<int32_t>(raw.size()));
    raw.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return raw;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// No two neighbours are equal, even where the value wraps from 255 to 0, so the encoder finds no
// run in it.
Bytes distinct(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

constexpr uint8_t A = 'A', B = 'B', C = 'C', D = 'D', X = 'x';

} // namespace

TEST(PackBitsEncoder, WritesTheExpectedPackets) {
    struct Case {
        const char* name;
        Bytes row;
        uint32_t rows;
        Bytes packets;
    };
    // A header of 0 to 127 announces that many plus one literal bytes, and one of 129 to 255 a run
    // of 257 minus the header. 300 equal bytes are thus 128 + 128 + 44, with 257 - 44 = 0xD5 as
    // the last header. Folding A B B C takes 5 bytes against 6 for separate packets; for A B B B C
    // both ways take 6, and the run stays.
    const std::vector<Case> cases = {
        {"single byte", {A}, 1, {0x00, A}},
        {"two equal bytes", {A, A}, 1, {0xFF, A}},
        {"300 equal bytes", Bytes(300, X), 1, {0x81, X, 0x81, X, 0xD5, X}},
        {"129 equal bytes", Bytes(129, X), 1, {0x81, X, 0x00, X}},
        {"A B B C folds the pair into the literal", {A, B, B, C}, 1, {0x03, A, B, B, C}},
        {"a run of three is not folded", {A, B, B, B, C}, 1, {0x00, A, 0xFE, B, 0x00, C}},
        {"a pair at the end stays a run", {A, B, B, C, D, D, D}, 1, {0x03, A, B, B, C, 0xFE, D}},
        {"128 distinct bytes", distinct(128), 1, cat({{0x7F}, distinct(128)})},
        {"129 distinct bytes", distinct(129), 1, cat({{0x7F}, distinct(128), {0x00, 128}})},
        {"packets end with each row", {A, A, A}, 3, {0xFE, A, 0xFE, A, 0xFE, A}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data;
        // Repeats the row so that equal bytes can continue across row ends: three rows of A A A
        // must give three packets, not one run of nine.
        for (uint32_t r = 0; r < c.rows; ++r)
            data.insert(data.end(), c.row.begin(), c.row.end());
        const auto width = static_cast<uint32_t>(c.row.size());
        EXPECT_EQ(storedStrip(data, width, Access::Strips), c.packets);
        EXPECT_EQ(storedStrip(data, width, Access::Scanlines), c.packets);
    }
}

// When the output buffer fills, an open literal moves to the start of the
// emptied buffer and goes on growing there: the stored strip is exactly the
// rows' packets one after another, as if each row were written alone.
TEST(PackBitsEncoder, FullBufferKeepsOpenLiteral) {
    for (ImageKind kind : {ImageKind::Random, ImageKind::Text}) {
        SCOPED_TRACE(kindName(kind));
        ImageSpec s = greyStrip(997, 100);
        s.kind = kind;
        const Bytes image = makeImage(s);
        Bytes expected;
        for (uint32_t y = 0; y < s.height; ++y) {
            // Row y covers bytes y * 997 up to (y + 1) * 997 of the image. Encoded as a strip of
            // its own, it gives the packets that the full strip must contain at that point.
            const Bytes row(image.begin() + y * s.width, image.begin() + (y + 1) * s.width);
            const Bytes packets = storedStrip(row, s.width);
            expected.insert(expected.end(), packets.begin(), packets.end());
        }
        ASSERT_GT(expected.size(), 8192u * 3);
        EXPECT_EQ(firstDifference(expected, storedStrip(image, s.width, Access::Strips)), "");
        EXPECT_EQ(firstDifference(expected, storedStrip(image, s.width, Access::Scanlines)), "");
    }
}

TEST(PackBitsDecoder, ReadsPacketsWholeAndRowByRow) {
    struct Case {
        const char* name;
        Bytes packets;
        uint32_t width, height;
        Bytes data;
    };
    // In the first case 0x80 is skipped, 0x02 copies three bytes, and 0xFD repeats X 257 - 253 = 4
    // times, 7 bytes in all. In the last, 2 + 3 bytes fill row 0 and 4 + 1 fill row 1, so the
    // second scanline starts in the middle of the packets.
    const std::vector<Case> cases = {
        {"no-operation headers are skipped", {0x80, 0x02, A, B, C, 0x80, 0xFD, X}, 7, 1, {A, B, C, X, X, X, X}},
        {"a run of 128", {0x81, X}, 128, 1, Bytes(128, X)},
        {"a literal of 128", cat({{0x7F}, distinct(128)}), 128, 1, distinct(128)},
        {"rows of mixed packets", {0x01, A, B, 0xFE, C, 0xFD, D, 0x00, A, 0x80}, 5, 2, {A, B, C, C, C, D, D, D, D, A}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageSpec s = greyStrip(c.width, c.height);
        // The packets go into the file as given, so the decoder is tested apart from the encoder.
        const Bytes file = encodedStripFile(s, COMPRESSION_PACKBITS, {c.packets});
        EXPECT_EQ(readImage(file, s, Access::Strips), c.data);
        EXPECT_EQ(readImage(file, s, Access::Scanlines), c.data);
    }
}

// Packets that reach past the request or the data fail the request; no byte
// is written past the request and none read past the strip's bytes.
TEST(PackBitsDecoder, RefusesPacketsPastRequestOrData) {
    struct Case {
        const char* name;
        Bytes packets;
        uint32_t width;
        Bytes decoded; // what the request holds afterwards (the rest stays 0xEE)
    };
    // What fits is still decoded before the failure: 0xFC asks for 257 - 252 = 5 copies and four
    // are written, 0x05 asks for six literal bytes and the two present are copied. A run header at
    // the end of the data writes nothing.
    const std::vector<Case> cases = {
        {"run longer than the request", {0xFC, X}, 4, {X, X, X, X}},
        {"literal longer than the request", {0x04, A, B, C, D, A}, 4, {A, B, C, D}},
        {"literal longer than the data", {0x05, A, B}, 4, {A, B}},
        {"run header without its byte", {0x00, A, 0xFE}, 4, {A}},
        {"data run out between packets", {0x01, A, B}, 4, {A, B}},
        {"no packets", {0x80}, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = encodedStripFile(greyStrip(c.width, 1), COMPRESSION_PACKBITS, {c.packets});
        for (bool mapped : {false, true}) {
            MemoryTiff in(file, mapped);
            ASSERT_TRUE(in);
            MessageCapture messages;
            // Eight bytes more than the request, filled with 0xEE, reveal a write past its end;
            // bytes the decoder did not reach keep that value too.
            Bytes out(c.width + 8, 0xEE);
            EXPECT_EQ(TIFFReadEncodedStrip(in.get(), 0, out.data(), -1), -1);
            EXPECT_EQ(messages.firstError(), "mem.tif: PackBitsDecode: Not enough data for scanline 0");
            Bytes expected = c.decoded;
            expected.resize(out.size(), 0xEE);
            EXPECT_EQ(out, expected);
        }
    }
}

// A packet that crosses the end of a row decodes as part of the whole strip,
// but a request for the row alone fails.
TEST(PackBitsDecoder, PacketCrossingRowEndFailsTheRow) {
    const ImageSpec s = greyStrip(2, 2);
    // 0xFD repeats X four times, which fills both two-byte rows; a request for row 0 has room for
    // two, so the packet reaches past it.
    const Bytes file = encodedStripFile(s, COMPRESSION_PACKBITS, {{0xFD, X}});
    EXPECT_EQ(readImage(file, s, Access::Strips), Bytes(4, X));
    MemoryTiff in(file);
    ASSERT_TRUE(in);
    MessageCapture messages;
    Bytes row(2);
    EXPECT_EQ(TIFFReadScanline(in.get(), row.data(), 0, 0), -1);
    EXPECT_EQ(messages.firstError(), "mem.tif: PackBitsDecode: Not enough data for scanline 0");
}

// 16-bit samples of a big-endian file reach the caller in the machine's order,
// as uncompressed ones do.
TEST(PackBitsDecoder, SwapsSamplesOfTheOtherByteOrder) {
    const std::vector<uint16_t> samples = {0x1234, 0xABCD, 0x0001, 0xFF00};
    Bytes stored; // big-endian, one literal packet
    // A literal header is the byte count minus one: four samples are 8 bytes, so 0x07.
    stored.push_back(static_cast<uint8_t>(samples.size() * 2 - 1));
    for (uint16_t v : samples) {
        stored.push_back(static_cast<uint8_t>(v >> 8));
        stored.push_back(static_cast<uint8_t>(v));
    }
    ImageSpec s = greyStrip(4, 1);
    s.bits = 16;
    for (ByteOrder order : {ByteOrder::Big, ByteOrder::Little}) {
        Bytes packets = stored;
        // Swaps the two bytes of each sample for the little-endian file. It starts at index 1
        // because the header byte at index 0 has no byte order.
        if (order == ByteOrder::Little)
            for (size_t i = 1; i + 1 < packets.size(); i += 2)
                std::swap(packets[i], packets[i + 1]);
        const Bytes file = encodedStripFile(s, COMPRESSION_PACKBITS, {packets}, order);
        Bytes expected(8);
        // Copying the samples from memory gives the expected bytes in the machine's order, so both
        // files must read back alike on either kind of machine.
        std::memcpy(expected.data(), samples.data(), 8);
        EXPECT_EQ(readImage(file, s, Access::Strips), expected);
        EXPECT_EQ(readImage(file, s, Access::Scanlines), expected);
    }
}

// A handle that writes PackBits and then LZW in its next directory: the LZW
// codec never takes PackBits' state for its own.
TEST(PackBitsCodec, StateIsReleasedForTheNextCodec) {
    ImageSpec s = greyStrip(40, 10);
    const Bytes image = makeImage(s);
    MemoryTiff out(Bytes{}, false, "two.tif", "w");
    ASSERT_TRUE(out);
    TIFF* tif = out.get();
    for (uint16_t compression : {COMPRESSION_PACKBITS, COMPRESSION_LZW}) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.height);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, int{compression});
        // The write works on a copy, so image stays the fixed reference for the comparisons after
        // reading.
        Bytes copy = image;
        ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, copy.data(), static_cast<int32_t>(copy.size())),
                  static_cast<int32_t>(copy.size()));
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    }
    MemoryTiff in(out.bytes());
    ASSERT_TRUE(in);
    // One reading handle goes from the PackBits directory to the LZW one, so the change of codec
    // is tested on decoding too.
    for (int dir = 0; dir < 2; ++dir) {
        SCOPED_TRACE(dir);
        ASSERT_EQ(TIFFSetDirectory(in.get(), dir), 1);
        Bytes back(image.size());
        EXPECT_EQ(TIFFReadEncodedStrip(in.get(), 0, back.data(), -1), static_cast<int32_t>(image.size()));
        EXPECT_EQ(back, image);
    }
}

class PackBitsRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PackBitsRoundTrip, ReadsBackWhatWasWritten) {
    const RoundTripCase& c = GetParam();
    SCOPED_TRACE(c.shape.describe());
    const Bytes image = makeImage(c.shape);
    // Declared before the write and checked after the read, so an error reported in either
    // direction fails the case.
    MessageCapture messages;
    const Bytes file = writeImage(c.shape, COMPRESSION_PACKBITS, c.write, image);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(firstDifference(image, readImage(file, c.shape, c.read, c.mapped)), "");
    EXPECT_TRUE(messages.errors.empty()) << messages.firstError();
}

INSTANTIATE_TEST_SUITE_P(Images, PackBitsRoundTrip, ::testing::ValuesIn(roundTripCases(false)),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) { return roundTripName(info.param, info.index); });
