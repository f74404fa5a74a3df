/* Compiled with -std=c99 -pedantic -Werror: the public header must be plain C. */
#include "quelva.h"

int quelva_header_c99_probe(void);
int quelva_header_c99_probe(void) {
    TIFFDirEntry entry = {TIFFTAG_IMAGEWIDTH, TIFF_LONG, 1, 100};
    return (int)entry.de_tag + COMPRESSION_LZW + (int)sizeof(TIFFHeader);
}
