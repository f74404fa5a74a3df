// Fuzz target: the input chooses up to three images - their fields, layout,
// codec and pixels - which are written into a new in-memory file and read
// back; every field and every pixel must come back as written, and every
// call on the way must succeed, since only valid images are chosen.
//
// Input layout, per image (missing bytes read as 0):
//   byte 0: bits 0-2 codec (none, LZW, PackBits, Group 3 1-D, Group 3 2-D,
//           Group 4, none, LZW), bit 3 predictor, bit 4 FillOrder LSB2MSB,
//           bit 5 tiled, bits 6-7 how data is written and read
//   byte 1: bits 0-2 BitsPerSample (1, 2, 4, 8, 16, 8, 1, 16), bits 3-4
//           SamplesPerPixel - 1, bit 5 separate planes, bits 6-7 photometric
//           variant (grey / white-is-zero / palette or alpha / CMYK)
//   byte 2, 3: width - 1 and length - 1 (mod 80)
//   byte 4: rows per strip - 1 (mod length), or bits 0-1 tile width / 16 - 1
//           and bits 2-3 tile length / 16 - 1
//   byte 5: which optional fields are set (bit per group below)
//   then the optional fields' bytes, then one byte n and 4n bytes of pixel
//   pattern, repeated over the image (n = 0: the remaining input).
// The last byte of the whole input: bit 0 read back from a mapped file.
#pragma once

#include "fuzz_support.h"

#include <array>
#include <cmath>
#include <string>

namespace quelva_fuzz {

namespace write_detail {

// Reads the input front to back; bytes past its end are 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Past the end it returns 0 without moving pos_, so pos_ stays at or below size_ and left()
    // cannot wrap around.
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    size_t left() const { return size_ - pos_; }
    const uint8_t* here() const { return data_ + pos_; }
    // Clamped for the same reason as byte(): pos_ must not pass size_, or left() would become
    // huge.
    void skip(size_t n) { pos_ += std::min(n, left()); }
    // A text of up to `max` bytes without zeros (they end the text in the
    // file), or of exactly `max` bytes.
    std::string text(size_t max, bool exact = false) {
        // An exact text has no length byte of its own and is `max` characters long even when the
        // input runs out, as the missing bytes become spaces. Otherwise a length byte comes first:
        // with max 40, a byte of 45 gives 45 % 41 = 4 characters.
        const size_t n = exact ? max : std::min<size_t>(byte() % (max + 1), left());
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            // A zero inside the string would cut it short at the c_str() in setFields, and the
            // comparison in differentField would then fail on a correct file.
            const uint8_t c = byte();
            s.push_back(static_cast<char>(c ? c : ' '));
        }
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// describe() prints these as numbers, 0 to 3 in this order, so a reordering changes how a finding
// has to be read.
enum class Access { Scanlines, Strips, Tiles, TilesByPosition };

struct TextField {
    uint32_t tag;
    std::string value;
};

// One image: its fields as they are set, and its bytes in canonical order
// (rows of plane 0, then of plane 1 ..., or tiles in tile number order).
struct Image {
    // The defaults matter: the choose functions assign many of these members only under a
    // condition, and setFields and differentField take a default such as PREDICTOR_NONE to mean
    // that the field is neither set nor checked.
    uint16_t compression = COMPRESSION_NONE;
    uint32_t group3options = 0;
    uint16_t predictor = PREDICTOR_NONE;
    uint16_t fillorder = FILLORDER_MSB2LSB;
    bool tiled = false;
    // Chosen independently, so strips written by scanline may be read back whole and the other way
    // round. Both must suit `tiled`: the tile accesses use the tile size, which is 0 for strips.
    Access write = Access::Strips, read = Access::Strips;
    uint16_t bits = 8, spp = 1, planar = PLANARCONFIG_CONTIG, photometric = PHOTOMETRIC_MINISBLACK;
    bool alpha = false;
    // The tile sizes stay 0 in a strip image, so across() and down(), which divide by them, may be
    // called only when `tiled` is set.
    uint32_t width = 1, length = 1, rowsPerStrip = 1, tileWidth = 0, tileLength = 0;
    std::vector<TextField> texts;
    bool resolution = false;
    float xres = 0, yres = 0;
    uint16_t resunit = RESUNIT_INCH;
    uint16_t orientation = 0; // 0: not set
    bool pageNumber = false;
    uint16_t page[2] = {};
    uint32_t subfiletype = 0;
    bool sampleRange = false;
    uint16_t minSample = 0, maxSample = 0;
    // One array with all reds, then all greens, then all blues. It is empty unless the image is a
    // palette one, and that emptiness is what setFields and differentField test.
    std::vector<uint16_t> colormap; // 3 x 2^bits entries when palette
    std::vector<uint8_t> pixels;

    bool ccitt() const {
        return compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
    }
    uint32_t planes() const { return planar == PLANARCONFIG_SEPARATE ? spp : 1; }
    // An uncompressed image in one strip is read back in strips of about
    // 8 KiB, with another RowsPerStrip.
    bool chopped() const { return !tiled && compression == COMPRESSION_NONE && units() == 1; }
    // A tile's row has its full width even where the tile reaches past the image's edge, so the
    // pixels out there are written and compared too.
    uint32_t rowPixels() const { return tiled ? tileWidth : width; }
    // Bytes of one row of a strip or tile.
    uint32_t rowBytes() const {
        // With separate planes a row holds one sample per pixel. Rows are rounded up to whole
        // bytes: 5 pixels of one 4-bit sample are 20 bits, (20 + 7) / 8 = 3 bytes.
        const uint32_t chans = planar == PLANARCONFIG_SEPARATE ? 1 : spp;
        return (rowPixels() * chans * bits + 7) / 8;
    }
    // Rounded up, so that a partly covered tile counts: a width of 40 with tiles of 16 gives 55 /
    // 16 = 3 tiles.
    uint32_t across() const { return (width + tileWidth - 1) / tileWidth; }
    uint32_t down() const { return (length + tileLength - 1) / tileLength; }
    uint32_t unitsPerPlane() const { return tiled ? across() * down() : (length + rowsPerStrip - 1) / rowsPerStrip; }
    uint32_t units() const { return unitsPerPlane() * planes(); }
    // Rows of strip or tile `i`: a plane's last strip may be short.
    uint32_t unitRows(uint32_t i) const {
        if (tiled)
            return tileLength;
        // The modulo drops the plane, as strip numbers run on from one plane to the next. With 20
        // rows, 7 per strip and separate planes there are 3 strips per plane; strip 5 is number 2
        // of its plane, starts at row 14 and has min(7, 6) = 6 rows.
        const uint32_t first = (i % unitsPerPlane()) * rowsPerStrip;
        return std::min(rowsPerStrip, length - first);
    }
    uint32_t unitBytes(uint32_t i) const { return unitRows(i) * rowBytes(); }
    uint32_t unitOffset(uint32_t i) const {
        // Added up rather than multiplied, because the last strip of each plane may be shorter
        // than the others. Passing units() gives the size of the whole image, which is how
        // totalBytes() uses it.
        uint32_t off = 0;
        for (uint32_t k = 0; k < i; ++k)
            off += unitBytes(k);
        return off;
    }
    uint32_t totalBytes() const { return unitOffset(units()); }
    // Bits of a row that hold samples; the rest of its last byte is padding,
    // which a bilevel codec need not keep.
    uint32_t rowBits() const {
        const uint32_t chans = planar == PLANARCONFIG_SEPARATE ? 1 : spp;
        return rowPixels() * chans * bits;
    }
};

// Indexed by three bits of input, so all eight places must hold a valid codec; the last two repeat
// earlier ones. Places 3 and 4 are the same compression and differ only in the group3options that
// chooseLayout sets. The Codec values in seeds.h are indexes into this table, so its order is part
// of the input format.
constexpr std::array<uint16_t, 8> kCodecs = {COMPRESSION_NONE,      COMPRESSION_LZW,       COMPRESSION_PACKBITS,
                                              COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4,
                                              COMPRESSION_NONE,      COMPRESSION_LZW};
// The Bits values in seeds.h index this table as well; the last three places repeat sizes so that
// any three bits are valid.
constexpr std::array<uint16_t, 8> kBits = {1, 2, 4, 8, 16, 8, 1, 16};
// The order is part of the input format: chooseFields reads the texts in it, and the list in
// seeds.h follows it, with DateTime seventh.
constexpr std::array<uint32_t, 9> kTextTags = {TIFFTAG_DOCUMENTNAME, TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE,
                                               TIFFTAG_MODEL,        TIFFTAG_PAGENAME,         TIFFTAG_SOFTWARE,
                                               TIFFTAG_DATETIME,     TIFFTAG_ARTIST,           TIFFTAG_HOSTCOMPUTER};
constexpr uint32_t kMaxSide = 80;

inline void chooseLayout(Input& in, Image& im) {
    // The order in which bytes are taken here and in the next two functions is the input format
    // that seeds.h writes. An added or moved read shifts the meaning of every byte after it and so
    // changes what saved inputs test.
    const uint8_t b0 = in.byte(), b1 = in.byte();
    im.compression = kCodecs[b0 & 7];
    if ((b0 & 7) == 4)
        im.group3options = GROUP3OPT_2DENCODING;
    im.fillorder = (b0 & 0x10) ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB;
    im.tiled = b0 & 0x20;
    // The CCITT codecs handle bilevel data only, so they override the sample size and count that
    // byte 1 asks for.
    im.bits = im.ccitt() ? 1 : kBits[b1 & 7];
    im.spp = im.ccitt() ? 1 : static_cast<uint16_t>(1 + ((b1 >> 3) & 3));
    // With one sample per pixel there is nothing to separate, so the bit is ignored and the image
    // stays contiguous.
    im.planar = (b1 & 0x20) && im.spp > 1 ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG;
    // The predictor bit is ignored for other codecs and sample sizes, since an image with it would
    // not be a valid one and each failed call counts as a finding.
    if (im.compression == COMPRESSION_LZW && (b0 & 8) && (im.bits == 8 || im.bits == 16))
        im.predictor = PREDICTOR_HORIZONTAL;
    const unsigned way = b0 >> 6;
    if (im.tiled) {
        im.write = way & 1 ? Access::TilesByPosition : Access::Tiles;
        im.read = way & 2 ? Access::TilesByPosition : Access::Tiles;
    } else {
        im.write = way & 1 ? Access::Scanlines : Access::Strips;
        im.read = way & 2 ? Access::Scanlines : Access::Strips;
    }
    // The result is 1 to 80, so no image is empty. readPixels relies on this: its empty result can
    // only mean a failed read.
    im.width = 1 + in.byte() % kMaxSide;
    im.length = 1 + in.byte() % kMaxSide;
    const uint8_t b4 = in.byte();
    if (im.tiled) {
        // Tile sides come out as 16, 32, 48 or 64, multiples of 16 as TIFF requires. A byte of 6
        // gives a width of 16 * (1 + 2) = 48 and a length of 16 * (1 + 1) = 32.
        im.tileWidth = 16 * (1 + (b4 & 3));
        im.tileLength = 16 * (1 + ((b4 >> 2) & 3));
    } else {
        // Needs the length chosen above. The result lies between 1 and that length: with 20 rows,
        // a byte of 19 puts the whole image in one strip and a byte of 4 makes strips of 5 rows.
        im.rowsPerStrip = 1 + b4 % im.length;
    }
    // Photometric: what the samples can be.
    const unsigned variant = b1 >> 6;
    switch (im.spp) {
    case 1:
        // A palette is refused above 8 bits, which also keeps the colour map at no more than 3 *
        // 256 entries. A refused palette falls back to black-is-zero.
        im.photometric = variant == 1 ? PHOTOMETRIC_MINISWHITE
                         : variant == 2 && im.bits <= 8 && !im.ccitt() ? PHOTOMETRIC_PALETTE
                                                                       : PHOTOMETRIC_MINISBLACK;
        break;
    case 2:
        im.photometric = PHOTOMETRIC_MINISBLACK;
        im.alpha = true;
        break;
    case 3: im.photometric = PHOTOMETRIC_RGB; break;
    default:
        // The fourth sample is either the black ink of CMYK or an alpha channel beside RGB, so
        // `alpha` is set in just one of the two cases.
        im.photometric = variant == 3 ? PHOTOMETRIC_SEPARATED : PHOTOMETRIC_RGB;
        im.alpha = im.photometric == PHOTOMETRIC_RGB;
        break;
    }
}

inline void chooseFields(Input& in, Image& im) {
    // Bits 6 and 7 select nothing. A group whose bit is clear consumes no bytes, so the next
    // group's bytes follow directly.
    const uint8_t which = in.byte();
    if (which & 1) {
        // Each tag has a byte of its own that says whether it is present, so any subset of the
        // texts can occur.
        for (uint32_t tag : kTextTags)
            if (in.byte() & 1)
                // DateTime is always "YYYY:MM:DD HH:MM:SS": 19 characters.
                im.texts.push_back({tag, tag == TIFFTAG_DATETIME ? in.text(19, true) : in.text(40)});
    }
    if (which & 2) {
        im.resolution = true;
        // Adding 1 before the division keeps the resolution above zero: the range is 0.01 to
        // 655.36.
        im.xres = static_cast<float>(1 + in.u16()) / 100.0f;
        im.yres = static_cast<float>(1 + in.u16()) / 100.0f;
        im.resunit = static_cast<uint16_t>(RESUNIT_NONE + in.byte() % 3);
    }
    // The result is 1 to 8, which leaves 0 free to mean that the field is not set.
    if (which & 4)
        im.orientation = static_cast<uint16_t>(ORIENTATION_TOPLEFT + in.byte() % 8);
    if (which & 8) {
        im.pageNumber = true;
        im.page[0] = in.u16();
        im.page[1] = in.u16();
    }
    if (which & 16)
        im.subfiletype = in.byte() & (FILETYPE_REDUCEDIMAGE | FILETYPE_PAGE | FILETYPE_MASK);
    if ((which & 32) && im.bits <= 16) {
        im.sampleRange = true;
        im.minSample = in.u16();
        im.maxSample = in.u16();
    }
    // Not tied to a bit of `which`: a palette image needs its map. This depends on chooseLayout
    // having settled photometric and bits.
    if (im.photometric == PHOTOMETRIC_PALETTE) {
        im.colormap.resize(3u << im.bits);
        // Multiplying by 257 repeats the byte in both halves of the entry, so 0x25 becomes 0x2525
        // and 0xFF the full 0xFFFF.
        for (uint16_t& v : im.colormap)
            v = static_cast<uint16_t>(in.byte() * 257);
    }
}

inline void choosePixels(Input& in, Image& im) {
    // A count of 16 means 64 bytes of pattern. A count of 0 takes all that is left, which also
    // makes this the last image, as describedImages stops when the input is used up.
    const uint32_t n = 4u * in.byte();
    const size_t take = n ? std::min<size_t>(n, in.left()) : in.left();
    std::vector<uint8_t> pattern(in.here(), in.here() + take);
    in.skip(take);
    // Keeps the modulo below from dividing by zero when the input has ended.
    if (pattern.empty())
        pattern.push_back(0x5A);
    im.pixels.resize(im.totalBytes());
    // The pattern runs on across rows, strips and planes without restarting, so the padding bits
    // at the end of a row are filled from it too.
    for (size_t i = 0; i < im.pixels.size(); ++i)
        im.pixels[i] = pattern[i % pattern.size()];
}

// ---- Writing -------------------------------------------------------------------------

inline bool setFields(TIFF* tif, const Image& im) {
    // TIFFSetField is variadic, so the compiler does not check the types: 16-bit values go as int
    // and floats as double. Compression is set ahead of Group3Options and Predictor because
    // libtiff knows those tags only once their codec is chosen. After the first failure `ok` skips
    // the remaining calls.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, im.width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, im.length) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, int{im.bits}) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, int{im.spp}) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, int{im.planar}) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, int{im.photometric}) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, int{im.compression}) &&
              TIFFSetField(tif, TIFFTAG_FILLORDER, int{im.fillorder});
    if (im.alpha)
        ok = ok && TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, EXTRASAMPLE_ASSOCALPHA);
    if (im.photometric == PHOTOMETRIC_SEPARATED)
        ok = ok && TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
    if (im.compression == COMPRESSION_CCITTFAX3)
        ok = ok && TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, im.group3options);
    if (im.predictor != PREDICTOR_NONE)
        ok = ok && TIFFSetField(tif, TIFFTAG_PREDICTOR, int{im.predictor});
    if (im.tiled)
        ok = ok && TIFFSetField(tif, TIFFTAG_TILEWIDTH, im.tileWidth) &&
             TIFFSetField(tif, TIFFTAG_TILELENGTH, im.tileLength);
    else
        ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, im.rowsPerStrip);
    for (const TextField& t : im.texts)
        ok = ok && TIFFSetField(tif, t.tag, t.value.c_str());
    if (im.resolution)
        ok = ok && TIFFSetField(tif, TIFFTAG_XRESOLUTION, double{im.xres}) &&
             TIFFSetField(tif, TIFFTAG_YRESOLUTION, double{im.yres}) &&
             TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, int{im.resunit});
    if (im.orientation)
        ok = ok && TIFFSetField(tif, TIFFTAG_ORIENTATION, int{im.orientation});
    if (im.pageNumber)
        ok = ok && TIFFSetField(tif, TIFFTAG_PAGENUMBER, int{im.page[0]}, int{im.page[1]});
    if (im.subfiletype)
        ok = ok && TIFFSetField(tif, TIFFTAG_SUBFILETYPE, im.subfiletype);
    if (im.sampleRange)
        ok = ok && TIFFSetField(tif, TIFFTAG_MINSAMPLEVALUE, int{im.minSample}) &&
             TIFFSetField(tif, TIFFTAG_MAXSAMPLEVALUE, int{im.maxSample});
    if (!im.colormap.empty()) {
        // Entries per colour: with 2 bits n is 4, so green starts at entry 4 and blue at 8. The
        // copy gives the call non-const pointers while the image stays const for the later
        // comparison.
        const uint32_t n = 1u << im.bits;
        std::vector<uint16_t> copy = im.colormap;
        ok = ok && TIFFSetField(tif, TIFFTAG_COLORMAP, copy.data(), copy.data() + n, copy.data() + 2 * n);
    }
    return ok;
}

inline bool writePixels(TIFF* tif, const Image& im) {
    std::vector<uint8_t> piece; // a copy: encoders may change what they are given
    if (im.write == Access::Scanlines) {
        const uint32_t rb = im.rowBytes();
        // `off` runs on from plane to plane, which matches the canonical order: inside a plane the
        // strips follow each other without gaps, so its rows do too.
        for (uint32_t p = 0, off = 0; p < im.planes(); ++p)
            for (uint32_t y = 0; y < im.length; ++y, off += rb) {
                piece.assign(im.pixels.begin() + off, im.pixels.begin() + off + rb);
                if (TIFFWriteScanline(tif, piece.data(), y, static_cast<uint16_t>(p)) != 1)
                    return false;
            }
        return true;
    }
    for (uint32_t i = 0, off = 0; i < im.units(); ++i) {
        const uint32_t n = im.unitBytes(i);
        piece.assign(im.pixels.begin() + off, im.pixels.begin() + off + n);
        off += n;
        int32_t r = -1;
        if (im.write == Access::TilesByPosition) {
            // Turns a tile number into a pixel position. With 3 tiles across, each 16 by 16, tile
            // 4 of a plane starts at x = 4 % 3 * 16 = 16 and y = 4 / 3 * 16 = 16. readPixels uses
            // the same arithmetic, and the two must agree.
            const uint32_t inPlane = i % im.unitsPerPlane();
            r = TIFFWriteTile(tif, piece.data(), inPlane % im.across() * im.tileWidth,
                              inPlane / im.across() * im.tileLength, 0, static_cast<uint16_t>(i / im.unitsPerPlane()));
        } else if (im.tiled) {
            r = TIFFWriteEncodedTile(tif, i, piece.data(), static_cast<int32_t>(n));
        } else {
            r = TIFFWriteEncodedStrip(tif, i, piece.data(), static_cast<int32_t>(n));
        }
        // Success is the full byte count, so a short write is a failure as well.
        if (r != static_cast<int32_t>(n))
            return false;
    }
    return true;
}

// ---- Reading back -----------------------------------------------------------------

template <class T>
inline bool fieldIs(TIFF* tif, uint32_t tag, T expected) {
    // T must be exactly the type the library stores for this tag. It writes through an untyped
    // pointer, so a T that is too small would be overrun and one that is too large only partly
    // filled.
    T v{};
    return TIFFGetField(tif, tag, &v) == 1 && v == expected;
}

// Resolutions are stored in the file as fractions and need not come back bit for bit. The
// tolerance is absolute up to 1 and relative above it: for 300 it is 0.03.
inline bool closeTo(float a, float b) { return std::fabs(a - b) <= 1e-4f * std::max(1.0f, std::fabs(b)); }

// The first field that did not come back as set, or null.
inline const char* differentField(TIFF* tif, const Image& im) {
    if (!fieldIs<uint32_t>(tif, TIFFTAG_IMAGEWIDTH, im.width))
        return "ImageWidth";
    if (!fieldIs<uint32_t>(tif, TIFFTAG_IMAGELENGTH, im.length))
        return "ImageLength";
    if (!fieldIs<uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, im.bits))
        return "BitsPerSample";
    if (!fieldIs<uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, im.spp))
        return "SamplesPerPixel";
    if (!fieldIs<uint16_t>(tif, TIFFTAG_PLANARCONFIG, im.planar))
        return "PlanarConfiguration";
    if (!fieldIs<uint16_t>(tif, TIFFTAG_PHOTOMETRIC, im.photometric))
        return "PhotometricInterpretation";
    if (!fieldIs<uint16_t>(tif, TIFFTAG_COMPRESSION, im.compression))
        return "Compression";
    if (!fieldIs<uint16_t>(tif, TIFFTAG_FILLORDER, im.fillorder))
        return "FillOrder";
    // setFields sets ExtraSamples; libtiff answers the older Matteing tag with 1 when there is one
    // associated alpha sample, which spares handling an array here.
    if (im.alpha && !fieldIs<uint16_t>(tif, TIFFTAG_MATTEING, 1))
        return "ExtraSamples";
    if (im.compression == COMPRESSION_CCITTFAX3 && !fieldIs<uint32_t>(tif, TIFFTAG_GROUP3OPTIONS, im.group3options))
        return "Group3Options";
    if (im.predictor != PREDICTOR_NONE && !fieldIs<uint16_t>(tif, TIFFTAG_PREDICTOR, im.predictor))
        return "Predictor";
    if (im.tiled && (!fieldIs<uint32_t>(tif, TIFFTAG_TILEWIDTH, im.tileWidth) ||
                     !fieldIs<uint32_t>(tif, TIFFTAG_TILELENGTH, im.tileLength)))
        return "TileWidth/TileLength";
    // A chopped image has another RowsPerStrip in the reader than the one set, so comparing it
    // would report a difference on a correct file.
    if (!im.tiled && !im.chopped() && !fieldIs<uint32_t>(tif, TIFFTAG_ROWSPERSTRIP, im.rowsPerStrip))
        return "RowsPerStrip";
    for (const TextField& t : im.texts) {
        // The library keeps ownership of the string it returns, so it is only compared here and
        // not freed.
        char* text = nullptr;
        if (TIFFGetField(tif, t.tag, &text) != 1 || !text || t.value != text)
            return TIFFFieldWithTag(static_cast<uint16_t>(t.tag))->field_name;
    }
    if (im.resolution) {
        float x = 0, y = 0;
        if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) || !TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) ||
            !closeTo(x, im.xres) || !closeTo(y, im.yres))
            return "XResolution/YResolution";
        if (!fieldIs<uint16_t>(tif, TIFFTAG_RESOLUTIONUNIT, im.resunit))
            return "ResolutionUnit";
    }
    if (im.orientation && !fieldIs<uint16_t>(tif, TIFFTAG_ORIENTATION, im.orientation))
        return "Orientation";
    if (im.pageNumber) {
        // This tag yields two values in one call, which fieldIs cannot receive.
        uint16_t a = 0, b = 0;
        if (!TIFFGetField(tif, TIFFTAG_PAGENUMBER, &a, &b) || a != im.page[0] || b != im.page[1])
            return "PageNumber";
    }
    if (im.subfiletype && !fieldIs<uint32_t>(tif, TIFFTAG_SUBFILETYPE, im.subfiletype))
        return "SubfileType";
    if (im.sampleRange && (!fieldIs<uint16_t>(tif, TIFFTAG_MINSAMPLEVALUE, im.minSample) ||
                           !fieldIs<uint16_t>(tif, TIFFTAG_MAXSAMPLEVALUE, im.maxSample)))
        return "MinSampleValue/MaxSampleValue";
    if (!im.colormap.empty()) {
        // The library hands out three separate arrays that it owns; each is compared with its
        // third of the flat colormap.
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        const uint32_t n = 1u << im.bits;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !std::equal(r, r + n, im.colormap.begin()) ||
            !std::equal(g, g + n, im.colormap.begin() + n) || !std::equal(b, b + n, im.colormap.begin() + 2 * n))
            return "ColorMap";
    }
    return nullptr;
}

// Reads the pixels back in canonical order, the way the image says; empty
// when a read fails.
inline std::vector<uint8_t> readPixels(TIFF* tif, const Image& im) {
    // Sized from the image as written. Chopping changes the number of strips but not the total, so
    // the size holds for chopped images too.
    std::vector<uint8_t> out(im.totalBytes());
    if (im.read == Access::Scanlines) {
        const uint32_t rb = im.rowBytes();
        for (uint32_t p = 0, off = 0; p < im.planes(); ++p)
            for (uint32_t y = 0; y < im.length; ++y, off += rb)
                if (TIFFReadScanline(tif, out.data() + off, y, static_cast<uint16_t>(p)) != 1)
                    return {};
        return out;
    }
    std::vector<uint8_t> unit;
    if (!im.tiled) {
        // The strips as the file has them, which a chopped image has changed.
        const uint32_t strips = TIFFNumberOfStrips(tif) * im.planes();
        uint32_t off = 0;
        for (uint32_t i = 0; i < strips; ++i) {
            // Sized by the strips of the opened file, not by unitBytes(), which describes the
            // strips as written. The last strip may fill only part of it, so just the `r` bytes
            // returned are copied.
            unit.assign(TIFFStripSize(tif), 0);
            const int32_t r = TIFFReadEncodedStrip(tif, i, unit.data(), -1);
            // Tested before the copy, so strips that together yield more than the image holds end
            // in a failure instead of a write past `out`.
            if (r <= 0 || off + static_cast<uint32_t>(r) > out.size())
                return {};
            std::copy(unit.begin(), unit.begin() + r, out.begin() + off);
            off += static_cast<uint32_t>(r);
        }
        // Too few bytes in all is also a failure, even if each single read succeeded.
        return off == out.size() ? out : std::vector<uint8_t>{};
    }
    for (uint32_t i = 0, off = 0; i < im.units(); ++i) {
        const uint32_t n = im.unitBytes(i);
        unit.assign(n, 0);
        int32_t r = -1;
        if (im.read == Access::TilesByPosition) {
            const uint32_t inPlane = i % im.unitsPerPlane();
            r = TIFFReadTile(tif, unit.data(), inPlane % im.across() * im.tileWidth,
                             inPlane / im.across() * im.tileLength, 0, static_cast<uint16_t>(i / im.unitsPerPlane()));
        } else {
            r = TIFFReadEncodedTile(tif, i, unit.data(), -1);
        }
        if (r != static_cast<int32_t>(n))
            return {};
        std::copy(unit.begin(), unit.end(), out.begin() + off);
        off += n;
    }
    return out;
}

// The first byte offset where the pixels differ, ignoring row padding of
// bilevel codecs; -1 when they agree.
inline int64_t firstDifference(const Image& im, const std::vector<uint8_t>& got) {
    // Expects `got` to be as long as im.pixels. readPixels returns that length or nothing, and the
    // caller rules out the empty case first.
    const uint32_t rb = im.rowBytes();
    // For a bilevel row of 17 pixels rb is 3 and padBits is 24 - 17 = 7, so lastMask is 0x80 and
    // only the top bit of the row's last byte is compared. For the other codecs the padding must
    // come back unchanged too.
    const uint32_t padBits = rb * 8 - im.rowBits();
    const uint8_t lastMask = im.ccitt() ? static_cast<uint8_t>(0xFF << padBits) : 0xFF;
    for (size_t i = 0; i < im.pixels.size(); ++i) {
        // Finding a row's last byte by modulo works because all rows of an image have the same
        // number of bytes, in short strips and tiles as well.
        const uint8_t mask = i % rb == rb - 1 ? lastMask : 0xFF;
        if ((im.pixels[i] ^ got[i]) & mask)
            return static_cast<int64_t>(i);
    }
    return -1;
}

inline std::string describe(const Image& im) {
    char s[512];
    std::snprintf(s, sizeof s, "%ux%u %u-bit x%u planar %u photometric %u compression %u g3 %u predictor %u "
                  "fill %u %s %ux%u/%u write %d read %d (last error: %s)",
                  im.width, im.length, im.bits, im.spp, im.planar, im.photometric, im.compression, im.group3options,
                  im.predictor, im.fillorder, im.tiled ? "tiles" : "strips", im.tileWidth, im.tileLength,
                  im.rowsPerStrip, static_cast<int>(im.write), static_cast<int>(im.read), MessageCount::lastError());
    return s;
}

} // namespace write_detail

// The images an input describes (at least one).
inline std::vector<write_detail::Image> describedImages(const uint8_t* data, size_t size) {
    using namespace write_detail;
    constexpr size_t kMaxImages = 3;
    Input in(data, size);
    std::vector<Image> images;
    // The body runs once even for empty input. All bytes then read as 0 and give a 1 x 1
    // uncompressed 1-bit image in one strip, with the pixel byte 0x5A.
    do {
        Image im;
        // The order is fixed: the fields need the photometric and sample size from the layout, and
        // the pixels need the final layout for their total size.
        chooseLayout(in, im);
        chooseFields(in, im);
        choosePixels(in, im);
        images.push_back(std::move(im));
    } while (in.left() > 0 && images.size() < kMaxImages);
    return images;
}

// Writes the images into `file`, one directory each; false after reporting
// the step that failed as a finding.
inline bool writeImages(const std::vector<write_detail::Image>& images, MemoryFile& file) {
    using namespace write_detail;
    MessageCount::install();
    TIFF* out = file.open("roundtrip.tif", "w");
    if (!out) {
        finding("TIFFClientOpen for writing failed");
        return false;
    }
    for (const Image& im : images) {
        // The conditions are evaluated in turn and stop at the first failure, so this chain does
        // the writing as well as naming the failed step. TIFFWriteDirectory ends the current
        // image, and the next round sets its fields in a new directory.
        const char* failed = !setFields(out, im)        ? "setting the fields"
                             : !writePixels(out, im)    ? "writing the pixels"
                             : !TIFFWriteDirectory(out) ? "TIFFWriteDirectory"
                                                        : nullptr;
        if (failed) {
            finding("%s failed: %s", failed, describe(im).c_str());
            TIFFClose(out);
            return false;
        }
    }
    TIFFClose(out);
    return true;
}

inline void writeAndReadBack(const uint8_t* data, size_t size) {
    using namespace write_detail;
    if (size > kMaxInput)
        return;
    // Gets the whole input, so the last byte counts as part of the description and also serves as
    // the option byte further down.
    const std::vector<Image> images = describedImages(data, size);
    MemoryFile written;
    if (!writeImages(images, written))
        return;
    // Set between writing and reopening, so it affects only how the file is read.
    written.setMappable(optionByte(data, size) & 1);
    TIFF* back = written.open("roundtrip.tif", "r");
    if (!back) {
        finding("the written file does not open (last error: %s)", MessageCount::lastError());
        return;
    }
    for (size_t k = 0; k < images.size(); ++k) {
        const Image& im = images[k];
        // Opening the file for reading has already loaded the first directory; reading one for k =
        // 0 would skip it.
        if (k > 0 && !TIFFReadDirectory(back)) {
            finding("directory %zu is missing", k);
            break;
        }
        if (const char* field = differentField(back, im)) {
            finding("directory %zu: %s differs: %s", k, field, describe(im).c_str());
            break;
        }
        const std::vector<uint8_t> got = readPixels(back, im);
        if (got.empty()) {
            finding("directory %zu: reading the pixels failed: %s", k, describe(im).c_str());
            break;
        }
        if (const int64_t at = firstDifference(im, got); at >= 0) {
            finding("directory %zu: pixel byte %lld differs (%u written, %u read): %s", k, static_cast<long long>(at),
                    im.pixels[static_cast<size_t>(at)], got[static_cast<size_t>(at)], describe(im).c_str());
            break;
        }
    }
    if (TIFFReadDirectory(back))
        finding("more directories than the %zu written", images.size());
    TIFFClose(back);
}

} // namespace quelva_fuzz
