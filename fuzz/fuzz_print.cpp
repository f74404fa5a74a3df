// libFuzzer target: print every directory of the input (see print.h).
#include "print.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quelva_fuzz::printEveryDirectory(data, size, quelva_fuzz::optionByte(data, size));
    return 0;
}
