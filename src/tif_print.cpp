// Printing the current directory as text. The layout is part of the
// interface: one block per field recorded as set, in a fixed order, every
// line of a block starting with two spaces and the rows of a table with three
// (colour map) or four (everything else). Large tables appear in full only
// when the flags ask for them; otherwise their presence is noted.
//
// The printer never reads past what the directory stores: texts may be null,
// the strip arrays may be missing after a failed read, and the tables indexed
// by sample value are bounded by the extents recorded when they were stored.
#include "tiffiop.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

namespace {

// A value of an enumerated field and the words printed for it.
struct ValueName {
    // Matched by equality in printChoice, so table order does not affect the result and gaps in
    // the numbering are harmless.
    unsigned value;
    const char* text;
};

// A bit of a flag-word field and the words printed when it is set.
struct BitName {
    // A mask tested with &, not a bit position. An entry covering several bits would print as soon
    // as one of them is set.
    uint32_t bit;
    const char* text;
};

// printChoice passes the value twice, so an alternative format must also consume exactly two
// unsigned arguments and end the line itself.
constexpr char kNumberAndHex[] = "%u (0x%x)\n";
constexpr char kNumberAndHexInParens[] = "(%u = 0x%x)\n";

// The array length is deduced from the entries, so a new name needs just a new row. Values without
// a row, such as 7, fall through to the numeric form and print as "7 (0x7)".
constexpr std::array kPhotometricNames{
    ValueName{0, "min-is-white"},
    ValueName{1, "min-is-black"},
    ValueName{2, "RGB color"},
    ValueName{3, "palette color (RGB from colormap)"},
    ValueName{4, "transparency mask"},
    ValueName{5, "separated"},
    ValueName{6, "YCbCr"},
    ValueName{8, "CIE L*a*b*"},
};

// Covers 1 to 8. Anything else, 0 included, prints as a number.
constexpr std::array kOrientationNames{
    ValueName{1, "row 0 top, col 0 lhs"},    ValueName{2, "row 0 top, col 0 rhs"},
    ValueName{3, "row 0 bottom, col 0 rhs"}, ValueName{4, "row 0 bottom, col 0 lhs"},
    ValueName{5, "row 0 lhs, col 0 top"},    ValueName{6, "row 0 rhs, col 0 top"},
    ValueName{7, "row 0 rhs, col 0 bottom"}, ValueName{8, "row 0 lhs, col 0 bottom"},
};

// Schemes without a row here still print, as their decimal and hex number, so an unlisted codec
// does not hide the field.
constexpr std::array kCompressionNames{
    ValueName{COMPRESSION_NONE, "none"},
    ValueName{COMPRESSION_CCITTRLE, "CCITT modified Huffman encoding"},
    ValueName{COMPRESSION_CCITTFAX3, "CCITT Group 3 facsimile encoding"},
    ValueName{COMPRESSION_CCITTFAX4, "CCITT Group 4 facsimile encoding"},
    ValueName{COMPRESSION_LZW, "Lempel-Ziv & Welch encoding"},
    ValueName{COMPRESSION_JPEG, "JPEG encoding"},
    ValueName{COMPRESSION_NEXT, "NeXT 2-bit encoding"},
    ValueName{COMPRESSION_CCITTRLEW, "CCITT modified Huffman encoding w/ word alignment"},
    ValueName{COMPRESSION_PACKBITS, "Macintosh PackBits encoding"},
    ValueName{COMPRESSION_THUNDERSCAN, "ThunderScan 4-bit encoding"},
};

constexpr std::array kSampleFormatNames{
    ValueName{SAMPLEFORMAT_UINT, "unsigned integer"},
    ValueName{SAMPLEFORMAT_INT, "signed integer"},
    ValueName{SAMPLEFORMAT_IEEEFP, "IEEE floating point"},
    ValueName{SAMPLEFORMAT_VOID, "void"},
};

// A table of one entry: an ink set other than CMYK prints as its number.
constexpr std::array kInkSetNames{ValueName{INKSET_CMYK, "CMYK"}};

constexpr std::array kThreshholdingNames{
    ValueName{THRESHHOLD_BILEVEL, "bilevel art scan"},
    ValueName{THRESHHOLD_HALFTONE, "halftone or dithered scan"},
    ValueName{THRESHHOLD_ERRORDIFFUSE, "error diffused"},
};

constexpr std::array kFillOrderNames{
    ValueName{FILLORDER_MSB2LSB, "msb-to-lsb"},
    ValueName{FILLORDER_LSB2MSB, "lsb-to-msb"},
};

constexpr std::array kPredictorNames{
    ValueName{PREDICTOR_NONE, "none"},
    ValueName{PREDICTOR_HORIZONTAL, "horizontal differencing"},
};

constexpr std::array kYCbCrPositionNames{
    ValueName{YCBCRPOSITION_CENTERED, "centered"},
    ValueName{YCBCRPOSITION_COSITED, "cosited"},
};

constexpr std::array kJPEGProcNames{
    ValueName{JPEGPROC_BASELINE, "baseline sequential algorithm"},
    ValueName{JPEGPROC_LOSSLESS, "lossless algorithm with Huffman coding"},
};

constexpr std::array kPlanarConfigNames{
    ValueName{PLANARCONFIG_CONTIG, "single image plane"},
    ValueName{PLANARCONFIG_SEPARATE, "separate image planes"},
};

constexpr std::array kCleanFaxNames{
    ValueName{CLEANFAXDATA_CLEAN, "clean"},
    ValueName{CLEANFAXDATA_REGENERATED, "receiver regenerated"},
    ValueName{CLEANFAXDATA_UNCLEAN, "uncorrected errors"},
};

// The words come out in table order, not in the order of the bits' values, so moving a row changes
// the printed text.
constexpr std::array kSubfileTypeBits{
    BitName{FILETYPE_REDUCEDIMAGE, "reduced-resolution image"},
    BitName{FILETYPE_PAGE, "multi-page document"},
    BitName{FILETYPE_MASK, "transparency mask"},
};

// With 2-d encoding and fill bits both set (1 + 4), the line reads "2-d encoding+EOL padding (5 =
// 0x5)".
constexpr std::array kGroup3Bits{
    BitName{GROUP3OPT_2DENCODING, "2-d encoding"},
    BitName{GROUP3OPT_FILLBITS, "EOL padding"},
    BitName{GROUP3OPT_UNCOMPRESSED, "uncompressed data"},
};

constexpr std::array kGroup4Bits{BitName{GROUP4OPT_UNCOMPRESSED, "uncompressed data"}};

// The texts whose blocks follow one another, each printed between quotes.
struct QuotedText {
    // The field identifier handed to TIFFFieldSet; it decides whether the block is printed at all.
    int bit;
    // Bare words: printQuoted adds the indent, colon and quotes. The labels given to printChoice
    // and printBits carry their own indent and colon instead.
    const char* label;
    // A pointer to member keeps the table constant and independent of any directory;
    // TIFFPrintDirectory applies it to the directory being printed.
    char* TIFFDirectory::*text;
};

// Row order is output order. Page Name is quoted the same way but is missing here because its
// block comes later, after the planar configuration.
constexpr std::array kQuotedTexts{
    QuotedText{FIELD_ARTIST, "Artist", &TIFFDirectory::td_artist},
    QuotedText{FIELD_DATETIME, "Date & Time", &TIFFDirectory::td_datetime},
    QuotedText{FIELD_HOSTCOMPUTER, "Host Computer", &TIFFDirectory::td_hostcomputer},
    QuotedText{FIELD_SOFTWARE, "Software", &TIFFDirectory::td_software},
    QuotedText{FIELD_DOCUMENTNAME, "Document Name", &TIFFDirectory::td_documentname},
    QuotedText{FIELD_IMAGEDESCRIPTION, "Image Description", &TIFFDirectory::td_imagedescription},
    QuotedText{FIELD_MAKE, "Make", &TIFFDirectory::td_make},
    QuotedText{FIELD_MODEL, "Model", &TIFFDirectory::td_model},
};

// Passing null to %s is undefined behaviour, so texts that may be null go through here and print
// as nothing.
const char* orEmpty(const char* text) { return text ? text : ""; }

// The words for `value`, or the value itself in `otherFormat` (decimal, hex).
void printChoice(FILE* fd, const char* label, unsigned value, std::span<const ValueName> names,
                 const char* otherFormat = kNumberAndHex) {
    // The label is written with fputs, so it is not read as a format. It must bring its own indent
    // and trailing space.
    std::fputs(label, fd);
    for (const ValueName& n : names) {
        if (n.value == value) {
            std::fprintf(fd, "%s\n", n.text);
            return;
        }
    }
    // Reached when no name matched. For an unknown value 9 the default format gives "9 (0x9)" and
    // the parenthesised one "(9 = 0x9)".
    std::fprintf(fd, otherFormat, value, value);
}

// The words of every set bit, `first` before the first and `later` before
// the others, then the whole value in decimal and hex.
void printBits(FILE* fd, const char* label, uint32_t value, std::span<const BitName> bits, const char* first,
               const char* later) {
    // These labels end at the colon with no space; `first` supplies whatever separates the label
    // from the first word.
    std::fputs(label, fd);
    // Stays `first` until a bit has been printed, then becomes `later`. Subfile type 3 therefore
    // gives " reduced-resolution image/multi-page document (3 = 0x3)".
    const char* sep = first;
    for (const BitName& b : bits) {
        if (value & b.bit) {
            std::fprintf(fd, "%s%s", sep, b.text);
            sep = later;
        }
    }
    // Printed even when no bit matched, so a value of 0 shows as " (0 = 0x0)" and bits without a
    // name remain visible in the number.
    std::fprintf(fd, " (%u = 0x%x)\n", static_cast<unsigned>(value), static_cast<unsigned>(value));
}

void printQuoted(FILE* fd, const char* label, const char* text) {
    // The text goes out as stored, up to its first zero byte; a null text prints as an empty pair
    // of quotes.
    std::fprintf(fd, "  %s: \"%s\"\n", label, orEmpty(text));
}

// Entries to print of a table indexed by sample value: 2^BitsPerSample, but
// never more than were stored.
uint32_t tableEntries(uint16_t bitspersample, uint32_t stored) {
    // Shifting a 32-bit one by 32 or more is undefined, and 2^32 would not fit the result anyway,
    // so the stored count alone is the limit.
    if (bitspersample >= 32)
        return stored;
    // With 256 entries stored, 4 bits give 16, 8 bits give 256, and 16 bits still give 256 rather
    // than 65536.
    return std::min(uint32_t{1} << bitspersample, stored);
}

// Reads 64 bytes in the order they are stored and prints them as eight rows of eight. The caller
// guarantees the 64 bytes.
void printJPEGQTable(FILE* fd, const unsigned char* table) {
    // Ends the label's line for the first table. Each table also ends its own last row, so for
    // later tables this newline leaves a blank line between them.
    std::fputs("\n", fd);
    for (int row = 0; row < 8; ++row) {
        std::fputs("    ", fd);
        for (int col = 0; col < 8; ++col)
            std::fprintf(fd, col ? ", %2u" : "%2u", static_cast<unsigned>(table[row * 8 + col]));
        std::fputs("\n", fd);
    }
}

// A Huffman table: 16 code-length counts, then as many values as they add up
// to, eight to a line.
void printJPEGHTable(FILE* fd, const unsigned char* table) {
    // The newline closes the line that listedInFull left open after the label.
    std::fputs("\n    Bits:", fd);
    uint32_t n = 0;
    for (int i = 0; i < 16; ++i) {
        std::fprintf(fd, " %u", static_cast<unsigned>(table[i]));
        // Sixteen counts of at most 255 add up to no more than 4080, so the sum cannot overflow.
        // The length comes from the table alone, so the caller must supply 16 + n bytes.
        n += table[i];
    }
    const unsigned char* values = table + 16;
    for (uint32_t i = 0; i < n; ++i) {
        const char* prefix = ", ";
        // Values 0, 8, 16 and so on open a new indented row; the others follow a comma. Value 0
        // thereby also ends the "Bits:" line.
        if (i % 8 == 0) {
            std::fputs("\n", fd);
            prefix = "    ";
        }
        std::fprintf(fd, "%s0x%02x", prefix, static_cast<unsigned>(values[i]));
    }
    if (n % 8 != 0)
        std::fputs("\n", fd);
}

// Prints a table's label, followed by "(present)" when the table is not to be
// listed in full; true when it is.
bool listedInFull(FILE* fd, const char* label, bool full) {
    // When the result is true the line is left open after the label, and the caller has to end it
    // before or with its first row.
    std::fputs(label, fd);
    if (!full)
        std::fputs("(present)\n", fd);
    return full;
}

// Prints one table per sample through `printTable`, which lets quantization and Huffman tables
// share the flag handling and the null check. `block` is indexed by sample number.
void printJPEGTables(FILE* fd, const char* label, JPEGTableBlock block, uint16_t samplesperpixel, bool full,
                     void (*printTable)(FILE*, const unsigned char*)) {
    if (!listedInFull(fd, label, full))
        return;
    // Full listing was asked for but nothing is stored: just end the line that listedInFull left
    // open.
    if (!block) {
        std::fputs("\n", fd);
        return;
    }
    // The directory drops a block when SamplesPerPixel grows past it.
    for (uint32_t s = 0; s < samplesperpixel; ++s)
        printTable(fd, block[s]);
}

void printSubfileType(FILE* fd, const TIFFDirectory& td) {
    printBits(fd, "  Subfile Type:", td.td_subfiletype, kSubfileTypeBits, " ", "/");
}

// Called without a field check because it covers two independent blocks, image and tile size, each
// guarded by its own bit.
void printDimensions(FILE* fd, const TIFFDirectory& td) {
    if (TIFFFieldSet(td, FIELD_IMAGEDIMENSIONS)) {
        std::fprintf(fd, "  Image Width: %lu Image Length: %lu", static_cast<unsigned long>(td.td_imagewidth),
                     static_cast<unsigned long>(td.td_imagelength));
        // Depth extends the width and length line rather than forming a block, so it is not shown
        // when the dimensions themselves are unset.
        if (TIFFFieldSet(td, FIELD_IMAGEDEPTH))
            std::fprintf(fd, " Image Depth: %lu", static_cast<unsigned long>(td.td_imagedepth));
        std::fputs("\n", fd);
    }
    if (TIFFFieldSet(td, FIELD_TILEDIMENSIONS)) {
        std::fprintf(fd, "  Tile Width: %lu Tile Length: %lu", static_cast<unsigned long>(td.td_tilewidth),
                     static_cast<unsigned long>(td.td_tilelength));
        if (TIFFFieldSet(td, FIELD_TILEDEPTH))
            std::fprintf(fd, " Tile Depth: %lu", static_cast<unsigned long>(td.td_tiledepth));
        std::fputs("\n", fd);
    }
}

void printResolution(FILE* fd, const TIFFDirectory& td) {
    // No newline yet: the unit, if recorded, is appended to this same line.
    std::fprintf(fd, "  Resolution: %g, %g", static_cast<double>(td.td_xresolution),
                 static_cast<double>(td.td_yresolution));
    // If the unit was not recorded, the two numbers stand alone; no default unit is printed for
    // them.
    if (TIFFFieldSet(td, FIELD_RESOLUTIONUNIT)) {
        switch (td.td_resolutionunit) {
        case RESUNIT_NONE:
            std::fputs(" (unitless)", fd);
            break;
        case RESUNIT_INCH:
            std::fputs(" pixels/inch", fd);
            break;
        case RESUNIT_CENTIMETER:
            std::fputs(" pixels/cm", fd);
            break;
        default:
            // An unknown unit is shown by number, for example " (unit 7 = 0x7)".
            std::fprintf(fd, " (unit %u = 0x%x)", static_cast<unsigned>(td.td_resolutionunit),
                         static_cast<unsigned>(td.td_resolutionunit));
            break;
        }
    }
    std::fputs("\n", fd);
}

// Names stored one after another, each ended by a zero byte; at most one per
// sample, and only as many as the stored bytes hold.
void printInkNames(FILE* fd, const TIFFDirectory& td) {
    std::fputs("  Ink Names: ", fd);
    const char* names = td.td_inknames;
    if (names) {
        // Without a recorded length, the first zero byte has to mark the end, so just one name can
        // be found. The + 1 counts that terminator, as the recorded length is expected to do.
        const size_t length = td.td_inknameslen ? td.td_inknameslen : std::strlen(names) + 1;
        const char* sep = "";
        size_t pos = 0;
        // The test on pos must come before the body: there `length - pos` is unsigned and would
        // wrap once pos had passed length.
        for (uint32_t i = 0; i < td.td_samplesperpixel && pos < length; ++i) {
            // Bounded search: a final name lacking its zero byte ends at `length` instead of
            // running on into other memory.
            const void* end = std::memchr(names + pos, '\0', length - pos);
            const size_t nameLength = end ? static_cast<const char*>(end) - (names + pos) : length - pos;
            // The precision limits the output to nameLength bytes, which matters for a name with
            // no terminator.
            std::fprintf(fd, "%s%.*s", sep, static_cast<int>(nameLength), names + pos);
            sep = ", ";
            // Steps over the name and its zero byte. For "Cyan" and "Magenta" stored in 13 bytes,
            // pos goes 0, 5, 13 and the loop stops, even if there are more samples. After an
            // unterminated name it ends at length + 1.
            pos += nameLength + 1;
        }
    }
    std::fputs("\n", fd);
}

void printColorMap(FILE* fd, const TIFFDirectory& td, bool full) {
    if (!listedInFull(fd, "  Color Map: ", full))
        return;
    std::fputs("\n", fd);
    const uint16_t* const* map = td.td_colormap;
    // All three columns are needed for a row, so if one is absent the block consists of its label
    // alone.
    if (!map[0] || !map[1] || !map[2])
        return;
    // One index addresses all three columns, so this single bound serves them all: 4 bits per
    // sample list at most 16 rows.
    const uint32_t n = tableEntries(td.td_bitspersample, td.td_colormapsize);
    for (uint32_t i = 0; i < n; ++i)
        std::fprintf(fd, "   %5d: %5u %5u %5u\n", static_cast<int>(i), static_cast<unsigned>(map[0][i]),
                     static_cast<unsigned>(map[1][i]), static_cast<unsigned>(map[2][i]));
}

void printReferenceBlackWhite(FILE* fd, const TIFFDirectory& td) {
    std::fputs("  Reference Black/White:\n", fd);
    // The label has already been printed, so a set field with no values still leaves a trace.
    if (!td.td_refblackwhite)
        return;
    constexpr uint32_t kStoredPairs = 3;
    // One sample prints one pair, while four samples print three, since no more than three pairs
    // are read from the array.
    const uint32_t pairs = std::min<uint32_t>(td.td_samplesperpixel, kStoredPairs);
    // Pair i occupies elements 2i and 2i + 1, so the last possible pair, i = 2, reads elements 4
    // and 5.
    for (uint32_t i = 0; i < pairs; ++i)
        std::fprintf(fd, "    %2d: %5g %5g\n", static_cast<int>(i), static_cast<double>(td.td_refblackwhite[2 * i]),
                     static_cast<double>(td.td_refblackwhite[2 * i + 1]));
}

void printTransferFunction(FILE* fd, const TIFFDirectory& td, bool full) {
    if (!listedInFull(fd, "  Transfer Function: ", full))
        return;
    std::fputs("\n", fd);
    const uint16_t* const* tables = td.td_transferfunction;
    // One column per sample, limited to the tables stored: four samples with three tables give
    // three columns.
    const uint32_t count = std::min<uint32_t>(td.td_samplesperpixel, td.td_transfercount);
    // Checked for all columns before the first row is printed, so the row loop can index them
    // freely and no half-printed row can result.
    for (uint32_t j = 0; j < count; ++j)
        if (!tables[j])
            return;
    // The row loop reads tables[0] unconditionally, so with no columns there must be no rows
    // either.
    const uint32_t n = count ? tableEntries(td.td_bitspersample, td.td_transfersize) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        std::fprintf(fd, "    %2d: %5u", static_cast<int>(i), static_cast<unsigned>(tables[0][i]));
        // Starts at 1 because column 0 was printed together with the row number.
        for (uint32_t j = 1; j < count; ++j)
            std::fprintf(fd, " %5u", static_cast<unsigned>(tables[j][i]));
        std::fputs("\n", fd);
    }
}

// Takes the handle rather than the directory because isTiled needs it to choose between the two
// headings.
void printStrips(FILE* fd, TIFF* tif) {
    const TIFFDirectory& td = tif->tif_dir;
    std::fprintf(fd, "  %u %s:\n", static_cast<unsigned>(td.td_nstrips), isTiled(tif) ? "Tiles" : "Strips");
    // An array that could not be loaded prints as zeros.
    auto at = [](const uint32_t* array, uint32_t i) { return array ? static_cast<unsigned>(array[i]) : 0u; };
    // Each row shows the offset first, then the byte count. The lambda tests each array
    // separately, so one missing array does not hide the other.
    for (uint32_t i = 0; i < td.td_nstrips; ++i)
        std::fprintf(fd, "    %3d: [%8u, %8u]\n", static_cast<int>(i), at(td.td_stripoffset, i),
                     at(td.td_stripbytecount, i));
}

} // namespace

// Walks the fields in output order, printing each block whose bit is set and leaving the directory
// unchanged. `flags` expands the colour map, transfer function and JPEG tables, and decides
// whether strips are shown at all.
extern "C" void TIFFPrintDirectory(TIFF* tif, FILE* fd, long flags) {
    const TIFFDirectory& td = tif->tif_dir;
    auto set = [&td](int bit) { return TIFFFieldSet(td, bit); };

    std::fprintf(fd, "TIFF Directory at offset 0x%x\n", static_cast<unsigned>(tif->tif_diroff));
    if (set(FIELD_SUBFILETYPE))
        printSubfileType(fd, td);
    // Not guarded here: the function tests the image and tile bits itself.
    printDimensions(fd, td);
    if (set(FIELD_RESOLUTION))
        printResolution(fd, td);
    if (set(FIELD_POSITION))
        std::fprintf(fd, "  Position: %g, %g\n", static_cast<double>(td.td_xposition),
                     static_cast<double>(td.td_yposition));
    if (set(FIELD_BITSPERSAMPLE))
        std::fprintf(fd, "  Bits/Sample: %u\n", static_cast<unsigned>(td.td_bitspersample));
    if (set(FIELD_SAMPLEFORMAT))
        printChoice(fd, "  Sample Format: ", td.td_sampleformat, kSampleFormatNames);
    if (set(FIELD_COMPRESSION))
        printChoice(fd, "  Compression Scheme: ", td.td_compression, kCompressionNames);
    if (set(FIELD_PHOTOMETRIC))
        printChoice(fd, "  Photometric Interpretation: ", td.td_photometric, kPhotometricNames);
    if (set(FIELD_MATTEING))
        std::fprintf(fd, "  Matteing: %s\n", td.td_matteing ? "pre-multiplied with alpha channel" : "none");
    if (set(FIELD_INKSET))
        printChoice(fd, "  Ink Set: ", td.td_inkset, kInkSetNames);
    if (set(FIELD_INKNAMES))
        printInkNames(fd, td);
    if (set(FIELD_DOTRANGE))
        std::fprintf(fd, "  Dot Range: %u-%u\n", static_cast<unsigned>(td.td_dotrange[0]),
                     static_cast<unsigned>(td.td_dotrange[1]));
    if (set(FIELD_TARGETPRINTER))
        std::fprintf(fd, "  Target Printer: %s\n", orEmpty(td.td_targetprinter));
    if (set(FIELD_THRESHHOLDING))
        printChoice(fd, "  Thresholding: ", td.td_threshholding, kThreshholdingNames);
    if (set(FIELD_FILLORDER))
        printChoice(fd, "  FillOrder: ", td.td_fillorder, kFillOrderNames);
    if (set(FIELD_PREDICTOR))
        printChoice(fd, "  Predictor: ", td.td_predictor, kPredictorNames);
    if (set(FIELD_YCBCRSUBSAMPLING))
        std::fprintf(fd, "  YCbCr Subsampling: %u, %u\n", static_cast<unsigned>(td.td_ycbcrsubsampling[0]),
                     static_cast<unsigned>(td.td_ycbcrsubsampling[1]));
    if (set(FIELD_YCBCRPOSITIONING))
        printChoice(fd, "  YCbCr Positioning: ", td.td_ycbcrpositioning, kYCbCrPositionNames);
    // A set bit with a null array prints nothing, not even the label; the white point and primary
    // chromaticities below behave the same way.
    if (set(FIELD_YCBCRCOEFFICIENTS) && td.td_ycbcrcoeffs)
        std::fprintf(fd, "  YCbCr Coefficients: %g, %g, %g\n", static_cast<double>(td.td_ycbcrcoeffs[0]),
                     static_cast<double>(td.td_ycbcrcoeffs[1]), static_cast<double>(td.td_ycbcrcoeffs[2]));
    if (set(FIELD_JPEGPROC))
        printChoice(fd, "  JPEG Processing Mode: ", td.td_jpegproc, kJPEGProcNames);
    if (set(FIELD_JPEGRESTARTINTERVAL)) {
        std::fputs("  JPEG Restart Interval: ", fd);
        // An interval of 0 means that restart markers are not used, so words replace the number.
        if (td.td_jpegrestartinterval)
            std::fprintf(fd, "%u\n", static_cast<unsigned>(td.td_jpegrestartinterval));
        else
            std::fputs("(no restart markers)\n", fd);
    }
    // The masked flag converts to bool, so any non-zero result asks for the full listing whatever
    // the bit's position.
    if (set(FIELD_JPEGQTABLES))
        printJPEGTables(fd, "  JPEG Quantization Tables: ", td.td_qmatrix, td.td_samplesperpixel,
                        flags & TIFFPRINT_JPEGQTABLES, printJPEGQTable);
    // DC and AC tables share one flag, so they are listed in full or noted as present together.
    if (set(FIELD_JPEGDCTABLES))
        printJPEGTables(fd, "  JPEG DC Tables: ", td.td_dctab, td.td_samplesperpixel, flags & TIFFPRINT_JPEGHTABLES,
                        printJPEGHTable);
    if (set(FIELD_JPEGACTABLES))
        printJPEGTables(fd, "  JPEG AC Tables: ", td.td_actab, td.td_samplesperpixel, flags & TIFFPRINT_JPEGHTABLES,
                        printJPEGHTable);
    if (set(FIELD_HALFTONEHINTS))
        std::fprintf(fd, "  Halftone Hints: light %u dark %u\n", static_cast<unsigned>(td.td_halftonehints[0]),
                     static_cast<unsigned>(td.td_halftonehints[1]));
    // Each text is tested on its own bit; unset ones are skipped without disturbing the order of
    // the rest.
    for (const QuotedText& q : kQuotedTexts)
        if (set(q.bit))
            printQuoted(fd, q.label, td.*q.text);
    if (set(FIELD_ORIENTATION))
        printChoice(fd, "  Orientation: ", td.td_orientation, kOrientationNames);
    if (set(FIELD_SAMPLESPERPIXEL))
        std::fprintf(fd, "  Samples/Pixel: %u\n", static_cast<unsigned>(td.td_samplesperpixel));
    if (set(FIELD_ROWSPERSTRIP)) {
        std::fputs("  Rows/Strip: ", fd);
        // All ones is the value meaning that the whole image is one strip, so it is not printed as
        // a row count.
        if (td.td_rowsperstrip == 0xFFFFFFFFu)
            std::fputs("(infinite)\n", fd);
        else
            std::fprintf(fd, "%u\n", static_cast<unsigned>(td.td_rowsperstrip));
    }
    if (set(FIELD_MINSAMPLEVALUE))
        std::fprintf(fd, "  Min Sample Value: %u\n", static_cast<unsigned>(td.td_minsamplevalue));
    if (set(FIELD_MAXSAMPLEVALUE))
        std::fprintf(fd, "  Max Sample Value: %u\n", static_cast<unsigned>(td.td_maxsamplevalue));
    if (set(FIELD_PLANARCONFIG))
        printChoice(fd, "  Planar Configuration: ", td.td_planarconfig, kPlanarConfigNames);
    if (set(FIELD_PAGENAME))
        printQuoted(fd, "Page Name", td.td_pagename);
    if (set(FIELD_GROUP3OPTIONS))
        printBits(fd, "  Group 3 Options:", td.td_group3options, kGroup3Bits, " ", "+");
    // The one field that uses the parenthesised form for unknown values: 3 prints as "(3 = 0x3)".
    if (set(FIELD_CLEANFAXDATA))
        printChoice(fd, "  Fax Data: ", td.td_cleanfaxdata, kCleanFaxNames, kNumberAndHexInParens);
    if (set(FIELD_BADFAXLINES))
        std::fprintf(fd, "  Bad Fax Lines: %u\n", static_cast<unsigned>(td.td_badfaxlines));
    if (set(FIELD_BADFAXRUN))
        std::fprintf(fd, "  Consecutive Bad Fax Lines: %u\n", static_cast<unsigned>(td.td_badfaxrun));
    // The empty `first` puts the words directly after the colon: "Group 4 Options:uncompressed
    // data (2 = 0x2)". `later` has no effect with a table of one bit.
    if (set(FIELD_GROUP4OPTIONS))
        printBits(fd, "  Group 4 Options:", td.td_group4options, kGroup4Bits, "", "");
    if (set(FIELD_PAGENUMBER))
        std::fprintf(fd, "  Page Number: %u-%u\n", static_cast<unsigned>(td.td_pagenumber[0]),
                     static_cast<unsigned>(td.td_pagenumber[1]));
    if (set(FIELD_COLORMAP))
        printColorMap(fd, td, flags & TIFFPRINT_COLORMAP);
    if (set(FIELD_WHITEPOINT) && td.td_whitepoint)
        std::fprintf(fd, "  White Point: %g-%g\n", static_cast<double>(td.td_whitepoint[0]),
                     static_cast<double>(td.td_whitepoint[1]));
    if (set(FIELD_PRIMARYCHROMAS) && td.td_primarychromas) {
        // Six floats, printed as three x,y pairs.
        const float* p = td.td_primarychromas;
        std::fprintf(fd, "  Primary Chromaticities: %g,%g %g,%g %g,%g\n", static_cast<double>(p[0]),
                     static_cast<double>(p[1]), static_cast<double>(p[2]), static_cast<double>(p[3]),
                     static_cast<double>(p[4]), static_cast<double>(p[5]));
    }
    if (set(FIELD_REFBLACKWHITE))
        printReferenceBlackWhite(fd, td);
    if (set(FIELD_TRANSFERFUNCTION))
        printTransferFunction(fd, td, flags & TIFFPRINT_TRANSFER);
    // Unlike the tables above, strips are not noted as present when the flag is absent; the block
    // is simply left out.
    if ((flags & TIFFPRINT_STRIPS) && set(FIELD_STRIPOFFSETS))
        printStrips(fd, tif);
}
