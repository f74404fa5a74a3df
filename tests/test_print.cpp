// Printing a directory: the whole text is compared, for directories built
// with TIFFSetField (and, where the setter cannot produce a value, with the
// directory record filled in directly).
#include "capture.h"
#include "client_stream.h"
#include "tiff_builder.h"
#include "tiffiop.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using quelva_test::ClientStream;
using quelva_test::MessageCapture;

// Collects the output of TIFFPrintDirectory in memory, so a test can compare the complete text,
// spacing and line ends included.
std::string printed(TIFF* tif, long flags) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    TIFFPrintDirectory(tif, out, flags);
    // The stream sets buf and size only when it is flushed or closed, so it must be closed before
    // either is read.
    std::fclose(out);
    // The text is built from the recorded size, so a stray zero byte in the output would be kept
    // and seen by the comparison.
    std::string text(buf, size);
    // The buffer of open_memstream belongs to the caller and comes from malloc, hence free and not
    // the library's _TIFFfree.
    std::free(buf);
    return text;
}

// A handle on a new in-memory file whose directory records nothing as set
// (not even the default Compression), so each case shows only its own lines.
class PrintTest : public ::testing::Test {
protected:
    void SetUp() override {
        tif = stream.open("print.tif", "w");
        // A fatal failure here makes the test framework skip the test body, so the tests may use
        // tif without checking it.
        ASSERT_NE(tif, nullptr);
        clearAll();
    }
    void TearDown() override { TIFFClose(tif); }
    // Only the bits that say a field is set are cleared; the values stay in the record. Tests rely
    // on this to set up BitsPerSample or SamplesPerPixel for a table and then keep their lines out
    // of the output.
    void clearAll() { tif->tif_dir.td_fieldsset[0] = tif->tif_dir.td_fieldsset[1] = 0; }
    // Marks a field as set whose value a test stores into the record itself.
    void mark(int bit) { TIFFSetFieldBit(tif->tif_dir, bit); }
    // A block from the library's allocator, owned by the directory afterwards.
    template <class T>
    T* owned(std::initializer_list<T> values) {
        // The memory must come from _TIFFmalloc because it is released by the library's own free
        // function. Values are copied into raw memory without construction, so T has to be a plain
        // type such as uint32_t.
        T* p = static_cast<T*>(_TIFFmalloc(static_cast<uint32_t>(values.size() * sizeof(T))));
        std::copy(values.begin(), values.end(), p);
        return p;
    }
    // Checks the header line and returns what follows it. The offset is 0 because the directory
    // has not been written to the file yet.
    std::string body(long flags = 0) {
        const std::string text = printed(tif, flags);
        const std::string head = "TIFF Directory at offset 0x0\n";
        EXPECT_EQ(text.substr(0, head.size()), head);
        // substr throws when the start lies past the end; the minimum turns output shorter than
        // the header into an empty string, so the test reports a mismatch instead of an exception.
        return text.substr(std::min(head.size(), text.size()));
    }

    // The stream must outlive the handle opened on it, which holds because TearDown closes the
    // handle before the fixture's members are destroyed.
    ClientStream stream;
    TIFF* tif = nullptr;
    // Constructed with the fixture and thus before SetUp, so messages from opening the file are
    // caught as well.
    MessageCapture capture;
};

// One row of the table below: set prepares the handle after clearAll, and lines is the complete
// text expected after the header.
struct LineCase {
    const char* what;
    std::function<void(TIFF*)> set;
    std::string lines;
};

// One field at a time: every case's complete output after the header line.
TEST_F(PrintTest, EachFieldPrintsItsOwnBlock) {
    // Bit fields print the names of the known bits and then the number: 3 = 1 + 2 gives two names,
    // while 12 = 8 + 4 names only the bit of value 4. Enumerated fields fall back to the decimal
    // and hexadecimal number when the value has no name, as with photometric 7. Several
    // neighbouring values are there to probe the edges of the name tables, such as orientation 0
    // and 9.
    const LineCase cases[] = {
        {"dimensions only", [](TIFF* t) { TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 5u); TIFFSetField(t, TIFFTAG_IMAGELENGTH, 7u); },
         "  Image Width: 5 Image Length: 7\n"},
        {"subfile 3", [](TIFF* t) { TIFFSetField(t, TIFFTAG_SUBFILETYPE, 3u); },
         "  Subfile Type: reduced-resolution image/multi-page document (3 = 0x3)\n"},
        {"subfile 0", [](TIFF* t) { TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0u); }, "  Subfile Type: (0 = 0x0)\n"},
        {"subfile 12", [](TIFF* t) { TIFFSetField(t, TIFFTAG_SUBFILETYPE, 12u); },
         "  Subfile Type: transparency mask (12 = 0xc)\n"},
        {"group 3 options 5", [](TIFF* t) { TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 5u); },
         "  Group 3 Options: 2-d encoding+EOL padding (5 = 0x5)\n"},
        {"group 3 options 6", [](TIFF* t) { TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 6u); },
         "  Group 3 Options: EOL padding+uncompressed data (6 = 0x6)\n"},
        {"group 3 options 0x10000", [](TIFF* t) { TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0x10000u); },
         "  Group 3 Options: (65536 = 0x10000)\n"},
        {"group 4 options 2", [](TIFF* t) { TIFFSetField(t, TIFFTAG_GROUP4OPTIONS, 2u); },
         "  Group 4 Options:uncompressed data (2 = 0x2)\n"},
        {"group 4 options 1", [](TIFF* t) { TIFFSetField(t, TIFFTAG_GROUP4OPTIONS, 1u); },
         "  Group 4 Options: (1 = 0x1)\n"},
        {"photometric 3", [](TIFF* t) { TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 3); },
         "  Photometric Interpretation: palette color (RGB from colormap)\n"},
        {"photometric 7", [](TIFF* t) { TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 7); },
         "  Photometric Interpretation: 7 (0x7)\n"},
        {"photometric 8", [](TIFF* t) { TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 8); },
         "  Photometric Interpretation: CIE L*a*b*\n"},
        {"photometric 9", [](TIFF* t) { TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 9); },
         "  Photometric Interpretation: 9 (0x9)\n"},
        {"rows per strip infinite", [](TIFF* t) { TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 0xFFFFFFFFu); },
         "  Rows/Strip: (infinite)\n"},
        {"rows per strip 100000", [](TIFF* t) { TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 100000u); },
         "  Rows/Strip: 100000\n"},
        {"compression RLE/W", [](TIFF* t) { TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLEW); },
         "  Compression Scheme: CCITT modified Huffman encoding w/ word alignment\n"},
        {"compression PackBits", [](TIFF* t) { TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS); },
         "  Compression Scheme: Macintosh PackBits encoding\n"},
        {"compression unknown",
         [](TIFF* t) { t->tif_dir.td_compression = 7; TIFFSetFieldBit(t->tif_dir, FIELD_COMPRESSION); },
         "  Compression Scheme: 7 (0x7)\n"},
        {"resolution with unit", [](TIFF* t) {
             // The two resolutions and the unit share one output line, so this case sets three
             // fields. The next case sets no unit, and its line must end after the second number
             // although the centimetre unit is still in the record.
             TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0);
             TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.5);
             TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
         },
         "  Resolution: 72, 300.5 pixels/cm\n"},
        {"resolution without unit",
         [](TIFF* t) { TIFFSetField(t, TIFFTAG_XRESOLUTION, 1e-7); TIFFSetField(t, TIFFTAG_YRESOLUTION, 0.0); },
         "  Resolution: 1e-07, 0\n"},
        {"resolution unit 5",
         [](TIFF* t) {
             // A resolution of zero still prints, since the set bit decides and not the value. The
             // unknown unit appears in parentheses in place of a name.
             TIFFSetField(t, TIFFTAG_XRESOLUTION, 0.0);
             TIFFSetField(t, TIFFTAG_YRESOLUTION, 2.0);
             t->tif_dir.td_resolutionunit = 5;
             TIFFSetFieldBit(t->tif_dir, FIELD_RESOLUTIONUNIT);
         },
         "  Resolution: 0, 2 (unit 5 = 0x5)\n"},
        {"orientation 4", [](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, 4); },
         "  Orientation: row 0 bottom, col 0 lhs\n"},
        {"orientation 0",
         [](TIFF* t) { t->tif_dir.td_orientation = 0; TIFFSetFieldBit(t->tif_dir, FIELD_ORIENTATION); },
         "  Orientation: 0 (0x0)\n"},
        {"orientation 9",
         [](TIFF* t) { t->tif_dir.td_orientation = 9; TIFFSetFieldBit(t->tif_dir, FIELD_ORIENTATION); },
         "  Orientation: 9 (0x9)\n"},
        {"sample format 3", [](TIFF* t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, 3); },
         "  Sample Format: IEEE floating point\n"},
        {"sample format 0",
         [](TIFF* t) { t->tif_dir.td_sampleformat = 0; TIFFSetFieldBit(t->tif_dir, FIELD_SAMPLEFORMAT); },
         "  Sample Format: 0 (0x0)\n"},
        {"clean fax 1", [](TIFF* t) { TIFFSetField(t, TIFFTAG_CLEANFAXDATA, 1); },
         "  Fax Data: receiver regenerated\n"},
        {"clean fax 3", [](TIFF* t) { TIFFSetField(t, TIFFTAG_CLEANFAXDATA, 3); }, "  Fax Data: (3 = 0x3)\n"},
        {"ink set 2", [](TIFF* t) { TIFFSetField(t, TIFFTAG_INKSET, 2); }, "  Ink Set: 2 (0x2)\n"},
        {"thresholding 4", [](TIFF* t) { TIFFSetField(t, TIFFTAG_THRESHHOLDING, 4); },
         "  Thresholding: 4 (0x4)\n"},
        {"fill order 2", [](TIFF* t) { TIFFSetField(t, TIFFTAG_FILLORDER, 2); }, "  FillOrder: lsb-to-msb\n"},
        {"predictor 3", [](TIFF* t) { TIFFSetField(t, TIFFTAG_PREDICTOR, 3); }, "  Predictor: 3 (0x3)\n"},
        {"ycbcr positioning 3", [](TIFF* t) { TIFFSetField(t, TIFFTAG_YCBCRPOSITIONING, 3); },
         "  YCbCr Positioning: 3 (0x3)\n"},
        {"jpeg proc 2", [](TIFF* t) { TIFFSetField(t, TIFFTAG_JPEGPROC, 2); }, "  JPEG Processing Mode: 2 (0x2)\n"},
        {"jpeg restart 0", [](TIFF* t) { TIFFSetField(t, TIFFTAG_JPEGRESTARTINTERVAL, 0); },
         "  JPEG Restart Interval: (no restart markers)\n"},
        {"planar 2", [](TIFF* t) { TIFFSetField(t, TIFFTAG_PLANARCONFIG, 2); },
         "  Planar Configuration: separate image planes\n"},
        {"planar 0",
         [](TIFF* t) { t->tif_dir.td_planarconfig = 0; TIFFSetFieldBit(t->tif_dir, FIELD_PLANARCONFIG); },
         "  Planar Configuration: 0 (0x0)\n"},
        {"matteing 0", [](TIFF* t) { TIFFSetField(t, TIFFTAG_MATTEING, 0); }, "  Matteing: none\n"},
        {"null text", [](TIFF* t) { TIFFSetField(t, TIFFTAG_ARTIST, static_cast<char*>(nullptr)); },
         "  Artist: \"\"\n"},
        {"ink names from the setter",
         [](TIFF* t) { TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 2); TIFFSetField(t, TIFFTAG_INKNAMES, "cyan"); },
         "  Ink Names: cyan\n  Samples/Pixel: 2\n"},
    };
    for (const LineCase& c : cases) {
        // All cases share one handle, so a field set by an earlier case would otherwise print
        // again in each later one.
        clearAll();
        c.set(tif);
        EXPECT_EQ(body(), c.lines) << c.what;
    }
    // Checked once after the loop: no setter and no print call in any of the cases may have
    // reported an error.
    EXPECT_TRUE(capture.errors.empty()) << capture.firstError();
}

// Several names stored one after another: at most one per sample, and never
// more than the stored bytes hold (the last one may lack its zero).
TEST_F(PrintTest, InkNamesStopAtTheSamplesOrTheStoredBytes) {
    struct Case {
        // A std::string can carry the zero bytes between the names, provided the length is given
        // when it is built.
        std::string stored;
        uint16_t samples;
        const char* line;
    };
    // The lengths count the zeros: 4 + 1 + 7 + 1 = 13, and 4 + 1 + 3 = 8 for the list whose last
    // name has no zero. With 4 samples and two stored names the byte count ends the list; with 1
    // sample the sample count does.
    const Case cases[] = {
        {std::string("cyan\0magenta\0", 13), 2, "  Ink Names: cyan, magenta\n"},
        {std::string("cyan\0magenta\0", 13), 1, "  Ink Names: cyan\n"},
        {std::string("cyan\0magenta\0", 13), 4, "  Ink Names: cyan, magenta\n"},
        {std::string("cyan\0mag", 8), 3, "  Ink Names: cyan, mag\n"},
    };
    for (const Case& c : cases) {
        TIFFDirectory& td = tif->tif_dir;
        // The record is about to lose its pointer to the previous list, so that list is released
        // first.
        _TIFFfree(td.td_inknames);
        td.td_inknames = static_cast<char*>(_TIFFmalloc(static_cast<uint32_t>(c.stored.size())));
        // Exactly the stored bytes are copied and no zero is added, so in the last case a printer
        // that searched for a terminator would run past the block.
        std::memcpy(td.td_inknames, c.stored.data(), c.stored.size());
        // The length has to be kept in step with the pointer by hand, because the setter is
        // bypassed here.
        td.td_inknameslen = static_cast<uint32_t>(c.stored.size());
        td.td_samplesperpixel = c.samples;
        // Removes any set bits so that the changed SamplesPerPixel does not add a line of its own;
        // the value itself still limits the names.
        clearAll();
        mark(FIELD_INKNAMES);
        EXPECT_EQ(body(), c.line);
    }
}

// Every block at once, in the fixed order, tables noted as present.
TEST_F(PrintTest, FullDirectoryInOrder) {
    uint16_t red[256], green[256], blue[256];
    // Multiplying by 257 spreads 0 to 255 evenly over the whole 16-bit range: 255 * 257 = 65535.
    for (int i = 0; i < 256; ++i)
        red[i] = green[i] = blue[i] = static_cast<uint16_t>(i * 257);
    unsigned char qtable[64] = {};
    // The first 16 bytes count the codes of each length. Here there is a single code, of length 2,
    // so exactly one value byte follows.
    unsigned char htable[16 + 1] = {0, 1};
    // One pointer for each of the three samples; all three may point at the same table.
    unsigned char* qtables[3] = {qtable, qtable, qtable};
    unsigned char* htables[3] = {htable, htable, htable};
    const float coeffs[3] = {0.299f, 0.587f, 0.114f};
    const float white[2] = {0.3127f, 0.329f};
    const float primaries[6] = {0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f};
    // Three pairs of black and white, one per sample, which come out as the three numbered lines
    // of the expected text.
    const float refbw[6] = {0, 255, 128, 255, 128, 255};

    // The fields do not describe a sensible image: tiles and strips, RGB and YCbCr, fax and JPEG
    // settings stand side by side. Printing takes each field by itself, so they can all be tested
    // in one directory.
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 2u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 640u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 480u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGEDEPTH, 1u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_TILELENGTH, 32u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_TILEDEPTH, 2u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_XRESOLUTION, 72.0));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_YRESOLUTION, 96.0));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_XPOSITION, 1.5));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_YPOSITION, 0.25));
    // With 8 bits per sample the colour map and transfer function arrays need 2^8 = 256 entries
    // each, the size they are declared with. It is set before those tables are handed over.
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB));
    // Set before the per-sample tables, which are passed as three pointers or three arrays further
    // down.
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_MATTEING, 1));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_INKNAMES, "black"));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_DOTRANGE, 0, 255));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_TARGETPRINTER, "lp0"));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_THRESHHOLDING, THRESHHOLD_HALFTONE));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 1));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_YCBCRPOSITIONING, YCBCRPOSITION_COSITED));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_YCBCRCOEFFICIENTS, coeffs));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_JPEGPROC, JPEGPROC_LOSSLESS));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_JPEGRESTARTINTERVAL, 8));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_JPEGQTABLES, qtables));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_JPEGDCTABLES, htables));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_JPEGACTABLES, htables));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_HALFTONEHINTS, 10, 20));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_ARTIST, "A. Painter"));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_DATETIME, "1992:01:01 00:00:00"));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_HOSTCOMPUTER, "host"));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SOFTWARE, "quelva"));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_DOCUMENTNAME, "doc"));
    // The quotation marks inside the text are expected to come out unchanged, without any escape.
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "a \"quoted\" word"));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_MAKE, "make"));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_MODEL, "model"));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_MINSAMPLEVALUE, 0));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_MAXSAMPLEVALUE, 255));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PAGENAME, "page"));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 1u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_CLEANFAXDATA, CLEANFAXDATA_UNCLEAN));
    // A value above 65535, so the line would show a different number if the count were cut to 16
    // bits.
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_BADFAXLINES, 70000u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_CONSECUTIVEBADFAXLINES, 7u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, 0u));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PAGENUMBER, 1, 3));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COLORMAP, red, green, blue));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_WHITEPOINT, white));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_PRIMARYCHROMATICITIES, primaries));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, refbw));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_TRANSFERFUNCTION, red, green, blue));

    // Flags are 0, so the tables appear only as "(present)", and no strip list is expected. The
    // black and white reference is printed in full all the same, since it has no such short form.
    // The float fields come out as the short decimals they were written with, for example 0.299.
    const std::string expected = "TIFF Directory at offset 0x0\n"
                                 "  Subfile Type: multi-page document (2 = 0x2)\n"
                                 "  Image Width: 640 Image Length: 480 Image Depth: 1\n"
                                 "  Tile Width: 16 Tile Length: 32 Tile Depth: 2\n"
                                 "  Resolution: 72, 96 pixels/inch\n"
                                 "  Position: 1.5, 0.25\n"
                                 "  Bits/Sample: 8\n"
                                 "  Sample Format: unsigned integer\n"
                                 "  Compression Scheme: Lempel-Ziv & Welch encoding\n"
                                 "  Photometric Interpretation: RGB color\n"
                                 "  Matteing: pre-multiplied with alpha channel\n"
                                 "  Ink Set: CMYK\n"
                                 "  Ink Names: black\n"
                                 "  Dot Range: 0-255\n"
                                 "  Target Printer: lp0\n"
                                 "  Thresholding: halftone or dithered scan\n"
                                 "  FillOrder: msb-to-lsb\n"
                                 "  Predictor: horizontal differencing\n"
                                 "  YCbCr Subsampling: 2, 1\n"
                                 "  YCbCr Positioning: cosited\n"
                                 "  YCbCr Coefficients: 0.299, 0.587, 0.114\n"
                                 "  JPEG Processing Mode: lossless algorithm with Huffman coding\n"
                                 "  JPEG Restart Interval: 8\n"
                                 "  JPEG Quantization Tables: (present)\n"
                                 "  JPEG DC Tables: (present)\n"
                                 "  JPEG AC Tables: (present)\n"
                                 "  Halftone Hints: light 10 dark 20\n"
                                 "  Artist: \"A. Painter\"\n"
                                 "  Date & Time: \"1992:01:01 00:00:00\"\n"
                                 "  Host Computer: \"host\"\n"
                                 "  Software: \"quelva\"\n"
                                 "  Document Name: \"doc\"\n"
                                 "  Image Description: \"a \"quoted\" word\"\n"
                                 "  Make: \"make\"\n"
                                 "  Model: \"model\"\n"
                                 "  Orientation: row 0 top, col 0 lhs\n"
                                 "  Samples/Pixel: 3\n"
                                 "  Rows/Strip: 16\n"
                                 "  Min Sample Value: 0\n"
                                 "  Max Sample Value: 255\n"
                                 "  Planar Configuration: single image plane\n"
                                 "  Page Name: \"page\"\n"
                                 "  Group 3 Options: 2-d encoding (1 = 0x1)\n"
                                 "  Fax Data: uncorrected errors\n"
                                 "  Bad Fax Lines: 70000\n"
                                 "  Consecutive Bad Fax Lines: 7\n"
                                 "  Group 4 Options: (0 = 0x0)\n"
                                 "  Page Number: 1-3\n"
                                 "  Color Map: (present)\n"
                                 "  White Point: 0.3127-0.329\n"
                                 "  Primary Chromaticities: 0.64,0.33 0.3,0.6 0.15,0.06\n"
                                 "  Reference Black/White:\n"
                                 "     0:     0   255\n"
                                 "     1:   128   255\n"
                                 "     2:   128   255\n"
                                 "  Transfer Function: (present)\n";
    // Compared through printed() and not body(), so the header line is part of this one
    // comparison.
    EXPECT_EQ(printed(tif, 0), expected);
    EXPECT_TRUE(capture.errors.empty()) << capture.firstError();
    // Warnings are checked here too, because a setter could accept a value and still complain
    // about it.
    EXPECT_TRUE(capture.warnings.empty()) << capture.firstWarning();
}

TEST_F(PrintTest, ColorMapAndTransferFunctionInFull) {
    // Two bits per sample give 2^2 = 4 entries per table. The values include 0 and 65535, the ends
    // of the 16-bit range, to fix the column width.
    const uint16_t red[4] = {0, 1, 2, 65535}, green[4] = {10, 11, 12, 13}, blue[4] = {100, 200, 300, 400};
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 2));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COLORMAP, red, green, blue));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_TRANSFERFUNCTION, red)); // one sample: one table
    // From here on only the two tables count as set. BitsPerSample keeps its value of 2 in the
    // record, and with it the four rows, but loses its own line.
    clearAll();
    mark(FIELD_COLORMAP);
    mark(FIELD_TRANSFERFUNCTION);
    // Each colour map row holds the entry number and then red, green and blue, so entry 3 reads
    // 65535, 13, 400. The transfer function has one column, as it was stored for one sample.
    EXPECT_EQ(body(TIFFPRINT_COLORMAP | TIFFPRINT_TRANSFER), "  Color Map: \n"
                                                            "       0:     0    10   100\n"
                                                            "       1:     1    11   200\n"
                                                            "       2:     2    12   300\n"
                                                            "       3: 65535    13   400\n"
                                                            "  Transfer Function: \n"
                                                            "     0:     0\n"
                                                            "     1:     1\n"
                                                            "     2:     2\n"
                                                            "     3: 65535\n");
    // Flags for other blocks must not open these tables. The strip flag adds nothing either,
    // because StripOffsets is not marked as set.
    EXPECT_EQ(body(TIFFPRINT_STRIPS | TIFFPRINT_JPEGQTABLES | TIFFPRINT_JPEGHTABLES),
              "  Color Map: (present)\n  Transfer Function: (present)\n");

    // Three samples: three tables side by side.
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3));
    // Setting the field again replaces the single table with three, and the output gains two
    // columns.
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_TRANSFERFUNCTION, red, green, blue));
    clearAll();
    // The colour map is left unmarked this time, so its block must be absent even though its data
    // is still in the record.
    mark(FIELD_TRANSFERFUNCTION);
    EXPECT_EQ(body(TIFFPRINT_TRANSFER), "  Transfer Function: \n"
                                        "     0:     0    10   100\n"
                                        "     1:     1    11   200\n"
                                        "     2:     2    12   300\n"
                                        "     3: 65535    13   400\n");
}

// Tables are never read past what was stored, even when the record's
// BitsPerSample or SamplesPerPixel says they should be larger.
TEST_F(PrintTest, TablesStayInsideWhatWasStored) {
    // The arrays have two entries because the record still has its starting value of one bit per
    // sample when they are set.
    const uint16_t a[2] = {7, 8}, b[2] = {9, 10}, c[2] = {11, 12};
    const float refbw[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_COLORMAP, a, b, c));         // 1 bit: 2 entries
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_TRANSFERFUNCTION, a));      // one table of 2
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, refbw)); // three pairs
    // Written straight into the record after the tables were stored, so the tables keep their old
    // size. Going by these two values alone, a printer would expect 2^8 = 256 entries and four
    // samples, far beyond the two entries stored.
    tif->tif_dir.td_bitspersample = 8;
    tif->tif_dir.td_samplesperpixel = 4;
    clearAll();
    mark(FIELD_COLORMAP);
    mark(FIELD_REFBLACKWHITE);
    mark(FIELD_TRANSFERFUNCTION);
    // The output follows what was stored: two colour map rows, three reference pairs instead of
    // four, and a single transfer column of two rows.
    EXPECT_EQ(body(TIFFPRINT_COLORMAP | TIFFPRINT_TRANSFER), "  Color Map: \n"
                                                            "       0:     7     9    11\n"
                                                            "       1:     8    10    12\n"
                                                            "  Reference Black/White:\n"
                                                            "     0:     1     2\n"
                                                            "     1:     3     4\n"
                                                            "     2:     5     6\n"
                                                            "  Transfer Function: \n"
                                                            "     0:     7\n"
                                                            "     1:     8\n");
}

TEST_F(PrintTest, JPEGTablesInFull) {
    // Each entry holds its own index, so the printed numbers directly show the order in which the
    // table is walked.
    unsigned char natural[64];
    for (int i = 0; i < 64; ++i)
        natural[i] = static_cast<unsigned char>(i);
    unsigned char* qtables[1] = {natural};
    // Counts adding up to 8: the values fill one line and no line end follows
    // them, so the next block continues that line.
    unsigned char eight[16 + 8] = {0, 2, 6};
    for (int i = 0; i < 8; ++i)
        eight[16 + i] = static_cast<unsigned char>(0xA0 + i);
    // The counts 1 and 9 stand at the two ends of the sixteen and add up to 10 values, two more
    // than fit on one line.
    unsigned char ten[16 + 10] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    for (int i = 0; i < 10; ++i)
        ten[16 + i] = static_cast<unsigned char>(i);
    unsigned char* dc[1] = {eight};
    unsigned char* ac[1] = {ten};
    // One pointer per table list is enough because this directory has a single sample.
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_JPEGQTABLES, qtables));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_JPEGDCTABLES, dc));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_JPEGACTABLES, ac));
    clearAll();
    mark(FIELD_JPEGQTABLES);
    mark(FIELD_JPEGDCTABLES);
    mark(FIELD_JPEGACTABLES);
    // The quantization table comes out in the JPEG zigzag order, starting 0, 1, 8, 16, 9, 2. The
    // ten AC values break after the eighth, and the remaining two get a line with its own end.
    EXPECT_EQ(body(TIFFPRINT_JPEGQTABLES | TIFFPRINT_JPEGHTABLES),
              "  JPEG Quantization Tables: \n"
              "     0,  1,  8, 16,  9,  2,  3, 10\n"
              "    17, 24, 32, 25, 18, 11,  4,  5\n"
              "    12, 19, 26, 33, 40, 48, 41, 34\n"
              "    27, 20, 13,  6,  7, 14, 21, 28\n"
              "    35, 42, 49, 56, 57, 50, 43, 36\n"
              "    29, 22, 15, 23, 30, 37, 44, 51\n"
              "    58, 59, 52, 45, 38, 31, 39, 46\n"
              "    53, 60, 61, 54, 47, 55, 62, 63\n"
              "  JPEG DC Tables: \n"
              "    Bits: 0 2 6 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
              "    0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7"
              "  JPEG AC Tables: \n"
              "    Bits: 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 9\n"
              "    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07\n"
              "    0x08, 0x09\n");
    // The same record printed without flags falls back to the short form, so the choice depends on
    // the flags of the call and not on the stored tables.
    EXPECT_EQ(body(0), "  JPEG Quantization Tables: (present)\n"
                       "  JPEG DC Tables: (present)\n"
                       "  JPEG AC Tables: (present)\n");
}

// The strip list needs both the flag and StripOffsets; a missing byte count
// array prints zeros.
TEST_F(PrintTest, StripListOnlyWhenAskedAndRecorded) {
    // The strip arrays are put into the record by hand, so the list can be tested without writing
    // any image data.
    TIFFDirectory& td = tif->tif_dir;
    // The number of strips decides how many entries are printed and must match the length of both
    // arrays.
    td.td_nstrips = 2;
    // 4000000000 is above 2^31, so it would turn negative if printed as a signed 32-bit number. It
    // is also wider than its column, which must then grow and not cut digits.
    td.td_stripoffset = owned<uint32_t>({8, 4000000000u});
    td.td_stripbytecount = owned<uint32_t>({100, 50});
    // The flag is given but the field is not marked as set, so nothing may be printed.
    EXPECT_EQ(body(TIFFPRINT_STRIPS), "");
    mark(FIELD_STRIPOFFSETS);
    // The opposite half of the condition: the field is marked, but the flag is missing.
    EXPECT_EQ(body(0), "");
    EXPECT_EQ(body(TIFFPRINT_STRIPS), "  2 Strips:\n"
                                      "      0: [       8,      100]\n"
                                      "      1: [4000000000,       50]\n");
    // The array has to be freed before its pointer is dropped, because closing the handle could no
    // longer reach it.
    _TIFFfree(td.td_stripbytecount);
    td.td_stripbytecount = nullptr;
    // With this flag the heading says tiles; the entries keep the same layout and still come from
    // the strip arrays.
    tif->tif_flags |= TIFF_ISTILED;
    EXPECT_EQ(body(TIFFPRINT_STRIPS), "  2 Tiles:\n"
                                      "      0: [       8,        0]\n"
                                      "      1: [4000000000,        0]\n");
}

TEST(PrintDirectory, HeaderShowsTheWholeOffsetOfADirectoryReadFromAFile) {
    // Works on a handle opened for reading and so does without the fixture, which opens a new file
    // and clears the set fields. Big-endian data makes the reader swap bytes on a little-endian
    // machine.
    quelva_test::TiffBuilder b(quelva_test::ByteOrder::Big);
    auto& d = b.addDirectory();
    d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {3}).add(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {1});
    d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8}).add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {1});
    d.addAscii(TIFFTAG_SOFTWARE, "builder");
    // The strip has 3 bytes, which is one row of three 8-bit samples and agrees with the
    // dimensions above.
    b.addStrips(d, {{1, 2, 3}});
    // 0x10000 is the smallest offset that needs more than 16 bits; cut to 16 bits, the header
    // would show 0x0.
    d.at(0x10000);
    ClientStream s;
    // The stream needs its contents before it is opened for reading, since the header and the
    // first directory are read at that point.
    s.data = b.build();
    TIFF* tif = s.open("read.tif", "r");
    ASSERT_NE(tif, nullptr);
    // The strip offset of 8 lies directly behind the eight-byte TIFF header, and the directory
    // follows much later at its fixed place.
    EXPECT_EQ(printed(tif, TIFFPRINT_STRIPS), "TIFF Directory at offset 0x10000\n"
                                              "  Image Width: 3 Image Length: 1\n"
                                              "  Bits/Sample: 8\n"
                                              "  Compression Scheme: none\n"
                                              "  Photometric Interpretation: min-is-black\n"
                                              "  Software: \"builder\"\n"
                                              "  Planar Configuration: single image plane\n"
                                              "  1 Strips:\n"
                                              "      0: [       8,        3]\n");
    // There is no TearDown here, so the handle is closed by hand while the stream it reads from
    // still exists.
    TIFFClose(tif);
}

} // namespace
