/* Opens the TIFF file named on the command line and prints every directory the
   library finds; with no argument it first writes a small sample image,
   quelva-demo.tif, and then prints that. */
#include "quelva.h"

#include <stdio.h>
#include <stdlib.h>

static int writeSample(const char* path) {
    enum { W = 64, H = 48 };
    unsigned char row[W];
    TIFF* tif = TIFFOpen(path, "w");
    uint32_t x, y;
    if (!tif)
        return 0;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)W);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)H);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, (uint32_t)16);
    TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "QUELVA sample: a grey gradient");
    for (y = 0; y < H; y++) {
        for (x = 0; x < W; x++)
            row[x] = (unsigned char)((x * 4 + y * 2) & 0xFF);
        if (TIFFWriteScanline(tif, row, y, 0) < 0) {
            TIFFClose(tif);
            return 0;
        }
    }
    TIFFClose(tif);
    printf("wrote %s (%dx%d, 8-bit grey)\n", path, W, H);
    return 1;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "quelva-demo.tif";
    TIFF* tif;
    if (argc < 2 && !writeSample(path))
        return 1;
    tif = TIFFOpen(path, "r");
    if (!tif)
        return 1;
    do {
        printf("Directory %d:\n", TIFFCurrentDirectory(tif));
        TIFFPrintDirectory(tif, stdout, 0);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return 0;
}
