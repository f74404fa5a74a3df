// Whole-image reading into a raster of packed pixels.
//
// TIFFReadRGBAImage converts the image of the current directory - bilevel or
// grey, palette, RGB, CMYK or YCbCr, 1 to 16 bits per sample, strips or tiles,
// interleaved samples or separate planes - into the caller's raster: rheight
// rows of rwidth pixels, row 0 at the bottom, each pixel red in bits 0-7,
// green 8-15, blue 16-23 and bits 24-31 zero.
//
// Placement: the image's top row goes to the raster's top row. Image rows that
// fall below raster row 0 and image columns past rwidth are cropped; raster
// pixels the image does not cover are left as they were.
//
// The image is read one block (a strip or a tile) at a time through the
// ordinary decoding interface into one buffer, and every block is handed to a
// conversion routine picked once per call. A block whose buffer would take
// more than a few megabytes - a page in one strip - is decoded and converted
// in pieces of rows instead, through a buffer of a bounded number of rows.
// Grey and palette samples of 1 to 8 bits go through tables that turn one
// byte of samples into its finished pixels with a single lookup. Source rows are addressed by their byte size,
// so a cropped row never shifts the next one, whatever the sample packing.
//
// YCbCr data comes in clumps: for subsampling factors hs x vs, the hs * vs
// luma samples of a block of vs rows by hs columns (row by row), then Cb and
// Cr. With 4:2:2 (hs 2, vs 1) the bytes Y0 Y1 Cb Cr give two pixels of one
// row; the clumps of one band of vs rows follow each other across the block.
#include "tiffiop.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

namespace {

constexpr const char* kModule = "TIFFReadRGBAImage";

using ByteTable = std::unique_ptr<uint8_t[], quelva::FreeDeleter>;
using PixelTable = std::unique_ptr<uint32_t[], quelva::FreeDeleter>;

constexpr uint32_t pack(uint32_t r, uint32_t g, uint32_t b) { return r | (g << 8) | (b << 16); }

// Everything one call works with; nothing of it survives the call.
struct RGBAContext {
    TIFF* tif;
    const char* name;
    uint16_t bitspersample;
    uint16_t samplesperpixel;
    uint16_t matte;
    uint16_t planarconfig;
    uint16_t photometric;
    uint16_t orientation; // 1 (top-left) or 4 (bottom-left) once normalised
    int stoponerr;
    uint16_t pixelSamples; // samples a routine steps over per pixel in a block of plane 0
    uint32_t* raster;
    uint32_t rwidth, rheight;
    uint32_t width, length; // the image
    uint16_t* colormap[3];  // red, green, blue: 2^bits entries each
    bool colormap16;        // entries are 16-bit and scaled down to 8
    ByteTable SampleMap;    // 2^bits entries: sample value -> 8-bit intensity
    PixelTable GreyMap;     // 256 groups of 8 / bits pixels
    PixelTable PaletteMap;  // likewise, from the colour map
    // YCbCr
    float LumaRed, LumaGreen, LumaBlue;
    uint16_t hs, vs;
    std::array<float, 6> refBlackWhite; // Y black, Y white, Cb black, Cb white, Cr black, Cr white
    float CrToRed, CrToGreen, CbToBlue, CbToGreen;
    // Per 8-bit sample value: the scaled luma, and each chroma term of the
    // colours (the factor times the scaled Cb or Cr), as the pixel formula
    // computes them, so a pixel costs lookups and additions only.
    std::array<float, 256> luma, cbBlue, cbGreen, crRed, crGreen;
};

// One block, or the part of it that lands in the raster, to be converted.
struct Block {
    uint32_t* cp;             // raster pixel of the first converted row, first column
    ptrdiff_t rasterStep;     // pixels from one converted raster row to the next
    const uint8_t* pp[3];     // first byte of plane 0 (and planes 1 and 2 when separate)
    uint32_t w, h;            // pixels per row, rows
    uint32_t rowBytes;        // source bytes from one row (YCbCr: band of clumps) to the next
    uint32_t leadRows;        // YCbCr: rows of the first band that are not converted
    uint16_t plane;           // the plane in pp[0], for the routines that convert one plane at a time
};

using PutMethod = void (*)(const RGBAContext&, const Block&);

inline uint32_t* rasterRow(const Block& b, uint32_t y) { return b.cp + static_cast<ptrdiff_t>(y) * b.rasterStep; }
inline const uint8_t* sourceRow(const Block& b, int plane, uint32_t y) {
    return b.pp[plane] + static_cast<size_t>(y) * b.rowBytes;
}
inline uint16_t sample16(const uint8_t* p, uint32_t i) {
    uint16_t v;
    std::memcpy(&v, p + 2 * static_cast<size_t>(i), sizeof v);
    return v;
}

// ---- Conversion routines ------------------------------------------------------

// Grey and palette samples of 1, 2, 4 or 8 bits: each source byte selects its
// group of 8 / Bits finished pixels, most significant sample first.
template <unsigned Bits, PixelTable RGBAContext::*Groups>
void PutPacked(const RGBAContext& c, const Block& b) {
    constexpr unsigned perByte = 8 / Bits;
    const uint32_t* groups = (c.*Groups).get();
    const uint32_t whole = b.w / perByte, rest = b.w % perByte;
    for (uint32_t y = 0; y < b.h; ++y) {
        const uint8_t* src = sourceRow(b, 0, y);
        uint32_t* out = rasterRow(b, y);
        for (uint32_t i = 0; i < whole; ++i, out += perByte)
            std::copy_n(groups + size_t{src[i]} * perByte, perByte, out);
        if (rest)
            std::copy_n(groups + size_t{src[whole]} * perByte, rest, out);
    }
}

constexpr PutMethod PutGrey1 = PutPacked<1, &RGBAContext::GreyMap>;
constexpr PutMethod PutGrey2 = PutPacked<2, &RGBAContext::GreyMap>;
constexpr PutMethod PutGrey4 = PutPacked<4, &RGBAContext::GreyMap>;
constexpr PutMethod PutGrey8 = PutPacked<8, &RGBAContext::GreyMap>;
constexpr PutMethod PutPalette1 = PutPacked<1, &RGBAContext::PaletteMap>;
constexpr PutMethod PutPalette2 = PutPacked<2, &RGBAContext::PaletteMap>;
constexpr PutMethod PutPalette4 = PutPacked<4, &RGBAContext::PaletteMap>;
constexpr PutMethod PutPalette8 = PutPacked<8, &RGBAContext::PaletteMap>;

// 8-bit RGB, interleaved: the first three samples of each pixel; further
// samples (alpha) are stepped over.
template <bool Mapped>
void PutRGB8(const RGBAContext& c, const Block& b) {
    const uint32_t step = c.pixelSamples;
    const uint8_t* map = c.SampleMap.get();
    for (uint32_t y = 0; y < b.h; ++y) {
        const uint8_t* s = sourceRow(b, 0, y);
        uint32_t* out = rasterRow(b, y);
        for (uint32_t x = 0; x < b.w; ++x, s += step) {
            if constexpr (Mapped)
                out[x] = pack(map[s[0]], map[s[1]], map[s[2]]);
            else
                out[x] = pack(s[0], s[1], s[2]);
        }
    }
}

// 16-bit RGB, interleaved; always through the map, which also keeps a sample
// above the declared maximum from spilling into the neighbouring channel.
void PutRGB16(const RGBAContext& c, const Block& b) {
    const uint32_t step = c.pixelSamples;
    const uint8_t* map = c.SampleMap.get();
    for (uint32_t y = 0; y < b.h; ++y) {
        const uint8_t* s = sourceRow(b, 0, y);
        uint32_t* out = rasterRow(b, y);
        for (uint32_t x = 0, i = 0; x < b.w; ++x, i += step)
            out[x] = pack(map[sample16(s, i)], map[sample16(s, i + 1)], map[sample16(s, i + 2)]);
    }
}

// 8-bit CMYK, interleaved: the ink of each channel is taken off white and the
// result darkened by the black ink.
template <bool Mapped>
void PutCMYK8(const RGBAContext& c, const Block& b) {
    const uint32_t step = c.pixelSamples;
    const uint8_t* map = c.SampleMap.get();
    for (uint32_t y = 0; y < b.h; ++y) {
        const uint8_t* s = sourceRow(b, 0, y);
        uint32_t* out = rasterRow(b, y);
        for (uint32_t x = 0; x < b.w; ++x, s += step) {
            const uint32_t k = 255u - s[3];
            uint32_t r = (255u - s[0]) * k / 255u, g = (255u - s[1]) * k / 255u, bl = (255u - s[2]) * k / 255u;
            if constexpr (Mapped) {
                r = map[r];
                g = map[g];
                bl = map[bl];
            }
            out[x] = pack(r, g, bl);
        }
    }
}

// 8-bit RGB in three planes.
template <bool Mapped>
void PutRGBSeparate8(const RGBAContext& c, const Block& b) {
    const uint8_t* map = c.SampleMap.get();
    for (uint32_t y = 0; y < b.h; ++y) {
        const uint8_t *r = sourceRow(b, 0, y), *g = sourceRow(b, 1, y), *bl = sourceRow(b, 2, y);
        uint32_t* out = rasterRow(b, y);
        for (uint32_t x = 0; x < b.w; ++x) {
            if constexpr (Mapped)
                out[x] = pack(map[r[x]], map[g[x]], map[bl[x]]);
            else
                out[x] = pack(r[x], g[x], bl[x]);
        }
    }
}

// 16-bit RGB in three planes, through the map as PutRGB16.
void PutRGBSeparate16(const RGBAContext& c, const Block& b) {
    const uint8_t* map = c.SampleMap.get();
    for (uint32_t y = 0; y < b.h; ++y) {
        const uint8_t *r = sourceRow(b, 0, y), *g = sourceRow(b, 1, y), *bl = sourceRow(b, 2, y);
        uint32_t* out = rasterRow(b, y);
        for (uint32_t x = 0; x < b.w; ++x)
            out[x] = pack(map[sample16(r, x)], map[sample16(g, x)], map[sample16(bl, x)]);
    }
}

// One plane of 8- or 16-bit RGB in separate planes, for blocks that are read in
// pieces a plane at a time (see gatherInPieces): plane 0 sets the pixel to its
// red, planes 1 and 2 add green and blue, so that the three passes give the
// pixels PutRGBSeparate8 and PutRGBSeparate16 give in one.
template <unsigned Bits, bool Mapped>
void PutRGBPlane(const RGBAContext& c, const Block& b) {
    const uint8_t* map = c.SampleMap.get();
    const unsigned shift = 8u * b.plane;
    for (uint32_t y = 0; y < b.h; ++y) {
        const uint8_t* s = sourceRow(b, 0, y);
        uint32_t* out = rasterRow(b, y);
        for (uint32_t x = 0; x < b.w; ++x) {
            uint32_t v;
            if constexpr (Bits == 16)
                v = map[sample16(s, x)];
            else if constexpr (Mapped)
                v = map[s[x]];
            else
                v = s[x];
            out[x] = b.plane == 0 ? v : out[x] | (v << shift);
        }
    }
}

// Rounds a colour value to 0..255; NaN, from a degenerate reference range,
// becomes 0 rather than reaching an undefined conversion.
inline uint32_t clampToByte(float v) {
    float t = v + 0.5f;
    t = t > 0.0f ? t : 0.0f; // NaN > 0 is false
    t = t < 255.0f ? t : 255.0f;
    return static_cast<uint32_t>(static_cast<int32_t>(t));
}

// Converts rows firstRow .. firstRow + rows - 1 of one clump, `cols` of its hs
// columns, into raster rows starting at cp.
void PutYCbCrClump(const RGBAContext& c, uint32_t* cp, ptrdiff_t rasterStep, const uint8_t* clump, uint32_t hs,
                   uint32_t vs, uint32_t cols, uint32_t firstRow, uint32_t rows) {
    const uint8_t cb = clump[hs * vs], cr = clump[hs * vs + 1];
    const float red = c.crRed[cr], blue = c.cbBlue[cb], greenCb = c.cbGreen[cb], greenCr = c.crGreen[cr];
    for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* y = clump + size_t{firstRow + r} * hs;
        uint32_t* out = cp + static_cast<ptrdiff_t>(r) * rasterStep;
        for (uint32_t i = 0; i < cols; ++i) {
            const float lum = c.luma[y[i]];
            out[i] = pack(clampToByte(lum + red), clampToByte(lum - greenCb - greenCr), clampToByte(lum + blue));
        }
    }
}

// 8-bit YCbCr clumps, for subsampling HS x VS (0: the context's factors).
// Bands of vs rows; a band cut by the block's last row or (leadRows) by the
// raster's bottom converts only its rows that remain, and a clump cut by the
// right edge only its columns that remain. Whole clumps of whole bands take
// the path with the factors known at compile time.
template <unsigned HS, unsigned VS>
void PutYCbCr8(const RGBAContext& c, const Block& b) {
    const uint32_t hs = HS ? HS : c.hs, vs = VS ? VS : c.vs;
    const uint32_t clumpBytes = hs * vs + 2;
    const uint32_t wholeClumps = b.w / hs, restCols = b.w % hs;
    uint32_t lead = b.leadRows;
    for (uint32_t done = 0, band = 0; done < b.h; ++band) {
        const uint32_t rows = std::min(vs - lead, b.h - done);
        uint32_t* out = rasterRow(b, done);
        const uint8_t* clump = sourceRow(b, 0, band);
        if (rows == vs) {
            for (uint32_t k = 0; k < wholeClumps; ++k, clump += clumpBytes, out += hs)
                PutYCbCrClump(c, out, b.rasterStep, clump, hs, vs, hs, 0, vs);
        } else {
            for (uint32_t k = 0; k < wholeClumps; ++k, clump += clumpBytes, out += hs)
                PutYCbCrClump(c, out, b.rasterStep, clump, hs, vs, hs, lead, rows);
        }
        if (restCols)
            PutYCbCrClump(c, out, b.rasterStep, clump, hs, vs, restCols, lead, rows);
        done += rows;
        lead = 0;
    }
}

// The subsampling factors with a kernel of their own; others take the general one.
PutMethod pickYCbCr(uint16_t hs, uint16_t vs) {
    switch (hs * 8 + vs) {
    case 1 * 8 + 1:
        return PutYCbCr8<1, 1>;
    case 2 * 8 + 1:
        return PutYCbCr8<2, 1>;
    case 2 * 8 + 2:
        return PutYCbCr8<2, 2>;
    case 4 * 8 + 1:
        return PutYCbCr8<4, 1>;
    case 4 * 8 + 2:
        return PutYCbCr8<4, 2>;
    default:
        return PutYCbCr8<0, 0>;
    }
}

// ---- Selection ----------------------------------------------------------------

// Samples a pixel must carry for its routine to find its colour samples in the
// row (YCbCr clumps are laid out by the subsampling alone).
uint16_t samplesNeeded(uint16_t photometric) {
    switch (photometric) {
    case PHOTOMETRIC_RGB:
        return 3;
    case PHOTOMETRIC_SEPARATED:
        return 4;
    default:
        return 1;
    }
}

PutMethod pickPacked(uint16_t bits, const std::array<PutMethod, 4>& byBits) {
    switch (bits) {
    case 1:
        return byBits[0];
    case 2:
        return byBits[1];
    case 4:
        return byBits[2];
    case 8:
        return byBits[3];
    default:
        return nullptr;
    }
}

PutMethod pickContig(const RGBAContext& c) {
    const bool mapped = c.SampleMap != nullptr;
    const uint16_t bits = c.bitspersample;
    if (c.pixelSamples < samplesNeeded(c.photometric))
        return nullptr;
    switch (c.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
        return c.GreyMap ? pickPacked(bits, {PutGrey1, PutGrey2, PutGrey4, PutGrey8}) : nullptr;
    case PHOTOMETRIC_PALETTE:
        return c.PaletteMap ? pickPacked(bits, {PutPalette1, PutPalette2, PutPalette4, PutPalette8}) : nullptr;
    case PHOTOMETRIC_RGB:
        if (bits == 8)
            return mapped ? PutRGB8<true> : PutRGB8<false>;
        return bits == 16 && mapped ? PutRGB16 : nullptr;
    case PHOTOMETRIC_SEPARATED:
        if (bits == 8)
            return mapped ? PutCMYK8<true> : PutCMYK8<false>;
        return nullptr;
    case PHOTOMETRIC_YCBCR:
        return bits == 8 ? pickYCbCr(c.hs, c.vs) : nullptr;
    default:
        return nullptr;
    }
}

PutMethod pickSeparate(const RGBAContext& c) {
    if (c.photometric != PHOTOMETRIC_RGB)
        return nullptr;
    if (c.bitspersample == 8)
        return c.SampleMap ? PutRGBSeparate8<true> : PutRGBSeparate8<false>;
    return c.bitspersample == 16 && c.SampleMap ? PutRGBSeparate16 : nullptr;
}

// The one-plane-at-a-time counterpart of pickSeparate, for the same images.
PutMethod pickSeparatePlane(const RGBAContext& c) {
    if (!pickSeparate(c))
        return nullptr;
    if (c.bitspersample == 8)
        return c.SampleMap ? PutRGBPlane<8, true> : PutRGBPlane<8, false>;
    return PutRGBPlane<16, true>;
}

PutMethod reportedPick(const RGBAContext& c, PutMethod (*pick)(const RGBAContext&)) {
    PutMethod put = pick(c);
    if (!put)
        TIFFError(c.name, "Can not handle format");
    return put;
}

// For interleaved data, and for separate planes with a single colour channel
// (read from plane 0).
PutMethod RGBAPickContig(const RGBAContext& c) { return reportedPick(c, pickContig); }
// For separate planes with more than one colour channel.
PutMethod RGBAPickSeparate(const RGBAContext& c) { return reportedPick(c, pickSeparate); }

// ---- Orientation ----------------------------------------------------------------

// Normalises the orientation to top-left (1) or bottom-left (4), warning about
// the ones that are read as the nearest of the two, and answers the raster row
// of the image's first row (negative when the raster is shorter than the image
// and that row is cropped).
int64_t RGBAStartRow(RGBAContext& c) {
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(c.tif, TIFFTAG_ORIENTATION, &orientation);
    switch (orientation) {
    case ORIENTATION_TOPLEFT:
    case ORIENTATION_BOTLEFT:
        break;
    case ORIENTATION_BOTRIGHT:
    case ORIENTATION_RIGHTBOT:
    case ORIENTATION_LEFTBOT:
        TIFFWarning(c.name, "using bottom-left orientation");
        orientation = ORIENTATION_BOTLEFT;
        break;
    default:
        TIFFWarning(c.name, "using top-left orientation");
        orientation = ORIENTATION_TOPLEFT;
        break;
    }
    c.orientation = orientation;
    return orientation == ORIENTATION_TOPLEFT ? int64_t{c.rheight} - 1 : int64_t{c.rheight} - c.length;
}

// ---- Gathering ------------------------------------------------------------------

void reportOverflow(const RGBAContext& c) { TIFFError(c.name, "Integer overflow in %s", kModule); }

// Source bytes of one row (YCbCr: one band of clumps) of a block `width` pixels
// wide; false when that does not fit in 32 bits.
bool bandBytes(const RGBAContext& c, bool clumped, uint32_t width, uint32_t& out) {
    if (clumped) {
        const uint32_t clumps = width / c.hs + (width % c.hs != 0);
        return quelva::checkedMul(clumps, uint32_t{c.hs} * c.vs + 2, out);
    }
    uint32_t bits = 0;
    if (!quelva::checkedMul(width, uint32_t{c.bitspersample} * c.pixelSamples, bits))
        return false;
    out = bits / 8 + (bits % 8 != 0);
    return true;
}

uint32_t bandsOf(uint32_t rows, uint32_t bandRows) { return rows / bandRows + (rows % bandRows != 0); }

// `bytes` rounded up to whole codec rows of `unit` bytes, checked: a codec
// asked for part of a row may fail there (a PackBits packet ends only with
// its row), so it is always asked for whole rows.
bool wholeRows(uint64_t bytes, uint64_t unit, uint32_t& out) {
    const uint64_t rounded = (bytes + unit - 1) / unit * unit;
    if (rounded > std::numeric_limits<uint32_t>::max())
        return false;
    out = static_cast<uint32_t>(rounded);
    return true;
}

// How the image is cut into blocks for one gathering.
struct Grid {
    bool tiled;
    uint32_t planes;      // planes read per block: 1, or 3 for separate RGB
    uint32_t blockWidth;  // image width (strips) or tile width
    uint32_t blockLength; // rows per strip, at most the image length, or tile length
};

// A codec row of a block: the bytes a scanline (or tile row) read decodes.
uint64_t codecRowBytes(const RGBAContext& c, const Grid& g) {
    const uint64_t bits = uint64_t{g.blockWidth} * c.bitspersample *
                          (c.planarconfig == PLANARCONFIG_CONTIG ? c.samplesperpixel : 1u);
    return std::max<uint64_t>(bits / 8 + (bits % 8 != 0), 1);
}

// Where the image lands and how the rows of its blocks are laid out.
struct Gathering {
    Grid g;
    uint32_t cw;                       // image columns that land
    int64_t start;                     // raster row of image row 0 (see RGBAStartRow)
    bool topLeft;
    uint32_t firstVisible, endVisible; // the image rows that land: firstVisible .. endVisible - 1
    uint32_t bandRows;                 // image rows per source row: the YCbCr band height, else 1
    uint32_t rowBytes;                 // bytes of one source row of a block

    uint32_t* rasterAt(const RGBAContext& c, uint32_t imageRow, uint32_t col) const {
        const int64_t r = topLeft ? start - imageRow : start + imageRow;
        return c.raster + static_cast<size_t>(r) * c.rwidth + col;
    }
};

// One band of blocks: image rows r0 .. r0 + nrow - 1, of which v0 .. v1 - 1 land.
struct BlockRows {
    uint32_t r0, nrow, v0, v1;
};

// A block whose buffer - every plane, as many rows as can land - takes at most
// this many bytes is read whole, as one strip or tile; a larger one in pieces.
constexpr uint32_t kWholeBlockBytes = 4u << 20;
// Decoded bytes asked of the codec at a time when a block is read in pieces:
// whole codec rows, at least one.
constexpr uint32_t kPieceBytes = 2u << 20;
// The piece buffer takes at most kWholeBlockBytes too, unless a codec row
// (with a source row, when the two do not line up) is wider than that. Such a
// buffer of a row or two is granted when the caller's raster is at least as
// wide as the block: the raster then takes 4 bytes for each pixel of the row,
// and the buffer at most two rows of at most 10 bytes a pixel, a small
// multiple of memory the caller holds already. Otherwise it must be backed by
// stored data: at most kMaxExpansion decoded bytes per byte of the largest
// block, itself cut to the file's size. This keeps a small file that declares
// a vast row, read into a raster narrower than the row, from making the
// reader allocate hundreds of megabytes.
constexpr uint32_t kMaxExpansion = 64;

bool pieceBufferBacked(const RGBAContext& c, const Grid& g, uint32_t bufferBytes) {
    uint32_t* counts = nullptr;
    const uint32_t n = g.tiled ? TIFFNumberOfTiles(c.tif) : TIFFNumberOfStrips(c.tif);
    uint32_t largest = 0;
    if (TIFFGetField(c.tif, g.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) && counts && n)
        largest = std::min(*std::max_element(counts, counts + n), TIFFGetFileSize(c.tif));
    if (uint64_t{largest} * kMaxExpansion >= bufferBytes)
        return true;
    TIFFError(c.name, "%s: %s buffer of %u bytes for at most %u stored bytes", kModule, g.tiled ? "Tile" : "Strip",
              bufferBytes, largest);
    return false;
}

// Runs readAndPut(col, rows) for every block with rows that land, band of
// blocks by band of blocks from the first that lands. readAndPut answers
// whether every plane of the block was read.
template <class ReadAndPut>
int eachBlock(const RGBAContext& c, const Gathering& G, ReadAndPut readAndPut) {
    const Grid& g = G.g;
    for (uint64_t row = uint64_t{G.firstVisible} / g.blockLength * g.blockLength; row < G.endVisible;
         row += g.blockLength) {
        BlockRows rows{};
        rows.r0 = static_cast<uint32_t>(row);
        rows.nrow = static_cast<uint32_t>(std::min<uint64_t>(g.blockLength, c.length - row));
        rows.v0 = std::max(rows.r0, G.firstVisible);
        rows.v1 = static_cast<uint32_t>(std::min<uint64_t>(row + rows.nrow, G.endVisible));
        bool stopped = false;
        for (uint64_t col = 0; col < G.cw && !stopped; col += g.blockWidth)
            stopped = !readAndPut(static_cast<uint32_t>(col), rows) && c.stoponerr;
        // A failed strip ends the gathering; a failed tile only its row of tiles.
        if (stopped && !g.tiled)
            break;
    }
    return 1;
}

// Reads block (col, row) of plane `plane` into `buf`; `bytes` is how much of a
// strip is wanted (a tile is always read whole).
bool readBlock(const RGBAContext& c, const Grid& g, uint8_t* buf, uint32_t col, uint32_t row, uint16_t plane,
               uint32_t bytes) {
    if (g.tiled)
        return TIFFReadTile(c.tif, buf, col, row, 0, plane) >= 0;
    const uint32_t strip = TIFFComputeStrip(c.tif, row, plane);
    return TIFFReadEncodedStrip(c.tif, strip, buf, static_cast<int32_t>(bytes)) >= 0;
}

// Blocks read whole through the ordinary interface, every plane of a block
// into its own region of one buffer, then converted.
int gatherWhole(RGBAContext& c, const Gathering& G, PutMethod put, uint32_t planeBytes, uint32_t bufferBytes) {
    const Grid& g = G.g;
    ByteTable buffer(static_cast<uint8_t*>(_TIFFmalloc(bufferBytes)));
    if (!buffer) {
        TIFFError(c.name, g.tiled ? "No space for tile buffer" : "No space for strip buffer");
        return 0;
    }
    // A block that fails to read is still converted when the caller asks to
    // carry on: it then shows zeros (or the previous block), never stale heap.
    std::memset(buffer.get(), 0, bufferBytes);
    Block b{};
    b.rasterStep = G.topLeft ? -static_cast<ptrdiff_t>(c.rwidth) : static_cast<ptrdiff_t>(c.rwidth);
    b.rowBytes = G.rowBytes;
    const uint64_t unit = codecRowBytes(c, g);
    return eachBlock(c, G, [&](uint32_t col, const BlockRows& rows) {
        const uint32_t skip = rows.v0 - rows.r0;
        uint32_t wanted = 0; // fits: the buffer holds whole codec rows (gatherBlocks)
        wholeRows(uint64_t{bandsOf(rows.v1 - rows.r0, G.bandRows)} * G.rowBytes, unit, wanted);
        bool readOK = true;
        for (uint16_t s = 0; s < g.planes && (readOK || !c.stoponerr); ++s) {
            uint8_t* plane = buffer.get() + size_t{s} * planeBytes;
            readOK = readBlock(c, g, plane, col, rows.r0, s, wanted) && readOK;
            b.pp[s] = plane + size_t{skip / G.bandRows} * G.rowBytes;
        }
        if (!readOK && c.stoponerr)
            return false;
        b.cp = G.rasterAt(c, rows.v0, col);
        b.w = std::min(g.blockWidth, G.cw - col);
        b.h = rows.v1 - rows.v0;
        b.leadRows = skip % G.bandRows;
        put(c, b);
        return readOK;
    });
}

// Decodes plane `plane` of block (col, rows.r0) from its first row to its last
// one that lands, `chunk` bytes at a time into `buf`, and converts the rows
// that land as soon as they are whole. The codec is called as a scanline read
// calls it, only for several rows at once: every piece but the last is whole
// codec rows (`unit` bytes, the scanline or tile row), which every codec
// decodes in order, so the bytes are those of one call for the whole block. A
// source row a piece ends inside (a YCbCr band, or a row narrower than the
// codec's) waits at the front of the buffer for the rest. Scanline reads
// themselves would not do: a band of YCbCr clumps is not a number of
// scanlines, and tiles have none.
//
// A failed piece is not converted when the caller asks to stop; when carrying
// on it is converted as the codec left it, the piece having been zeroed, and
// the rest of the block shows zeros. The handle is left with no current
// block, since the codec stands inside it.
bool readInPieces(RGBAContext& c, const Gathering& G, PutMethod put, uint8_t* buf, uint32_t chunk, uint32_t unit,
                  uint32_t col, const BlockRows& rows, uint16_t plane) {
    TIFF* tif = c.tif;
    const Grid& g = G.g;
    const uint32_t need = bandsOf(rows.v1 - rows.r0, G.bandRows) * G.rowBytes;
    // Whole codec rows are decoded, up to what the block holds: a tile read
    // decodes the tile size fixed when the directory was read.
    uint32_t decodeBytes = 0;
    bool ok = wholeRows(need, unit, decodeBytes);
    if (g.tiled) {
        ok = TIFFFillTile(tif, TIFFComputeTile(tif, col, rows.r0, 0, plane)) != 0 && ok;
        decodeBytes = std::min(decodeBytes, static_cast<uint32_t>(std::max(tif->tif_tilesize, 0)));
    } else {
        ok = TIFFFillStrip(tif, TIFFComputeStrip(tif, rows.r0, plane)) != 0 && ok;
        decodeBytes = std::min(decodeBytes, TIFFVStripSize(tif, rows.nrow));
    }
    const TIFFCodeMethod decode = g.tiled ? tif->tif_decodetile : tif->tif_decodestrip;
    const uint32_t firstRow = static_cast<uint32_t>(tif->tif_row);
    Block b{};
    b.rasterStep = G.topLeft ? -static_cast<ptrdiff_t>(c.rwidth) : static_cast<ptrdiff_t>(c.rwidth);
    b.rowBytes = G.rowBytes;
    b.w = std::min(g.blockWidth, G.cw - col);
    b.plane = plane;
    uint32_t done = 0; // bytes of the block decoded (or zeroed) so far
    uint32_t held = 0; // of them, those at the front of buf not yet converted
    while (done < need) {
        const uint32_t n = std::min(chunk, need - done);
        uint8_t* piece = buf + held;
        std::memset(piece, 0, n);
        if (ok && done < decodeBytes) {
            // The row the codec starts on, for its messages.
            tif->tif_row = static_cast<int32_t>(firstRow + done / unit);
            // Only the last piece can end inside a codec row; it is decoded to the row's end.
            const uint32_t toRowEnd = static_cast<uint32_t>(std::min<uint64_t>((n + unit - 1) / unit * unit, chunk));
            ok = decode(tif, piece, static_cast<int32_t>(std::min(toRowEnd, decodeBytes - done)), plane) > 0;
            if (!ok && c.stoponerr)
                break;
        }
        done += n;
        held += n;
        // Source rows firstBand .. firstBand + whole - 1 are now in buf.
        const uint32_t whole = held / G.rowBytes;
        const uint32_t firstBand = (done - held) / G.rowBytes;
        const uint64_t lo = std::max<uint64_t>(rows.v0, rows.r0 + uint64_t{firstBand} * G.bandRows);
        const uint64_t hi = std::min<uint64_t>(rows.v1, rows.r0 + uint64_t{firstBand + whole} * G.bandRows);
        if (lo < hi) {
            const uint32_t first = static_cast<uint32_t>(lo);
            b.pp[0] = buf + size_t{(first - rows.r0) / G.bandRows - firstBand} * G.rowBytes;
            b.leadRows = (first - rows.r0) % G.bandRows;
            b.h = static_cast<uint32_t>(hi - lo);
            b.cp = G.rasterAt(c, first, col);
            put(c, b);
        }
        held -= whole * G.rowBytes;
        if (whole && held)
            std::memmove(buf, buf + size_t{whole} * G.rowBytes, held);
    }
    if (g.tiled)
        tif->tif_curtile = -1;
    else
        tif->tif_curstrip = -1;
    return ok;
}

// Blocks too large to be read whole (see kWholeBlockBytes), read in pieces
// through one buffer of a bounded number of rows, whatever RowsPerStrip or the
// tile size say. Planes are read and converted one after the other (each
// block of a plane is decoded once, from its start), so separate RGB planes
// take `put` routines that convert one plane at a time. A block that fails
// midway keeps, with stop-on-error, the rows converted before the failing
// piece (a block read whole shows none of them).
int gatherInPieces(RGBAContext& c, const Gathering& G, PutMethod put) {
    const Grid& g = G.g;
    const uint64_t unit = codecRowBytes(c, g);
    // When codec rows and source rows do not line up, the buffer also holds
    // the bytes of a source row a piece ends inside: the pieces leave room for it.
    const bool carries = unit % G.rowBytes != 0;
    const uint64_t room = carries && G.rowBytes < kWholeBlockBytes ? kWholeBlockBytes - G.rowBytes : kWholeBlockBytes;
    const uint64_t chunk = std::max<uint64_t>(std::min<uint64_t>(kPieceBytes, room) / unit, 1) * unit;
    const uint64_t capacity = chunk + (chunk % G.rowBytes != 0 ? G.rowBytes : 0);
    if (capacity > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        reportOverflow(c);
        return 0;
    }
    if (capacity > kWholeBlockBytes && c.rwidth < g.blockWidth &&
        !pieceBufferBacked(c, g, static_cast<uint32_t>(capacity)))
        return 0;
    ByteTable buffer(static_cast<uint8_t*>(_TIFFmalloc(static_cast<uint32_t>(capacity))));
    if (!buffer) {
        TIFFError(c.name, g.tiled ? "No space for tile buffer" : "No space for strip buffer");
        return 0;
    }
    return eachBlock(c, G, [&](uint32_t col, const BlockRows& rows) {
        bool readOK = true;
        for (uint16_t s = 0; s < g.planes && (readOK || !c.stoponerr); ++s)
            readOK = readInPieces(c, G, put, buffer.get(), static_cast<uint32_t>(chunk), static_cast<uint32_t>(unit),
                                  col, rows, s) &&
                     readOK;
        return readOK;
    });
}

// The one gatherer behind the four of strips or tiles, interleaved or
// separate. putPlane converts one plane of separate RGB (see gatherInPieces).
int gatherBlocks(RGBAContext& c, const Grid& g, PutMethod put, PutMethod putPlane = nullptr) {
    const uint32_t cw = std::min(c.rwidth, c.width);
    const uint32_t visible = std::min(c.rheight, c.length);
    // The orientation is looked at (and an unusual one reported) even when
    // nothing lands in the raster.
    const int64_t start = RGBAStartRow(c);
    if (cw == 0 || visible == 0)
        return 1;
    const bool topLeft = c.orientation == ORIENTATION_TOPLEFT;

    const bool clumped = c.photometric == PHOTOMETRIC_YCBCR; // only the clump routines convert YCbCr
    const uint32_t bandRows = clumped ? c.vs : 1;
    uint32_t rowBytes = 0, planeBytes = 0, bufferBytes = 0;
    // Rows below the raster are cropped; with top-left orientation those are
    // the last rows of the image, so a strip is never decoded past them.
    const uint32_t rowsHeld = g.tiled ? g.blockLength : std::min(g.blockLength, topLeft ? visible : c.length);
    if (!bandBytes(c, clumped, g.blockWidth, rowBytes) ||
        !quelva::checkedMul(bandsOf(rowsHeld, bandRows), rowBytes, planeBytes)) {
        reportOverflow(c);
        return 0;
    }
    // A tile read decodes the tile size fixed when the directory was read,
    // which fields set since then do not change: the buffer holds that much.
    // A strip is read in whole codec rows.
    if (g.tiled)
        planeBytes = std::max({planeBytes, TIFFTileSize(c.tif),
                               static_cast<uint32_t>(std::max(c.tif->tif_tilesize, 0))});
    else if (!wholeRows(planeBytes, codecRowBytes(c, g), planeBytes)) {
        reportOverflow(c);
        return 0;
    }
    if (!quelva::checkedMul(planeBytes, g.planes, bufferBytes) ||
        bufferBytes > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        reportOverflow(c);
        return 0;
    }
    const uint32_t firstVisible = topLeft ? 0 : c.length - visible;
    const Gathering G{g, cw, start, topLeft, firstVisible, topLeft ? visible : c.length, bandRows, rowBytes};
    if (bufferBytes <= kWholeBlockBytes)
        return gatherWhole(c, G, put, planeBytes, bufferBytes);
    return gatherInPieces(c, G, g.planes > 1 ? putPlane : put);
}

// Strips of the image's width, each of at most the image's length in rows.
Grid stripGrid(const RGBAContext& c, uint32_t planes) {
    uint32_t rowsperstrip = 0xFFFFFFFF;
    TIFFGetFieldDefaulted(c.tif, TIFFTAG_ROWSPERSTRIP, &rowsperstrip);
    return Grid{false, planes, c.width, std::clamp<uint32_t>(rowsperstrip, 1, std::max(c.length, 1u))};
}

int RGBAGatherStripsContig(RGBAContext& c) {
    PutMethod put = RGBAPickContig(c);
    return put ? gatherBlocks(c, stripGrid(c, 1), put) : 0;
}

int RGBAGatherStripsSeparate(RGBAContext& c) {
    PutMethod put = RGBAPickSeparate(c);
    if (!put) {
        // The strip gatherer names the failure once more for its own part.
        TIFFError(c.name, "Can not handle format");
        return 0;
    }
    return gatherBlocks(c, stripGrid(c, 3), put, pickSeparatePlane(c));
}

// Tile dimensions of a tiled image; false (reported) when a tile is empty.
bool tileGrid(const RGBAContext& c, uint32_t planes, Grid& g) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(c.tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(c.tif, TIFFTAG_TILELENGTH, &th);
    if (tw == 0 || th == 0) {
        TIFFError(c.name, "Sorry, can not handle tiles of %lu x %lu pixels", static_cast<unsigned long>(tw),
                  static_cast<unsigned long>(th));
        return false;
    }
    g = Grid{true, planes, tw, th};
    return true;
}

int RGBAGatherTilesContig(RGBAContext& c) {
    PutMethod put = RGBAPickContig(c);
    Grid g{};
    return put && tileGrid(c, 1, g) ? gatherBlocks(c, g, put) : 0;
}

int RGBAGatherTilesSeparate(RGBAContext& c) {
    PutMethod put = RGBAPickSeparate(c);
    Grid g{};
    return put && tileGrid(c, 3, g) ? gatherBlocks(c, g, put, pickSeparatePlane(c)) : 0;
}

// ---- Conversion tables ----------------------------------------------------------

// 8 when every colour map entry is below 256 (a map written with 8-bit values),
// 16 otherwise.
int RGBACheckColormap(uint32_t n, const uint16_t* red, const uint16_t* green, const uint16_t* blue) {
    for (uint32_t i = 0; i < n; ++i)
        if (red[i] >= 256 || green[i] >= 256 || blue[i] >= 256)
            return 16;
    return 8;
}

// Calls f(i, k, s) for every byte value i and each of its 8 / bits samples s,
// k counting the samples from the most significant one.
template <class F>
void forEachPackedSample(uint16_t bits, F f) {
    const uint32_t perByte = 8u / bits, mask = (1u << bits) - 1;
    for (uint32_t i = 0; i < 256; ++i)
        for (uint32_t k = 0; k < perByte; ++k)
            f(i, k, (i >> (8 - bits * (k + 1))) & mask);
}

PixelTable allocGroups(const RGBAContext& c, const char* failure) {
    PixelTable groups(static_cast<uint32_t*>(_TIFFmalloc(256u * (8u / c.bitspersample) * sizeof(uint32_t))));
    if (!groups)
        TIFFError(c.name, "%s", failure);
    return groups;
}

int RGBABuildGreyMap(RGBAContext& c) {
    c.GreyMap = allocGroups(c, "No space for B&W mapping table");
    if (!c.GreyMap)
        return 0;
    const uint32_t perByte = 8u / c.bitspersample;
    forEachPackedSample(c.bitspersample, [&](uint32_t i, uint32_t k, uint32_t s) {
        c.GreyMap[i * perByte + k] = c.SampleMap[s] * 0x010101u;
    });
    return 1;
}

int RGBABuildPaletteMap(RGBAContext& c) {
    c.PaletteMap = allocGroups(c, "No space for Palette mapping table");
    if (!c.PaletteMap)
        return 0;
    const uint32_t perByte = 8u / c.bitspersample;
    auto channel = [&](int ch, uint32_t s) -> uint32_t {
        const uint32_t v = c.colormap[ch][s];
        return c.colormap16 ? v * 255u / 65535u : v & 0xFFu;
    };
    forEachPackedSample(c.bitspersample, [&](uint32_t i, uint32_t k, uint32_t s) {
        c.PaletteMap[i * perByte + k] = pack(channel(0, s), channel(1, s), channel(2, s));
    });
    return 1;
}

// The map from sample value to 8-bit intensity, over every value a sample of
// this depth can hold: values up to max - min scale linearly to 0..255
// (reversed for min-is-white); values above that are read as max - min.
int RGBABuildSampleMap(RGBAContext& c, uint16_t minsample, uint16_t maxsample) {
    if (maxsample <= minsample) {
        TIFFError(c.name, "Sorry, can not handle sample value range %u to %u", unsigned{minsample},
                  unsigned{maxsample});
        return 0;
    }
    const uint32_t range = uint32_t{maxsample} - minsample;
    const uint32_t entries = 1u << c.bitspersample;
    c.SampleMap.reset(static_cast<uint8_t*>(_TIFFmalloc(entries)));
    if (!c.SampleMap) {
        TIFFError(c.name, "No space for photometric conversion table");
        return 0;
    }
    const bool whiteIsZero = c.photometric == PHOTOMETRIC_MINISWHITE;
    for (uint32_t x = 0; x < entries; ++x) {
        const uint32_t v = std::min(x, range);
        c.SampleMap[x] = static_cast<uint8_t>((whiteIsZero ? range - v : v) * 255u / range);
    }
    if (c.bitspersample <= 8 && (c.photometric == PHOTOMETRIC_MINISWHITE || c.photometric == PHOTOMETRIC_MINISBLACK)) {
        if (!RGBABuildGreyMap(c))
            return 0;
        c.SampleMap.reset();
    }
    return 1;
}

// Reads the YCbCr parameters and derives the factors of
// R = Y + CrToRed Cr, B = Y + CbToBlue Cb, G = Y - CbToGreen Cb - CrToGreen Cr.
int RGBAInitYCbCr(RGBAContext& c) {
    float* coeffs = nullptr;
    float* refBlackWhite = nullptr;
    c.hs = c.vs = 0;
    TIFFGetFieldDefaulted(c.tif, TIFFTAG_YCBCRSUBSAMPLING, &c.hs, &c.vs);
    if (c.hs < 1 || c.hs > 4 || c.vs < 1 || c.vs > 4) {
        TIFFError(c.name, "Sorry, can not handle YCbCr subsampling %u, %u", unsigned{c.hs}, unsigned{c.vs});
        return 0;
    }
    if (!TIFFGetFieldDefaulted(c.tif, TIFFTAG_YCBCRCOEFFICIENTS, &coeffs) ||
        !TIFFGetFieldDefaulted(c.tif, TIFFTAG_REFERENCEBLACKWHITE, &refBlackWhite) || !coeffs || !refBlackWhite) {
        TIFFError(c.name, "No space for photometric conversion table");
        return 0;
    }
    c.LumaRed = coeffs[0];
    c.LumaGreen = coeffs[1];
    c.LumaBlue = coeffs[2];
    std::copy_n(refBlackWhite, c.refBlackWhite.size(), c.refBlackWhite.begin());
    c.CrToRed = 2.0f - 2.0f * c.LumaRed;
    c.CrToGreen = c.LumaRed * c.CrToRed / c.LumaGreen;
    c.CbToBlue = 2.0f - 2.0f * c.LumaBlue;
    c.CbToGreen = c.LumaBlue * c.CbToBlue / c.LumaGreen;
    const float* rbw = c.refBlackWhite.data();
    for (uint32_t v = 0; v < c.luma.size(); ++v) {
        const float sample = static_cast<float>(v);
        c.luma[v] = (sample - rbw[0]) * 255.0f / (rbw[1] - rbw[0]);
        const float cb = (sample - rbw[2]) * 127.0f / (rbw[3] - rbw[2]);
        const float cr = (sample - rbw[4]) * 127.0f / (rbw[5] - rbw[4]);
        c.cbBlue[v] = c.CbToBlue * cb;
        c.cbGreen[v] = c.CbToGreen * cb;
        c.crRed[v] = c.CrToRed * cr;
        c.crGreen[v] = c.CrToGreen * cr;
    }
    return 1;
}

// Builds the tables the image needs and converts it with the fitting gatherer.
int RGBAGatherImage(RGBAContext& c) {
    uint16_t minsample = 0, maxsample = 0;
    TIFFGetFieldDefaulted(c.tif, TIFFTAG_MINSAMPLEVALUE, &minsample);
    TIFFGetFieldDefaulted(c.tif, TIFFTAG_MAXSAMPLEVALUE, &maxsample);
    switch (c.photometric) {
    case PHOTOMETRIC_YCBCR:
        // The clump conversion uses no sample map.
        if (!RGBAInitYCbCr(c))
            return 0;
        break;
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_SEPARATED:
        // 8-bit samples over 0..255 are packed as they are; 16-bit samples
        // always go through the map, which scales them down to 8 bits.
        if (!(c.bitspersample == 8 && minsample == 0 && maxsample == 255) &&
            !RGBABuildSampleMap(c, minsample, maxsample))
            return 0;
        break;
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
        if (!RGBABuildSampleMap(c, minsample, maxsample))
            return 0;
        break;
    case PHOTOMETRIC_PALETTE: {
        // The tables may be gone while the field still counts as set (a
        // directory whose values were released).
        if (!TIFFGetField(c.tif, TIFFTAG_COLORMAP, &c.colormap[0], &c.colormap[1], &c.colormap[2]) ||
            !c.colormap[0] || !c.colormap[1] || !c.colormap[2]) {
            TIFFError(c.name, "Missing required \"Colormap\" tag");
            return 0;
        }
        c.colormap16 = RGBACheckColormap(1u << c.bitspersample, c.colormap[0], c.colormap[1], c.colormap[2]) == 16;
        if (!c.colormap16)
            TIFFWarning(c.name, "Assuming 8-bit colormap");
        if (c.bitspersample <= 8 && !RGBABuildPaletteMap(c))
            return 0;
        break;
    }
    default:
        break;
    }
    const bool separate = c.planarconfig == PLANARCONFIG_SEPARATE && c.samplesperpixel - c.matte > 1;
    if (TIFFIsTiled(c.tif))
        return separate ? RGBAGatherTilesSeparate(c) : RGBAGatherTilesContig(c);
    return separate ? RGBAGatherStripsSeparate(c) : RGBAGatherStripsContig(c);
}

// Checks that the image is of a kind the reader converts; 0 after the error.
int RGBACheckImage(RGBAContext& c) {
    TIFF* tif = c.tif;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &c.bitspersample);
    switch (c.bitspersample) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
        break;
    default:
        TIFFError(c.name, "Sorry, can not handle %d-bit pictures", int{c.bitspersample});
        return 0;
    }
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &c.samplesperpixel);
    TIFFGetFieldDefaulted(tif, TIFFTAG_MATTEING, &c.matte);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &c.planarconfig);
    const bool contig = c.planarconfig == PLANARCONFIG_CONTIG;
    const int channels = int{c.samplesperpixel} - c.matte;
    if (!(channels == 3 || ((channels == 1 || channels == 4) && !(c.matte && contig)))) {
        TIFFError(c.name, "Sorry, can not handle %d-channel %s images%s", int{c.samplesperpixel},
                  contig ? "packed" : "separated", c.matte ? " with alpha" : "");
        return 0;
    }
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &c.photometric)) {
        switch (c.samplesperpixel) {
        case 1:
            c.photometric = PHOTOMETRIC_MINISBLACK;
            break;
        case 3:
        case 4:
            c.photometric = PHOTOMETRIC_RGB;
            break;
        default:
            TIFFError(c.name, "Missing needed \"PhotometricInterpretation\" tag");
            return 0;
        }
        TIFFError(c.name, "No \"PhotometricInterpretation\" tag, assuming %s\n",
                  c.photometric == PHOTOMETRIC_RGB ? "RGB" : "min-is-black");
    }
    // Grey and palette samples are read one per pixel, one after another:
    // such an image has one colour channel, and a directory that claims more
    // samples per pixel gives no layout to step over.
    const bool oneSample = c.photometric == PHOTOMETRIC_MINISWHITE || c.photometric == PHOTOMETRIC_MINISBLACK ||
                           c.photometric == PHOTOMETRIC_PALETTE;
    c.pixelSamples = contig && !oneSample ? c.samplesperpixel : 1;
    switch (c.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_YCBCR:
        return 1;
    case PHOTOMETRIC_SEPARATED: {
        uint16_t inkset = INKSET_CMYK;
        TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
        if (inkset != INKSET_CMYK) {
            TIFFError(c.name, "Sorry, can not handle separated image with %s=%d", "InkSet", int{inkset});
            return 0;
        }
        return 1;
    }
    default:
        TIFFError(c.name, "Sorry, can not handle image with %s=%d", "PhotometricInterpretation", int{c.photometric});
        return 0;
    }
}

} // namespace

int TIFFReadRGBAImage(TIFF* tif, uint32_t rwidth, uint32_t rheight, uint32_t* raster, int stop) {
    RGBAContext c{};
    c.tif = tif;
    c.name = TIFFFileName(tif);
    c.stoponerr = stop;
    if (!RGBACheckImage(c))
        return 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &c.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &c.length);
    c.raster = raster;
    c.rwidth = rwidth;
    c.rheight = rheight;
    return RGBAGatherImage(c);
}
