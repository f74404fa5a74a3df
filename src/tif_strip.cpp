// Strip geometry: which strip holds a row, how many strips a plane has, and
// how many bytes a strip of n rows occupies when uncompressed.
//
// Strips of one plane are numbered from 0 at the top; with separate planes
// the strips of plane s follow all those of plane s - 1. RowsPerStrip
// 0xFFFFFFFF (the default) means one strip holds the whole plane.
//
// Subsampled YCbCr data (contiguous) is stored in blocks of h x v luma
// samples followed by one Cb and one Cr sample, so a strip holds
// rows x scanline luma bytes plus two bytes per block; for example a 5-pixel
// row with 2 x 2 subsampling pads to 6 luma bytes, and 3 rows pad to 4: 24
// luma bytes in 6 blocks, 36 bytes in all.
#include "tiffiop.h"

#include <algorithm>

namespace {

constexpr uint32_t kWholeImage = 0xFFFFFFFF;

uint32_t clampTo32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

} // namespace

bool TIFFYCbCrDataSize(TIFF* tif, uint32_t width, uint32_t nrows, uint32_t& size, const char* where) {
    const TIFFDirectory& td = tif->tif_dir;
    const uint32_t h = td.td_ycbcrsubsampling[0];
    const uint32_t v = td.td_ycbcrsubsampling[1];
    if (h == 0 || v == 0) {
        TIFFError(tif->tif_name, "Invalid YCbCr subsampling %u x %u", h, v);
        return false;
    }
    quelva::CheckedSize c(tif, where);
    const uint32_t bits = c.mul(c.mul(quelva::howMany(width, h), h), td.td_bitspersample);
    const uint32_t scanline = bits / 8 + (bits % 8 != 0 ? 1 : 0);
    const uint32_t samplingArea = h * v; // at most 65535^2: fits
    const uint32_t luma = c.mul(c.mul(quelva::howMany(nrows, v), v), scanline);
    size = c.add(luma, c.mul(2, luma / samplingArea));
    return c.ok();
}

bool TIFFVStripSizeChecked(TIFF* tif, uint32_t nrows, uint32_t& size) {
    const TIFFDirectory& td = tif->tif_dir;
    if (nrows == kWholeImage)
        nrows = td.td_imagelength;
    if (td.td_planarconfig == PLANARCONFIG_CONTIG && td.td_photometric == PHOTOMETRIC_YCBCR)
        return TIFFYCbCrDataSize(tif, td.td_imagewidth, nrows, size, "TIFFVStripSize");
    quelva::CheckedSize c(tif, "TIFFVStripSize");
    size = c.mul(nrows, TIFFScanlineSize(tif));
    return c.ok();
}

extern "C" {

uint32_t TIFFComputeStrip(TIFF* tif, uint32_t row, uint16_t sample) {
    const TIFFDirectory& td = tif->tif_dir;
    uint64_t strip = row / td.td_rowsperstrip; // never 0: the field setter refuses it
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE) {
        if (sample >= td.td_samplesperpixel) {
            TIFFError(tif->tif_name, "%d: Sample out of range, max %d", sample, td.td_samplesperpixel);
            return 0;
        }
        strip += static_cast<uint64_t>(sample) * td.td_stripsperimage;
    }
    // A number beyond 32 bits stays beyond every strip rather than wrapping
    // onto another one.
    return clampTo32(strip);
}

uint32_t TIFFNumberOfStrips(TIFF* tif) {
    const TIFFDirectory& td = tif->tif_dir;
    if (td.td_rowsperstrip == kWholeImage)
        return td.td_imagelength != 0 ? 1 : 0;
    return quelva::howMany(td.td_imagelength, td.td_rowsperstrip);
}

uint32_t TIFFVStripSize(TIFF* tif, uint32_t nrows) {
    uint32_t size = 0;
    return TIFFVStripSizeChecked(tif, nrows, size) ? size : 0;
}

uint32_t TIFFStripSize(TIFF* tif) { return TIFFVStripSize(tif, tif->tif_dir.td_rowsperstrip); }

} // extern "C"
