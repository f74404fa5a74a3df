// libFuzzer target: the input as PackBits strips of a small image, read
// through the public interface (see strip_input.h for how the input chooses
// the image).
#include "strip_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quelva_fuzz::decodeStrips(COMPRESSION_PACKBITS, data, size);
    return 0;
}
