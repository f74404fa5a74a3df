// Warning reporting: every tolerated oddity goes through TIFFWarning, which
// hands it to the installed handler (or drops it when the handler is null).
#include "tiffiop.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Prints "module: Warning, message.\n" on the standard error stream; without a
// module the line starts with "Warning, ".
void defaultWarningHandler(const char* module, const char* fmt, va_list ap) {
    if (module)
        std::fprintf(stderr, "%s: ", module);
    std::fprintf(stderr, "Warning, ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, ".\n");
}

TIFFErrorHandler warningHandler = defaultWarningHandler;

} // namespace

extern "C" {

TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler handler) {
    TIFFErrorHandler previous = warningHandler;
    warningHandler = handler;
    return previous;
}

void TIFFWarning(const char* module, const char* fmt, ...) {
    if (!warningHandler)
        return;
    va_list ap;
    va_start(ap, fmt);
    warningHandler(module, fmt, ap);
    va_end(ap);
}

} // extern "C"
