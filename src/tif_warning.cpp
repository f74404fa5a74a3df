// Warning reporting: every tolerated oddity goes through TIFFWarning, which
// hands it to the installed handler (or drops it when the handler is null).
#include "tiffiop.h"

#include <cstdarg>

namespace {

// Prints "module: Warning, message.\n" on the standard error stream; without a
// module the line starts with "Warning, ".
void defaultWarningHandler(const char* module, const char* fmt, va_list ap) {
    quelva::printMessage("Warning, ", module, fmt, ap);
}

constinit quelva::MessageChannel warnings{defaultWarningHandler};

} // namespace

extern "C" {

TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler handler) { return warnings.replace(handler); }

void TIFFWarning(const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    warnings.deliver(module, fmt, ap);
    va_end(ap);
}

} // extern "C"
