// libFuzzer target: read every strip, tile and scanline of the input (see
// read_data.h).
#include "read_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quelva_fuzz::readAllData(data, size, quelva_fuzz::optionByte(data, size));
    return 0;
}
