// Error reporting: every failure of the library goes through TIFFError, which
// hands it to the installed handler (or drops it when the handler is null).
#include "tiffiop.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Prints "module: message.\n" on the standard error stream; without a module
// the line starts with the message itself.
void defaultErrorHandler(const char* module, const char* fmt, va_list ap) {
    if (module)
        std::fprintf(stderr, "%s: ", module);
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, ".\n");
}

TIFFErrorHandler errorHandler = defaultErrorHandler;

} // namespace

extern "C" {

TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler handler) {
    TIFFErrorHandler previous = errorHandler;
    errorHandler = handler;
    return previous;
}

void TIFFError(const char* module, const char* fmt, ...) {
    if (!errorHandler)
        return;
    va_list ap;
    va_start(ap, fmt);
    errorHandler(module, fmt, ap);
    va_end(ap);
}

} // extern "C"
