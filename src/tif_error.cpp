// Error reporting: every failure of the library goes through TIFFError, which
// hands it to the installed handler (or drops it when the handler is null).
// The handler variables are atomic so that a thread replacing a handler never
// races with another one reporting.
#include "tiffiop.h"

#include <atomic>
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

std::atomic<TIFFErrorHandler> errorHandler{defaultErrorHandler};

} // namespace

extern "C" {

TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler handler) { return errorHandler.exchange(handler); }

void TIFFError(const char* module, const char* fmt, ...) {
    const TIFFErrorHandler handler = errorHandler.load();
    if (!handler)
        return;
    va_list ap;
    va_start(ap, fmt);
    handler(module, fmt, ap);
    va_end(ap);
}

} // extern "C"
