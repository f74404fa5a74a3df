// One input of the LZW and PackBits decoder fuzz targets. The first four
// bytes describe an image and how it is read; the rest is its encoded data,
// cut into as many strips as the image has. The bytes are wrapped in a small
// in-memory TIFF file and read through the public interface.
//
//   byte 0: width - 1 (mod 48)
//   byte 1: length - 1 (mod 24)
//   byte 2: bits 0-2 sample size (1, 2, 4, 8, 12, 16, 8, 16), bits 3-4
//           samples per pixel - 1, bits 5-6 predictor (none, 2, 2, 3)
//   byte 3: bit 0 separate planes, bit 1 big-endian file, bit 2 mapped file,
//           bits 3-4 access (whole strips, scanlines, a part of each strip,
//           every strip twice), bits 5-7 rows per strip = length >> n
#pragma once

#include "rgba_input.h"

#include <array>
#include <vector>

namespace quelva_fuzz {

class FileBytes {
public:
    explicit FileBytes(bool bigEndian) : big_(bigEndian) {}
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint32_t v) {
        for (int i = 0; i < 2; ++i)
            u8(static_cast<uint8_t>(v >> (big_ ? 8 * (1 - i) : 8 * i)));
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            u8(static_cast<uint8_t>(v >> (big_ ? 8 * (3 - i) : 8 * i)));
    }
    std::vector<uint8_t> bytes;

private:
    bool big_;
};

struct Entry {
    uint16_t tag, type;
    std::vector<uint32_t> values;
};

// Header, strip data, directory, then the values that do not fit in an entry.
inline std::vector<uint8_t> wrapStrips(bool big, const std::vector<Entry>& fixed, const uint8_t* data, uint32_t size,
                                       uint32_t nstrips) {
    FileBytes f(big);
    f.u8(big ? 'M' : 'I');
    f.u8(big ? 'M' : 'I');
    f.u16(42);
    const uint32_t dirOffset = 8 + ((size + 1) & ~1u);
    f.u32(dirOffset);
    f.bytes.insert(f.bytes.end(), data, data + size);
    if (size & 1)
        f.u8(0);
    std::vector<Entry> entries = fixed;
    Entry offsets{TIFFTAG_STRIPOFFSETS, TIFF_LONG, {}}, counts{TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, {}};
    for (uint32_t i = 0; i < nstrips; ++i) {
        const uint32_t from = static_cast<uint32_t>(uint64_t{size} * i / nstrips);
        const uint32_t to = static_cast<uint32_t>(uint64_t{size} * (i + 1) / nstrips);
        offsets.values.push_back(8 + from);
        counts.values.push_back(to - from);
    }
    entries.push_back(offsets);
    entries.push_back(counts);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

    uint32_t extra = dirOffset + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    std::vector<uint32_t> extraAt;
    f.u16(static_cast<uint32_t>(entries.size()));
    for (const Entry& e : entries) {
        const uint32_t width = e.type == TIFF_SHORT ? 2 : 4;
        const auto count = static_cast<uint32_t>(e.values.size());
        f.u16(e.tag);
        f.u16(e.type);
        f.u32(count);
        if (count * width <= 4) {
            for (uint32_t v : e.values)
                width == 2 ? f.u16(v) : f.u32(v);
            for (uint32_t k = count * width; k < 4; ++k)
                f.u8(0);
        } else {
            f.u32(extra);
            extra += count * width;
        }
    }
    f.u32(0);
    for (const Entry& e : entries)
        if (e.values.size() * (e.type == TIFF_SHORT ? 2 : 4) > 4)
            for (uint32_t v : e.values)
                e.type == TIFF_SHORT ? f.u16(v) : f.u32(v);
    return f.bytes;
}

inline void decodeStrips(uint16_t compression, const uint8_t* data, size_t size) {
    if (size < 4 || size > (1u << 24))
        return;
    constexpr std::array<uint16_t, 8> kBits = {1, 2, 4, 8, 12, 16, 8, 16};
    constexpr std::array<uint16_t, 4> kPredictor = {PREDICTOR_NONE, PREDICTOR_HORIZONTAL, PREDICTOR_HORIZONTAL, 3};
    const uint32_t width = 1 + data[0] % 48;
    const uint32_t length = 1 + data[1] % 24;
    const uint16_t bits = kBits[data[2] & 7];
    const uint32_t spp = 1 + ((data[2] >> 3) & 3);
    const uint16_t predictor = kPredictor[(data[2] >> 5) & 3];
    const bool separate = data[3] & 1, big = data[3] & 2, mapped = data[3] & 4;
    const unsigned access = (data[3] >> 3) & 3;
    const uint32_t rowsPerStrip = std::max<uint32_t>(1, length >> (data[3] >> 5));
    const uint32_t nstrips = (length + rowsPerStrip - 1) / rowsPerStrip * (separate ? spp : 1);

    const std::vector<Entry> fields = {
        {TIFFTAG_IMAGEWIDTH, TIFF_LONG, {width}},
        {TIFFTAG_IMAGELENGTH, TIFF_LONG, {length}},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, std::vector<uint32_t>(spp, bits)},
        {TIFFTAG_COMPRESSION, TIFF_SHORT, {compression}},
        {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {spp >= 3 ? 2u : 1u}},
        {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {spp}},
        {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {rowsPerStrip}},
        {TIFFTAG_PLANARCONFIG, TIFF_SHORT, {separate ? 2u : 1u}},
        {TIFFTAG_PREDICTOR, TIFF_SHORT, {predictor}},
    };
    const std::vector<uint8_t> file =
        wrapStrips(big, fields, data + 4, static_cast<uint32_t>(size - 4), nstrips);

    TIFFSetErrorHandler(silent);
    TIFFSetWarningHandler(silent);
    InputFile in{file.data(), static_cast<uint32_t>(file.size())};
    TIFF* tif = TIFFClientOpen("fuzz.tif", "r", &in, InputFile::read, InputFile::write, InputFile::seek,
                               InputFile::close, InputFile::fileSize, mapped ? InputFile::map : InputFile::noMap,
                               InputFile::unmap);
    if (!tif)
        return;
    const uint32_t stripSize = TIFFStripSize(tif);
    std::vector<uint8_t> buf(std::max<uint32_t>(stripSize, TIFFScanlineSize(tif)) + 1);
    if (access == 1) {
        for (uint32_t plane = 0; plane < (separate ? spp : 1); ++plane)
            for (uint32_t row = 0; row < length; ++row)
                TIFFReadScanline(tif, buf.data(), row, static_cast<uint16_t>(plane));
    } else {
        for (uint32_t strip = 0; strip < TIFFNumberOfStrips(tif); ++strip) {
            const int32_t want = access == 2 ? static_cast<int32_t>(stripSize / 3 + 1) : -1;
            TIFFReadEncodedStrip(tif, strip, buf.data(), want);
            if (access == 3)
                TIFFReadEncodedStrip(tif, strip, buf.data(), want);
        }
    }
    TIFFClose(tif);
}

} // namespace quelva_fuzz
