#include "tiffiop.h"

// JPEG is a registered scheme without a codec: installing nothing leaves every
// operation on its "not implemented" placeholder, so JPEG image data is
// refused on reading and on writing alike.
int TIFFInitJPEG(TIFF*) { return 1; }
