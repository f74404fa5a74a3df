// Error reporting: every failure of the library goes through TIFFError, which
// hands it to the installed handler (or drops it when the handler is null).
#include "tiffiop.h"

#include <cstdarg>
#include <cstdio>

namespace quelva {

void printMessage(const char* label, const char* module, const char* fmt, va_list ap) {
    // One locked stream, so that lines of different threads never interleave.
    flockfile(stderr);
    if (module)
        std::fprintf(stderr, "%s: ", module);
    std::fputs(label, stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputs(".\n", stderr);
    funlockfile(stderr);
}

} // namespace quelva

namespace {

// Prints "module: message.\n" on the standard error stream; without a module
// the line starts with the message itself.
void defaultErrorHandler(const char* module, const char* fmt, va_list ap) {
    quelva::printMessage("", module, fmt, ap);
}

constinit quelva::MessageChannel errors{defaultErrorHandler};

} // namespace

extern "C" {

TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler handler) { return errors.replace(handler); }

void TIFFError(const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    errors.deliver(module, fmt, ap);
    va_end(ap);
}

} // extern "C"
