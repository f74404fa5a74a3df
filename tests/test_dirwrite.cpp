// Directory writing: the entries, types, counts and value placement of the
// written bytes, the chain and its links (new, appended, rewritten, both byte
// orders), and the chains that must not be followed or patched.
#include "capture.h"
#include "client_stream.h"
#include "dir_parse.h"
#include "new_file.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using quelva_test::Bytes;
using quelva_test::ByteOrder;
using quelva_test::MessageCapture;
using quelva_test::NewFile;
using quelva_test::RawDir;
using quelva_test::RawEntry;
using quelva_test::RawFile;
using quelva_test::TempFile;
using quelva_test::TiffBuilder;

// Sets only the five fields that every grey test here needs. Samples per pixel, rows per strip and
// compression are left to the library unless a test sets them, so they show up in a written
// directory only by the library's own rules. A test may set one of these tags again afterwards, as
// the 16-bit and palette cases do, because the later value replaces the earlier one.
void setGrey(TIFF* tif, uint32_t width, uint32_t length) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
}

// The file after one directory written with the fields `set` puts in.
RawFile writeOne(const std::function<void(TIFF*)>& set) {
    // No image data is written here, so the directories from this helper hold no strip entries and
    // their out-of-line values come right after the directory itself.
    NewFile f;
    set(f.tif);
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning a RawFile cannot do. After a failure the caller still gets whatever the file
    // holds.
    EXPECT_EQ(TIFFWriteDirectory(f.tif), 1);
    return f.close();
}

// The 4 bytes of an entry's value field as they lie in the file.
Bytes fieldBytes(const RawFile& f, const RawEntry& e) {
    // An entry is 12 bytes: tag (2), type (2), count (4), value (4). The value field is therefore
    // bytes 8 to 11, taken unswapped so that a test can see the byte order and the padding.
    return Bytes(f.bytes().begin() + e.position + 8, f.bytes().begin() + e.position + 12);
}

// Pins the whole layout of a minimal file: an 8-byte header, 5000 bytes of pixels, then the
// directory at 8 + 5000 = 5008. That offset is already even, so no pad byte comes between them.
TEST(DirWrite, GreyImageLayout) {
    NewFile f;
    setGrey(f.tif, 100, 50);
    TIFFSetField(f.tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(f.tif, TIFFTAG_ROWSPERSTRIP, 50u);
    std::vector<uint8_t> strip(100 * 50, 7);
    ASSERT_EQ(TIFFWriteEncodedStrip(f.tif, 0, strip.data(), static_cast<int32_t>(strip.size())), 5000);
    ASSERT_EQ(TIFFWriteDirectory(f.tif), 1);
    const RawFile file = f.close();

    ASSERT_EQ(file.dirs().size(), 1u);
    const RawDir& d = file.dirs()[0];
    // The strip follows the header; the directory follows the strip.
    EXPECT_EQ(d.offset, 5008u);
    // The header must lead to the directory written last, and the link of 0 checked next ends the
    // chain there.
    EXPECT_EQ(file.firstDirectory(), d.offset);
    EXPECT_EQ(d.link, 0u);
    struct Expect {
        uint16_t tag, type;
        uint32_t value;
    };
    // The entries are compared by position, so this table also fixes the ascending tag order that
    // TIFF requires. Compression (259) appears although the test never set it. The strip offset is
    // 8, just past the header, and the byte count is 100 * 50 = 5000.
    const std::vector<Expect> expected = {
        {256, TIFF_SHORT, 100}, {257, TIFF_SHORT, 50}, {258, TIFF_SHORT, 8},   {259, TIFF_SHORT, 1},
        {262, TIFF_SHORT, 1},   {273, TIFF_LONG, 8},   {277, TIFF_SHORT, 1},   {278, TIFF_LONG, 50},
        {279, TIFF_LONG, 5000}, {284, TIFF_SHORT, 1},
    };
    // This has to be fatal, since the loop below indexes the entries by the expected size. Ten
    // entries also give the 126 bytes of the size check further down: 2 for the count, 10 * 12 for
    // the entries and 4 for the link.
    ASSERT_EQ(d.entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].tag);
        EXPECT_EQ(d.entries[i].tag, expected[i].tag);
        EXPECT_EQ(d.entries[i].type, expected[i].type);
        EXPECT_EQ(d.entries[i].count, 1u);
        EXPECT_EQ(file.values(d.entries[i]), std::vector<uint32_t>{expected[i].value});
    }
    // A SHORT sits left-justified in the value field, the rest zero.
    const bool big = quelva_test::machineIsBigEndian();
    EXPECT_EQ(fieldBytes(file, d.entries[0]), big ? Bytes({0, 100, 0, 0}) : Bytes({100, 0, 0, 0}));
    // Everything is inline: the file ends where the data area would start.
    EXPECT_EQ(file.bytes().size(), d.offset + 126u);
    // The pixels must lie untouched between the header and the directory, which shows that writing
    // the directory did not overwrite the strip.
    EXPECT_EQ(Bytes(file.bytes().begin() + 8, file.bytes().begin() + 5008), Bytes(strip.begin(), strip.end()));
}

// A dimension is stored as SHORT as long as it fits in 16 bits and as LONG from there on: 65535 is
// the last SHORT value, 65536 the first LONG one.
TEST(DirWrite, DimensionTypes) {
    struct Case {
        uint32_t width;
        uint16_t type;
    };
    for (const Case c : {Case{65535, TIFF_SHORT}, Case{65536, TIFF_LONG}, Case{70000, TIFF_LONG}}) {
        SCOPED_TRACE(c.width);
        const RawFile file = writeOne([&](TIFF* tif) { setGrey(tif, c.width, 1); });
        ASSERT_EQ(file.dirs().size(), 1u);
        const RawEntry* e = file.dirs()[0].find(TIFFTAG_IMAGEWIDTH);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->type, c.type);
        EXPECT_EQ(file.values(*e), std::vector<uint32_t>{c.width});
        // The length is 1 in each case and stays SHORT even beside a LONG width, so the type is
        // chosen per entry and not once for both dimensions.
        EXPECT_EQ(file.dirs()[0].find(TIFFTAG_IMAGELENGTH)->type, TIFF_SHORT);
    }
}

// A per-sample field is given once but written as one SHORT per sample. One or two of them (2 or 4
// bytes) fit in the value field; three or four (6 or 8 bytes) do not and move to the data area.
TEST(DirWrite, SampleShortsInlineOrOutOfLine) {
    for (uint16_t spp = 1; spp <= 4; ++spp) {
        SCOPED_TRACE(spp);
        const RawFile file = writeOne([&](TIFF* tif) {
            setGrey(tif, 4, 4);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
            TIFFSetField(tif, TIFFTAG_MINSAMPLEVALUE, 3);
        });
        const RawDir& d = file.dirs().at(0);
        for (uint16_t tag : {TIFFTAG_BITSPERSAMPLE, TIFFTAG_MINSAMPLEVALUE}) {
            const RawEntry* e = d.find(tag);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->type, TIFF_SHORT);
            EXPECT_EQ(e->count, spp);
            EXPECT_EQ(file.values(*e), std::vector<uint32_t>(spp, tag == TIFFTAG_BITSPERSAMPLE ? 8 : 3));
            // Only from three samples on is the field an offset. With one or two it holds the
            // values themselves, so checking it for evenness or range would mean nothing.
            if (spp > 2) {
                EXPECT_EQ(e->field % 2, 0u);
                // The data area starts behind the directory: 2 bytes of count, 12 per entry and 4
                // of link, hence 6 + 12 * n. An offset below that would overlap the entries.
                EXPECT_GE(e->field, d.offset + 6 + 12 * d.entries.size());
            }
        }
        // The two out-of-line areas of 6 or 8 bytes lie back to back.
        if (spp > 2) {
            // BitsPerSample (258) comes before MinSampleValue (280), and the areas follow tag
            // order. With three samples the second area starts 2 * 3 = 6 bytes after the first,
            // with four samples 8 bytes.
            EXPECT_EQ(d.find(TIFFTAG_MINSAMPLEVALUE)->field, d.find(TIFFTAG_BITSPERSAMPLE)->field + 2u * spp);
        }
    }
}

TEST(DirWrite, Rationals) {
    struct Case {
        float value;
        uint32_t numerator; // over 10000
        bool warns;
    };
    // The values are exact in a float, so the expected numerators do not depend on how a decimal
    // was rounded. 214748.375 * 10000 is 2147483750, just above the signed 32-bit maximum of
    // 2147483647.
    const std::vector<Case> cases = {
        {72.0f, 720000, false},
        {0.5f, 5000, false},
        {214748.375f, 2147483750u, false}, // beyond a signed numerator, fine for RATIONAL
        {-1.0f, 0xFFFFD8F1u, true},        // -9999: -9999.5 truncated toward zero, two's complement
        {-0.5f, 0xFFFFEC79u, true},        // -4999
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // A fresh capture per case, so that the warning counted below can only come from the
        // directory written in this round.
        MessageCapture messages;
        const RawFile file = writeOne([&](TIFF* tif) {
            setGrey(tif, 4, 4);
            TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<double>(c.value));
            TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
        });
        const RawDir& d = file.dirs().at(0);
        const RawEntry* x = d.find(TIFFTAG_XRESOLUTION);
        ASSERT_TRUE(x);
        EXPECT_EQ(x->type, TIFF_RATIONAL);
        EXPECT_EQ(x->count, 1u);
        EXPECT_EQ(file.values(*x), (std::vector<uint32_t>{c.numerator, 10000}));
        EXPECT_EQ(file.values(*d.find(TIFFTAG_YRESOLUTION)), (std::vector<uint32_t>{3000000, 10000}));
        // A rational takes 8 bytes and can never be inline. XResolution (282) and YResolution
        // (283) are neighbours in tag order, so their areas are adjacent.
        EXPECT_EQ(d.find(TIFFTAG_YRESOLUTION)->field, x->field + 8);
        if (c.warns) {
            char text[128];
            // The text is built with the same %g format that the message uses, so -1.0 appears as
            // -1 and -0.5 as -0.5.
            std::snprintf(text, sizeof text, "\"XResolution\": Information lost writing value (%g) as (unsigned) RATIONAL",
                          static_cast<double>(c.value));
            // Exactly one warning: YResolution is positive in each case and must not add a second
            // one. The check is fatal because the next line reads the first element.
            ASSERT_EQ(messages.warnings.size(), 1u);
            EXPECT_EQ(messages.warnings[0].text, text);
        } else {
            EXPECT_TRUE(messages.warnings.empty());
        }
    }
}

// These values have no 32-bit numerator over 10000. 429496.75 gives 4294967500, above the unsigned
// maximum of 4294967295; -214748.375 gives about -2147483750, below the signed minimum of
// -2147483648; and NaN has no integer value at all.
TEST(DirWrite, RationalsWithoutAPatternFail) {
    for (double v : {429496.75, -214748.375, std::nan("")}) {
        SCOPED_TRACE(v);
        MessageCapture messages;
        NewFile f;
        setGrey(f.tif, 4, 4);
        TIFFSetField(f.tif, TIFFTAG_XRESOLUTION, v);
        // A valid second resolution, so the failure can only be blamed on XResolution.
        TIFFSetField(f.tif, TIFFTAG_YRESOLUTION, 1.0);
        EXPECT_EQ(TIFFWriteDirectory(f.tif), 0);
        ASSERT_FALSE(messages.errors.empty());
        // Only the start of the message is compared, because the offending value follows it and
        // the printed form of NaN differs between platforms.
        EXPECT_NE(messages.errors.back().text.find("\"XResolution\": Value"), std::string::npos)
            << messages.errors.back().text;
        const RawFile file = f.close();
        EXPECT_EQ(file.firstDirectory(), 0u); // nothing is linked
    }
}

// The count of an ASCII entry includes the terminating NUL, and that count decides the placement:
// up to three letters fit in the 4-byte field, four or more go to the data area.
TEST(DirWrite, Strings) {
    const RawFile file = writeOne([](TIFF* tif) {
        setGrey(tif, 4, 4);
        TIFFSetField(tif, TIFFTAG_DOCUMENTNAME, "ab");
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "abcdef");
        TIFFSetField(tif, TIFFTAG_MAKE, "ghijklm");
        TIFFSetField(tif, TIFFTAG_MODEL, "abc");
    });
    const RawDir& d = file.dirs().at(0);
    const RawEntry* two = d.find(TIFFTAG_DOCUMENTNAME);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->type, TIFF_ASCII);
    EXPECT_EQ(two->count, 3u);
    // "ab" needs 3 bytes with its NUL; the fourth byte of the field must be zero and not left over
    // from something else.
    EXPECT_EQ(fieldBytes(file, *two), Bytes({'a', 'b', 0, 0}));
    const RawEntry* three = d.find(TIFFTAG_MODEL);
    EXPECT_EQ(three->count, 4u);
    // The largest inline string: three letters and the NUL fill the field exactly.
    EXPECT_EQ(fieldBytes(file, *three), Bytes({'a', 'b', 'c', 0}));
    const RawEntry* six = d.find(TIFFTAG_IMAGEDESCRIPTION);
    EXPECT_EQ(six->count, 7u);
    // The explicit length of 7 takes the NUL of the literal into the comparison, so a missing
    // terminator in the file would be noticed.
    EXPECT_EQ(file.text(*six), std::string("abcdef", 7));
    const RawEntry* seven = d.find(TIFFTAG_MAKE);
    // ImageDescription (270) and Make (271) are the only strings here with an area, and they
    // follow tag order. DocumentName and Model are inline and take no space between them.
    EXPECT_EQ(seven->field, six->field + 8); // 7 bytes, padded to an even area
    EXPECT_EQ(file.text(*seven), std::string("ghijklm", 8));
}

// The old Matteing tag can be set but is not written under its own number. A value of 1 turns into
// one ExtraSamples entry saying associated alpha; a value of 0 leaves no trace in the directory.
TEST(DirWrite, MatteingDecidesExtraSamples) {
    for (int matte : {0, 1}) {
        SCOPED_TRACE(matte);
        const RawFile file = writeOne([&](TIFF* tif) {
            setGrey(tif, 4, 4);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 2);
            TIFFSetField(tif, TIFFTAG_MATTEING, matte);
        });
        const RawDir& d = file.dirs().at(0);
        // ImageWidth, ImageLength, BitsPerSample, Compression, Photometric,
        // SamplesPerPixel, PlanarConfiguration, and ExtraSamples for matte.
        EXPECT_EQ(d.entries.size(), 7u + matte);
        const RawEntry* extra = d.find(TIFFTAG_EXTRASAMPLES);
        EXPECT_EQ(extra != nullptr, matte == 1);
        if (extra) {
            EXPECT_EQ(extra->type, TIFF_SHORT);
            EXPECT_EQ(file.values(*extra), std::vector<uint32_t>{EXTRASAMPLE_ASSOCALPHA});
        }
        EXPECT_EQ(d.find(TIFFTAG_MATTEING), nullptr);
    }
}

// The three tables of a colour map are stored one after the other, all red, then all green, then
// all blue, and not as triples. The channels get different patterns so that a swapped or
// interleaved order fails.
TEST(DirWrite, ColorMapOfAPaletteImage) {
    std::vector<uint16_t> red(16), green(16), blue(16);
    for (uint16_t i = 0; i < 16; ++i) {
        red[i] = static_cast<uint16_t>(i * 4096);
        green[i] = static_cast<uint16_t>(65535 - i);
        blue[i] = static_cast<uint16_t>(i * 3);
    }
    const RawFile file = writeOne([&](TIFF* tif) {
        setGrey(tif, 4, 4);
        // The depth must be set before the map, because libtiff takes the table length from it: 1
        // << 4 = 16. With the 8 bits from setGrey it would read 256 values from vectors of 16.
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 4);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    });
    const RawDir& d = file.dirs().at(0);
    const RawEntry* map = d.find(TIFFTAG_COLORMAP);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->type, TIFF_SHORT);
    EXPECT_EQ(map->count, 48u);
    std::vector<uint32_t> expected;
    for (const auto* t : {&red, &green, &blue})
        expected.insert(expected.end(), t->begin(), t->end());
    EXPECT_EQ(file.values(*map), expected);
    // 48 SHORTs take 96 bytes, and the file must end right there with nothing written behind them.
    EXPECT_EQ(file.bytes().size(), map->field + 96u); // the last area
}

// Three equal transfer tables are stored once, with count 256; if one differs, all three are
// stored, with count 768. The 256 comes from the 8 bits per sample that setGrey puts in.
TEST(DirWrite, TransferFunctionTables) {
    std::vector<uint16_t> a(256), b(256);
    for (int i = 0; i < 256; ++i) {
        a[i] = static_cast<uint16_t>(i * 257);
        b[i] = static_cast<uint16_t>(65535 - i * 257);
    }
    struct Case {
        const uint16_t* green;
        uint32_t count;
    };
    // Only green changes between the cases. A different middle table alone must be enough to bring
    // out the full form.
    for (const Case c : {Case{a.data(), 256}, Case{b.data(), 768}}) {
        SCOPED_TRACE(c.count);
        const RawFile file = writeOne([&](TIFF* tif) {
            setGrey(tif, 4, 4);
            // Set before the tables: the number of samples decides how many table pointers the
            // call below reads from its variable arguments.
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            TIFFSetField(tif, TIFFTAG_TRANSFERFUNCTION, a.data(), c.green, a.data());
        });
        const RawEntry* tf = file.dirs().at(0).find(TIFFTAG_TRANSFERFUNCTION);
        ASSERT_TRUE(tf);
        EXPECT_EQ(tf->count, c.count);
        const std::vector<uint32_t> values = file.values(*tf);
        EXPECT_EQ(std::vector<uint32_t>(values.begin(), values.begin() + 256), std::vector<uint32_t>(a.begin(), a.end()));
        // The second table starts at value 256. Finding b there shows that green kept its place
        // and that red was not repeated.
        if (c.count == 768) {
            EXPECT_EQ(std::vector<uint32_t>(values.begin() + 256, values.begin() + 512),
                      std::vector<uint32_t>(b.begin(), b.end()));
        }
    }
}

// Each directory is written with link 0 and becomes reachable only when the next write stores its
// offset in the link of the one before.
TEST(DirWrite, LaterImagesAreLinkedInOrder) {
    NewFile f;
    std::vector<uint8_t> row(10, 1);
    for (int page = 0; page < 3; ++page) {
        // Writing a directory resets the handle's fields for the next image, so they have to be
        // set again for each page.
        setGrey(f.tif, 10, 1);
        ASSERT_EQ(TIFFWriteScanline(f.tif, row.data(), 0, 0), 1);
        ASSERT_EQ(TIFFWriteDirectory(f.tif), 1);
        // After a write the current index is that of the directory just written: 0, 1, then 2.
        EXPECT_EQ(TIFFCurrentDirectory(f.tif), page);
    }
    const RawFile file = f.close();
    ASSERT_EQ(file.dirs().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // TIFF wants directories on even offsets, whatever the length of the strip written before
        // them.
        EXPECT_EQ(file.dirs()[i].offset % 2, 0u);
        EXPECT_EQ(file.dirs()[i].link, i < 2 ? file.dirs()[i + 1].offset : 0u);
    }
}

// Writing a directory through a read-only handle reports success but must leave the file as it is.
TEST(DirWrite, ReadOnlyHandleWritesNothing) {
    NewFile f;
    setGrey(f.tif, 10, 1);
    std::vector<uint8_t> row(10, 1);
    TIFFWriteScanline(f.tif, row.data(), 0, 0);
    // No directory was written explicitly, so closing has to do it; otherwise the open below would
    // find nothing to read.
    const RawFile before = f.close();
    TIFF* tif = TIFFOpen(f.file.c_str(), "r");
    ASSERT_TRUE(tif);
    // Changes a field in memory, so that there is something a faulty write could put into the
    // file.
    TIFFSetField(tif, TIFFTAG_ARTIST, "someone");
    EXPECT_EQ(TIFFWriteDirectory(tif), 1);
    TIFFClose(tif);
    EXPECT_EQ(RawFile::fromPath(f.file.path()).bytes(), before.bytes());
}

// A hand-made file of one or two 4 x 2 8-bit grey images.
Bytes handMade(ByteOrder order, int images) {
    // The builder gives control over byte order, which the library's own writer would choose
    // itself. Compression and samples per pixel are left out, so a reader has to fall back on the
    // TIFF defaults.
    TiffBuilder b(order);
    for (int i = 0; i < images; ++i) {
        auto& d = b.addDirectory();
        d.add(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {4}).add(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {2});
        d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}).add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {1});
        d.add(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {2});
        // One strip of 4 * 2 = 8 bytes. The last byte is 8 for the first image and 9 for the
        // second, which tells the two apart.
        b.addStrips(d, {Bytes{1, 2, 3, 4, 5, 6, 7, uint8_t(8 + i)}});
    }
    return b.build();
}

// Rewriting the first directory of a big-endian file through "r+": the new
// copy goes to the end, in the file's byte order, the header points at it,
// it keeps the old link, and the old bytes stay where they were.
TEST(DirWrite, RewriteInOtherByteOrder) {
    // With one image the old link is 0; with two it leads to the second directory. The rewritten
    // copy must take it over in both cases, or the second image would be cut off the chain.
    for (int images : {1, 2}) {
        SCOPED_TRACE(images);
        const Bytes original = handMade(ByteOrder::Big, images);
        TempFile file(original);
        const RawFile before(original);
        TIFF* tif = TIFFOpen(file.c_str(), "r+");
        ASSERT_TRUE(tif);
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_ARTIST, "Someone"));
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_XRESOLUTION, 72.0));
        ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_YRESOLUTION, 72.0));
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
        TIFFClose(tif);

        const RawFile after = RawFile::fromPath(file.path());
        ASSERT_TRUE(after.big());
        ASSERT_EQ(after.dirs().size(), size_t(images));
        const RawDir& d = after.dirs()[0];
        // At or beyond the old end, not exactly there: a pad byte may be needed to reach an even
        // offset.
        EXPECT_GE(d.offset, original.size());
        EXPECT_EQ(d.offset % 2, 0u);
        EXPECT_EQ(d.link, before.dirs()[0].link);
        EXPECT_EQ(Bytes(after.bytes().begin(), after.bytes().begin() + 4), Bytes({'M', 'M', 0, 42}));
        // The comparison starts at 8 because bytes 4 to 7 hold the first directory's offset, the
        // one place in the old content that has to change.
        EXPECT_EQ(Bytes(after.bytes().begin() + 8, after.bytes().begin() + original.size()),
                  Bytes(original.begin() + 8, original.end()));
        EXPECT_EQ(after.text(*d.find(TIFFTAG_ARTIST)), std::string("Someone", 8));
        EXPECT_EQ(after.values(*d.find(TIFFTAG_XRESOLUTION)), (std::vector<uint32_t>{720000, 10000}));
        // A big-endian SHORT of 4 is the bytes 0, 4 at the left of the field. Swapping the field
        // as a LONG would put them in the wrong half.
        EXPECT_EQ(fieldBytes(after, *d.find(TIFFTAG_IMAGEWIDTH)), Bytes({0, 4, 0, 0}));
        // Rewriting a directory does not move its pixels. The old entry may be read through the
        // new file since the old bytes are still in place.
        EXPECT_EQ(after.values(*d.find(TIFFTAG_STRIPOFFSETS)),
                  after.values(*before.dirs()[0].find(TIFFTAG_STRIPOFFSETS)));

        // The library reads what it wrote.
        TIFF* back = TIFFOpen(file.c_str(), "r");
        ASSERT_TRUE(back);
        char* artist = nullptr;
        // The string belongs to the handle, so it is compared before the close.
        EXPECT_EQ(TIFFGetField(back, TIFFTAG_ARTIST, &artist), 1);
        EXPECT_STREQ(artist, "Someone");
        std::vector<uint8_t> strip(8);
        EXPECT_EQ(TIFFReadEncodedStrip(back, 0, strip.data(), 8), 8);
        EXPECT_EQ(strip, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
        TIFFClose(back);
    }
}

// The second directory of a little-endian file rewritten through "r+": the
// link of the first directory is what moves.
TEST(DirWrite, RewriteMiddleOfChain) {
    // Index 1 is the second directory and also the last. Its new copy must be found from the first
    // directory, and it inherits the end-of-chain link 0.
    const Bytes original = handMade(ByteOrder::Little, 2);
    TempFile file(original);
    TIFF* tif = TIFFOpen(file.c_str(), "r+");
    ASSERT_TRUE(tif);
    ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SOFTWARE, "rewritten"));
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    TIFFClose(tif);
    const RawFile before(original);
    const RawFile after = RawFile::fromPath(file.path());
    ASSERT_EQ(after.dirs().size(), 2u);
    // The first directory keeps its place; only its link field is rewritten to lead to the copy
    // behind the old end.
    EXPECT_EQ(after.dirs()[0].offset, before.dirs()[0].offset);
    EXPECT_GE(after.dirs()[1].offset, original.size());
    EXPECT_EQ(after.dirs()[1].link, 0u);
    // Nine letters and the NUL make 10 bytes.
    EXPECT_EQ(after.text(*after.dirs()[1].find(TIFFTAG_SOFTWARE)), std::string("rewritten", 10));
}

// New images added to a big-endian file through "r+" and to a file opened
// with "a" are linked at the end with link 0, in the file's byte order.
TEST(DirWrite, NewImagesAtTheEndOfExistingChains) {
    struct Case {
        ByteOrder order;
        const char* mode;
    };
    const bool machineBig = quelva_test::machineIsBigEndian();
    const ByteOrder own = machineBig ? ByteOrder::Big : ByteOrder::Little;
    const ByteOrder other = machineBig ? ByteOrder::Little : ByteOrder::Big;
    // The first case needs each value swapped on its way out, for entries, links and samples
    // alike; the other two need no swapping and differ in how the file is opened.
    for (const Case c : {Case{other, "r+"}, Case{own, "r+"}, Case{own, "a"}}) {
        SCOPED_TRACE(c.mode);
        const Bytes original = handMade(c.order, 2);
        TempFile file(original);
        TIFF* tif = TIFFOpen(file.c_str(), c.mode);
        ASSERT_TRUE(tif);
        if (c.mode[0] == 'r') { // the directory read at open is written again first
            ASSERT_EQ(TIFFWriteDirectory(tif), 1);
            EXPECT_EQ(TIFFCurrentDirectory(tif), 0);
        }
        for (int page = 0; page < 2; ++page) {
            setGrey(tif, 3, 1);
            // 16-bit samples replace setGrey's 8, because byte order would not show in single
            // bytes.
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
            const uint16_t row[3] = {0x0102, 0x0304, static_cast<uint16_t>(0x0506 + page)};
            ASSERT_EQ(TIFFWriteScanline(tif, const_cast<uint16_t*>(row), 0, 0), 1);
            ASSERT_EQ(TIFFWriteDirectory(tif), 1);
            EXPECT_EQ(TIFFCurrentDirectory(tif), 2 + page); // its place in the chain
        }
        TIFFClose(tif);

        const RawFile after = RawFile::fromPath(file.path());
        // Two images were there and two were added. The directory rewritten in the "r+" cases must
        // replace the old one in the chain and not count as a fifth.
        ASSERT_EQ(after.dirs().size(), 4u);
        EXPECT_EQ(after.dirs()[3].link, 0u);
        const RawDir& added = after.dirs()[2];
        const uint32_t stripAt = after.values(*added.find(TIFFTAG_STRIPOFFSETS)).at(0);
        // Three 16-bit samples are 6 bytes. They are read raw, so 0x0102 must lie as 1, 2 in a
        // big-endian file and as 2, 1 in a little-endian one.
        const Bytes stored(after.bytes().begin() + stripAt, after.bytes().begin() + stripAt + 6);
        EXPECT_EQ(stored, c.order == ByteOrder::Big ? Bytes({1, 2, 3, 4, 5, 6}) : Bytes({2, 1, 4, 3, 6, 5}));

        TIFF* back = TIFFOpen(file.c_str(), "r");
        ASSERT_TRUE(back);
        ASSERT_EQ(TIFFSetDirectory(back, 3), 1);
        uint16_t row[3] = {};
        EXPECT_EQ(TIFFReadScanline(back, row, 0, 0), 1);
        // Directory 3 is the page with index 1, whose last sample is 0x0506 + 1 = 0x0507. The
        // reader has to give it back in machine order whichever way it is stored.
        EXPECT_EQ(row[2], 0x0507);
        TIFFClose(back);
    }
}

// Chains that must not be followed for ever or patched blindly, met when a
// new image is linked in a file opened with "a".
TEST(DirWrite, HostileChainsWhenAppending) {
    // A case shapes the chain of a small file, then one image is appended. The linking code has to
    // walk the old chain to find its end, so a loop or a dangling link is met there, after the
    // open has already succeeded.
    struct Case {
        const char* name;
        std::function<void(TiffBuilder&)> shape;
        const char* error; // null: the append succeeds
        bool writesData = false; // the image's strip goes where the link points
    };
    // The loops place their directories at fixed offsets, 1000 to itself or 1000 to 2000 and back,
    // so the offset named in the message is known. An expected text may contain one %s for the
    // file name.
    const std::vector<Case> cases = {
        {"loop to itself", [](TiffBuilder& b) { b.dir(0).at(1000).link(1000); },
         "TIFFLinkDirectory: %s: Directory chain loops back to the directory at offset 1000"},
        {"loop of two",
         [](TiffBuilder& b) {
             b.dir(0).at(1000).link(2000);
             b.addDirectory().at(2000).link(1000);
         },
         "TIFFLinkDirectory: %s: Directory chain loops back to the directory at offset 1000"},
        {"link beyond the end", [](TiffBuilder& b) { b.dir(0).link(0x7FFFFFF0); },
         "TIFFLinkDirectory: Error fetching directory count"},
        {"link to where the new directory goes", [](TiffBuilder& b) { b.dir(0).at(1000).link(1100); }, nullptr},
        // Read as a directory, the new strip would have its "link" patched.
        {"link to where the new image data goes", [](TiffBuilder& b) { b.dir(0).at(1000).link(1100); },
         "TIFFLinkDirectory: Error fetching directory count", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b(quelva_test::machineIsBigEndian() ? ByteOrder::Big : ByteOrder::Little);
        b.addDirectory().add(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {1}).add(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {1});
        c.shape(b);
        Bytes bytes = b.build();
        // The directory at 1000 has two entries and ends at 1000 + 2 + 24 + 4 = 1030, so a size of
        // 1100 keeps it whole. The next thing appended then lands at 1100, exactly where the link
        // already points.
        if (!c.error || c.writesData)
            bytes.resize(1100); // the file ends where the dangling link points
        TempFile file(bytes);
        MessageCapture messages;
        TIFF* tif = TIFFOpen(file.c_str(), "a");
        ASSERT_TRUE(tif);
        setGrey(tif, 16, 16);
        if (c.writesData) {
            Bytes strip(256, 0);
            strip[0] = 1; // a "directory" of one entry ...
            // These 256 bytes land at 1100. Read as a little-endian directory with one entry, the
            // strip would have its link at bytes 14 to 17, all zero, which looks like the end of
            // the chain and would be overwritten.
            ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, strip.data(), 256), 256);
        }
        const int result = TIFFWriteDirectory(tif);
        TIFFClose(tif);
        const RawFile after = RawFile::fromPath(file.path());
        if (c.error) {
            EXPECT_EQ(result, 0);
            char expected[200];
            // For the texts without %s the file name is an extra argument, which snprintf ignores.
            std::snprintf(expected, sizeof expected, c.error, file.c_str());
            EXPECT_EQ(messages.firstError(), expected);
            // Nothing in the file was patched.
            EXPECT_EQ(Bytes(after.bytes().begin(), after.bytes().begin() + bytes.size()), bytes);
        } else {
            EXPECT_EQ(result, 1) << messages.firstError();
            ASSERT_EQ(after.dirs().size(), 2u);
            // Without image data the directory itself lands at 1100, so the link that was dangling
            // before is now correct and the append may succeed.
            EXPECT_EQ(after.dirs()[1].offset, 1100u);
            EXPECT_EQ(after.dirs()[1].link, 0u);
        }
    }
}

} // namespace
