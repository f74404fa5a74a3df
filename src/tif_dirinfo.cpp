// The field table: everything the library knows about a tag (the types it may
// have in a file, its counts, its fields-set bit, whether it may change once
// image data is written, its name), and the per-type tables with which values
// narrower than 4 bytes are packed into the value field of a directory entry.
//
// A value field is converted to a machine integer in the file's byte order.
// The first file byte then becomes the most significant byte for "MM" and the
// least significant for "II": a BYTE value 0x05 held in the field bytes
// 05 00 00 00 is 0x05000000 in an "MM" file (shift right 24, mask 0xFF) and
// 0x00000005 in an "II" file (mask only).
#include "tiffiop.h"

#include <atomic>
#include <iterator>

// Indexed by type code: NOTYPE, BYTE, ASCII, SHORT, LONG, RATIONAL, SBYTE,
// UNDEFINED, SSHORT, SLONG, SRATIONAL, FLOAT, DOUBLE.
const int tiffDataWidth[TIFF_NTYPES] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
const uint32_t tiffTypeMask[TIFF_NTYPES] = {0,          0xFF,       0xFFFFFFFF, 0xFFFF,     0xFFFFFFFF,
                                            0xFFFFFFFF, 0xFF,       0xFF,       0xFFFF,     0xFFFFFFFF,
                                            0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
// In an "MM" file a value narrower than 4 bytes sits in the top bytes of the
// field: 8 x (4 - width); in an "II" file it is already at the bottom.
const int tiffBigEndianShift[TIFF_NTYPES] = {0, 24, 0, 16, 0, 0, 24, 24, 16, 0, 0, 0, 0};
const int tiffLittleEndianShift[TIFF_NTYPES] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

constexpr bool YES = true;
constexpr bool NO = false;

} // namespace

// Rows in ascending tag order; the rows of one tag are adjacent, the preferred
// file type first (directory writing uses the first row of a tag). The row of
// tag 0 ends the table.
constexpr TIFFFieldInfo tiffFieldInfo[] = {
    {TIFFTAG_SUBFILETYPE, 1, 1, TIFF_LONG, FIELD_SUBFILETYPE, YES, "SubfileType"},
    {TIFFTAG_SUBFILETYPE, 1, 1, TIFF_SHORT, FIELD_SUBFILETYPE, YES, "SubfileType"},
    {TIFFTAG_OLDSUBFILETYPE, 1, 1, TIFF_SHORT, FIELD_SUBFILETYPE, YES, "OldSubfileType"},
    {TIFFTAG_IMAGEWIDTH, 1, 1, TIFF_LONG, FIELD_IMAGEDIMENSIONS, NO, "ImageWidth"},
    {TIFFTAG_IMAGEWIDTH, 1, 1, TIFF_SHORT, FIELD_IMAGEDIMENSIONS, NO, "ImageWidth"},
    {TIFFTAG_IMAGELENGTH, 1, 1, TIFF_LONG, FIELD_IMAGEDIMENSIONS, YES, "ImageLength"},
    {TIFFTAG_IMAGELENGTH, 1, 1, TIFF_SHORT, FIELD_IMAGEDIMENSIONS, YES, "ImageLength"},
    {TIFFTAG_BITSPERSAMPLE, -1, -1, TIFF_SHORT, FIELD_BITSPERSAMPLE, NO, "BitsPerSample"},
    {TIFFTAG_COMPRESSION, -1, 1, TIFF_SHORT, FIELD_COMPRESSION, NO, "Compression"},
    {TIFFTAG_PHOTOMETRIC, 1, 1, TIFF_SHORT, FIELD_PHOTOMETRIC, NO, "PhotometricInterpretation"},
    {TIFFTAG_THRESHHOLDING, 1, 1, TIFF_SHORT, FIELD_THRESHHOLDING, YES, "Threshholding"},
    {TIFFTAG_CELLWIDTH, 1, 1, TIFF_SHORT, FIELD_IGNORE, YES, "CellWidth"},
    {TIFFTAG_CELLLENGTH, 1, 1, TIFF_SHORT, FIELD_IGNORE, YES, "CellLength"},
    {TIFFTAG_FILLORDER, 1, 1, TIFF_SHORT, FIELD_FILLORDER, NO, "FillOrder"},
    {TIFFTAG_DOCUMENTNAME, -1, -1, TIFF_ASCII, FIELD_DOCUMENTNAME, YES, "DocumentName"},
    {TIFFTAG_IMAGEDESCRIPTION, -1, -1, TIFF_ASCII, FIELD_IMAGEDESCRIPTION, YES, "ImageDescription"},
    {TIFFTAG_MAKE, -1, -1, TIFF_ASCII, FIELD_MAKE, YES, "Make"},
    {TIFFTAG_MODEL, -1, -1, TIFF_ASCII, FIELD_MODEL, YES, "Model"},
    {TIFFTAG_STRIPOFFSETS, -1, -1, TIFF_LONG, FIELD_STRIPOFFSETS, NO, "StripOffsets"},
    {TIFFTAG_STRIPOFFSETS, -1, -1, TIFF_SHORT, FIELD_STRIPOFFSETS, NO, "StripOffsets"},
    {TIFFTAG_ORIENTATION, 1, 1, TIFF_SHORT, FIELD_ORIENTATION, NO, "Orientation"},
    {TIFFTAG_SAMPLESPERPIXEL, 1, 1, TIFF_SHORT, FIELD_SAMPLESPERPIXEL, NO, "SamplesPerPixel"},
    {TIFFTAG_ROWSPERSTRIP, 1, 1, TIFF_LONG, FIELD_ROWSPERSTRIP, NO, "RowsPerStrip"},
    {TIFFTAG_ROWSPERSTRIP, 1, 1, TIFF_SHORT, FIELD_ROWSPERSTRIP, NO, "RowsPerStrip"},
    {TIFFTAG_STRIPBYTECOUNTS, -1, -1, TIFF_LONG, FIELD_STRIPBYTECOUNTS, NO, "StripByteCounts"},
    {TIFFTAG_STRIPBYTECOUNTS, -1, -1, TIFF_SHORT, FIELD_STRIPBYTECOUNTS, NO, "StripByteCounts"},
    {TIFFTAG_MINSAMPLEVALUE, -2, -1, TIFF_SHORT, FIELD_MINSAMPLEVALUE, YES, "MinSampleValue"},
    {TIFFTAG_MAXSAMPLEVALUE, -2, -1, TIFF_SHORT, FIELD_MAXSAMPLEVALUE, YES, "MaxSampleValue"},
    {TIFFTAG_XRESOLUTION, 1, 1, TIFF_RATIONAL, FIELD_RESOLUTION, NO, "XResolution"},
    {TIFFTAG_YRESOLUTION, 1, 1, TIFF_RATIONAL, FIELD_RESOLUTION, NO, "YResolution"},
    {TIFFTAG_PLANARCONFIG, 1, 1, TIFF_SHORT, FIELD_PLANARCONFIG, NO, "PlanarConfiguration"},
    {TIFFTAG_PAGENAME, -1, -1, TIFF_ASCII, FIELD_PAGENAME, YES, "PageName"},
    {TIFFTAG_XPOSITION, 1, 1, TIFF_RATIONAL, FIELD_POSITION, YES, "XPosition"},
    {TIFFTAG_YPOSITION, 1, 1, TIFF_RATIONAL, FIELD_POSITION, YES, "YPosition"},
    {TIFFTAG_FREEOFFSETS, -1, -1, TIFF_LONG, FIELD_IGNORE, NO, "FreeOffsets"},
    {TIFFTAG_FREEBYTECOUNTS, -1, -1, TIFF_LONG, FIELD_IGNORE, NO, "FreeByteCounts"},
    {TIFFTAG_GRAYRESPONSEUNIT, 1, 1, TIFF_SHORT, FIELD_IGNORE, YES, "GrayResponseUnit"},
    {TIFFTAG_GRAYRESPONSECURVE, -1, -1, TIFF_SHORT, FIELD_IGNORE, YES, "GrayResponseCurve"},
    {TIFFTAG_GROUP3OPTIONS, 1, 1, TIFF_LONG, FIELD_GROUP3OPTIONS, NO, "Group3Options"},
    {TIFFTAG_GROUP4OPTIONS, 1, 1, TIFF_LONG, FIELD_GROUP4OPTIONS, NO, "Group4Options"},
    {TIFFTAG_RESOLUTIONUNIT, 1, 1, TIFF_SHORT, FIELD_RESOLUTIONUNIT, NO, "ResolutionUnit"},
    {TIFFTAG_PAGENUMBER, 2, 2, TIFF_SHORT, FIELD_PAGENUMBER, YES, "PageNumber"},
    {TIFFTAG_COLORRESPONSEUNIT, 1, 1, TIFF_SHORT, FIELD_IGNORE, YES, "ColorResponseUnit"},
    {TIFFTAG_TRANSFERFUNCTION, -1, -1, TIFF_SHORT, FIELD_TRANSFERFUNCTION, YES, "TransferFunction"},
    {TIFFTAG_SOFTWARE, -1, -1, TIFF_ASCII, FIELD_SOFTWARE, YES, "Software"},
    {TIFFTAG_DATETIME, 20, 20, TIFF_ASCII, FIELD_DATETIME, YES, "DateTime"},
    {TIFFTAG_ARTIST, -1, -1, TIFF_ASCII, FIELD_ARTIST, YES, "Artist"},
    {TIFFTAG_HOSTCOMPUTER, -1, -1, TIFF_ASCII, FIELD_HOSTCOMPUTER, YES, "HostComputer"},
    {TIFFTAG_PREDICTOR, 1, 1, TIFF_SHORT, FIELD_PREDICTOR, NO, "Predictor"},
    {TIFFTAG_WHITEPOINT, 2, 2, TIFF_RATIONAL, FIELD_WHITEPOINT, YES, "WhitePoint"},
    {TIFFTAG_PRIMARYCHROMATICITIES, 6, 6, TIFF_RATIONAL, FIELD_PRIMARYCHROMAS, YES, "PrimaryChromaticities"},
    {TIFFTAG_COLORMAP, -1, -1, TIFF_SHORT, FIELD_COLORMAP, YES, "ColorMap"},
    {TIFFTAG_HALFTONEHINTS, 2, 2, TIFF_SHORT, FIELD_HALFTONEHINTS, YES, "HalftoneHints"},
    {TIFFTAG_TILEWIDTH, 1, 1, TIFF_LONG, FIELD_TILEDIMENSIONS, NO, "TileWidth"},
    {TIFFTAG_TILEWIDTH, 1, 1, TIFF_SHORT, FIELD_TILEDIMENSIONS, NO, "TileWidth"},
    {TIFFTAG_TILELENGTH, 1, 1, TIFF_LONG, FIELD_TILEDIMENSIONS, NO, "TileLength"},
    {TIFFTAG_TILELENGTH, 1, 1, TIFF_SHORT, FIELD_TILEDIMENSIONS, NO, "TileLength"},
    {TIFFTAG_TILEOFFSETS, -1, 1, TIFF_LONG, FIELD_STRIPOFFSETS, NO, "TileOffsets"},
    {TIFFTAG_TILEBYTECOUNTS, -1, 1, TIFF_LONG, FIELD_STRIPBYTECOUNTS, NO, "TileByteCounts"},
    {TIFFTAG_TILEBYTECOUNTS, -1, 1, TIFF_SHORT, FIELD_STRIPBYTECOUNTS, NO, "TileByteCounts"},
    {TIFFTAG_BADFAXLINES, 1, 1, TIFF_LONG, FIELD_BADFAXLINES, YES, "BadFaxLines"},
    {TIFFTAG_BADFAXLINES, 1, 1, TIFF_SHORT, FIELD_BADFAXLINES, YES, "BadFaxLines"},
    {TIFFTAG_CLEANFAXDATA, 1, 1, TIFF_SHORT, FIELD_CLEANFAXDATA, YES, "CleanFaxData"},
    {TIFFTAG_CONSECUTIVEBADFAXLINES, 1, 1, TIFF_LONG, FIELD_BADFAXRUN, YES, "ConsecutiveBadFaxLines"},
    {TIFFTAG_CONSECUTIVEBADFAXLINES, 1, 1, TIFF_SHORT, FIELD_BADFAXRUN, YES, "ConsecutiveBadFaxLines"},
    {TIFFTAG_INKSET, 1, 1, TIFF_SHORT, FIELD_INKSET, NO, "InkSet"},
    {TIFFTAG_INKNAMES, -1, -1, TIFF_ASCII, FIELD_INKNAMES, YES, "InkNames"},
    {TIFFTAG_DOTRANGE, 2, 2, TIFF_SHORT, FIELD_DOTRANGE, NO, "DotRange"},
    {TIFFTAG_DOTRANGE, 2, 2, TIFF_BYTE, FIELD_DOTRANGE, NO, "DotRange"},
    {TIFFTAG_TARGETPRINTER, -1, -1, TIFF_ASCII, FIELD_TARGETPRINTER, YES, "TargetPrinter"},
    {TIFFTAG_EXTRASAMPLES, -1, -1, TIFF_SHORT, FIELD_MATTEING, NO, "ExtraSamples"},
    {TIFFTAG_SAMPLEFORMAT, -1, -1, TIFF_SHORT, FIELD_SAMPLEFORMAT, NO, "SampleFormat"},
    {TIFFTAG_JPEGPROC, 1, 1, TIFF_SHORT, FIELD_JPEGPROC, NO, "JPEGProc"},
    {TIFFTAG_JPEGINTERCHANGEFORMAT, 1, 1, TIFF_LONG, FIELD_IGNORE, NO, "JPEGInterchangeFormat"},
    {TIFFTAG_JPEGINTERCHANGEFORMATLENGTH, 1, 1, TIFF_LONG, FIELD_IGNORE, NO, "JPEGInterchangeFormatLength"},
    {TIFFTAG_JPEGRESTARTINTERVAL, 1, 1, TIFF_SHORT, FIELD_JPEGRESTARTINTERVAL, NO, "JPEGRestartInterval"},
    {TIFFTAG_JPEGQTABLES, -2, -1, TIFF_LONG, FIELD_JPEGQTABLES, NO, "JPEGQTables"},
    {TIFFTAG_JPEGDCTABLES, -2, -1, TIFF_LONG, FIELD_JPEGDCTABLES, NO, "JPEGDCTables"},
    {TIFFTAG_JPEGACTABLES, -2, -1, TIFF_LONG, FIELD_JPEGACTABLES, NO, "JPEGACTables"},
    {TIFFTAG_YCBCRCOEFFICIENTS, 3, 3, TIFF_RATIONAL, FIELD_YCBCRCOEFFICIENTS, NO, "YCbCrCoefficients"},
    {TIFFTAG_YCBCRSUBSAMPLING, 2, 2, TIFF_SHORT, FIELD_YCBCRSUBSAMPLING, NO, "YCbCrSubsampling"},
    {TIFFTAG_YCBCRPOSITIONING, 1, 1, TIFF_SHORT, FIELD_YCBCRPOSITIONING, NO, "YCbCrPositioning"},
    {TIFFTAG_REFERENCEBLACKWHITE, 6, 6, TIFF_RATIONAL, FIELD_REFBLACKWHITE, NO, "ReferenceBlackWhite"},
    {TIFFTAG_REFERENCEBLACKWHITE, 6, 6, TIFF_LONG, FIELD_REFBLACKWHITE, NO, "ReferenceBlackWhite"},
    {TIFFTAG_MATTEING, 1, 1, TIFF_SHORT, FIELD_MATTEING, NO, "Matteing"},
    {TIFFTAG_DATATYPE, -2, -1, TIFF_SHORT, FIELD_SAMPLEFORMAT, NO, "DataType"},
    {TIFFTAG_IMAGEDEPTH, 1, 1, TIFF_LONG, FIELD_IMAGEDEPTH, NO, "ImageDepth"},
    {TIFFTAG_IMAGEDEPTH, 1, 1, TIFF_SHORT, FIELD_IMAGEDEPTH, NO, "ImageDepth"},
    {TIFFTAG_TILEDEPTH, 1, 1, TIFF_LONG, FIELD_TILEDEPTH, NO, "TileDepth"},
    {TIFFTAG_TILEDEPTH, 1, 1, TIFF_SHORT, FIELD_TILEDEPTH, NO, "TileDepth"},
    {0, 0, 0, TIFF_NOTYPE, 0, NO, nullptr},
};

namespace {

constexpr std::size_t kFieldRows = std::size(tiffFieldInfo) - 1;

// The directory reader sweeps file entries and table rows together, and the
// writer emits entries in table order: both need strictly grouped, ascending
// tags and a single terminating row.
constexpr bool tableIsOrdered() {
    for (std::size_t i = 0; i + 1 < kFieldRows; ++i)
        if (tiffFieldInfo[i].field_tag > tiffFieldInfo[i + 1].field_tag)
            return false;
    return tiffFieldInfo[kFieldRows].field_tag == 0 && tiffFieldInfo[0].field_tag != 0;
}
static_assert(kFieldRows == 90, "the field table has 90 rows before its end row");
static_assert(tableIsOrdered(), "field table rows must be in ascending tag order");

// Row returned by the last successful scan. Consecutive lookups usually ask for
// the same tag (the setter, then the fields-set bit), so this spares most scans.
// Relaxed atomic: shared by every handle without a lock, yet free of data races.
std::atomic<const TIFFFieldInfo*> lastHit{nullptr};

bool matches(const TIFFFieldInfo& row, uint32_t tag, TIFFDataType type) {
    return row.field_tag == tag && (type == TIFF_ANY || row.field_type == type);
}

} // namespace

const TIFFFieldInfo* TIFFFindFieldInfo32(uint32_t tag, TIFFDataType type) {
    // Tag 0 is the end row and no tag above 16 bits has a row: neither may
    // match, and neither may be cut down to a 16-bit tag that does.
    if (tag == 0 || tag > 0xFFFF)
        return nullptr;
    const TIFFFieldInfo* hit = lastHit.load(std::memory_order_relaxed);
    if (hit && matches(*hit, tag, type))
        return hit;
    for (const TIFFFieldInfo* row = tiffFieldInfo; row->field_tag != 0; ++row) {
        if (matches(*row, tag, type)) {
            lastHit.store(row, std::memory_order_relaxed);
            return row;
        }
    }
    return nullptr;
}

const TIFFFieldInfo* TIFFFieldWithTag32(uint32_t tag) {
    const TIFFFieldInfo* row = TIFFFindFieldInfo32(tag, TIFF_ANY);
    if (!row)
        TIFFError("TIFFFieldWithTag", "Internal error, unknown tag 0x%x", static_cast<unsigned>(tag));
    return row;
}

extern "C" {

const TIFFFieldInfo* TIFFFindFieldInfo(uint16_t tag, TIFFDataType type) { return TIFFFindFieldInfo32(tag, type); }

const TIFFFieldInfo* TIFFFieldWithTag(uint16_t tag) { return TIFFFieldWithTag32(tag); }

} // extern "C"
