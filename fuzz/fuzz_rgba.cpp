// libFuzzer target: open the input as a file, convert every directory with
// TIFFReadRGBAImage (see rgba_input.h for how the input chooses the call).
#include "rgba_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quelva_fuzz::convertEveryDirectory(data, size);
    return 0;
}
