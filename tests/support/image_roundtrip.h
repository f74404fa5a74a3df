// Codec-agnostic round trips through the public interface: an image of a
// chosen kind and layout is written with TIFFWriteScanline,
// TIFFWriteEncodedStrip or TIFFWriteEncodedTile into an in-memory file, and
// read back with TIFFReadScanline, TIFFReadEncodedStrip or TIFFReadTile.
//
// An image's bytes are held in one canonical order: rows of plane 0 top to
// bottom, then those of plane 1 and so on (stripped images), or tiles in tile
// number order (tiled images). Strips and scanlines are slices of that order.
#pragma once

#include "access.h"
#include "quelva.h"
#include "tiff_builder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quelva_test {

using Bytes = std::vector<uint8_t>;

enum class ImageKind { Random, Flat, Gradient, Text };

const char* kindName(ImageKind kind);

struct ImageSpec {
    uint32_t width = 16;
    uint32_t height = 8;
    uint16_t bits = 8;
    uint16_t spp = 1;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t predictor = PREDICTOR_NONE;
    uint32_t rowsPerStrip = 3;
    uint32_t tileWidth = 0; // tiled when non-zero (multiples of 16)
    uint32_t tileLength = 0;
    ImageKind kind = ImageKind::Gradient;
    uint32_t seed = 1;

    bool tiled() const { return tileWidth != 0; }
    uint32_t planes() const { return planar == PLANARCONFIG_SEPARATE ? spp : 1; }
    uint32_t rowBytes() const;  // one scanline, or one tile row
    uint32_t chunkRows() const; // rows of a full strip or tile
    std::string describe() const;
};

// The image's bytes in canonical order. Samples of 16 bits are in the
// machine's order; smaller ones packed most significant bit first.
Bytes makeImage(const ImageSpec& shape);

// Writes the image with `compression` into a new in-memory file of the
// machine's byte order; empty (with a gtest failure) when a call fails.
Bytes writeImage(const ImageSpec& shape, uint16_t compression, Access access, const Bytes& image);

// Reads every strip, scanline or tile back in canonical order; empty (with a
// gtest failure) when a call fails. `mapped` decodes from the mapped file.
Bytes readImage(const Bytes& file, const ImageSpec& shape, Access access, bool mapped = false);

// A stripped file made byte by byte, without the library's writer, holding the
// given encoded strips for the image described by `shape`. With `lastStripAt`
// the last strip is placed at that offset, past everything else, so that a
// writer may add bytes to it.
Bytes encodedStripFile(const ImageSpec& shape, uint16_t compression, const std::vector<Bytes>& strips,
                       ByteOrder order = ByteOrder::Little, uint32_t lastStripAt = 0);

// One round trip: written one way, read back another, from a mapped file or not.
struct RoundTripCase {
    ImageSpec shape;
    Access write;
    Access read;
    bool mapped;
};

// The table every codec is run over: the four image kinds, 1 to 16 bits, 1 to
// 4 samples, contiguous and separate, strips (written whole and read by
// scanline, and the reverse) and tiles, with the predictor where it applies
// (`predictor`), and a few strips larger than the output buffer.
std::vector<RoundTripCase> roundTripCases(bool predictor);
std::string roundTripName(const RoundTripCase& c, size_t index);

// "" when equal, else where the first difference is.
std::string firstDifference(const Bytes& expected, const Bytes& actual);

// Random bytes from a fixed seed.
Bytes randomBytes(uint32_t n, uint32_t seed);

} // namespace quelva_test
