// Flushing and closing: what reaches the file, what is released, and how
// write failures are reported instead of being taken for success.
#include "capture.h"
#include "client_stream.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quelva_test::ClientStream;
using quelva_test::machineHeader;
using quelva_test::MessageCapture;
using Bytes = std::vector<uint8_t>;

TEST(Version, BannerStartsWithTheLibraryAndVersion) {
    const std::string banner = TIFFGetVersion();
    EXPECT_EQ(banner.rfind("QUELVA, Version 3.2 BETA\n", 0), 0u) << banner;
    EXPECT_EQ(TIFFGetVersion(), TIFFVersionBanner());
}

// Sets up an 8 x 4 8-bit grey image, 2 rows per strip, on a handle opened "w".
void describeImage(TIFF* tif) {
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u));
}

uint32_t firstDirectoryOffset(const Bytes& file) {
    TIFFHeader h;
    std::memcpy(&h, file.data(), sizeof h); // written in the machine's order
    return h.tiff_diroff;
}

// Fields set but no image data: neither flushing nor closing writes a
// directory, and the file keeps only its header.
TEST(Flush, NothingWrittenMeansNoDirectory) {
    MessageCapture capture;
    ClientStream s;
    TIFF* tif = s.open("empty.tif", "w");
    ASSERT_NE(tif, nullptr);
    describeImage(tif);
    EXPECT_EQ(TIFFFlush(tif), 0);
    EXPECT_EQ(TIFFFlushData(tif), 0);
    TIFFClose(tif);
    EXPECT_EQ(s.data, machineHeader());
    EXPECT_EQ(s.closeCalls, 1);
    EXPECT_TRUE(capture.errors.empty()) << capture.firstError();
}

TEST(Flush, ReadOnlyHandleHasNothingToFlushAndClosingWritesNothing) {
    ClientStream s;
    s.data = quelva_test::oneByteImage();
    const Bytes before = s.data;
    TIFF* tif = s.open("ro.tif", "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFFlush(tif), 1);
    s.failClose = true; // a failing close of a file that was only read loses nothing
    MessageCapture capture;
    TIFFClose(tif);
    EXPECT_EQ(s.closeCalls, 1);
    EXPECT_EQ(s.writeCalls, 0);
    EXPECT_EQ(s.data, before);
    EXPECT_TRUE(capture.errors.empty()) << capture.firstError();
}

// Closing after scanlines were written puts out the held strip and the
// directory, linked from the header; the file reads back.
TEST(Close, WritesPendingDataAndTheDirectory) {
    MessageCapture capture;
    ClientStream s;
    TIFF* tif = s.open("rows.tif", "w");
    ASSERT_NE(tif, nullptr);
    describeImage(tif);
    uint8_t row[8];
    for (uint32_t r = 0; r < 4; ++r) {
        for (int i = 0; i < 8; ++i)
            row[i] = static_cast<uint8_t>(r * 8 + i);
        ASSERT_EQ(TIFFWriteScanline(tif, row, r, 0), 1);
    }
    TIFFClose(tif);
    EXPECT_EQ(s.closeCalls, 1);
    ASSERT_TRUE(capture.errors.empty()) << capture.firstError();
    ASSERT_NE(firstDirectoryOffset(s.data), 0u);

    ClientStream back;
    back.data = s.data;
    TIFF* rd = back.open("rows.tif", "r");
    ASSERT_NE(rd, nullptr) << capture.firstError();
    for (uint32_t r = 0; r < 4; ++r) {
        ASSERT_EQ(TIFFReadScanline(rd, row, r, 0), 1);
        EXPECT_EQ(row[0], r * 8);
        EXPECT_EQ(row[7], r * 8 + 7);
    }
    TIFFClose(rd);
}

struct FailureCase {
    const char* what;
    bool scanlines; // data held in the raw buffer until the flush
};

// When the file stops taking bytes, flushing reports the failure and returns
// 0, closing releases everything (no leak under the sanitizers), and the
// header never claims a directory.
TEST(Close, WriteFailuresAreReportedAndReleaseEverything) {
    const FailureCase cases[] = {
        {"held strip cannot be written", true},
        {"directory cannot be written", false},
    };
    for (const FailureCase& c : cases) {
        MessageCapture capture;
        ClientStream s;
        TIFF* tif = s.open("full.tif", "w");
        ASSERT_NE(tif, nullptr);
        describeImage(tif);
        uint8_t strip[16] = {};
        if (c.scanlines)
            ASSERT_EQ(TIFFWriteScanline(tif, strip, 0, 0), 1) << c.what;
        else
            ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, strip, sizeof strip), static_cast<int32_t>(sizeof strip));
        s.failWrites = true;
        EXPECT_EQ(TIFFFlush(tif), 0) << c.what;
        EXPECT_FALSE(capture.errors.empty()) << c.what;
        TIFFClose(tif);
        EXPECT_EQ(s.closeCalls, 1) << c.what;
        EXPECT_EQ(firstDirectoryOffset(s.data), 0u) << c.what;
    }
}

TEST(Close, FailingCloseOfAWrittenFileIsReported) {
    MessageCapture capture;
    ClientStream s;
    TIFF* tif = s.open("lost.tif", "w");
    ASSERT_NE(tif, nullptr);
    s.failClose = true;
    TIFFClose(tif);
    EXPECT_EQ(s.closeCalls, 1);
    EXPECT_EQ(capture.firstError(), "lost.tif: Error closing file");
}

int cleanups = 0;
void countingCleanup(TIFF* tif) {
    ++cleanups;
    EXPECT_NE(tif->tif_name, nullptr); // the handle is still whole
}

// The codec cleans up once; the raw buffer goes only when the library owns
// it (a caller's buffer must survive, which the sanitizers would catch).
TEST(Close, ReleasesTheCodecAndOnlyItsOwnRawBuffer) {
    for (bool mine : {true, false}) {
        ClientStream s;
        TIFF* tif = s.open("raw.tif", "w");
        ASSERT_NE(tif, nullptr);
        auto* buffer = static_cast<uint8_t*>(_TIFFmalloc(64));
        tif->tif_rawdata = buffer;
        tif->tif_rawdatasize = 64;
        if (mine)
            tif->tif_flags |= TIFF_MYBUFFER;
        else
            tif->tif_flags &= ~TIFF_MYBUFFER;
        cleanups = 0;
        tif->tif_cleanup = countingCleanup;
        TIFFClose(tif);
        EXPECT_EQ(cleanups, 1);
        EXPECT_EQ(s.closeCalls, 1);
        if (!mine) {
            buffer[63] = 1; // still the caller's
            _TIFFfree(buffer);
        }
    }
}

} // namespace
