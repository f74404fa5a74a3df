/*
 * Common ground for the subcommands: messages on standard error, parsing of argument text, and
 * output files that appear under their final name only once they are finished. An output follows a
 * fixed order: construct PendingOutput, check ok(), write through path() or openTiff(), close the
 * writer, then commit(). Leaving early at any step lets the destructor remove the temporary file.
 * The parsers print nothing and return false on bad text, so the message is left to their caller.
 */
#include "cli.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

void report(const char* fmt, ...) {
    std::fputs("quelva: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputs(".\n", stderr);
}

bool helpShown(const std::vector<std::string>& args, const char* text) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") {
            std::fputs(text, stdout);
            return true;
        }
    return false;
}

// The temporary file lies beside the destination because rename() cannot move a file between file
// systems. mkstemp() overwrites the X's in place, hence the writable, NUL-terminated copy. On
// failure temp_ stays empty, which is the state that ok(), commit() and the destructor test for.
PendingOutput::PendingOutput(std::string destination) : destination_(std::move(destination)) {
    std::string pattern = destination_ + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        report("%s: Cannot create a temporary file beside it", destination_.c_str());
        return;
    }
    ::close(fd);
    temp_ = name.data();
}

// The caller owns the returned handle and must close it before commit(), so that everything has
// reached the file when it gets its final name.
TIFF* PendingOutput::openTiff() const {
    const int fd = ::open(temp_.c_str(), O_RDWR | O_TRUNC);
    if (fd < 0) {
        report("%s: Cannot open the temporary file beside it", destination_.c_str());
        return nullptr;
    }
    return TIFFFdOpen(fd, destination_.c_str(), "w");
}

PendingOutput::~PendingOutput() {
    if (!temp_.empty() && !committed_)
        std::remove(temp_.c_str());
}

// The umask can only be read by setting it, so it is set to 0 and put back at once; a mask of 022
// gives mode 0644. The mode changes before the rename, so the destination never shows up with the
// private one. If the rename fails, committed_ stays false and the destructor removes the file.
bool PendingOutput::commit() {
    if (temp_.empty())
        return false;
    // mkstemp made the file private; give it the permissions of a plain new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(temp_.c_str(), 0666 & ~mask);
    if (std::rename(temp_.c_str(), destination_.c_str()) != 0) {
        report("%s: Cannot rename the finished file into place", destination_.c_str());
        return false;
    }
    committed_ = true;
    return true;
}

// Only the pointer is kept, so the text behind `what` must outlive this object.
Progress::Progress(const char* what, uint32_t total)
    : what_(what), total_(total), shown_(total > 1 && ::isatty(STDERR_FILENO)) {}

Progress::~Progress() {
    if (shown_)
        std::fputs("\n", stderr);
}

void Progress::step(uint32_t done) {
    if (shown_)
        std::fprintf(stderr, "\rquelva: %s page %u of %u", what_, done, total_);
}

// Ten digits are enough for 4294967295, and even 9999999999 fits the 64-bit sum, so the range
// check can wait until after the loop. `value` is left alone on failure.
bool parseNumber(const std::string& text, uint32_t& value) {
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > 0xFFFFFFFFu)
        return false;
    value = uint32_t(v);
    return true;
}

bool parsePageList(const std::string& text, std::vector<uint32_t>& pages) {
    size_t start = 0;
    // The bound is <= so that a trailing comma, as in "1,", gives one more, empty item, which
    // parseNumber() rejects. Empty text fails in the same way.
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t dash = item.find('-');
        uint32_t first = 0, last = 0;
        if (dash == std::string::npos) {
            if (!parseNumber(item, first))
                return false;
            last = first;
        } else if (!parseNumber(item.substr(0, dash), first) || !parseNumber(item.substr(dash + 1), last)) {
            return false;
        }
        if (first == 0 || last < first || last - first > 100000)
            return false;
        for (uint32_t p = first; p <= last; p++)
            pages.push_back(p - 1);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return !pages.empty();
}

bool parseCompression(const std::string& name, Encoding& e) {
    struct Choice {
        const char* name;
        uint16_t compression;
        uint32_t group3Options;
    };
    static const Choice choices[] = {{"none", COMPRESSION_NONE, 0},          {"lzw", COMPRESSION_LZW, 0},
                                     {"packbits", COMPRESSION_PACKBITS, 0},  {"g3", COMPRESSION_CCITTFAX3, 0},
                                     {"g3-2d", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING},
                                     {"g4", COMPRESSION_CCITTFAX4, 0}};
    for (const Choice& c : choices)
        if (name == c.name) {
            e.compressionGiven = true;
            e.compression = c.compression;
            e.group3Options = c.group3Options;
            // Set for plain "g3" as well, whose options are 0, so that asking for one-dimensional
            // coding differs from not choosing any.
            e.group3OptionsGiven = c.compression == COMPRESSION_CCITTFAX3;
            return true;
        }
    return false;
}

} // namespace cli
