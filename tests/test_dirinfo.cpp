// The field table and the per-type tables: the invariants that directory
// reading and writing rely on, the lookups with their last-hit memory, and
// taking narrow values out of an entry's value field in both byte orders.
#include "capture.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

using quelva_test::MessageCapture;

std::vector<const TIFFFieldInfo*> rows() {
    std::vector<const TIFFFieldInfo*> out;
    for (const TIFFFieldInfo* row = tiffFieldInfo; row->field_tag != 0; ++row)
        out.push_back(row);
    return out;
}

TEST(FieldTable, HasNinetyRowsInAscendingTagOrder) {
    const auto all = rows();
    ASSERT_EQ(all.size(), 90u);
    EXPECT_EQ(all.front()->field_tag, TIFFTAG_SUBFILETYPE);
    EXPECT_EQ(all.back()->field_tag, TIFFTAG_TILEDEPTH);
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_LE(all[i - 1]->field_tag, all[i]->field_tag) << "row " << i + 1;
}

// Lookups with TIFF_ANY may answer with any row of a tag, so the rows of one
// tag must agree in everything such callers read.
TEST(FieldTable, RowsOfOneTagAgreeOnNameBitAndChangeability) {
    std::map<uint16_t, const TIFFFieldInfo*> first;
    for (const TIFFFieldInfo* row : rows()) {
        auto [it, fresh] = first.emplace(row->field_tag, row);
        if (fresh)
            continue;
        EXPECT_STREQ(row->field_name, it->second->field_name);
        EXPECT_EQ(row->field_bit, it->second->field_bit) << row->field_name;
        EXPECT_EQ(row->field_oktochange, it->second->field_oktochange) << row->field_name;
        EXPECT_NE(row->field_type, it->second->field_type) << row->field_name << " has a repeated type";
    }
}

// The writer puts out the first row of a tag: the wider or more exact type.
TEST(FieldTable, PreferredTypeComesFirst) {
    auto rank = [](TIFFDataType t) {
        switch (t) {
        case TIFF_RATIONAL: return 0;
        case TIFF_LONG: return 1;
        case TIFF_SHORT: return 2;
        case TIFF_BYTE: return 3;
        default: return 4;
        }
    };
    const auto all = rows();
    for (size_t i = 1; i < all.size(); ++i)
        if (all[i]->field_tag == all[i - 1]->field_tag) {
            EXPECT_LT(rank(all[i - 1]->field_type), rank(all[i]->field_type)) << all[i]->field_name;
        }
}

TEST(FieldTable, EveryFieldBitIsCarriedBySomeRow) {
    std::set<int> bits;
    for (const TIFFFieldInfo* row : rows())
        bits.insert(row->field_bit);
    for (int bit = 0; bit <= FIELD_LAST; ++bit) {
        const bool unused = bit == 2 || bit == 39 || bit == 40;
        EXPECT_EQ(bits.count(bit), unused ? 0u : 1u) << "bit " << bit;
    }
}

TEST(FieldLookup, LastHitAnswersAnyTypeWithTheSameRow) {
    const TIFFFieldInfo* shortRow = TIFFFindFieldInfo(TIFFTAG_STRIPOFFSETS, TIFF_SHORT);
    ASSERT_NE(shortRow, nullptr);
    EXPECT_EQ(shortRow->field_type, TIFF_SHORT);
    EXPECT_EQ(shortRow, &tiffFieldInfo[19]); // row 20 of the table
    EXPECT_EQ(TIFFFindFieldInfo(TIFFTAG_STRIPOFFSETS, TIFF_ANY), shortRow);
    // Another tag in between: a scan from the top finds the first row.
    ASSERT_NE(TIFFFindFieldInfo(TIFFTAG_IMAGEWIDTH, TIFF_ANY), nullptr);
    EXPECT_EQ(TIFFFindFieldInfo(TIFFTAG_STRIPOFFSETS, TIFF_ANY)->field_type, TIFF_LONG);
}

TEST(FieldLookup, MissesReturnNull) {
    struct Case {
        uint16_t tag;
        TIFFDataType type;
    };
    const Case cases[] = {
        {TIFFTAG_STRIPOFFSETS, TIFF_RATIONAL}, // tag known, type not
        {0, TIFF_ANY},                         // the end row is not a field
        {700, TIFF_ANY},
        {65535, TIFF_SHORT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TIFFFindFieldInfo(c.tag, c.type), nullptr) << c.tag;
}

TEST(FieldLookup, WideTagsNeverMatchTheirLowBits) {
    EXPECT_EQ(TIFFFindFieldInfo32(0x10000u + TIFFTAG_IMAGEWIDTH, TIFF_ANY), nullptr);
    EXPECT_NE(TIFFFindFieldInfo32(TIFFTAG_IMAGEWIDTH, TIFF_ANY), nullptr);
}

TEST(FieldWithTag, ReportsUnknownTags) {
    MessageCapture capture;
    const TIFFFieldInfo* known = TIFFFieldWithTag(TIFFTAG_PAGENUMBER);
    ASSERT_NE(known, nullptr);
    EXPECT_STREQ(known->field_name, "PageNumber");
    EXPECT_TRUE(capture.errors.empty());
    EXPECT_EQ(TIFFFieldWithTag(700), nullptr);
    EXPECT_EQ(capture.firstError(), "TIFFFieldWithTag: Internal error, unknown tag 0x2bc");
}

// Takes one value of `type` out of a value field holding `fileBytes` in file
// order, the way directory reading does: as a machine integer in the file's
// order, then shift (for "MM") and mask.
uint32_t inlineValue(const uint8_t (&fileBytes)[4], int type, bool bigEndian) {
    const uint32_t field = bigEndian ? (uint32_t{fileBytes[0]} << 24 | uint32_t{fileBytes[1]} << 16 |
                                        uint32_t{fileBytes[2]} << 8 | fileBytes[3])
                                     : (uint32_t{fileBytes[3]} << 24 | uint32_t{fileBytes[2]} << 16 |
                                        uint32_t{fileBytes[1]} << 8 | fileBytes[0]);
    const int* shift = bigEndian ? tiffBigEndianShift : tiffLittleEndianShift;
    return (field >> shift[type]) & tiffTypeMask[type];
}

TEST(TypeTables, NarrowValuesComeFromTheFirstFileBytes) {
    struct Case {
        int type;
        uint8_t mm[4];
        uint8_t ii[4];
        uint32_t value;
    };
    const Case cases[] = {
        {TIFF_BYTE, {0xAB, 1, 2, 3}, {0xAB, 1, 2, 3}, 0xAB},
        {TIFF_SBYTE, {0x80, 0xFF, 0xFF, 0xFF}, {0x80, 0xFF, 0xFF, 0xFF}, 0x80},
        {TIFF_UNDEFINED, {7, 9, 9, 9}, {7, 9, 9, 9}, 7},
        {TIFF_SHORT, {0x12, 0x34, 0xFF, 0xFF}, {0x34, 0x12, 0xFF, 0xFF}, 0x1234},
        {TIFF_SSHORT, {0xFF, 0xFE, 0, 0}, {0xFE, 0xFF, 0, 0}, 0xFFFE},
        {TIFF_LONG, {0x12, 0x34, 0x56, 0x78}, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {TIFF_SLONG, {0x80, 0, 0, 1}, {1, 0, 0, 0x80}, 0x80000001},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inlineValue(c.mm, c.type, true), c.value) << "MM type " << c.type;
        EXPECT_EQ(inlineValue(c.ii, c.type, false), c.value) << "II type " << c.type;
    }
}

TEST(TypeTables, ShiftsFollowTheWidths) {
    EXPECT_EQ(tiffDataWidth[TIFF_NOTYPE], 1);
    for (int type = 1; type < TIFF_NTYPES; ++type) {
        const int width = tiffDataWidth[type];
        EXPECT_EQ(tiffBigEndianShift[type], width < 4 && type != TIFF_ASCII ? 8 * (4 - width) : 0) << type;
        EXPECT_EQ(tiffLittleEndianShift[type], 0) << type;
        if (type != TIFF_ASCII) {
            EXPECT_EQ(tiffTypeMask[type], width < 4 ? (1u << (8 * width)) - 1 : 0xFFFFFFFFu) << type;
        }
    }
}

} // namespace
