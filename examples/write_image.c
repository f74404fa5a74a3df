/* Writes a 256 x 128 RGB gradient as an LZW-compressed TIFF file with the
   horizontal predictor, strip by strip. Usage: write_image OUT.tif */
#include "quelva.h"

#include <stdio.h>

/* Describes the image through tags, then fills one reusable buffer with 16 rows at a time and
   hands it to the library to compress, closing the file at the end. HEIGHT must stay a multiple of
   ROWS_PER_STRIP, because the loop writes 128 / 16 = 8 full strips. */
enum { WIDTH = 256, HEIGHT = 128, ROWS_PER_STRIP = 16 };

int main(int argc, char** argv) {
    static unsigned char strip[ROWS_PER_STRIP * WIDTH * 3];
    uint32_t s, x, y;
    TIFF* tif;
    if (argc != 2) {
        fprintf(stderr, "usage: write_image OUT.tif\n");
        return 2;
    }
    tif = TIFFOpen(argv[1], "w");
    if (!tif)
        return 1; /* the library has reported why */
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, (uint32_t)WIDTH);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, (uint32_t)HEIGHT);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    /* Set after the compression, since the predictor is a field belonging to the LZW codec. */
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, (uint32_t)ROWS_PER_STRIP);
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "QUELVA write_image example");
    for (s = 0; s < HEIGHT / ROWS_PER_STRIP; s++) {
        for (y = 0; y < ROWS_PER_STRIP; y++)
            for (x = 0; x < WIDTH; x++) {
                /* Three bytes per pixel, rows packed without padding: x = 2, y = 1 starts at (256
                   + 2) * 3 = 774. */
                unsigned char* p = strip + (y * WIDTH + x) * 3;
                p[0] = (unsigned char)x;
                /* Uses the row within the whole image, so the gradient runs on across strips; the
                   last row, 127, gives 254 and still fits a byte. */
                p[1] = (unsigned char)((s * ROWS_PER_STRIP + y) * 2);
                p[2] = (unsigned char)(255 - x);
            }
        if (TIFFWriteEncodedStrip(tif, s, strip, (int32_t)sizeof strip) < 0) {
            TIFFClose(tif);
            return 1;
        }
    }
    TIFFClose(tif); /* writes the directory */
    return 0;
}
