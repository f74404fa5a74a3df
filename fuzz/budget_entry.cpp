// The libFuzzer entry point of every target: runs the target's own entry
// (renamed QuelvaFuzzTarget by fuzz/CMakeLists.txt) and then checks what the
// library allocated for the input against its budget, and that it gave all of
// it back.
//
// The budget is 8 MiB plus 128 bytes per input byte, held at once. The fixed
// part covers what any image may need whatever its size: codec states and
// tables (the LZW tables are a few tens of KiB), 16-bit colour maps and
// transfer functions (3 x 65536 entries, 384 KiB each), a row of state for
// the widest CCITT row and the printer's and RGBA reader's tables. The part
// per input byte covers what grows with the file: raw strip buffers (at most
// the file) and directory arrays (at most 4 bytes kept per byte of file). The
// RGBA reader decodes a block above 4 MiB in pieces of rows of at most 2 MiB,
// and a single row above 4 MiB only into a raster that wide or when the
// stored bytes back it at 64 decoded bytes each. Every request counts,
// granted or not. So a 4 KB file may make the library hold 8.5 MiB, and no
// more, whatever it declares.
#include "tiffiop.h"

#include <cstdio>
#include <cstdlib>

extern "C" int QuelvaFuzzTarget(const uint8_t* data, size_t size);

namespace {

constexpr uint64_t kFixedBudget = 8u << 20;
constexpr uint64_t kBudgetPerInputByte = 128;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quelva::resetAllocationPeak();
    const quelva::AllocationCount before = quelva::allocationCount();
    QuelvaFuzzTarget(data, size);
    const quelva::AllocationCount after = quelva::allocationCount();
    const uint64_t budget = kFixedBudget + kBudgetPerInputByte * size;
    if (after.peak - before.held > budget) {
        std::fprintf(stderr, "quelva fuzz finding: the library held %llu bytes at once for an input of %zu bytes "
                             "(budget %llu)\n",
                     static_cast<unsigned long long>(after.peak - before.held), size,
                     static_cast<unsigned long long>(budget));
        std::abort();
    }
    if (after.held != before.held) {
        std::fprintf(stderr, "quelva fuzz finding: the library still holds %lld bytes after the input\n",
                     static_cast<long long>(after.held) - static_cast<long long>(before.held));
        std::abort();
    }
    return 0;
}
