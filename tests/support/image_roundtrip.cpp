/*
 * Generates test images from a formula, sends them through a TIFF codec and collects the decoded
 * bytes for comparison. makeImage turns an ImageSpec into one byte sequence, writeImage cuts that
 * sequence into scanlines, strips or tiles, and readImage joins the decoded pieces in the same
 * order. Row and chunk sizes come from the spec and not from the file, so a file must be read with
 * the spec it was written with. roundTripCases supplies the specs, and encodedStripFile wraps
 * strips that are already encoded.
 */
#include "image_roundtrip.h"

#include "tiff_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace quelva_test {

namespace {

// Hashes four numbers into 32 bits. Each input has its own multiplier, so x and y are not
// interchangeable, and equal inputs give equal output, which lets an image be generated again
// instead of stored.
uint32_t mix(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    uint64_t h = (uint64_t{a} * 0x9E3779B97F4A7C15ull) ^ (uint64_t{b} * 0xC2B2AE3D27D4EB4Full) ^
                 (uint64_t{c} * 0x165667B19E3779F9ull) ^ (uint64_t{d} * 0x27D4EB2F165667C5ull);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<uint32_t>(h);
}

uint32_t sampleValue(const ImageSpec& s, uint32_t x, uint32_t y, uint32_t c) {
    const uint32_t maxval = s.bits >= 32 ? 0xFFFFFFFFu : (1u << s.bits) - 1;
    switch (s.kind) {
    case ImageKind::Random:
        return mix(x, y, c, s.seed) & maxval;
    case ImageKind::Flat:
        // Two thirds of the range: 10 for 4 bits, 170 for 8. At 1 bit the division comes first and
        // yields 0.
        return maxval / 3 * 2;
    case ImageKind::Gradient: { // smooth in value with a little noise, like a photograph
        const uint32_t noise = mix(x, y, c, s.seed);
        const uint32_t v8 = (x * 2 + y + c * 40 + (noise & 3)) & 0xFF;
        // At x 10, y 5, channel 1, v8 is 65 plus 0 to 3 of noise. Deeper samples hold v8 in their
        // top bits and noise below it; shallower ones keep only its top bits, so 65 becomes 4 at 4
        // bits.
        return s.bits >= 8 ? ((v8 << (s.bits - 8)) | ((noise >> 8) & ((1u << (s.bits - 8)) - 1))) & maxval
                           : v8 >> (8 - s.bits);
    }
    case ImageKind::Text: { // dark strokes in 6 x 10 cells on a white page, blank lines between
        const bool inGlyph = x % 6 < 4 && y % 10 < 7 && (y / 10) % 5 != 4;
        // About one glyph pixel in four is ink. The hash takes the cell and the position in it,
        // which is distinct for each of the 4 x 7 glyph pixels. The channel is left out, so the
        // samples of a pixel are all ink or all page.
        const bool ink = inGlyph && (mix(x / 6, y / 10, (x % 6) + (y % 10) * 4, s.seed) & 3) == 0;
        return ink ? 0 : maxval;
    }
    }
    return 0;
}

// Packs `npix` pixels of row y from column x0, of one plane (separate) or all.
void appendRow(const ImageSpec& s, uint32_t y, uint32_t x0, uint32_t npix, uint32_t plane, Bytes& out) {
    const uint32_t first = s.planar == PLANARCONFIG_SEPARATE ? plane : 0;
    const uint32_t nchan = s.planar == PLANARCONFIG_SEPARATE ? 1 : s.spp;
    const size_t start = out.size();
    if (s.bits == 16) {
        for (uint32_t i = 0; i < npix; ++i)
            for (uint32_t k = 0; k < nchan; ++k) {
                const auto v = static_cast<uint16_t>(sampleValue(s, x0 + i, y, first + k));
                uint8_t b[2];
                std::memcpy(b, &v, 2);
                out.insert(out.end(), b, b + 2);
            }
        return;
    }
    uint64_t bitpos = 0;
    // Each row starts on a new byte and is rounded up to whole bytes: 37 samples of 12 bits are
    // 444 bits, so 56 bytes. The bytes must start at zero because the loop only sets bits; unused
    // bits at the end stay zero.
    out.resize(start + (uint64_t{npix} * nchan * s.bits + 7) / 8, 0);
    for (uint32_t i = 0; i < npix; ++i)
        for (uint32_t k = 0; k < nchan; ++k) {
            const uint32_t v = sampleValue(s, x0 + i, y, first + k);
            for (int b = s.bits - 1; b >= 0; --b, ++bitpos)
                if ((v >> b) & 1)
                    out[start + bitpos / 8] |= static_cast<uint8_t>(0x80 >> (bitpos % 8));
        }
}

uint32_t ceilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

struct Layout {
    uint32_t chunks;      // strips or tiles in all
    uint32_t chunkBytes;  // bytes of a full strip or tile
    uint32_t perPlane;    // strips or tiles per plane
};

// Counts per plane first, since a chunk never spans two planes. For 37 x 21 pixels, strips of 5
// rows give 5 per plane and 16 x 16 tiles give 3 * 2 = 6; four separate planes make 20 strips or
// 24 tiles.
Layout layout(const ImageSpec& s) {
    if (s.tiled()) {
        const uint32_t perPlane = ceilDiv(s.width, s.tileWidth) * ceilDiv(s.height, s.tileLength);
        return {perPlane * s.planes(), s.rowBytes() * s.tileLength, perPlane};
    }
    const uint32_t perPlane = ceilDiv(s.height, s.rowsPerStrip);
    return {perPlane * s.planes(), s.rowBytes() * s.rowsPerStrip, perPlane};
}

// Bytes of chunk i (a short last strip of a plane is shorter).
uint32_t chunkSize(const ImageSpec& s, const Layout& l, uint32_t i) {
    if (s.tiled())
        return l.chunkBytes;
    // Chunk numbers run on from plane to plane, so the remainder is the place within the plane.
    // With 21 rows and 5 per strip, strip 4 counted from 0 keeps 21 - 20 = 1 row.
    const uint32_t inPlane = i % l.perPlane;
    const uint32_t rows = std::min(s.rowsPerStrip, s.height - inPlane * s.rowsPerStrip);
    return rows * s.rowBytes();
}

} // namespace

const char* kindName(ImageKind kind) {
    switch (kind) {
    case ImageKind::Random: return "random";
    case ImageKind::Flat: return "flat";
    case ImageKind::Gradient: return "gradient";
    case ImageKind::Text: return "text";
    }
    return "?";
}

uint32_t ImageSpec::rowBytes() const {
    const uint32_t pixels = tiled() ? tileWidth : width;
    const uint32_t chans = planar == PLANARCONFIG_SEPARATE ? 1 : spp;
    // Must round up exactly as appendRow does, or the slices taken from an image drift away from
    // its rows. The product is formed in 64 bits so that it does not overflow before the division.
    return static_cast<uint32_t>((uint64_t{pixels} * chans * bits + 7) / 8);
}

uint32_t ImageSpec::chunkRows() const { return tiled() ? tileLength : rowsPerStrip; }

std::string ImageSpec::describe() const {
    std::ostringstream os;
    os << kindName(kind) << " " << width << "x" << height << " " << bits << "-bit x" << spp
       << (planar == PLANARCONFIG_SEPARATE ? " separate" : " contig") << " predictor " << predictor;
    if (tiled())
        os << " tiles " << tileWidth << "x" << tileLength;
    else
        os << " rows/strip " << rowsPerStrip;
    return os.str();
}

Bytes makeImage(const ImageSpec& s) {
    Bytes out;
    if (!s.tiled()) {
        for (uint32_t p = 0; p < s.planes(); ++p)
            for (uint32_t y = 0; y < s.height; ++y)
                appendRow(s, y, 0, s.width, p, out);
        return out;
    }
    // Edge tiles are filled out to full size. Their pixels beyond the image get pattern values,
    // not zeros, so a comparison after decoding covers the padding too.
    const uint32_t across = ceilDiv(s.width, s.tileWidth), down = ceilDiv(s.height, s.tileLength);
    for (uint32_t p = 0; p < s.planes(); ++p)
        for (uint32_t ty = 0; ty < down; ++ty)
            for (uint32_t tx = 0; tx < across; ++tx)
                for (uint32_t r = 0; r < s.tileLength; ++r)
                    appendRow(s, ty * s.tileLength + r, tx * s.tileWidth, s.tileWidth, p, out);
    return out;
}

Bytes writeImage(const ImageSpec& s, uint16_t compression, Access access, const Bytes& image) {
    MemoryTiff out(Bytes{}, false, "roundtrip.tif", "w");
    TIFF* tif = out.get();
    EXPECT_NE(tif, nullptr);
    if (!tif)
        return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, int{s.bits});
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, int{s.spp});
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, int{s.planar});
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, int{compression}), 1);
    if (s.predictor != PREDICTOR_NONE)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, int{s.predictor});
    if (s.tiled()) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tileWidth);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tileLength);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
    }
    const Layout l = layout(s);
    size_t off = 0;
    Bytes piece; // a copy: the predictor overwrites what it is given
    if (access == Access::Scanlines) {
        const uint32_t rb = s.rowBytes();
        for (uint32_t p = 0; p < s.planes(); ++p)
            for (uint32_t y = 0; y < s.height; ++y, off += rb) {
                piece.assign(image.begin() + static_cast<long>(off), image.begin() + static_cast<long>(off + rb));
                if (TIFFWriteScanline(tif, piece.data(), y, static_cast<uint16_t>(p)) != 1) {
                    ADD_FAILURE() << "TIFFWriteScanline row " << y << " plane " << p;
                    return {};
                }
            }
    } else {
        // Chunk numbers go through plane after plane, the order in which makeImage laid out the
        // bytes, so a running offset finds each piece.
        for (uint32_t i = 0; i < l.chunks; ++i) {
            const uint32_t n = chunkSize(s, l, i);
            piece.assign(image.begin() + static_cast<long>(off), image.begin() + static_cast<long>(off + n));
            off += n;
            const int32_t r = access == Access::Tiles
                                  ? TIFFWriteEncodedTile(tif, i, piece.data(), static_cast<int32_t>(n))
                                  : TIFFWriteEncodedStrip(tif, i, piece.data(), static_cast<int32_t>(n));
            if (r != static_cast<int32_t>(n)) {
                ADD_FAILURE() << accessName(access) << " write " << i << " returned " << r;
                return {};
            }
        }
    }
    // The handle is closed by the destructor of `out`, after the return value has been taken. The
    // directory therefore has to be written here, or the returned bytes would lack it.
    if (TIFFWriteDirectory(tif) != 1) {
        ADD_FAILURE() << "TIFFWriteDirectory";
        return {};
    }
    return out.bytes();
}

Bytes readImage(const Bytes& file, const ImageSpec& s, Access access, bool mapped) {
    MemoryTiff in(file, mapped);
    TIFF* tif = in.get();
    EXPECT_NE(tif, nullptr);
    if (!tif)
        return {};
    const Layout l = layout(s);
    Bytes out;
    if (access == Access::Scanlines) {
        const uint32_t rb = s.rowBytes();
        EXPECT_EQ(TIFFScanlineSize(tif), rb);
        Bytes row(rb);
        for (uint32_t p = 0; p < s.planes(); ++p)
            for (uint32_t y = 0; y < s.height; ++y) {
                if (TIFFReadScanline(tif, row.data(), y, static_cast<uint16_t>(p)) != 1) {
                    ADD_FAILURE() << "TIFFReadScanline row " << y << " plane " << p;
                    return {};
                }
                out.insert(out.end(), row.begin(), row.end());
            }
        return out;
    }
    for (uint32_t i = 0; i < l.chunks; ++i) {
        const uint32_t n = chunkSize(s, l, i);
        Bytes chunk(n);
        // Size -1 asks for the whole chunk. The buffer is sized from the spec and the returned
        // count must match it, which also catches a last strip of the wrong length.
        const int32_t r = access == Access::Tiles ? TIFFReadEncodedTile(tif, i, chunk.data(), -1)
                                                  : TIFFReadEncodedStrip(tif, i, chunk.data(), -1);
        if (r != static_cast<int32_t>(n)) {
            ADD_FAILURE() << accessName(access) << " read " << i << " returned " << r << ", expected " << n;
            return {};
        }
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

Bytes encodedStripFile(const ImageSpec& s, uint16_t compression, const std::vector<Bytes>& strips, ByteOrder order,
                       uint32_t lastStripAt) {
    TiffBuilder b(order);
    auto& d = b.addDirectory();
    d.add(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {s.width}).add(TIFFTAG_IMAGELENGTH, TIFF_LONG, {s.height});
    d.add(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, std::vector<uint32_t>(s.spp, s.bits));
    d.add(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {s.spp}).add(TIFFTAG_PLANARCONFIG, TIFF_SHORT, {s.planar});
    d.add(TIFFTAG_COMPRESSION, TIFF_SHORT, {compression});
    d.add(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {s.spp >= 3 ? 2u : 1u});
    d.add(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {s.rowsPerStrip});
    if (s.predictor != PREDICTOR_NONE)
        d.add(TIFFTAG_PREDICTOR, TIFF_SHORT, {s.predictor});
    if (!lastStripAt || strips.empty()) {
        b.addStrips(d, strips);
        return b.build();
    }
    // The earlier strips must end before lastStripAt / 2, and the directory with its values must
    // fit between there and lastStripAt. With 1000 the directory starts at 500.
    d.at(lastStripAt / 2); // the directory and its values go before the last strip
    std::vector<uint32_t> offsets, counts;
    for (size_t i = 0; i < strips.size(); ++i) {
        offsets.push_back(i + 1 < strips.size() ? b.addBlob(strips[i]) : b.addBlobAt(lastStripAt, strips[i]));
        counts.push_back(static_cast<uint32_t>(strips[i].size()));
    }
    d.add(TIFFTAG_STRIPOFFSETS, TIFF_LONG, offsets).add(TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, counts);
    Bytes file = b.build();
    // build() rounds the end of a blob up to an even offset, so one extra byte is allowed: 33
    // bytes at 1000 end at 1033 and give a file of 1034, cut back to 1033 below. A directory
    // reaching past the strip would make the file longer and fail here.
    EXPECT_LE(file.size(), lastStripAt + strips.back().size() + 1) << "the last strip must end the file";
    file.resize(lastStripAt + strips.back().size()); // no pad byte behind it
    return file;
}

// With the predictor the small images make 4 kinds x (12 shapes x 3 accesses + 8 shapes of 8 or 16
// bits x 3) = 240 cases and the large ones 12; without it there are 144 and 6.
std::vector<RoundTripCase> roundTripCases(bool predictor) {
    struct Shape {
        uint16_t bits, spp, planar;
    };
    const Shape shapes[] = {
        {1, 1, PLANARCONFIG_CONTIG},   {2, 1, PLANARCONFIG_CONTIG},  {4, 1, PLANARCONFIG_CONTIG},
        {8, 1, PLANARCONFIG_CONTIG},   {8, 2, PLANARCONFIG_CONTIG},  {8, 3, PLANARCONFIG_CONTIG},
        {8, 4, PLANARCONFIG_SEPARATE}, {12, 1, PLANARCONFIG_CONTIG}, {16, 1, PLANARCONFIG_CONTIG},
        {16, 3, PLANARCONFIG_CONTIG},  {16, 2, PLANARCONFIG_SEPARATE}, {16, 4, PLANARCONFIG_CONTIG},
    };
    const struct {
        Access write, read;
    } accesses[] = {{Access::Strips, Access::Scanlines},
                    {Access::Scanlines, Access::Strips},
                    {Access::Tiles, Access::Tiles}};
    std::vector<RoundTripCase> out;
    uint32_t n = 0;
    for (ImageKind kind : {ImageKind::Random, ImageKind::Flat, ImageKind::Gradient, ImageKind::Text})
        for (const Shape& sh : shapes)
            for (const auto& a : accesses)
                for (uint16_t p : {PREDICTOR_NONE, PREDICTOR_HORIZONTAL}) {
                    // The skip comes before `n` is raised, so seeds stay consecutive, but the same
                    // shape can get another seed in the other table.
                    if (p == PREDICTOR_HORIZONTAL && (!predictor || (sh.bits != 8 && sh.bits != 16)))
                        continue;
                    ImageSpec s;
                    // Neither side divides evenly by 5, 8 or 16, so packed rows end inside a byte,
                    // the last strip is short and edge tiles have padding.
                    s.width = 37;
                    s.height = 21;
                    s.bits = sh.bits;
                    s.spp = sh.spp;
                    s.planar = sh.planar;
                    s.predictor = p;
                    s.kind = kind;
                    // Each small image gets its own seed, and the seed's parity decides below
                    // whether its file is read mapped, so half of them are.
                    s.seed = ++n;
                    s.rowsPerStrip = 5;
                    if (a.write == Access::Tiles) {
                        s.tileWidth = 16;
                        s.tileLength = 16;
                    }
                    out.push_back({s, a.write, a.read, n % 2 == 0});
                }
    // Strips larger than the output buffer, so that it is written out in pieces.
    ImageSpec big;
    big.width = 300;
    big.height = 200;
    big.bits = 16;
    big.spp = 3;
    // One strip holds the whole image: 300 pixels * 3 samples * 2 bytes * 200 rows = 360000 bytes.
    big.rowsPerStrip = 200;
    for (ImageKind kind : {ImageKind::Random, ImageKind::Gradient, ImageKind::Text})
        for (uint16_t p : {PREDICTOR_NONE, PREDICTOR_HORIZONTAL}) {
            if (p == PREDICTOR_HORIZONTAL && !predictor)
                continue;
            big.kind = kind;
            big.predictor = p;
            out.push_back({big, Access::Scanlines, Access::Strips, true});
            out.push_back({big, Access::Strips, Access::Scanlines, false});
        }
    return out;
}

// The name leaves out the read access, the mapping and the height; the index tells apart cases
// that differ only there.
std::string roundTripName(const RoundTripCase& c, size_t index) {
    const ImageSpec& s = c.shape;
    return std::string(kindName(s.kind)) + "_" + std::to_string(s.bits) + "bit_x" + std::to_string(s.spp) +
           (s.planar == PLANARCONFIG_SEPARATE ? "_sep" : "_contig") +
           (s.predictor == PREDICTOR_HORIZONTAL ? "_pred" : "") + "_" + accessName(c.write) + "_" +
           std::to_string(s.width) + "_" + std::to_string(index);
}

std::string firstDifference(const Bytes& expected, const Bytes& actual) {
    if (expected == actual)
        return "";
    std::ostringstream os;
    os << "sizes " << expected.size() << " and " << actual.size();
    // When one buffer is a prefix of the other no byte differs, and the message gives the sizes
    // alone.
    for (size_t i = 0; i < std::min(expected.size(), actual.size()); ++i)
        if (expected[i] != actual[i]) {
            os << ", first difference at byte " << i << ": expected " << int{expected[i]} << ", got "
               << int{actual[i]};
            break;
        }
    return os.str();
}

Bytes randomBytes(uint32_t n, uint32_t seed) {
    Bytes out(n);
    for (uint32_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(mix(i, seed, 7, 11));
    return out;
}

} // namespace quelva_test
