// Pushing pending output to the file without closing it.
#include "tiffiop.h"

#include <fcntl.h>

extern "C" {

int TIFFFlushData(TIFF* tif) {
    if (!(tif->tif_flags & TIFF_BEENWRITING))
        return 0;
    // A codec with nothing to finish keeps the strip open, so its scanlines
    // go on after the flush; one that finishes its strip here ends it.
    if ((tif->tif_flags & TIFF_POSTENCODE) && tif->tif_postencode) {
        tif->tif_flags &= ~TIFF_POSTENCODE;
        if (!tif->tif_postencode(tif))
            return 0;
    }
    return TIFFFlushData1(tif);
}

int TIFFFlush(TIFF* tif) {
    if (tif->tif_mode == O_RDONLY)
        return 1;
    // No image data written since the directory was started means nothing to
    // flush, and the directory is not written either.
    if (!TIFFFlushData(tif))
        return 0;
    if ((tif->tif_flags & TIFF_DIRTYDIRECT) && !TIFFWriteDirectory(tif))
        return 0;
    return 1;
}

} // extern "C"
