// libFuzzer target: the input as Group 3 (1-D, or 2-D when the input asks)
// strips or tiles of a bilevel image, read through the public interface (see
// ccitt_input.h for how the input chooses the image).
#include "ccitt_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quelva_fuzz::decodeCcitt(COMPRESSION_CCITTFAX3, data, size);
    return 0;
}
