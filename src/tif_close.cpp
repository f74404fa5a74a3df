// Ending the life of a handle, and the library's version banner.
#include "tiffiop.h"

#include <fcntl.h>

namespace {

constexpr char kBanner[] = "QUELVA, Version 3.2 BETA\n"
                           "Reads and writes TIFF (version 42) image files.\n";

} // namespace

const char* TIFFVersionBanner() { return kBanner; }

extern "C" {

const char* TIFFGetVersion(void) { return TIFFVersionBanner(); }

void TIFFClose(TIFF* tif) {
    if (!tif)
        return;
    const bool writable = tif->tif_mode != O_RDONLY;
    // A failed flush has been reported where it was detected; the handle is
    // released all the same.
    if (writable)
        (void)TIFFFlush(tif);
    if (tif->tif_cleanup)
        tif->tif_cleanup(tif);
    TIFFFreeDirectory(tif);
    TIFFFreeDirList(tif);
    if (tif->tif_rawdata && (tif->tif_flags & TIFF_MYBUFFER))
        _TIFFfree(tif->tif_rawdata);
    tif->tif_rawdata = nullptr;
    if ((tif->tif_flags & TIFF_MAPPED) && tif->tif_unmapproc)
        tif->tif_unmapproc(tif->tif_clientdata, tif->tif_base, tif->tif_size);
    // The host may only now report that written data did not reach the file.
    if (tif->tif_closeproc(tif->tif_clientdata) != 0 && writable)
        TIFFError(tif->tif_name, "Error closing file");
    _TIFFfree(tif);
}

} // extern "C"
