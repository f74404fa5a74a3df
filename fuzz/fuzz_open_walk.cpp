// libFuzzer target: open the input and walk every directory (see open_walk.h).
#include "open_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quelva_fuzz::openAndWalk(data, size, quelva_fuzz::optionByte(data, size));
    return 0;
}
