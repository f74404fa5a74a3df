// Captures the library's error and warning messages for the lifetime of the
// object, restoring the previous handlers afterwards.
#pragma once

#include "quelva.h"

#include <string>
#include <vector>

namespace quelva_test {

struct Message {
    std::string module; // empty when the library passed a null module
    std::string text;   // the expanded message, without the handler's ".\n"
};

class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    std::vector<Message> errors;
    std::vector<Message> warnings;

    // "module: text" of the first error or warning, or "" when there is none.
    std::string firstError() const;
    std::string firstWarning() const;
    void clear() { errors.clear(); warnings.clear(); }

private:
    TIFFErrorHandler previousError_;
    TIFFErrorHandler previousWarning_;
};

} // namespace quelva_test
