// Tile geometry: which tile holds a pixel, how many tiles a plane has, and the
// byte sizes of a tile and of one row of a tile.
//
// Tiles of one plane are numbered across, then down, then through the depth:
// in a 100 x 50 image of 32 x 32 tiles there are 4 tiles across and 2 down,
// and pixel (40, 10) lies in tile 1, pixel (99, 49) in tile 7. With separate
// planes the tiles of plane s follow all those of plane s - 1. A tile
// dimension of 0xFFFFFFFF spans the image in that direction; only the tile
// numbering and counting translate it, the sizes use the dimensions as stored.
#include "tiffiop.h"

#include <algorithm>

namespace {

constexpr uint32_t kWholeImage = 0xFFFFFFFF;

uint32_t spanOrStored(uint32_t tileDim, uint32_t imageDim) { return tileDim == kWholeImage ? imageDim : tileDim; }

bool tileRowSize(TIFF* tif, uint32_t& size) {
    const TIFFDirectory& td = tif->tif_dir;
    size = 0;
    if (td.td_tilelength == 0 || td.td_tilewidth == 0)
        return true;
    quelva::CheckedSize c(tif, "TIFFTileRowSize");
    uint32_t bits = c.mul(td.td_tilewidth, td.td_bitspersample);
    if (td.td_planarconfig == PLANARCONFIG_CONTIG)
        bits = c.mul(bits, td.td_samplesperpixel);
    size = bits / 8 + (bits % 8 != 0 ? 1 : 0);
    return c.ok();
}

} // namespace

bool TIFFVTileSizeChecked(TIFF* tif, uint32_t nrows, uint32_t& size) {
    const TIFFDirectory& td = tif->tif_dir;
    size = 0;
    if (td.td_tilelength == 0 || td.td_tilewidth == 0 || td.td_tiledepth == 0)
        return true;
    uint32_t plane = 0;
    if (td.td_planarconfig == PLANARCONFIG_CONTIG && td.td_photometric == PHOTOMETRIC_YCBCR) {
        if (!TIFFYCbCrDataSize(tif, td.td_tilewidth, nrows, plane, "TIFFVTileSize"))
            return false;
    } else {
        uint32_t rowSize = 0;
        if (!tileRowSize(tif, rowSize))
            return false;
        quelva::CheckedSize c(tif, "TIFFVTileSize");
        plane = c.mul(nrows, rowSize);
        if (!c.ok())
            return false;
    }
    quelva::CheckedSize c(tif, "TIFFVTileSize");
    size = c.mul(plane, td.td_tiledepth);
    return c.ok();
}

void TIFFTileOrigin(const TIFF* tif, uint32_t tile, uint32_t& row, uint32_t& col) {
    const TIFFDirectory& td = tif->tif_dir;
    const uint32_t xpt = td.td_tilewidth ? quelva::howMany(td.td_imagewidth, td.td_tilewidth) : 0;
    const uint32_t ypt = td.td_tilelength ? quelva::howMany(td.td_imagelength, td.td_tilelength) : 0;
    if (xpt == 0 || ypt == 0) {
        row = col = 0;
        return;
    }
    // Both lie inside the image (a tile dimension spanning the image gives
    // one tile that way, at 0), so they fit.
    row = ((tile / xpt) % ypt) * td.td_tilelength;
    col = (tile % xpt) * td.td_tilewidth;
}

extern "C" {

uint32_t TIFFComputeTile(TIFF* tif, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
    const TIFFDirectory& td = tif->tif_dir;
    if (td.td_imagedepth == 1)
        z = 0;
    const uint32_t dx = spanOrStored(td.td_tilewidth, td.td_imagewidth);
    const uint32_t dy = spanOrStored(td.td_tilelength, td.td_imagelength);
    const uint32_t dz = spanOrStored(td.td_tiledepth, td.td_imagedepth);
    if (dx == 0 || dy == 0 || dz == 0)
        return 1;
    const uint64_t xpt = quelva::howMany(td.td_imagewidth, dx);
    const uint64_t ypt = quelva::howMany(td.td_imagelength, dy);
    const uint64_t zpt = quelva::howMany(td.td_imagedepth, dz);
    const uint64_t slice = xpt * ypt;
    uint64_t tile = slice * (z / dz) + xpt * (y / dy) + x / dx;
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE)
        tile += slice * zpt * sample;
    else
        tile += sample;
    // A number beyond 32 bits stays beyond every tile rather than wrapping
    // onto another one.
    return static_cast<uint32_t>(std::min<uint64_t>(tile, UINT32_MAX));
}

int TIFFCheckTile(TIFF* tif, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
    const TIFFDirectory& td = tif->tif_dir;
    if (x >= td.td_imagewidth) {
        TIFFError(tif->tif_name, "Col %d out of range, max %d", x, td.td_imagewidth);
        return 0;
    }
    if (y >= td.td_imagelength) {
        TIFFError(tif->tif_name, "Row %d out of range, max %d", y, td.td_imagelength);
        return 0;
    }
    if (z >= td.td_imagedepth) {
        TIFFError(tif->tif_name, "Depth %d out of range, max %d", z, td.td_imagedepth);
        return 0;
    }
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE && sample >= td.td_samplesperpixel) {
        TIFFError(tif->tif_name, "Sample %d out of range, max %d", sample, td.td_samplesperpixel);
        return 0;
    }
    return 1;
}

uint32_t TIFFNumberOfTiles(TIFF* tif) {
    const TIFFDirectory& td = tif->tif_dir;
    const uint32_t dx = spanOrStored(td.td_tilewidth, td.td_imagewidth);
    const uint32_t dy = spanOrStored(td.td_tilelength, td.td_imagelength);
    const uint32_t dz = spanOrStored(td.td_tiledepth, td.td_imagedepth);
    if (dx == 0 || dy == 0 || dz == 0)
        return 0;
    quelva::CheckedSize c(tif, "TIFFNumberOfTiles");
    return c.mul(c.mul(quelva::howMany(td.td_imagewidth, dx), quelva::howMany(td.td_imagelength, dy)),
                 quelva::howMany(td.td_imagedepth, dz));
}

uint32_t TIFFTileRowSize(TIFF* tif) {
    uint32_t size = 0;
    return tileRowSize(tif, size) ? size : 0;
}

uint32_t TIFFVTileSize(TIFF* tif, uint32_t nrows) {
    uint32_t size = 0;
    return TIFFVTileSizeChecked(tif, nrows, size) ? size : 0;
}

uint32_t TIFFTileSize(TIFF* tif) { return TIFFVTileSize(tif, tif->tif_dir.td_tilelength); }

} // extern "C"
