// Opening a handle: mode strings, the header of a new file, validation of an
// existing header in both byte orders, the close procedure being called once
// on every failure, the accessors and the scanline size.
#include "capture.h"
#include "client_stream.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

namespace {

using quelva_test::ClientStream;
using quelva_test::machineHeader;
using quelva_test::MessageCapture;
using quelva_test::oneByteImage;
using Bytes = std::vector<uint8_t>;

struct ModeCase {
    const char* mode;
    int flags; // -1: refused
};

TEST(GetMode, FirstCharacterDecidesAndPlusOnlyAfterR) {
    // "rw" stays read-only because a plus sign is what turns "r" into read and write, while "w+"
    // gives the same flags as "w". "a" lacks O_TRUNC, so existing content survives the open.
    const ModeCase cases[] = {
        {"r", O_RDONLY},
        {"rb", O_RDONLY},
        {"r+", O_RDWR},
        {"r+b", O_RDWR},
        {"rw", O_RDONLY},
        {"w", O_RDWR | O_CREAT | O_TRUNC},
        {"wb", O_RDWR | O_CREAT | O_TRUNC},
        {"w+", O_RDWR | O_CREAT | O_TRUNC},
        {"a", O_RDWR | O_CREAT},
        {"ab", O_RDWR | O_CREAT},
        {"x", -1},
        {"R", -1},
        {"", -1},
    };
    for (const ModeCase& c : cases) {
        MessageCapture capture;
        EXPECT_EQ(_TIFFgetMode(c.mode, "caller"), c.flags) << c.mode;
        if (c.flags == -1) {
            EXPECT_EQ(capture.firstError(), "caller: \"" + std::string(c.mode) + "\": Bad mode");
        } else {
            EXPECT_TRUE(capture.errors.empty()) << c.mode;
        }
    }
}

TEST(ClientOpen, BadModeCallsTheCloseProcedureAndFails) {
    MessageCapture capture;
    ClientStream s;
    EXPECT_EQ(s.open("bad.tif", "x"), nullptr);
    EXPECT_EQ(capture.firstError(), "TIFFClientOpen: \"x\": Bad mode");
    // The close procedure runs although no handle comes back, so a caller must not close the
    // stream again after a failed open.
    EXPECT_EQ(s.closeCalls, 1);
    EXPECT_EQ(s.writeCalls, 0);
}

// "w", "a" and "r+" on a stream with fewer than 8 bytes write a fresh header
// in the machine's byte order and start a default directory. A partial header
// is replaced at offset 0, not followed by the new one.
TEST(ClientOpen, ShortStreamGetsAFreshHeaderInWritableModes) {
    for (const char* mode : {"w", "a", "r+"}) {
        // The three bytes are the start of a little-endian header, so they test a stream that is
        // not empty yet still shorter than the 8 bytes a header needs.
        for (const Bytes& before : {Bytes{}, Bytes{0x49, 0x49, 0x2A}}) {
            MessageCapture capture;
            ClientStream s;
            s.data = before;
            TIFF* tif = s.open("new.tif", mode);
            ASSERT_NE(tif, nullptr) << mode << " " << capture.firstError();
            // Comparing the whole stream catches a misplaced header: one appended after the three
            // old bytes would leave 11 bytes instead of 8.
            EXPECT_EQ(s.data, machineHeader()) << mode << " after " << before.size() << " bytes";
            EXPECT_EQ(TIFFCurrentDirectory(tif), -1);
            EXPECT_EQ(TIFFCurrentRow(tif), -1);
            EXPECT_EQ(TIFFCurrentStrip(tif), -1);
            EXPECT_EQ(TIFFCurrentTile(tif), 0); // zeroed with the handle; reading a directory sets -1
            EXPECT_EQ(TIFFGetMode(tif), O_RDWR);
            EXPECT_EQ(TIFFIsTiled(tif), 0);
            EXPECT_EQ(TIFFFileno(tif), 0);
            EXPECT_STREQ(TIFFFileName(tif), "new.tif");
            // No directory has been written yet, so the offset is 0, and the header is in the
            // machine's own order, so the swapping flag stays clear.
            EXPECT_EQ(tif->tif_diroff, 0u);
            EXPECT_EQ(tif->tif_flags & TIFF_SWAB, 0u);
            EXPECT_EQ(tif->tif_header.tiff_version, TIFF_VERSION);
            EXPECT_TRUE(TIFFFieldSet(tif->tif_dir, FIELD_COMPRESSION));
            TIFFClose(tif);
            EXPECT_EQ(s.closeCalls, 1);
            EXPECT_TRUE(capture.errors.empty()) << capture.firstError();
            EXPECT_EQ(s.data, machineHeader()) << "closing an untouched new file adds nothing";
        }
    }
}

struct HeaderCase {
    const char* what;
    Bytes header;
    const char* mode;
    std::string error; // "" : fails without a message
};

// Every failure reports once under the file name, closes the stream exactly
// once and writes nothing into it.
TEST(ClientOpen, RejectsBadHeadersInBothByteOrders) {
    const bool big = quelva_test::machineIsBigEndian();
    // A valid header in the order the machine does not use, chosen at run time because the append
    // case is about the file's order relative to the machine. Both variants hold version 42 and a
    // first directory offset of 8.
    const Bytes otherOrder = big ? Bytes{'I', 'I', 42, 0, 8, 0, 0, 0} : Bytes{'M', 'M', 0, 42, 0, 0, 0, 8};
    // The numbers in the messages follow from the bytes: 'I', 'M' is 0x49, 0x4D, which read low
    // byte first is 0x4D49 = 19785. Under 'M', 'M' the version bytes 42, 0 are read high byte
    // first and give 0x2A00 = 10752, not 42.
    const HeaderCase cases[] = {
        {"empty, read-only", {}, "r", "h.tif: Cannot read TIFF header"},
        {"truncated, read-only", {'I', 'I', 42, 0, 8}, "r", "h.tif: Cannot read TIFF header"},
        {"bad magic", {'I', 'M', 42, 0, 8, 0, 0, 0}, "r", "h.tif: Not a TIFF file, bad magic number 19785 (0x4d49)"},
        {"bad magic, r+", {0, 0, 42, 0, 8, 0, 0, 0}, "r+", "h.tif: Not a TIFF file, bad magic number 0 (0x0)"},
        {"version 43, II", {'I', 'I', 43, 0, 8, 0, 0, 0}, "r", "h.tif: Not a TIFF file, bad version number 43 (0x2b)"},
        {"version 43, MM", {'M', 'M', 0, 43, 0, 0, 0, 8}, "r", "h.tif: Not a TIFF file, bad version number 43 (0x2b)"},
        {"version 42 in the wrong order, MM", {'M', 'M', 42, 0, 0, 0, 0, 8}, "a",
         "h.tif: Not a TIFF file, bad version number 10752 (0x2a00)"},
        {"append to the other byte order", otherOrder, "a",
         "h.tif: Cannot append to file that has opposite byte ordering"},
        {"w on a stream that holds a header", machineHeader(), "w", ""},
        {"no first directory, read-only", {'I', 'I', 42, 0, 0, 0, 0, 0}, "r", "h.tif: TIFF file has no directory"},
        {"no first directory, r+", {'M', 'M', 0, 42, 0, 0, 0, 0}, "r+", "h.tif: TIFF file has no directory"},
    };
    for (const HeaderCase& c : cases) {
        MessageCapture capture;
        ClientStream s;
        s.data = c.header;
        EXPECT_EQ(s.open("h.tif", c.mode), nullptr) << c.what;
        EXPECT_EQ(capture.firstError(), c.error) << c.what;
        // At most one message rather than exactly one, because the "w" case fails silently; the
        // comparison above already demands a message in the others.
        EXPECT_LE(capture.errors.size(), 1u) << c.what;
        EXPECT_EQ(s.closeCalls, 1) << c.what;
        EXPECT_EQ(s.writeCalls, 0) << c.what;
        EXPECT_EQ(s.data, c.header) << c.what;
    }
}

TEST(ClientOpen, HeaderThatCannotBeWrittenFails) {
    MessageCapture capture;
    ClientStream s;
    // The stream is empty, so "w" must write the header, and the refused write has to end the open
    // with a null handle and one close call.
    s.failWrites = true;
    EXPECT_EQ(s.open("full.tif", "w"), nullptr);
    EXPECT_EQ(capture.firstError(), "full.tif: Error writing TIFF header");
    EXPECT_EQ(s.closeCalls, 1);
}

TEST(ClientOpen, ReadingStartsOnTheFirstDirectoryInEitherByteOrder) {
    const bool big = quelva_test::machineIsBigEndian();
    for (auto order : {quelva_test::ByteOrder::Little, quelva_test::ByteOrder::Big}) {
        MessageCapture capture;
        ClientStream s;
        s.data = oneByteImage(order);
        TIFF* tif = s.open("read.tif", "r");
        ASSERT_NE(tif, nullptr) << capture.firstError();
        // Swapping depends on both orders: a big-endian file on a little-endian machine needs it,
        // and so does the reverse, while equal orders do not.
        const bool swapped = (order == quelva_test::ByteOrder::Big) != big;
        EXPECT_EQ((tif->tif_flags & TIFF_SWAB) != 0, swapped);
        // The shift table follows the file's order alone, whether or not the machine shares it.
        EXPECT_EQ(tif->tif_typeshift,
                  order == quelva_test::ByteOrder::Big ? tiffBigEndianShift : tiffLittleEndianShift);
        // The header is checked in the machine's order: a version stored as 0, 42 in a big-endian
        // file must come out as TIFF_VERSION on either kind of machine.
        EXPECT_EQ(tif->tif_header.tiff_version, TIFF_VERSION);
        EXPECT_EQ(tif->tif_header.tiff_diroff, tif->tif_diroff);
        EXPECT_EQ(TIFFCurrentDirectory(tif), 0);
        EXPECT_EQ(TIFFCurrentRow(tif), -1);
        EXPECT_EQ(TIFFCurrentStrip(tif), -1);
        EXPECT_EQ(TIFFCurrentTile(tif), -1);
        EXPECT_EQ(tif->tif_rawleft, -1);
        EXPECT_EQ(TIFFGetMode(tif), O_RDONLY);
        EXPECT_EQ(tif->tif_dir.td_imagewidth, 1u);
        EXPECT_NE(tif->tif_flags & TIFF_BUFFERSETUP, 0u);
        EXPECT_NE(tif->tif_flags & TIFF_MYBUFFER, 0u);
        EXPECT_EQ(tif->tif_flags & TIFF_MAPPED, 0u);
        const Bytes before = s.data;
        TIFFClose(tif);
        EXPECT_EQ(s.closeCalls, 1);
        EXPECT_EQ(s.writeCalls, 0);
        EXPECT_EQ(s.data, before);
        EXPECT_TRUE(capture.errors.empty()) << capture.firstError();
    }
}

// A mapped stream is unmapped once at close with what the map procedure gave.
TEST(ClientOpen, MappedStreamIsUnmappedAtClose) {
    struct Mapped {
        static int map(thandle_t h, void** base, int32_t* size) {
            ClientStream& s = ClientStream::of(h);
            *base = s.data.data();
            *size = static_cast<int32_t>(s.data.size());
            return 1;
        }
        static void unmap(thandle_t h, void* base, int32_t size) {
            ClientStream& s = ClientStream::of(h);
            // These checks run inside TIFFClose, which must hand back the same base and size that
            // map gave out.
            EXPECT_EQ(base, s.data.data());
            EXPECT_EQ(size, static_cast<int32_t>(s.data.size()));
            ++s.unmapCalls;
        }
    };
    ClientStream s;
    s.data = oneByteImage(quelva_test::ByteOrder::Little);
    // Calls TIFFClientOpen directly to pass this test's own map and unmap procedures; &s is the
    // client handle from which both of them recover the stream.
    TIFF* tif = TIFFClientOpen("m.tif", "r", &s, ClientStream::read, ClientStream::write, ClientStream::seek,
                               ClientStream::close, ClientStream::size, Mapped::map, Mapped::unmap);
    ASSERT_NE(tif, nullptr);
    EXPECT_NE(tif->tif_flags & TIFF_MAPPED, 0u);
    TIFFClose(tif);
    EXPECT_EQ(s.unmapCalls, 1);
    EXPECT_EQ(s.closeCalls, 1);
}

struct ScanlineCase {
    uint16_t bitspersample;
    uint32_t width;
    uint16_t samplesperpixel;
    uint16_t planarconfig; // 0: not set
    uint32_t bytes;
    bool overflow;
};

// Whole bytes per row; where 32 bits cannot hold the bit count the overflow
// is reported and the size is 0.
TEST(ScanlineSize, RoundsBitsUpToBytesAndCatchesOverflow) {
    // 17 one-bit pixels round up to 3 bytes. Contiguous samples multiply the row, 8 * 10 * 3 = 240
    // bits or 30 bytes, while separate planes, and a planar configuration of 0, count one sample,
    // 10 bytes. 16 * 0x10000000 is exactly 2^32 bits and overflows; 8 * 0x10000000 is 2^31 and
    // fits until three samples multiply it.
    const ScanlineCase cases[] = {
        {1, 17, 1, PLANARCONFIG_CONTIG, 3, false},
        {8, 10, 3, PLANARCONFIG_CONTIG, 30, false},
        {8, 10, 3, PLANARCONFIG_SEPARATE, 10, false},
        {8, 10, 3, 0, 10, false},
        {4, 3, 1, PLANARCONFIG_CONTIG, 2, false},
        {1, 0xFFFFFFFFu, 1, PLANARCONFIG_CONTIG, 0x20000000u, false}, // bits + 7 would wrap
        {16, 0x10000000u, 1, PLANARCONFIG_CONTIG, 0, true},
        {8, 0x10000000u, 3, PLANARCONFIG_CONTIG, 0, true},
        {8, 0x10000000u, 3, PLANARCONFIG_SEPARATE, 0x10000000u, false},
        {8, 0, 3, PLANARCONFIG_CONTIG, 0, false},
    };
    for (const ScanlineCase& c : cases) {
        MessageCapture capture;
        ClientStream s;
        TIFF* tif = s.open("scan.tif", "w");
        ASSERT_NE(tif, nullptr);
        // The fields are written straight into the directory, so the size is computed from exactly
        // these values, including a planar configuration of 0.
        tif->tif_dir.td_bitspersample = c.bitspersample;
        tif->tif_dir.td_imagewidth = c.width;
        tif->tif_dir.td_samplesperpixel = c.samplesperpixel;
        tif->tif_dir.td_planarconfig = c.planarconfig;
        EXPECT_EQ(TIFFScanlineSize(tif), c.bytes) << c.bitspersample << " x " << c.width;
        EXPECT_EQ(capture.firstError(), c.overflow ? "scan.tif: Integer overflow in TIFFScanlineSize" : "");
        TIFFClose(tif);
    }
}

} // namespace
