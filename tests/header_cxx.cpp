// Compiled with -pedantic -Werror: the public header must be clean C++20.
#include "quelva.h"

int quelva_header_cxx_probe() {
    constexpr TIFFDirEntry entry{TIFFTAG_IMAGEWIDTH, TIFF_LONG, 1, 100};
    return entry.de_tag + COMPRESSION_LZW;
}
