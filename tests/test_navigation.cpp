// Moving between directories: TIFFSetDirectory's walk of the chain in both
// byte orders, the end of the chain, broken and looping chains, and the map
// of directory offsets that makes a loop end instead of being followed.
#include "capture.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

using quelva_test::ByteOrder;
using quelva_test::Bytes;
using quelva_test::MemoryTiff;
using quelva_test::MessageCapture;
using quelva_test::TiffBuilder;

// `count` directories, each a one-pixel grey image whose width (10 + its
// index) tells which one was read.
TiffBuilder chain(ByteOrder order, int count) {
    TiffBuilder b(order);
    for (int i = 0; i < count; ++i) {
        auto& d = b.addDirectory();
        d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {static_cast<uint32_t>(10 + i)}).add(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {1});
        d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}).add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {1});
        b.addStrips(d, {{static_cast<uint8_t>(i)}});
    }
    return b;
}

uint32_t width(TIFF* tif) {
    uint32_t w = 0;
    return TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) ? w : 0;
}

struct Variant {
    ByteOrder order;
    bool mapped;
};

class Navigation : public ::testing::TestWithParam<Variant> {
protected:
    MessageCapture capture;
};

TEST_P(Navigation, ReachesEveryDirectoryByIndex) {
    MemoryTiff f(chain(GetParam().order, 3).build(), GetParam().mapped);
    ASSERT_TRUE(f);
    EXPECT_EQ(TIFFLastDirectory(f.get()), 0);
    for (int dirn : {2, 0, 1, 2, 0}) {
        ASSERT_EQ(TIFFSetDirectory(f.get(), dirn), 1) << dirn << " " << capture.firstError();
        EXPECT_EQ(TIFFCurrentDirectory(f.get()), dirn);
        EXPECT_EQ(width(f.get()), static_cast<uint32_t>(10 + dirn));
        EXPECT_EQ(TIFFLastDirectory(f.get()), dirn == 2 ? 1 : 0);
    }
    EXPECT_TRUE(capture.errors.empty());
}

TEST_P(Navigation, PastTheEndFailsQuietlyAndKeepsTheDirectory) {
    MemoryTiff f(chain(GetParam().order, 3).build(), GetParam().mapped);
    ASSERT_TRUE(f);
    ASSERT_EQ(TIFFSetDirectory(f.get(), 1), 1);
    for (int dirn : {5, 3, INT_MAX}) {
        EXPECT_EQ(TIFFSetDirectory(f.get(), dirn), 0) << dirn;
        EXPECT_EQ(f.get()->tif_diroff, 0u);
        EXPECT_EQ(width(f.get()), 11u); // the fields of directory 1 stay
    }
    EXPECT_TRUE(capture.errors.empty());
    EXPECT_TRUE(capture.warnings.empty());
    ASSERT_EQ(TIFFSetDirectory(f.get(), 2), 1); // and the handle goes on working
    EXPECT_EQ(width(f.get()), 12u);
}

TEST_P(Navigation, NegativeIndexReadsTheFirstDirectory) {
    MemoryTiff f(chain(GetParam().order, 2).build(), GetParam().mapped);
    ASSERT_TRUE(f);
    for (int dirn : {-1, INT_MIN}) {
        ASSERT_EQ(TIFFSetDirectory(f.get(), 1), 1);
        ASSERT_EQ(TIFFSetDirectory(f.get(), dirn), 1) << dirn;
        EXPECT_EQ(TIFFCurrentDirectory(f.get()), 0);
        EXPECT_EQ(width(f.get()), 10u);
    }
}

TEST_P(Navigation, LoopingChainEndsWithAnError) {
    TiffBuilder b = chain(GetParam().order, 2);
    const uint32_t first = b.layout().dirs[0].offset;
    b.dir(1).link(first); // directory 1 leads back to directory 0
    MemoryTiff f(b.build(), GetParam().mapped);
    ASSERT_TRUE(f);
    EXPECT_EQ(TIFFSetDirectory(f.get(), 1000), 0);
    EXPECT_EQ(capture.firstError(),
              "TIFFSetDirectory: mem.tif: Directory chain loops back to the directory at offset " + std::to_string(first));
    EXPECT_EQ(width(f.get()), 10u);
    ASSERT_EQ(TIFFSetDirectory(f.get(), 1), 1); // the directories themselves are fine
    EXPECT_EQ(width(f.get()), 11u);
    capture.clear();
    EXPECT_EQ(TIFFReadDirectory(f.get()), 0); // and reading on finds the loop too
    EXPECT_NE(capture.firstError().find("Directory chain loops back"), std::string::npos);
}

TEST_P(Navigation, DirectoryLinkedToItselfIsReadOnce) {
    TiffBuilder b = chain(GetParam().order, 1);
    const uint32_t first = b.layout().dirs[0].offset;
    b.dir(0).link(first);
    MemoryTiff f(b.build(), GetParam().mapped);
    ASSERT_TRUE(f);
    EXPECT_EQ(TIFFLastDirectory(f.get()), 0);
    EXPECT_EQ(TIFFSetDirectory(f.get(), 1), 0);
    // Reported by the read of the directory the walk reached.
    EXPECT_NE(capture.firstError().find("mem.tif: Directory chain loops back to the directory at offset " +
                                        std::to_string(first)),
              std::string::npos)
        << capture.firstError();
    EXPECT_EQ(width(f.get()), 10u);
}

TEST_P(Navigation, BrokenChainsReportWhereTheWalkStopped) {
    // Directory 1 claims 200 entries that the file does not hold: its link
    // cannot be read.
    TiffBuilder truncated = chain(GetParam().order, 2);
    truncated.dir(1).entryCount(200);
    MemoryTiff t(truncated.build(), GetParam().mapped);
    ASSERT_TRUE(t);
    EXPECT_EQ(TIFFSetDirectory(t.get(), 2), 0);
    EXPECT_EQ(capture.firstError(), "TIFFSetDirectory: mem.tif: Error fetching directory link");
    EXPECT_EQ(width(t.get()), 10u);

    // Directory 1 links far past the end of the file.
    TiffBuilder far = chain(GetParam().order, 2);
    far.dir(1).link(0x7FFFFFF0);
    MemoryTiff f(far.build(), GetParam().mapped);
    ASSERT_TRUE(f);
    capture.clear();
    EXPECT_EQ(TIFFSetDirectory(f.get(), 3), 0);
    EXPECT_EQ(capture.firstError(), "TIFFSetDirectory: mem.tif: Error fetching directory count");
    EXPECT_EQ(width(f.get()), 10u);
}

// A directory that cannot be loaded leaves the handle on the directory it was
// on: asking again repeats the same error (no loop is seen in it) at the same
// index, and the current directory stays readable.
TEST_P(Navigation, UnreadableNextDirectoryFailsTheSameWayEachTime) {
    struct Case {
        const char* name;
        void (*spoil)(TiffBuilder&);
        const char* error;
    };
    const Case cases[] = {
        {"link past the end", [](TiffBuilder& b) { b.dir(0).link(0x7FFFFFF0); }, "Can not read TIFF directory count"},
        {"entries past the end", [](TiffBuilder& b) { b.dir(1).entryCount(200); }, "Can not read TIFF directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b = chain(GetParam().order, 2);
        c.spoil(b);
        MemoryTiff f(b.build(), GetParam().mapped);
        ASSERT_TRUE(f);
        const uint32_t first = f.get()->tif_diroff;
        capture.clear();
        for (int attempt = 0; attempt < 3; ++attempt) {
            EXPECT_EQ(TIFFReadDirectory(f.get()), 0) << attempt;
            ASSERT_EQ(capture.errors.size(), static_cast<size_t>(attempt + 1));
            EXPECT_EQ(capture.errors.back().module, "mem.tif");
            EXPECT_EQ(capture.errors.back().text, c.error);
            EXPECT_EQ(TIFFCurrentDirectory(f.get()), 0);
            EXPECT_EQ(f.get()->tif_diroff, first);
        }
        EXPECT_EQ(width(f.get()), 10u);
        Bytes pixel{0xEE}; // the first pixel of directory 0
        EXPECT_EQ(TIFFReadEncodedStrip(f.get(), 0, pixel.data(), 1), 1);
        EXPECT_EQ(pixel, Bytes{0});
    }
}

TEST_P(Navigation, LongChainsAreWalkedInBothDirections) {
    constexpr int kCount = 2000;
    MemoryTiff f(chain(GetParam().order, kCount).build(), GetParam().mapped);
    ASSERT_TRUE(f);
    ASSERT_EQ(TIFFSetDirectory(f.get(), kCount - 1), 1);
    EXPECT_EQ(TIFFLastDirectory(f.get()), 1);
    EXPECT_EQ(width(f.get()), static_cast<uint32_t>(10 + kCount - 1));
    ASSERT_EQ(TIFFSetDirectory(f.get(), 0), 1);
    int read = 1;
    while (TIFFReadDirectory(f.get()))
        ++read;
    EXPECT_EQ(read, kCount);
    EXPECT_EQ(TIFFCurrentDirectory(f.get()), kCount - 1);
    EXPECT_TRUE(capture.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(ByteOrdersAndMapping, Navigation,
                         ::testing::Values(Variant{ByteOrder::Little, false}, Variant{ByteOrder::Big, false},
                                           Variant{ByteOrder::Big, true}),
                         [](const auto& info) {
                             return std::string(info.param.order == ByteOrder::Big ? "MM" : "II") +
                                    (info.param.mapped ? "Mapped" : "");
                         });

TEST(LastDirectory, NewFilesHaveNoNextDirectory) {
    MemoryTiff one(chain(ByteOrder::Little, 1).build());
    ASSERT_TRUE(one);
    EXPECT_EQ(TIFFLastDirectory(one.get()), 1);
    MemoryTiff fresh(Bytes{}, false, "new.tif", "w");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(TIFFLastDirectory(fresh.get()), 1);
}

// The chain map on its own: (index, offset) records in order, with what each
// must answer.
TEST(DirOffsetMap, RecordsChainsAndSpotsReturns) {
    MessageCapture capture;
    MemoryTiff f(Bytes{}, false, "map.tif", "w");
    TIFF* tif = f.get();
    struct Step {
        uint32_t index, offset;
        int result;
    };
    const Step steps[] = {
        {0, 100, 1}, {1, 200, 1}, {1, 200, 1}, // the same directory again
        {2, 100, 0},                           // back to directory 0: a loop
        {0, 0, 1},                             // offset 0 is no directory
        {5, 600, 1},                           // a gap is allowed
        {3, 600, 1}, // 600 was counted at a higher index by another walk: that record goes
        {4, 600, 0}, // now it is a return to index 3
        {1, 250, 1}, // another chain from index 1 on: the old records from 1 on go
        {2, 200, 1},
        {3, 100, 0},
    };
    for (const Step& s : steps) {
        capture.clear();
        EXPECT_EQ(TIFFRecordDirOffset(tif, s.index, s.offset, "Walk"), s.result) << s.index << " " << s.offset;
        if (s.result == 0) {
            EXPECT_EQ(capture.firstError(),
                      "Walk: map.tif: Directory chain loops back to the directory at offset " + std::to_string(s.offset));
        } else {
            EXPECT_TRUE(capture.errors.empty());
        }
    }
    EXPECT_EQ(tif->tif_dirlistcount, 3u);
    TIFFFreeDirList(tif);
    EXPECT_EQ(tif->tif_dirlist, nullptr);
    EXPECT_EQ(tif->tif_dirlistcount, 0u);
    EXPECT_EQ(TIFFRecordDirOffset(tif, 4, 100, "Walk"), 1); // a fresh map
}

TEST(DirOffsetMap, GrowsAndStillFindsEveryOffset) {
    MessageCapture capture;
    MemoryTiff f(Bytes{}, false, "map.tif", "w");
    TIFF* tif = f.get();
    constexpr uint32_t kCount = 5000;
    for (uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(TIFFRecordDirOffset(tif, i, 8 + 6 * i, "Walk"), 1) << i;
    for (uint32_t i = 0; i < kCount; i += 97)
        EXPECT_EQ(TIFFRecordDirOffset(tif, kCount, 8 + 6 * i, "Walk"), 0) << i;
    EXPECT_EQ(TIFFRecordDirOffset(tif, kCount, 7, "Walk"), 1);
}

} // namespace
