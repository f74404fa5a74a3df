// Test helpers for the CCITT codecs: bilevel images, code streams written as
// bit strings, hand-built CCITT files (through TiffBuilder, so decoding is
// tested independently of the writer) and round trips through the public
// read and write interface.
#pragma once

#include "access.h"
#include "client_stream.h"
#include "quelva.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelva_test::fax {

using Bytes = std::vector<uint8_t>;

// A bilevel image as stored: rows of (width + 7) / 8 bytes, the first pixel
// in the most significant bit, unused bits at the end of a row 0.
struct Bilevel {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes rows;

    Bilevel() = default;
    Bilevel(uint32_t w, uint32_t h, bool ones = false);
    uint32_t rowBytes() const { return (width + 7) / 8; }
    bool get(uint32_t x, uint32_t y) const;
    void set(uint32_t x, uint32_t y, bool v = true);
    bool operator==(const Bilevel& o) const = default;
};

enum class Pattern {
    Text,  // short strokes gathered in lines, like a typed page
    Noise, // every pixel random
    White, // all pixel values 0
    Black, // all pixel values 1
    Lines, // single-pixel horizontal, vertical and diagonal lines
    Checker, // alternating pixels, shifted by one every row: a change at every pixel
};
const char* patternName(Pattern p);
Bilevel makeBilevel(Pattern p, uint32_t width, uint32_t height, uint32_t seed = 1);

// The images every CCITT round trip goes through: text-like pages, noise, all
// white, all black, single-pixel lines, a change at every pixel; widths that
// are not multiples of 8, fax widths 1728 and 2592, and rows wider than 32767
// pixels.
struct Picture {
    Pattern pattern;
    uint32_t width, height;
};
inline constexpr Picture kRoundTripPictures[] = {
    {Pattern::Text, 1728, 64}, {Pattern::Text, 2592, 40}, {Pattern::Text, 203, 57},   {Pattern::Noise, 1728, 24},
    {Pattern::Noise, 13, 30},  {Pattern::White, 2592, 9}, {Pattern::White, 1, 5},     {Pattern::Black, 1728, 9},
    {Pattern::Black, 3001, 4}, {Pattern::Lines, 203, 40}, {Pattern::Lines, 2592, 20}, {Pattern::Text, 40000, 20},
    {Pattern::Noise, 33000, 3}, {Pattern::Checker, 301, 6},
};
std::string pictureName(const Picture& p);

// "0000 0000 0001 1" -> bytes, first bit in the most significant bit, padded
// with 0 bits; spaces are ignored.
Bytes bitBytes(std::string_view bits);
// The first `nbits` bits of `bytes` as a string of 0 and 1.
std::string bitString(const Bytes& bytes, size_t nbits);

// How a CCITT file is laid out.
struct FaxLayout {
    uint16_t compression = COMPRESSION_CCITTFAX3;
    uint32_t group3Options = 0; // written only when not 0
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    uint16_t bitsPerSample = 1;
    uint32_t rowsPerStrip = 0; // 0: one strip
    uint32_t tileWidth = 0;    // tiled when not 0 (a multiple of 16)
    uint32_t tileLength = 0;
    float yResolution = 0; // written only when not 0
    uint16_t resolutionUnit = RESUNIT_INCH;

    bool tiled() const { return tileWidth != 0; }
};

// A little-endian file of `width` x `height` pixels whose strips (or tiles)
// hold exactly the given stored bytes.
Bytes faxFile(const FaxLayout& layout, uint32_t width, uint32_t height, const std::vector<Bytes>& chunks);

using quelva_test::Access;
using quelva_test::accessName;

// Opens a bilevel image of one strip, `width` x `height` pixels, for writing
// into `s` with the given CCITT compression (and Group3Options when not 0);
// null when the open fails.
TIFF* openFaxWriter(quelva_test::ClientStream& s, uint32_t width, uint32_t height, uint16_t compression,
                    uint32_t group3Options = 0);

// Writes `image` through the library (scanlines, whole strips or tiles, as
// the layout allows); the bytes of the file, or nothing after a failure.
std::optional<Bytes> writeFax(const FaxLayout& layout, const Bilevel& image, Access access);
// Reads the image of a file back through the library; nothing after a failure.
std::optional<Bilevel> readFax(const Bytes& file, Access access);
// The stored bytes of strip or tile `index`, as read by TIFFReadRawStrip/Tile.
Bytes rawChunk(const Bytes& file, uint32_t index);

// Decodes every prefix of `strip`, and `garbage` strips of random bytes, as
// the one strip of a `width` x `height` file, by whole strip and row by row.
// Each read must succeed with the whole strip or fail; the sanitizers watch
// the rest. Returns how many prefixes decoded successfully.
int decodeHostileStrips(const FaxLayout& layout, uint32_t width, uint32_t height, const Bytes& strip, int garbage);

} // namespace quelva_test::fax
