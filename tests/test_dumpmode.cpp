// The uncompressed codec, driven through its operations on a handle whose raw
// buffer the test sets up: decoding with and without byte swapping, the
// shortage report, seeking inside a strip, and encoding through flushes.
#include "capture.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using quelva_test::Bytes;
using quelva_test::MemoryTiff;
using quelva_test::MessageCapture;

// The tests call the codec through the handle's operation pointers, with no strip loading in
// between. They set the raw buffer fields by hand, so position, remaining count and flags can be
// checked after each call.
class DumpMode : public ::testing::Test {
protected:
    // The name given here is the prefix of the error messages that the tests compare.
    DumpMode() : file_({}, false, "dump.tif", "w") {}
    TIFF* tif() { return file_.get(); }
    MemoryTiff& file() { return file_; }

    // Makes `raw` the current strip's bytes, as a strip load would.
    void load(Bytes& raw) {
        // The handle only borrows the bytes: nothing is copied, so the vector must outlive its use
        // and must not be resized without loading it again. Clearing TIFF_MYBUFFER marks the
        // buffer as not owned, which keeps the library from freeing it.
        tif()->tif_rawdata = raw.data();
        tif()->tif_rawdatasize = static_cast<int32_t>(raw.size());
        tif()->tif_rawpos = raw.data();
        tif()->tif_rawleft = static_cast<int32_t>(raw.size());
        tif()->tif_flags &= ~TIFF_MYBUFFER;
    }
    int decode(uint8_t* buf, int32_t cc) { return tif()->tif_decodestrip(tif(), buf, cc, 0); }
    // The buffers belong to the test: the handle must not use them at close.
    void forgetRaw() {
        // A test's vectors are gone by the time the fixture is destroyed. The destructor body runs
        // before file_ is destroyed, so the handle no longer holds a dangling pointer or a count
        // of unwritten bytes when it goes.
        tif()->tif_rawdata = nullptr;
        tif()->tif_rawpos = nullptr;
        tif()->tif_rawdatasize = 0;
        tif()->tif_rawleft = 0;
    }
    ~DumpMode() override { forgetRaw(); }

private:
    MemoryTiff file_;
};

TEST_F(DumpMode, InitInstallsEveryCodeOperationAndSeek) {
    ASSERT_TRUE(tif());
    ASSERT_EQ(TIFFSetCompressionScheme(tif(), COMPRESSION_NONE), 1);
    // The TIFFNo... functions are the placeholders for operations a codec lacks. Differing from
    // them shows that the codec put in its own.
    EXPECT_NE(tif()->tif_decoderow, TIFFNoRowDecode);
    EXPECT_NE(tif()->tif_decodestrip, TIFFNoStripDecode);
    EXPECT_NE(tif()->tif_decodetile, TIFFNoTileDecode);
    EXPECT_NE(tif()->tif_encoderow, TIFFNoRowEncode);
    EXPECT_NE(tif()->tif_encodestrip, TIFFNoStripEncode);
    EXPECT_NE(tif()->tif_encodetile, TIFFNoTileEncode);
    EXPECT_NE(tif()->tif_seek, nullptr);
    // The codec keeps no state of its own, so it has nothing to prepare before a strip and nothing
    // to release.
    EXPECT_EQ(tif()->tif_predecode, nullptr);
    EXPECT_EQ(tif()->tif_cleanup, nullptr);
}

// Swapping depends on both the flag and the sample size, and covers complete values only. Of the
// bytes 1, 2, 3 at 16 bits the first two change places and the 3 is copied as it is.
TEST_F(DumpMode, DecodeCopiesAndSwapsWholeValuesOnly) {
    struct Case {
        const char* what;
        bool swab;
        uint16_t bps;
        Bytes stored, decoded;
    };
    const Case cases[] = {
        {"16-bit, other order", true, 16, {0x12, 0x34, 0x56, 0x78}, {0x34, 0x12, 0x78, 0x56}},
        {"32-bit, other order", true, 32, {0x12, 0x34, 0x56, 0x78}, {0x78, 0x56, 0x34, 0x12}},
        {"8-bit, other order", true, 8, {0x12, 0x34, 0x56, 0x78}, {0x12, 0x34, 0x56, 0x78}},
        {"16-bit, own order", false, 16, {0x12, 0x34, 0x56, 0x78}, {0x12, 0x34, 0x56, 0x78}},
        {"three 16-bit values", true, 16, {1, 2, 3, 4, 5, 6}, {2, 1, 4, 3, 6, 5}},
        {"partial 16-bit value", true, 16, {1, 2, 3}, {2, 1, 3}},
        {"partial 32-bit value", true, 32, {1, 2, 3, 4, 5, 6}, {4, 3, 2, 1, 5, 6}},
        {"24-bit never swapped", true, 24, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy for each case, so the stored bytes remain available to show that decoding swapped
        // the output and not the raw buffer.
        Bytes raw = c.stored;
        load(raw);
        tif()->tif_dir.td_bitspersample = c.bps;
        if (c.swab)
            tif()->tif_flags |= TIFF_SWAB;
        else
            tif()->tif_flags &= ~TIFF_SWAB;
        // An odd address: the values need not be aligned in the caller's buffer.
        Bytes out(c.stored.size() + 1, 0xEE);
        // One byte past the start makes the target address odd for a typical allocation; the 0xEE
        // in front shows any write before it.
        ASSERT_EQ(decode(out.data() + 1, static_cast<int32_t>(c.stored.size())), 1);
        EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.decoded);
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(raw, c.stored); // the raw bytes are left as stored
        EXPECT_EQ(tif()->tif_rawleft, 0);
        EXPECT_EQ(tif()->tif_rawpos, raw.data() + raw.size());
    }
}

// When the target is the raw position itself, source and destination are the same memory. The
// values must still be swapped, once, in place.
TEST_F(DumpMode, DecodeIntoTheRawPositionNeedsNoCopy) {
    Bytes raw{0x12, 0x34, 0x56, 0x78};
    load(raw);
    tif()->tif_dir.td_bitspersample = 16;
    tif()->tif_flags |= TIFF_SWAB;
    ASSERT_EQ(decode(raw.data(), 4), 1);
    EXPECT_EQ(raw, (Bytes{0x34, 0x12, 0x78, 0x56}));
}

// 100 bytes are more than the 60 held, and -1 is no valid size. Both must fail before any byte is
// copied: a short read may not hand out a partly filled row.
TEST_F(DumpMode, ShortageIsReportedAndMovesNothing) {
    Bytes raw(60, 0x11);
    load(raw);
    // The message names the current row, so it is set to a recognisable number.
    tif()->tif_row = 7;
    for (int32_t cc : {100, -1}) {
        SCOPED_TRACE(cc);
        Bytes out(100, 0xEE);
        MessageCapture capture;
        EXPECT_EQ(decode(out.data(), cc), 0);
        EXPECT_EQ(capture.firstError(), "dump.tif: DumpModeDecode: Not enough data for scanline 7");
        EXPECT_EQ(out, Bytes(100, 0xEE));
        EXPECT_EQ(tif()->tif_rawpos, raw.data());
        EXPECT_EQ(tif()->tif_rawleft, 60);
    }
}

// Each decode advances the position and lowers the remaining count by what it took: 4 bytes, then
// the other 6.
TEST_F(DumpMode, SuccessiveDecodesContinueWhereThePreviousStopped) {
    Bytes raw(10);
    std::iota(raw.begin(), raw.end(), 0);
    load(raw);
    Bytes a(4), b(6);
    ASSERT_EQ(decode(a.data(), 4), 1);
    ASSERT_EQ(decode(b.data(), 6), 1);
    EXPECT_EQ(a, (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(b, (Bytes{4, 5, 6, 7, 8, 9}));
}

// Seeking counts rows from the current position: 3 rows of 100 bytes move it to 300 and leave 700.
TEST_F(DumpMode, SeekStaysInsideTheStrip) {
    Bytes raw(1000);
    std::iota(raw.begin(), raw.end(), 0);
    load(raw);
    tif()->tif_scanlinesize = 100;
    ASSERT_EQ(tif()->tif_seek(tif(), 3), 1);
    EXPECT_EQ(tif()->tif_rawpos, raw.data() + 300);
    EXPECT_EQ(tif()->tif_rawleft, 700);
    uint8_t first = 0;
    // Takes one byte, so the next seek starts from 301 with 699 bytes left. Twenty rows would be
    // 2000 bytes, which is why the position has to stop at the end.
    ASSERT_EQ(decode(&first, 1), 1);
    EXPECT_EQ(first, raw[300]);

    // Past the end the position stops at the strip's end, and the next decode
    // reports the shortage.
    ASSERT_EQ(tif()->tif_seek(tif(), 20), 1);
    EXPECT_EQ(tif()->tif_rawpos, raw.data() + raw.size());
    EXPECT_EQ(tif()->tif_rawleft, 0);
    tif()->tif_row = 27;
    MessageCapture capture;
    Bytes row(100);
    EXPECT_EQ(decode(row.data(), 100), 0);
    EXPECT_EQ(capture.firstError(), "dump.tif: DumpModeDecode: Not enough data for scanline 27");

    // The shortage message is dropped first, since the next check looks at the first error
    // captured.
    capture.clear();
    EXPECT_EQ(tif()->tif_seek(tif(), -1), 0);
    EXPECT_EQ(capture.firstError(), "dump.tif: DumpModeSeek: Can not seek backwards");
    EXPECT_EQ(tif()->tif_rawpos, raw.data() + raw.size());
}

// Encoding goes through the writing path's flush into the in-memory file.
class DumpModeEncode : public DumpMode {
protected:
    void SetUp() override {
        ASSERT_TRUE(tif());
        ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_IMAGEWIDTH, 1000u), 1);
        ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_IMAGELENGTH, 20u), 1);
        ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_BITSPERSAMPLE, 16), 1);
        ASSERT_EQ(TIFFSetField(tif(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG), 1);
        // Gets the handle ready for writing, including the strip arrays whose offsets and byte
        // counts the tests read later. The fields above have to be set before it.
        ASSERT_EQ(TIFFWriteCheck(tif(), 0, "test"), 1);
        out_.assign(8192, 0);
        load(out_);
        // While writing, this field counts the bytes waiting in the buffer, not those left to
        // read. load() set it to the full 8192, so it is put back to 0 for an empty buffer.
        tif()->tif_rawleft = 0;
        tif()->tif_curstrip = 0;
        sizeBefore_ = file().data_.size();
    }
    int encode(Bytes& data) { return tif()->tif_encodestrip(tif(), data.data(), static_cast<int32_t>(data.size()), 0); }
    size_t written() { return file().data_.size() - sizeBefore_; }

    Bytes out_;
    size_t sizeBefore_ = 0;
};

// 20000 bytes are two full buffers of 8192 and a rest of 3616. The full ones are flushed, 16384
// bytes in all, and the rest stays in the buffer until a later flush.
TEST_F(DumpModeEncode, LargeRequestsMoveInBufferSizedChunks) {
    Bytes data(20000);
    std::iota(data.begin(), data.end(), 0);
    ASSERT_EQ(encode(data), 1);
    EXPECT_EQ(written(), 16384u);
    EXPECT_EQ(tif()->tif_dir.td_stripbytecount[0], 16384u);
    EXPECT_EQ(tif()->tif_rawleft, 3616);
    EXPECT_EQ(Bytes(out_.begin(), out_.begin() + 3616), Bytes(data.begin() + 16384, data.end()));
    const uint32_t off = tif()->tif_dir.td_stripoffset[0];
    EXPECT_EQ(Bytes(file().data_.begin() + off, file().data_.begin() + off + 16384),
              Bytes(data.begin(), data.begin() + 16384));
}

// 5000 + 5000 is more than 8192. The held row is flushed first and the new one starts an empty
// buffer, so a row that fits in a buffer is not split.
TEST_F(DumpModeEncode, ARowThatDoesNotFitFlushesFirst) {
    Bytes first(5000, 1), second(5000, 2);
    ASSERT_EQ(encode(first), 1);
    EXPECT_EQ(written(), 0u);
    ASSERT_EQ(encode(second), 1);
    EXPECT_EQ(written(), 5000u); // the first row went out whole
    EXPECT_EQ(tif()->tif_rawleft, 5000);
    EXPECT_EQ(Bytes(out_.begin(), out_.begin() + 5000), second);
}

// The swap is made on the copy in the raw buffer. The fifth byte is half a value and passes
// through unchanged.
TEST_F(DumpModeEncode, SwappingLeavesTheCallersBufferAlone) {
    tif()->tif_flags |= TIFF_SWAB;
    Bytes data{0x12, 0x34, 0x56, 0x78, 0x9A};
    const Bytes kept = data;
    ASSERT_EQ(encode(data), 1);
    EXPECT_EQ(data, kept);
    EXPECT_EQ(Bytes(out_.begin(), out_.begin() + 5), (Bytes{0x34, 0x12, 0x78, 0x56, 0x9A}));
}

TEST_F(DumpModeEncode, SwappedValuesAreNotSplitAcrossFlushes) {
    tif()->tif_flags |= TIFF_SWAB;
    out_.assign(8191, 0); // an odd buffer: a whole buffer would end inside a value
    // Loading again makes the handle see the new size of 8191. A chunk then has to stop at an even
    // count such as 8190; a full buffer would part the two bytes of a value and swap them with the
    // wrong neighbours.
    load(out_);
    tif()->tif_rawleft = 0;
    Bytes data(10000);
    for (size_t i = 0; i < data.size(); i += 2) {
        // Each pair holds its own offset, high byte first, so a shifted or badly paired byte shows
        // up near the place where it happened.
        data[i] = static_cast<uint8_t>(i >> 8);
        data[i + 1] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(encode(data), 1);
    // Sends out the part still held in the buffer, so that the file has all 10000 bytes to
    // compare.
    ASSERT_EQ(TIFFFlushData1(tif()), 1);
    const uint32_t off = tif()->tif_dir.td_stripoffset[0];
    ASSERT_EQ(tif()->tif_dir.td_stripbytecount[0], data.size());
    for (size_t i = 0; i < data.size(); i += 2) {
        // Fatal, so a shift by one byte stops at the first bad offset instead of reporting
        // thousands.
        ASSERT_EQ(file().data_[off + i], data[i + 1]) << i;
        ASSERT_EQ(file().data_[off + i + 1], data[i]) << i;
    }
}

// Held bytes have not reached the file yet, so moving the position while writing could make the
// next row overwrite them. The seek must fail and leave the buffer usable.
TEST_F(DumpModeEncode, SeekingWhileWritingIsRefusedAndKeepsHeldBytes) {
    Bytes row(2000, 7);
    ASSERT_EQ(encode(row), 1);
    // Set by hand, because the encode call bypasses the library functions that would mark the
    // handle as writing.
    tif()->tif_flags |= TIFF_BEENWRITING;
    tif()->tif_rawpos = tif()->tif_rawdata; // as a writer moving back would leave it
    MessageCapture capture;
    EXPECT_EQ(tif()->tif_seek(tif(), 1), 0);
    EXPECT_EQ(capture.firstError(), "dump.tif: DumpModeSeek: Scanlines must be written in order");
    // The refused seek puts the position back behind the 2000 held bytes, so the next row is added
    // after them.
    EXPECT_EQ(tif()->tif_rawpos, tif()->tif_rawdata + 2000);
    EXPECT_EQ(tif()->tif_rawleft, 2000);
}

} // namespace
