// One input of the CCITT decoder fuzz targets (Group 3, Group 4, CCITT RLE
// and RLE/W). The first five bytes describe a bilevel image and how it is
// read; the rest is its coded data, cut into as many strips or tiles as the
// image has, wrapped in a small in-memory TIFF file and read through the
// public interface. Every failed read must have reported an error.
//
//   bytes 0-1: width - 1, little-endian (1 to 65536 pixels: rows wider than
//              32767 pixels are in range)
//   byte 2:    length - 1 (mod 40)
//   byte 3:    bit 0 Group3Options 2-D (for the RLE target: RLE/W instead of
//              RLE), bit 1 MinIsBlack, bit 2 FillOrder 2, bit 3 mapped file,
//              bit 4 big-endian file, bits 5-6 access (whole strips or tiles,
//              scanlines or tiles by position, a part of each, each twice),
//              bit 7 tiled
//   byte 4:    strips: rows per strip = length >> (n & 7); tiles: width
//              16 * (1 + (n & 7)), length 16 * (1 + ((n >> 3) & 1))
#pragma once

#include "strip_input.h"

namespace quelva_fuzz {

inline void decodeCcitt(uint16_t compression, const uint8_t* data, size_t size) {
    if (size < 5 || size > kMaxInput)
        return;
    const uint32_t width = 1 + (data[0] | uint32_t{data[1]} << 8);
    const uint32_t length = 1 + data[2] % 40;
    const uint8_t flags = data[3], shape = data[4];
    const bool tiled = (flags & 0x80) != 0;
    const unsigned access = (flags >> 5) & 3;
    if (compression == COMPRESSION_CCITTRLE && (flags & 1))
        compression = COMPRESSION_CCITTRLEW;

    std::vector<Entry> fields = {
        {TIFFTAG_IMAGEWIDTH, TIFF_LONG, {width}},
        {TIFFTAG_IMAGELENGTH, TIFF_LONG, {length}},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {1}},
        {TIFFTAG_COMPRESSION, TIFF_SHORT, {compression}},
        {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {(flags & 2) ? 1u : 0u}},
        {TIFFTAG_FILLORDER, TIFF_SHORT, {(flags & 4) ? 2u : 1u}},
    };
    if (compression == COMPRESSION_CCITTFAX3 && (flags & 1))
        fields.push_back({TIFFTAG_GROUP3OPTIONS, TIFF_LONG, {GROUP3OPT_2DENCODING}});
    uint32_t chunks = 0;
    if (tiled) {
        const uint32_t tw = 16 * (1 + (shape & 7)), tl = 16 * (1 + ((shape >> 3) & 1));
        fields.push_back({TIFFTAG_TILEWIDTH, TIFF_LONG, {tw}});
        fields.push_back({TIFFTAG_TILELENGTH, TIFF_LONG, {tl}});
        chunks = ((width + tw - 1) / tw) * ((length + tl - 1) / tl);
    } else {
        const uint32_t rowsPerStrip = std::max<uint32_t>(1, length >> (shape & 7));
        fields.push_back({TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {rowsPerStrip}});
        chunks = (length + rowsPerStrip - 1) / rowsPerStrip;
    }
    const std::vector<uint8_t> file =
        wrapStrips((flags & 0x10) != 0, fields, data + 5, static_cast<uint32_t>(size - 5), chunks);

    OpenedInput input(file.data(), file.size(), (flags & 8) != 0);
    TIFF* tif = input.tif;
    if (!tif)
        return;
    const uint32_t chunkSize = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (chunkSize > kMaxDecodeBuffer)
        return;
    std::vector<uint8_t> buf(std::max<uint32_t>(chunkSize, TIFFScanlineSize(tif)) + 1);
    const int32_t part = access == 2 ? static_cast<int32_t>(chunkSize / 3 + 1) : -1;
    const auto readChunk = [&](uint32_t i) {
        const FailureReport report;
        const int32_t n = tiled ? TIFFReadEncodedTile(tif, i, buf.data(), part) : TIFFReadEncodedStrip(tif, i, buf.data(), part);
        report.check(n < 0, tiled ? "TIFFReadEncodedTile" : "TIFFReadEncodedStrip");
    };
    if (access == 1 && !tiled) {
        for (uint32_t row = 0; row < length; ++row) {
            const FailureReport report;
            report.check(TIFFReadScanline(tif, buf.data(), row, 0) < 0, "TIFFReadScanline");
        }
    } else if (access == 1) {
        uint32_t tw = 0, tl = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
        for (uint32_t y = 0; tl && y < length; y += tl)
            for (uint32_t x = 0; tw && x < width; x += tw) {
                const FailureReport report;
                report.check(TIFFReadTile(tif, buf.data(), x, y, 0, 0) < 0, "TIFFReadTile");
            }
    } else {
        for (uint32_t i = 0; i < std::min(chunks, kMaxCallsPerDirectory); ++i) {
            readChunk(i);
            if (access == 3)
                readChunk(i);
        }
    }
}

} // namespace quelva_fuzz
