/* Prints the size and layout of every page of a TIFF file and the colour of
   its centre pixel, read through TIFFReadRGBAImage. Usage: read_image IN.tif */
#include "quelva.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    TIFF* tif;
    int status = 0;
    if (argc != 2) {
        fprintf(stderr, "usage: read_image IN.tif\n");
        return 2;
    }
    tif = TIFFOpen(argv[1], "r");
    if (!tif)
        return 1; /* the library has reported why */
    do {
        uint32_t width = 0, height = 0, *raster;
        uint16_t bits = 1, samples = 1, compression = COMPRESSION_NONE;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        printf("page %d: %u x %u, %u x %u-bit samples, compression %u, %s\n", TIFFCurrentDirectory(tif),
               (unsigned)width, (unsigned)height, samples, bits, compression, TIFFIsTiled(tif) ? "tiles" : "strips");
        raster = (uint32_t*)malloc((size_t)width * height * sizeof *raster);
        if (raster && TIFFReadRGBAImage(tif, width, height, raster, 1)) {
            uint32_t centre = raster[(size_t)(height / 2) * width + width / 2];
            printf("  centre pixel: red %u, green %u, blue %u\n", (unsigned)TIFFGetR(centre),
                   (unsigned)TIFFGetG(centre), (unsigned)TIFFGetB(centre));
        } else {
            status = 1;
        }
        free(raster);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return status;
}
