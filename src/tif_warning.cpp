// Warning reporting: every tolerated oddity goes through TIFFWarning, which
// hands it to the installed handler (or drops it when the handler is null).
#include "tiffiop.h"

#include <atomic>
#include <cstdarg>

namespace {

// Prints "module: Warning, message.\n" on the standard error stream; without a
// module the line starts with "Warning, ".
void defaultWarningHandler(const char* module, const char* fmt, va_list ap) {
    quelva::printMessage("Warning, ", module, fmt, ap);
}

std::atomic<TIFFErrorHandler> warningHandler{defaultWarningHandler};

} // namespace

extern "C" {

TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler handler) { return warningHandler.exchange(handler); }

void TIFFWarning(const char* module, const char* fmt, ...) {
    const TIFFErrorHandler handler = warningHandler.load();
    if (!handler)
        return;
    va_list ap;
    va_start(ap, fmt);
    handler(module, fmt, ap);
    va_end(ap);
}

} // extern "C"
