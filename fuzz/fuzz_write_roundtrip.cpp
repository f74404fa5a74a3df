// libFuzzer target: write the images the input describes and read them back
// (see write_roundtrip.h).
#include "write_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quelva_fuzz::writeAndReadBack(data, size);
    return 0;
}
