// The test file builder lays out exactly the bytes its header comment
// promises; every reading test relies on that.
#include "tiff_builder.h"

#include <gtest/gtest.h>

using quelva_test::ByteOrder;
using quelva_test::Bytes;
using quelva_test::TiffBuilder;

namespace {

TEST(TiffBuilder, LaysOutHeaderBlobsDirectoryAndValues) {
    struct Case {
        ByteOrder order;
        Bytes expected;
    };
    const Case cases[] = {
        {ByteOrder::Little,
         {'I', 'I', 42, 0, 12, 0, 0, 0,                // header, first directory at 12
          0xAA, 0xBB, 0xCC, 0,                         // blob of 3 bytes, padded to even
          3, 0,                                        // three entries, sorted by tag
          0x00, 0x01, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0,    // 256 SHORT 1: 5, inline
          0x11, 0x01, 4, 0, 1, 0, 0, 0, 8, 0, 0, 0,    // 273 LONG 1: 8, inline
          0x3B, 0x01, 2, 0, 6, 0, 0, 0, 54, 0, 0, 0,   // 315 ASCII 6 at 54
          0, 0, 0, 0,                                  // link: last directory
          'h', 'e', 'l', 'l', 'o', 0}},
        {ByteOrder::Big,
         {'M', 'M', 0, 42, 0, 0, 0, 12,
          0xAA, 0xBB, 0xCC, 0,
          0, 3,
          0x01, 0x00, 0, 3, 0, 0, 0, 1, 0, 5, 0, 0,
          0x01, 0x11, 0, 4, 0, 0, 0, 1, 0, 0, 0, 8,
          0x01, 0x3B, 0, 2, 0, 0, 0, 6, 0, 0, 0, 54,
          0, 0, 0, 0,
          'h', 'e', 'l', 'l', 'o', 0}},
    };
    for (const Case& c : cases) {
        TiffBuilder b(c.order);
        auto& d = b.addDirectory();
        d.addAscii(TIFFTAG_ARTIST, "hello").add(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {5});
        d.add(TIFFTAG_STRIPOFFSETS, TIFF_LONG, {b.addBlob({0xAA, 0xBB, 0xCC})});
        EXPECT_EQ(b.build(), c.expected);
        const auto layout = b.layout();
        ASSERT_EQ(layout.dirs.size(), 1u);
        EXPECT_EQ(layout.dirs[0].offset, 12u);
        EXPECT_EQ(layout.dirs[0].entry(TIFFTAG_ARTIST).valueOffset, 54u);
        EXPECT_EQ(layout.dirs[0].entry(TIFFTAG_IMAGEWIDTH).valueOffset, 22u);
        EXPECT_EQ(layout.size, c.expected.size());
    }
}

TEST(TiffBuilder, OverridesAndPatches) {
    TiffBuilder b(ByteOrder::Big);
    b.addDirectory().add(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {1}).add(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {1}).keepOrder();
    b.addDirectory().at(100).link(100).entryCount(9).addField(TIFFTAG_ARTIST, TIFF_ASCII, 0x7FFFFFFF, 0xDEADBEEF);
    b.magic(0x4949).version(43).writeAt(120, {1, 2});
    const Bytes f = b.build();
    ASSERT_EQ(f.size(), 122u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 8), (Bytes{0x49, 0x49, 0, 43, 0, 0, 0, 8}));
    // First directory at 8, linking to the second one at 100.
    EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 10), (Bytes{0, 2}));
    EXPECT_EQ(Bytes(f.begin() + 34, f.begin() + 38), (Bytes{0, 0, 0, 100}));
    // The second: a false entry count, the value field as given, a self link.
    EXPECT_EQ(Bytes(f.begin() + 100, f.begin() + 102), (Bytes{0, 9}));
    EXPECT_EQ(Bytes(f.begin() + 106, f.begin() + 114), (Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(Bytes(f.begin() + 114, f.begin() + 118), (Bytes{0, 0, 0, 100}));
    EXPECT_EQ(Bytes(f.begin() + 120, f.end()), (Bytes{1, 2}));
}

} // namespace
