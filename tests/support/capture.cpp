/*
 * Routes library messages into the live MessageCapture: its constructor swaps in two handlers,
 * which format each message and append it through a file-wide pointer, and its destructor clears
 * that pointer before restoring the old handlers.
 */
#include "capture.h"

#include <cstdarg>
#include <cstdio>

namespace quelva_test {
namespace {

// The handler signature has no context argument, so the handlers find their target here; while it
// is null, messages are dropped.
MessageCapture* active = nullptr;

Message format(const char* module, const char* fmt, va_list ap) {
    char buf[4096];
    // Text beyond 4095 characters is cut, still null-terminated.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return Message{module ? module : "", buf};
}

void onError(const char* module, const char* fmt, va_list ap) {
    if (active)
        active->errors.push_back(format(module, fmt, ap));
}

void onWarning(const char* module, const char* fmt, va_list ap) {
    if (active)
        active->warnings.push_back(format(module, fmt, ap));
}

std::string joined(const std::vector<Message>& list) {
    if (list.empty())
        return "";
    const Message& m = list.front();
    return m.module.empty() ? m.text : m.module + ": " + m.text;
}

} // namespace

MessageCapture::MessageCapture()
    : previousError_(TIFFSetErrorHandler(onError)), previousWarning_(TIFFSetWarningHandler(onWarning)) {
    active = this;
}

MessageCapture::~MessageCapture() {
    active = nullptr;
    TIFFSetErrorHandler(previousError_);
    TIFFSetWarningHandler(previousWarning_);
}

std::string MessageCapture::firstError() const { return joined(errors); }
std::string MessageCapture::firstWarning() const { return joined(warnings); }

} // namespace quelva_test
