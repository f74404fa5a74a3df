// Seed files for what the image descriptions of seeds.h cannot say: the
// colorimetry, JPEG-table, YCbCr, ink, fax and depth fields (one table per
// sample, for one and for three samples), subsampled YCbCr images with partial
// blocks in strips and tiles, and strips of the decode-only and unimplemented
// schemes (ThunderScan, NeXT, JPEG) written raw. Each is a whole file written
// by the library; fuzz/make_seeds.cpp saves them beside the others and
// tests/test_fuzz_regress.cpp runs every whole-file target over them.
#pragma once

#include "fuzz_support.h"

#include <array>
#include <string>
#include <vector>

namespace quelva_fuzz {

namespace field_seed_detail {

struct Geometry {
    uint32_t width, length;
    uint16_t bits, spp, photometric, compression;
    uint32_t rowsPerStrip; // 0: tiled
    uint32_t tileSize;     // width and length of a tile when tiled
};

inline bool setGeometry(TIFF* tif, const Geometry& g) {
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, g.width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, g.length) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, int{g.bits}) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, int{g.spp}) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, int{g.photometric}) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, int{g.compression});
    if (g.rowsPerStrip)
        return ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, g.rowsPerStrip);
    return ok && TIFFSetField(tif, TIFFTAG_TILEWIDTH, g.tileSize) && TIFFSetField(tif, TIFFTAG_TILELENGTH, g.tileSize) &&
           TIFFSetField(tif, TIFFTAG_TILEDEPTH, uint32_t{1});
}

// The fields no description carries, with one JPEG table per sample.
inline bool setRareFields(TIFF* tif, uint16_t bits) {
    static const std::array<float, 2> white = {0.3127f, 0.329f};
    static const std::array<float, 6> chromas = {0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f};
    static const std::array<float, 3> coefficients = {0.299f, 0.587f, 0.114f};
    static const std::array<float, 6> refBlackWhite = {0, 255, 128, 255, 128, 255};
    std::array<unsigned char, 64> q{};
    std::array<unsigned char, 16 + 12> huff{}; // 12 codes: one of length 2, five of 3, ...
    for (uint32_t i = 0; i < q.size(); ++i)
        q[i] = static_cast<unsigned char>(1 + i);
    const std::array<unsigned char, 16> counts = {0, 1, 5, 1, 1, 1, 1, 1, 1};
    std::copy(counts.begin(), counts.end(), huff.begin());
    for (uint32_t i = 0; i < 12; ++i)
        huff[16 + i] = static_cast<unsigned char>(i);
    std::array<unsigned char*, 4> qTables{}, hTables{};
    qTables.fill(q.data());
    hTables.fill(huff.data());
    std::vector<uint16_t> transfer(size_t{1} << bits);
    for (size_t i = 0; i < transfer.size(); ++i)
        transfer[i] = static_cast<uint16_t>(i * 65535 / (transfer.size() - 1));
    uint16_t* t = transfer.data();
    return TIFFSetField(tif, TIFFTAG_WHITEPOINT, white.data()) &&
           TIFFSetField(tif, TIFFTAG_PRIMARYCHROMATICITIES, chromas.data()) &&
           TIFFSetField(tif, TIFFTAG_YCBCRCOEFFICIENTS, coefficients.data()) &&
           TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, refBlackWhite.data()) &&
           TIFFSetField(tif, TIFFTAG_TRANSFERFUNCTION, t, t, t) &&
           TIFFSetField(tif, TIFFTAG_JPEGQTABLES, qTables.data()) &&
           TIFFSetField(tif, TIFFTAG_JPEGDCTABLES, hTables.data()) &&
           TIFFSetField(tif, TIFFTAG_JPEGACTABLES, hTables.data()) && TIFFSetField(tif, TIFFTAG_JPEGPROC, 1) &&
           TIFFSetField(tif, TIFFTAG_JPEGRESTARTINTERVAL, 4) && TIFFSetField(tif, TIFFTAG_HALFTONEHINTS, 16, 240) &&
           TIFFSetField(tif, TIFFTAG_DOTRANGE, 0, 255) && TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK) &&
           TIFFSetField(tif, TIFFTAG_INKNAMES, "cyan") && TIFFSetField(tif, TIFFTAG_TARGETPRINTER, "proof") &&
           TIFFSetField(tif, TIFFTAG_THRESHHOLDING, 2) && TIFFSetField(tif, TIFFTAG_XPOSITION, 1.5) &&
           TIFFSetField(tif, TIFFTAG_YPOSITION, 2.25) && TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, 1) &&
           TIFFSetField(tif, TIFFTAG_IMAGEDEPTH, uint32_t{1}) && TIFFSetField(tif, TIFFTAG_BADFAXLINES, uint32_t{2}) &&
           TIFFSetField(tif, TIFFTAG_CLEANFAXDATA, 1) &&
           TIFFSetField(tif, TIFFTAG_CONSECUTIVEBADFAXLINES, uint32_t{1}) &&
           TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, uint32_t{0});
}

inline bool setYCbCrFields(TIFF* tif, uint16_t h, uint16_t v, uint16_t positioning) {
    static const std::array<float, 6> refBlackWhite = {16, 235, 128, 240, 128, 240};
    return TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, int{h}, int{v}) &&
           TIFFSetField(tif, TIFFTAG_YCBCRPOSITIONING, int{positioning}) &&
           TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, refBlackWhite.data());
}

// Every strip or tile, encoded from a ramp, or written raw as `raw` when given.
inline bool writeData(TIFF* tif, const std::vector<uint8_t>& raw) {
    const bool tiled = TIFFIsTiled(tif);
    const uint32_t units = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const int32_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (size <= 0)
        return false;
    std::vector<uint8_t> ramp(static_cast<size_t>(size));
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<uint8_t>(i * 7 + i / 13);
    std::vector<uint8_t> data = raw.empty() ? ramp : raw;
    const auto n = static_cast<int32_t>(data.size());
    for (uint32_t u = 0; u < units; ++u) {
        const int32_t written = raw.empty()
                                    ? (tiled ? TIFFWriteEncodedTile(tif, u, data.data(), n)
                                             : TIFFWriteEncodedStrip(tif, u, data.data(), n))
                                    : (tiled ? TIFFWriteRawTile(tif, u, data.data(), n)
                                             : TIFFWriteRawStrip(tif, u, data.data(), n));
        if (written < 0)
            return false;
    }
    return true;
}

struct FieldSeed {
    std::string name;
    Geometry geometry;
    bool rareFields;
    std::array<uint16_t, 3> ycbcr; // horizontal and vertical subsampling, positioning; 0: not YCbCr
    std::vector<uint8_t> raw;
};

// ThunderScan, four rows of 16 pixels: raw pixels, runs, 2- and 3-bit deltas
// with their codes that make no pixel.
inline const std::vector<uint8_t> kThunderStrip = {0xC5, 0x4E, 0x0C, 0xC9, 0x9C, 0x87,
                                                   0x0D, 0xCF, 0x0F, 0x55, 0xAA, 0x0B};
// NeXT, rows of 16 2-bit pixels: a literal row, a literal span, and two rows
// of runs.
inline const std::vector<uint8_t> kNeXTStrip = {0x00, 0x1B, 0xE4, 0x40, 0x00, 0x40, 0x00, 0x01, 0x00,
                                                0x02, 0x5A, 0xF0, 0x87, 0x09, 0xCF, 0x41};
inline const std::vector<uint8_t> kJPEGStrip = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x10, 0xFF, 0xD9};

inline std::vector<FieldSeed> fieldSeeds() {
    constexpr uint16_t grey = PHOTOMETRIC_MINISBLACK;
    std::vector<FieldSeed> seeds = {
        {"grey8-rare-fields", {16, 8, 8, 1, grey, COMPRESSION_NONE, 8, 0}, true, {}, {}},
        {"rgb8-rare-fields-tiled", {40, 20, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, 16}, true, {}, {}},
        {"cmyk8-rare-fields", {12, 6, 8, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_PACKBITS, 3, 0}, true, {}, {}},
        {"thunderscan", {16, 8, 4, 1, grey, COMPRESSION_THUNDERSCAN, 4, 0}, false, {}, kThunderStrip},
        {"next", {16, 8, 2, 1, grey, COMPRESSION_NEXT, 4, 0}, false, {}, kNeXTStrip},
        {"jpeg", {16, 8, 8, 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 8, 0}, true, {2, 2, 1}, kJPEGStrip},
    };
    // YCbCr: every subsampling, with partial blocks at the right and bottom.
    for (const auto& [h, v] : std::array<std::array<uint16_t, 2>, 5>{{{1, 1}, {2, 1}, {2, 2}, {4, 2}, {4, 4}}})
        for (bool tiled : {false, true}) {
            const std::string name = "ycbcr-" + std::to_string(h) + "x" + std::to_string(v) + (tiled ? "-tiles" : "");
            const Geometry g{21, 19, 8, 3, PHOTOMETRIC_YCBCR, static_cast<uint16_t>(tiled ? COMPRESSION_NONE : COMPRESSION_LZW),
                             tiled ? 0u : 8u, 16};
            seeds.push_back({name, g, false, {h, v, static_cast<uint16_t>(tiled ? 2 : 1)}, {}});
        }
    return seeds;
}

inline bool writeSeed(const FieldSeed& s, MemoryFile& file) {
    TIFF* tif = file.open(s.name.c_str(), "w");
    if (!tif)
        return false;
    bool ok = setGeometry(tif, s.geometry);
    if (ok && s.rareFields)
        ok = setRareFields(tif, s.geometry.bits);
    if (ok && s.ycbcr[0])
        ok = setYCbCrFields(tif, s.ycbcr[0], s.ycbcr[1], s.ycbcr[2]);
    ok = ok && writeData(tif, s.raw) && TIFFWriteDirectory(tif);
    TIFFClose(tif);
    return ok;
}

} // namespace field_seed_detail

struct FieldSeedFile {
    std::string name;
    std::vector<uint8_t> bytes; // empty when the library failed to write it
};

inline std::vector<FieldSeedFile> fieldSeedFiles() {
    using namespace field_seed_detail;
    std::vector<FieldSeedFile> files;
    for (const FieldSeed& s : fieldSeeds()) {
        MemoryFile file;
        files.push_back({s.name, writeSeed(s, file) ? file.bytes() : std::vector<uint8_t>{}});
    }
    return files;
}

} // namespace quelva_fuzz
