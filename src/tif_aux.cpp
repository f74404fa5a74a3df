// Field queries with defaults, and the checked size arithmetic shared by the
// modules that compute sizes from file or caller values.
#include "tiffiop.h"

namespace quelva {

uint32_t multiply32(TIFF* tif, uint32_t a, uint32_t b, const char* where) {
    uint32_t r = 0;
    if (!checkedMul(a, b, r)) {
        TIFFError(tif ? tif->tif_name : nullptr, "Integer overflow in %s", where);
        return 0;
    }
    return r;
}

uint32_t add32(TIFF* tif, uint32_t a, uint32_t b, const char* where) {
    uint32_t r = 0;
    if (!checkedAdd(a, b, r)) {
        TIFFError(tif ? tif->tif_name : nullptr, "Integer overflow in %s", where);
        return 0;
    }
    return r;
}

} // namespace quelva
