// quelva copy and quelva split: pages decoded into memory and written again,
// with every field of the source directory carried over.
#include "cli.h"

#include <algorithm>
#include <cstdio>

namespace cli {

namespace {

// The defaults named in this text are applied in two places: resolveEncoding picks the compression
// when none is given, and writeImage picks the strip size. A change there needs a matching change
// here.
const char* const kCopyHelp =
    "usage: quelva copy [OPTIONS] IN... OUT\n"
    "Re-encodes the pages of the IN files into OUT, carrying every field over.\n"
    "  --compression C     none, lzw, packbits, g3, g3-2d or g4 (default: the source's\n"
    "                      when it can be written, else none)\n"
    "  --predictor 2       horizontal differencing (LZW)\n"
    "  --rows-per-strip N  rows in each strip\n"
    "  --tile WxH          write tiles of W x H pixels (multiples of 16)\n"
    "  --fill-order 1|2    bit order within bytes\n"
    "  --pages LIST        pages to take, counted from 1 across all inputs: 1,3-5\n";

const char* const kSplitHelp =
    "usage: quelva split IN PREFIX\n"
    "Writes each page of IN to a file of its own: PREFIX001.tif, PREFIX002.tif ...\n";

// ---- Fields carried over ------------------------------------------------------

enum class Kind { U16, U32, Float, Text, Pair16, Floats };

// One row of kCarried. The kind selects the C types that copyField passes to the library's
// variadic get and set calls, so it must match the type the library uses for that tag. A wrong
// kind compiles without complaint and corrupts the value or the stack.
struct CarriedField {
    uint32_t tag;
    Kind kind;
    // Documents the length of the array; copyField passes only the pointer, and the library knows
    // how many values the tag takes.
    int count; // values of a Floats field
};

// Fields that describe the image rather than its structure or its encoding;
// the structure (sizes, samples, planes, strips, tiles) and the encoding
// (compression, predictor, fax options, fill order) are set by writeImage.
constexpr CarriedField kCarried[] = {
    {TIFFTAG_SUBFILETYPE, Kind::U32, 0},        {TIFFTAG_PHOTOMETRIC, Kind::U16, 0},
    {TIFFTAG_THRESHHOLDING, Kind::U16, 0},      {TIFFTAG_DOCUMENTNAME, Kind::Text, 0},
    {TIFFTAG_IMAGEDESCRIPTION, Kind::Text, 0},  {TIFFTAG_MAKE, Kind::Text, 0},
    {TIFFTAG_MODEL, Kind::Text, 0},             {TIFFTAG_ORIENTATION, Kind::U16, 0},
    {TIFFTAG_MINSAMPLEVALUE, Kind::U16, 0},     {TIFFTAG_MAXSAMPLEVALUE, Kind::U16, 0},
    {TIFFTAG_XRESOLUTION, Kind::Float, 0},      {TIFFTAG_YRESOLUTION, Kind::Float, 0},
    {TIFFTAG_PAGENAME, Kind::Text, 0},          {TIFFTAG_XPOSITION, Kind::Float, 0},
    {TIFFTAG_YPOSITION, Kind::Float, 0},        {TIFFTAG_RESOLUTIONUNIT, Kind::U16, 0},
    {TIFFTAG_PAGENUMBER, Kind::Pair16, 0},      {TIFFTAG_SOFTWARE, Kind::Text, 0},
    {TIFFTAG_DATETIME, Kind::Text, 0},          {TIFFTAG_ARTIST, Kind::Text, 0},
    {TIFFTAG_HOSTCOMPUTER, Kind::Text, 0},      {TIFFTAG_WHITEPOINT, Kind::Floats, 2},
    {TIFFTAG_PRIMARYCHROMATICITIES, Kind::Floats, 6}, {TIFFTAG_HALFTONEHINTS, Kind::Pair16, 0},
    {TIFFTAG_BADFAXLINES, Kind::U32, 0},        {TIFFTAG_CLEANFAXDATA, Kind::U16, 0},
    {TIFFTAG_CONSECUTIVEBADFAXLINES, Kind::U32, 0}, {TIFFTAG_INKSET, Kind::U16, 0},
    {TIFFTAG_INKNAMES, Kind::Text, 0},          {TIFFTAG_DOTRANGE, Kind::Pair16, 0},
    {TIFFTAG_TARGETPRINTER, Kind::Text, 0},     {TIFFTAG_SAMPLEFORMAT, Kind::U16, 0},
    {TIFFTAG_YCBCRCOEFFICIENTS, Kind::Floats, 3}, {TIFFTAG_YCBCRSUBSAMPLING, Kind::Pair16, 0},
    {TIFFTAG_YCBCRPOSITIONING, Kind::U16, 0},   {TIFFTAG_REFERENCEBLACKWHITE, Kind::Floats, 6},
};

// Copies one field if the source directory has it. An absent field is skipped, not replaced by its
// default, so the output doesn't gain fields the source lacked. The result of the set call is
// ignored, unlike in copyStructuredFields, so a refused field doesn't stop the page.
void copyField(TIFF* in, TIFF* out, const CarriedField& f) {
    switch (f.kind) {
    case Kind::U16: {
        // TIFFGetField writes through the pointer it is given, so this variable must have exactly
        // the width of the field. The value goes back as int because variadic arguments narrower
        // than int are promoted.
        uint16_t v;
        if (TIFFGetField(in, f.tag, &v))
            TIFFSetField(out, f.tag, int(v));
        break;
    }
    case Kind::U32: {
        uint32_t v;
        if (TIFFGetField(in, f.tag, &v))
            TIFFSetField(out, f.tag, v);
        break;
    }
    case Kind::Float: {
        float v;
        if (TIFFGetField(in, f.tag, &v))
            TIFFSetField(out, f.tag, double(v));
        break;
    }
    case Kind::Text: {
        // The pointer refers to storage owned by the input's current directory. It must not be
        // freed here, and it is used before anything moves the input to another directory.
        char* v;
        if (TIFFGetField(in, f.tag, &v))
            TIFFSetField(out, f.tag, v);
        break;
    }
    case Kind::Pair16: {
        uint16_t a, b;
        if (TIFFGetField(in, f.tag, &a, &b))
            TIFFSetField(out, f.tag, int(a), int(b));
        break;
    }
    case Kind::Floats: {
        // The library hands out a pointer to its own array, as with text, and the set call takes
        // the same pointer form. The values are never passed one by one.
        float* v;
        if (TIFFGetField(in, f.tag, &v))
            TIFFSetField(out, f.tag, v);
        break;
    }
    }
}

// Fields whose values hang on the image structure: extra samples, colour map
// and transfer function (set after BitsPerSample and SamplesPerPixel, the
// transfer function after the extra sample, which sets how many tables it
// has). False, after the library's message, when one cannot be carried over.
bool copyStructuredFields(TIFF* in, TIFF* out, const Image& image) {
    uint16_t count;
    uint16_t* kinds;
    // The count and the array come back together. The set call receives the count and then a
    // pointer or value list as the library expects, and its failure ends the page.
    if (image.spp > 1 && TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count == 1 &&
        !TIFFSetField(out, TIFFTAG_EXTRASAMPLES, 1, int(kinds[0])))
        return false;
    uint16_t *r, *g, *b;
    if (TIFFGetField(in, TIFFTAG_COLORMAP, &r, &g, &b) && !TIFFSetField(out, TIFFTAG_COLORMAP, r, g, b))
        return false;
    // For an image with a single transfer table the library fills in only the first pointer, so
    // the other two must start as null rather than hold garbage when all three are passed on.
    uint16_t* tables[3] = {nullptr, nullptr, nullptr};
    // An absent transfer function counts as success; only a present one that the output refuses
    // gives false.
    return !TIFFGetField(in, TIFFTAG_TRANSFERFUNCTION, &tables[0], &tables[1], &tables[2]) ||
           TIFFSetField(out, TIFFTAG_TRANSFERFUNCTION, tables[0], tables[1], tables[2]);
}

// The compressions kept from a source when the user names none. Anything else, such as JPEG, makes
// resolveEncoding fall back to no compression. A scheme added here must also have its parameters
// handled in resolveEncoding and writeImage.
bool encodable(uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        return true;
    default:
        return false;
    }
}

// Both schemes code black and white runs, which is why writeImage accepts them only for 1 bit and
// 1 sample.
bool isFax(uint16_t compression) {
    return compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
}

// The encoding of one page: the options given, completed from the source.
Encoding resolveEncoding(TIFF* in, const Encoding& given) {
    Encoding e = given;
    // Stays at no compression if the source lacks the field, since the get call leaves the
    // variable alone when it fails.
    uint16_t source = COMPRESSION_NONE;
    TIFFGetField(in, TIFFTAG_COMPRESSION, &source);
    if (!e.compressionGiven) {
        e.compression = encodable(source) ? source : uint16_t(COMPRESSION_NONE);
        // Group 3 has one-dimensional and two-dimensional variants told apart by this options
        // field, so keeping only the compression number would turn a 2-D source into a 1-D output.
        if (e.compression == COMPRESSION_CCITTFAX3 && !e.group3OptionsGiven) {
            uint32_t options = 0;
            TIFFGetField(in, TIFFTAG_GROUP3OPTIONS, &options);
            e.group3Options = options;
        }
    }
    // Zero means that no predictor was asked for. The source's is taken only when both sides use
    // LZW: an LZW page copied with compression none gets no predictor, and neither does a PackBits
    // page copied to LZW.
    if (e.predictor == 0 && e.compression == COMPRESSION_LZW && source == COMPRESSION_LZW) {
        uint16_t predictor = 0;
        if (TIFFGetField(in, TIFFTAG_PREDICTOR, &predictor))
            e.predictor = predictor;
    }
    // Zero again means not given. If the source has no such field either, it stays zero and
    // writeImage leaves the field unset.
    if (e.fillOrder == 0) {
        uint16_t order = 0;
        if (TIFFGetField(in, TIFFTAG_FILLORDER, &order))
            e.fillOrder = order;
    }
    return e;
}

// ---- Rows held in memory ----------------------------------------------------------

bool subsampled(const Image& image) { return uint32_t(image.hs) * image.vs > 1; }

// Bytes of one block of subsampled YCbCr: hs * vs luma samples, then Cb and Cr.
uint32_t blockBytes(const Image& image) { return (uint32_t(image.hs) * image.vs + 2) * (image.bits / 8u); }

// Stored rows that hold `rows` image rows: a partial row of blocks counts whole.
uint32_t storedRows(const Image& image, uint32_t rows) { return rows / image.vs + (rows % image.vs != 0); }

// Bytes of a stored row before pixel column x; x is a tile boundary, so it
// falls on a byte boundary (tile widths are multiples of 16) and, for
// subsampled YCbCr, on a block boundary (checked against the tile width).
uint32_t columnBytes(const Image& image, uint32_t x) {
    // With 8-bit samples and 2x2 subsampling a block takes (4 + 2) * 1 = 6 bytes, so x = 64 gives
    // 32 blocks and an offset of 192.
    if (subsampled(image))
        return uint32_t(uint64_t(x / image.hs) * blockBytes(image));
    // In separate planes each buffer holds one sample per pixel, so the sample count must not
    // enter the offset. For 8-bit RGB and x = 64 this gives 192 bytes when contiguous and 64 when
    // separate; a 1-bit image at x = 16 gives 2.
    const uint32_t pixelBits = image.bits * (image.planar == PLANARCONFIG_SEPARATE ? 1u : image.spp);
    return uint32_t(uint64_t(x) * pixelBits / 8);
}

// Refuses strips (tileWidth 0) or tiles that would cut through YCbCr blocks:
// the library pads each strip and tile to whole blocks on its own, so their
// blocks would no longer line up with the image's. Rows end in whole blocks.
bool wholeBlocks(const char* name, const Image& image, uint32_t tileWidth, uint32_t length) {
    // Without subsampling both factors are 1 and the test always passes. A tileWidth of 0 passes
    // the first half, so strips are judged by their rows alone: with vs = 2, strips of 32 rows
    // pass and strips of 33 are refused.
    if (tileWidth % image.hs == 0 && length % image.vs == 0)
        return true;
    if (tileWidth)
        report("%s: Cannot lay out YCbCr data subsampled %ux%u in tiles of %ux%u (not whole blocks)", name, image.hs,
               image.vs, tileWidth, length);
    else
        report("%s: Cannot lay out YCbCr data subsampled %ux%u in strips of %u rows (not whole blocks)", name,
               image.hs, image.vs, length);
    return false;
}

// Decodes the current directory of `in` into memory, plane by plane.
bool readImage(TIFF* in, Image& image) {
    const char* name = TIFFFileName(in);
    // The dimensions have no default in the format, so a missing one is an error, while the fields
    // below fall back to the library's defaults.
    if (!TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &image.width) || !TIFFGetField(in, TIFFTAG_IMAGELENGTH, &image.height)) {
        report("%s: Directory %d has no image dimensions", name, TIFFCurrentDirectory(in));
        return false;
    }
    // Planes are sized from width and height only, so there is no room for further slices of a
    // volume.
    uint32_t depth = 1;
    if (TIFFGetField(in, TIFFTAG_IMAGEDEPTH, &depth) && depth > 1) {
        report("%s: Cannot copy images of depth %u", name, depth);
        return false;
    }
    TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &image.bits);
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &image.spp);
    TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &image.planar);
    uint16_t photometric = 0;
    // Only contiguous YCbCr is stored as interleaved blocks. In other cases the factors in image
    // are left as they were on entry.
    if (TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_YCBCR &&
        image.planar == PLANARCONFIG_CONTIG) {
        TIFFGetFieldDefaulted(in, TIFFTAG_YCBCRSUBSAMPLING, &image.hs, &image.vs);
        // Both factors are divisors in storedRows, columnBytes and wholeBlocks, so zero has to be
        // stopped before any of them runs.
        if (image.hs == 0 || image.vs == 0) {
            report("%s: Invalid YCbCr subsampling %ux%u", name, image.hs, image.vs);
            return false;
        }
    }
    if (subsampled(image)) {
        // blockBytes counts two chroma samples and whole bytes per sample, which holds only for
        // three samples whose depth is a multiple of 8.
        if (image.bits % 8 != 0 || image.spp != 3) {
            report("%s: Cannot copy YCbCr subsampled %ux%u with %u bits and %u samples per pixel", name, image.hs,
                   image.vs, image.bits, image.spp);
            return false;
        }
        // A stored row is one row of blocks: the library's size of vs rows.
        const uint64_t row = uint64_t(image.width / image.hs + (image.width % image.hs != 0)) * blockBytes(image);
        // The 64-bit product is compared with the library's own figure, so a size that doesn't
        // fit, or a layout the two count differently, ends here. A width of 101 with 2x2 blocks of
        // 8-bit samples needs 51 blocks, or 306 bytes.
        if (row > UINT32_MAX || TIFFVStripSize(in, image.vs) != row) {
            report("%s: Image of %ux%u is too large to copy", name, image.width, image.height);
            return false;
        }
        image.rowBytes = uint32_t(row);
    } else {
        image.rowBytes = TIFFScanlineSize(in);
    }
    const uint32_t rows = storedRows(image, image.height);
    const uint64_t planeBytes = uint64_t(image.rowBytes) * rows;
    const uint32_t planes = image.planar == PLANARCONFIG_SEPARATE ? image.spp : 1;
    // The limit of 2 GiB covers all planes together and is tested before anything is allocated. A
    // row size of zero is refused under the same message.
    if (image.rowBytes == 0 || planeBytes * planes > (uint64_t(1) << 31)) {
        report("%s: Image of %ux%u is too large to copy", name, image.width, image.height);
        return false;
    }
    // One buffer per separate plane, or a single one for contiguous data. Rows lie end to end
    // without padding, rowBytes apart, whatever strips or tiles the source used; writeImage relies
    // on this to lay them out anew.
    image.planes.assign(planes, std::vector<uint8_t>(size_t(planeBytes)));
    if (TIFFIsTiled(in)) {
        uint32_t tw = 0, tl = 0;
        TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(in, TIFFTAG_TILELENGTH, &tl);
        if (tw == 0 || tl == 0 || !wholeBlocks(name, image, tw, tl))
            return false;
        // For subsampled data a tile row here means a row of blocks, covering vs image rows, so it
        // is worked out from the block size and paired with tl / vs rows below.
        const uint32_t tileRow = subsampled(image) ? columnBytes(image, tw) : TIFFTileRowSize(in);
        const uint32_t tileRows = tl / image.vs;
        std::vector<uint8_t> tile(TIFFTileSize(in));
        // The copy loop steps through the tile by tileRow for tileRows rows, so the buffer, sized
        // by the library, must hold at least that much.
        if (tile.empty() || uint64_t(tileRow) * tileRows > tile.size()) {
            report("%s: Tiles of %ux%u do not match the tile size %zu", name, tw, tl, tile.size());
            return false;
        }
        for (uint32_t p = 0; p < planes; p++)
            for (uint32_t y0 = 0; y0 < image.height; y0 += tl)
                for (uint32_t x0 = 0; x0 < image.width; x0 += tw) {
                    if (TIFFReadTile(in, tile.data(), x0, y0, 0, uint16_t(p)) < 0)
                        return false;
                    const uint32_t offset = columnBytes(image, x0);
                    // Tiles at the right edge reach past the image, and their padding must not
                    // spill into the next row. With a width of 100 one-byte pixels and tiles of
                    // 64, the second tile has offset 64 and gives min(64, 36) = 36 bytes.
                    const uint32_t bytes = std::min(tileRow, image.rowBytes - offset);
                    const uint32_t top = y0 / image.vs;
                    // The second condition drops the padding rows of the bottom tiles, which have
                    // no place in the plane.
                    for (uint32_t r = 0; r < tileRows && top + r < rows; r++)
                        std::copy_n(tile.data() + size_t(r) * tileRow, bytes,
                                    image.planes[p].data() + size_t(top + r) * image.rowBytes + offset);
                }
        return true;
    }
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rps);
    // The default for a missing field is a huge number meaning one strip for the whole image, so
    // it is cut to the height. The lower bound of 1 keeps the division below defined.
    rps = std::max<uint32_t>(1, std::min(rps, image.height));
    // A single strip holding the whole image is exempt: its last partial row of blocks is also the
    // image's last, so nothing after it can be displaced.
    if (rps < image.height && !wholeBlocks(name, image, 0, rps))
        return false;
    // Rounds up: a height of 100 with 32 rows per strip gives (100 + 31) / 32 = 4 strips, the last
    // holding 100 - 96 = 4 rows.
    const uint32_t strips = (image.height + rps - 1) / rps;
    const uint32_t stripRows = storedRows(image, rps);
    for (uint32_t p = 0; p < planes; p++)
        for (uint32_t s = 0; s < strips; s++) {
            const uint32_t n = storedRows(image, std::min(rps, image.height - s * rps));
            uint8_t* dst = image.planes[p].data() + size_t(s) * stripRows * image.rowBytes;
            // Strips are numbered through one plane after another, so with 4 strips per plane,
            // strip 2 of plane 1 is number 6. The size passed covers only the rows this strip
            // really has, which keeps a short last strip within the plane.
            if (TIFFReadEncodedStrip(in, p * strips + s, dst, int32_t(n * image.rowBytes)) < 0)
                return false;
        }
    return true;
}

} // namespace

// Writes image as the next directory of out. Photometric and subsampling must already be set on
// out, as copyPage does, because the library's tile and strip sizes depend on them. On false the
// directory may be half set up and some data written, so the caller should give up the output.
bool writeImage(TIFF* out, const Image& image, const Encoding& e) {
    const char* name = TIFFFileName(out);
    if (isFax(e.compression) && (image.bits != 1 || image.spp != 1)) {
        report("%s: CCITT compression needs a bilevel image (1 bit, 1 sample)", name);
        return false;
    }
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, int(image.bits));
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, int(image.spp));
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, int(image.planar));
    // Compression comes before the Group 3 options and the predictor because those fields belong
    // to a codec, and the library knows them only once that codec is selected.
    if (!TIFFSetField(out, TIFFTAG_COMPRESSION, int(e.compression)))
        return false;
    if (e.compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, e.group3Options);
    // A predictor asked for together with another compression is passed over without a message.
    if (e.predictor && e.compression == COMPRESSION_LZW && !TIFFSetField(out, TIFFTAG_PREDICTOR, int(e.predictor)))
        return false;
    if (e.fillOrder && !TIFFSetField(out, TIFFTAG_FILLORDER, int(e.fillOrder)))
        return false;
    const uint32_t planes = uint32_t(image.planes.size());
    const uint32_t rows = storedRows(image, image.height);
    if (e.tileWidth) {
        if (!wholeBlocks(name, image, e.tileWidth, e.tileLength))
            return false;
        if (!TIFFSetField(out, TIFFTAG_TILEWIDTH, e.tileWidth) || !TIFFSetField(out, TIFFTAG_TILELENGTH, e.tileLength))
            return false;
        // Asked of out only after the dimensions, sample layout and tile size are set, since the
        // library computes the answer from them.
        const uint32_t tileRow = subsampled(image) ? columnBytes(image, e.tileWidth) : TIFFTileRowSize(out);
        const uint32_t tileRows = e.tileLength / image.vs;
        std::vector<uint8_t> tile(TIFFTileSize(out));
        // The output's fields (photometric, subsampling) decide the size the library encodes.
        if (tile.empty() || uint64_t(tileRow) * tileRows != tile.size()) {
            report("%s: Tiles of %ux%u do not match the tile size %zu", name, e.tileWidth, e.tileLength, tile.size());
            return false;
        }
        for (uint32_t p = 0; p < planes; p++)
            for (uint32_t y0 = 0; y0 < image.height; y0 += e.tileLength)
                for (uint32_t x0 = 0; x0 < image.width; x0 += e.tileWidth) {
                    // The buffer is reused, so without clearing it the padding of edge tiles would
                    // contain pixels of the previous tile.
                    std::fill(tile.begin(), tile.end(), 0);
                    const uint32_t offset = columnBytes(image, x0);
                    const uint32_t bytes = std::min(tileRow, image.rowBytes - offset);
                    const uint32_t top = y0 / image.vs;
                    for (uint32_t r = 0; r < tileRows && top + r < rows; r++)
                        std::copy_n(image.planes[p].data() + size_t(top + r) * image.rowBytes + offset, bytes,
                                    tile.data() + size_t(r) * tileRow);
                    if (TIFFWriteEncodedTile(out, TIFFComputeTile(out, x0, y0, 0, uint16_t(p)), tile.data(),
                                             int32_t(tile.size())) <= 0)
                        return false;
                }
    } else {
        // Strips of about 8 KB unless asked otherwise, in whole rows of blocks.
        uint32_t rps = e.rowsPerStrip ? e.rowsPerStrip
                                      : std::max<uint32_t>(1, 8192 / std::max<uint32_t>(1, image.rowBytes)) * image.vs;
        rps = std::min(rps, std::max<uint32_t>(1, image.height));
        if (rps < image.height && !wholeBlocks(name, image, 0, rps))
            return false;
        if (!TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rps))
            return false;
        const uint32_t stripRows = storedRows(image, rps);
        // The offsets and byte counts below come from the image, while the library encodes by the
        // fields of out. If the two disagree, for example over subsampling, the data would be cut
        // in the wrong places.
        if (uint64_t(stripRows) * image.rowBytes != TIFFStripSize(out)) {
            report("%s: Strips of %u rows do not match the strip size %u", name, rps, TIFFStripSize(out));
            return false;
        }
        const uint32_t strips = (image.height + rps - 1) / rps;
        for (uint32_t p = 0; p < planes; p++)
            for (uint32_t s = 0; s < strips; s++) {
                const uint32_t n = storedRows(image, std::min(rps, image.height - s * rps));
                const uint8_t* src = image.planes[p].data() + size_t(s) * stripRows * image.rowBytes;
                // The cast is there because the library's parameter isn't const.
                if (TIFFWriteEncodedStrip(out, p * strips + s, const_cast<uint8_t*>(src), int32_t(n * image.rowBytes)) <= 0)
                    return false;
            }
    }
    // Besides writing the fields, this call leaves out ready for a new directory, which lets
    // runCopy send page after page to the same handle.
    return TIFFWriteDirectory(out) == 1;
}

// Copies the page that is the current directory of in; the caller selects it first. The input must
// stay on that directory throughout, because the fields and the source's encoding are read from it
// after the pixels.
bool copyPage(TIFF* in, TIFF* out, const Encoding& given) {
    Image image;
    if (!readImage(in, image))
        return false;
    // The length of a colour map and the number of transfer tables follow from these two, so they
    // come before the fields are copied. writeImage sets them again to the same values.
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, int(image.bits));
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, int(image.spp));
    for (const CarriedField& f : kCarried)
        copyField(in, out, f);
    // Order matters: the fields must be on out before writeImage asks it for tile or strip sizes,
    // and writeImage ends the directory, after which fields would land on the next page.
    return copyStructuredFields(in, out, image) && writeImage(out, image, resolveEncoding(in, given));
}

namespace {

// One page of the inputs: which file and which directory.
struct PageRef {
    // Index into the list of opened inputs.
    size_t input;
    // Counted from 0 within its own file, as TIFFSetDirectory expects.
    int directory;
};

// The number of directories in the file, or 0 after reporting when one after
// the first cannot be read: the pages from there on would be left out.
int countDirectories(TIFF* tif) {
    // Opening a file for reading already loads its first directory, so the count starts at 1.
    int n = 1;
    while (TIFFReadDirectory(tif))
        n++;
    // TIFFReadDirectory returns 0 both at the end of the chain and on an error; this test tells
    // the two apart. The file is left on a late directory, so callers select a page explicitly
    // before copying.
    if (!TIFFLastDirectory(tif)) {
        report("%s: Cannot read the directory after page %d", TIFFFileName(tif), n);
        return 0;
    }
    return n;
}

// Takes text such as 256x128, split at the first x. The numbers are stored in e before the
// multiple-of-16 test, so e must not be used after a false result.
bool parseTile(const std::string& text, Encoding& e) {
    const size_t x = text.find('x');
    return x != std::string::npos && parseNumber(text.substr(0, x), e.tileWidth) &&
           parseNumber(text.substr(x + 1), e.tileLength) && e.tileWidth > 0 && e.tileLength > 0 &&
           e.tileWidth % 16 == 0 && e.tileLength % 16 == 0;
}

} // namespace

int runCopy(const std::vector<std::string>& args) {
    if (helpShown(args, kCopyHelp))
        return kOk;
    Encoding e;
    std::vector<uint32_t> pages;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // An option given last, without its value, matches none of the value branches and ends up
        // in the unknown or incomplete message.
        const bool hasValue = i + 1 < args.size();
        uint32_t n = 0;
        if (a == "--compression" && hasValue) {
            // Here and below, the comma expression prints the message and then returns the result
            // of usage.
            if (!parseCompression(args[++i], e))
                return report("copy: unknown compression \"%s\"", args[i].c_str()), usage(kCopyHelp);
        } else if (a == "--predictor" && hasValue) {
            if (!parseNumber(args[++i], n) || (n != 1 && n != 2))
                return report("copy: predictor must be 1 or 2"), usage(kCopyHelp);
            e.predictor = uint16_t(n);
        } else if (a == "--rows-per-strip" && hasValue) {
            if (!parseNumber(args[++i], e.rowsPerStrip) || e.rowsPerStrip == 0)
                return report("copy: bad rows per strip \"%s\"", args[i].c_str()), usage(kCopyHelp);
        } else if (a == "--tile" && hasValue) {
            if (!parseTile(args[++i], e))
                return report("copy: bad tile size \"%s\" (WxH, multiples of 16)", args[i].c_str()), usage(kCopyHelp);
        } else if (a == "--fill-order" && hasValue) {
            if (!parseNumber(args[++i], n) || (n != 1 && n != 2))
                return report("copy: fill order must be 1 or 2"), usage(kCopyHelp);
            e.fillOrder = uint16_t(n);
        } else if (a == "--pages" && hasValue) {
            // The list holds page numbers counted from 0, which is why messages add 1 back.
            if (!parsePageList(args[++i], pages))
                return report("copy: bad page list \"%s\"", args[i].c_str()), usage(kCopyHelp);
        } else if (a.size() > 1 && a[0] == '-') {
            return report("copy: unknown or incomplete option \"%s\"", a.c_str()), usage(kCopyHelp);
        } else {
            files.push_back(a);
        }
    }
    if (files.size() < 2)
        return usage(kCopyHelp);
    const std::string outName = files.back();
    files.pop_back();

    std::vector<TiffHandle> inputs;
    std::vector<PageRef> all;
    for (size_t i = 0; i < files.size(); i++) {
        TiffHandle tif(TIFFOpen(files[i].c_str(), "r"));
        if (!tif)
            return kBadFile;
        const int n = countDirectories(tif.get());
        if (n == 0)
            return kBadFile;
        for (int d = 0; d < n; d++)
            all.push_back({i, d});
        inputs.push_back(std::move(tif));
    }
    if (pages.empty())
        for (uint32_t p = 0; p < all.size(); p++)
            pages.push_back(p);
    for (uint32_t p : pages)
        if (p >= all.size()) {
            report("copy: page %u does not exist (the inputs hold %zu)", p + 1, all.size());
            return kUsage;
        }

    PendingOutput pending(outName);
    if (!pending.ok())
        return kBadFile;
    TiffHandle out(pending.openTiff());
    if (!out)
        return kBadFile;
    Progress progress("copying", uint32_t(pages.size()));
    for (size_t k = 0; k < pages.size(); k++) {
        const PageRef ref = all[pages[k]];
        TIFF* in = inputs[ref.input].get();
        if (!TIFFSetDirectory(in, ref.directory) || !copyPage(in, out.get(), e)) {
            report("%s: Cannot copy page %u", outName.c_str(), pages[k] + 1);
            return kBadFile;
        }
        progress.step(uint32_t(k + 1));
    }
    out.reset();
    return pending.commit() ? kOk : kBadFile;
}

int runSplit(const std::vector<std::string>& args) {
    if (helpShown(args, kSplitHelp))
        return kOk;
    if (args.size() != 2 || (args[0].size() > 1 && args[0][0] == '-'))
        return usage(kSplitHelp);
    TiffHandle in(TIFFOpen(args[0].c_str(), "r"));
    if (!in)
        return kBadFile;
    const int n = countDirectories(in.get());
    if (n == 0)
        return kBadFile;
    Progress progress("splitting", uint32_t(n));
    for (int d = 0; d < n; d++) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "%03d.tif", d + 1);
        const std::string name = args[1] + suffix;
        PendingOutput pending(name);
        if (!pending.ok())
            return kBadFile;
        TiffHandle out(pending.openTiff());
        if (!out || !TIFFSetDirectory(in.get(), d) || !copyPage(in.get(), out.get(), Encoding{})) {
            report("%s: Cannot write page %d", name.c_str(), d + 1);
            return kBadFile;
        }
        out.reset();
        if (!pending.commit())
            return kBadFile;
        progress.step(uint32_t(d + 1));
    }
    return kOk;
}

} // namespace cli
