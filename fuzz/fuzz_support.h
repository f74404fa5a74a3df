// What the whole-library fuzz targets share: an in-memory file behind the
// eight client procedures of TIFFClientOpen, handlers that count messages
// instead of printing them, the bounds that keep one input's work and the
// harness's own buffers small, and the way a broken property is reported.
//
// The targets live in headers (open_walk.h, read_data.h, print.h,
// write_roundtrip.h) so that the libFuzzer executables and the replay test of
// the normal suite (tests/test_fuzz_regress.cpp) run the same code.
#pragma once

#include "tiffiop.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quelva_fuzz {

// ---- Findings ----------------------------------------------------------------

// A property of the library that does not hold for an input. The fuzz
// executables abort, so that libFuzzer keeps the input; the replay test
// records a test failure instead and goes on with the next file.
using FindingHandler = void (*)(const char* message);

[[noreturn]] inline void abortOnFinding(const char* message) {
    std::fprintf(stderr, "quelva fuzz finding: %s\n", message);
    std::abort();
}

inline FindingHandler& findingHandler() {
    static FindingHandler handler = abortOnFinding;
    return handler;
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline void finding(const char* fmt, ...) {
    char message[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    findingHandler()(message);
}

// ---- Messages --------------------------------------------------------------------

// Errors and warnings are counted, not printed: a fuzz run must stay quiet,
// and a call that fails must have reported why.
struct MessageCount {
    static unsigned& errors() {
        static unsigned n = 0;
        return n;
    }
    // The latest error as "module: text", for the report of a finding.
    static char* lastError() {
        static char text[256] = "";
        return text;
    }
    static void onError(const char* module, const char* fmt, va_list ap) {
        ++errors();
        const int n = std::snprintf(lastError(), 256, "%s: ", module ? module : "");
        std::vsnprintf(lastError() + std::clamp(n, 0, 255), static_cast<size_t>(256 - std::clamp(n, 0, 255)), fmt, ap);
    }
    static void onWarning(const char*, const char*, va_list) {}
    static void install() {
        TIFFSetErrorHandler(onError);
        TIFFSetWarningHandler(onWarning);
    }
};

// Checks that a call that failed reported at least one error.
class FailureReport {
public:
    FailureReport() : before_(MessageCount::errors()) {}
    void check(bool failed, const char* call) const {
        if (failed && MessageCount::errors() == before_)
            finding("%s failed without reporting an error", call);
    }

private:
    unsigned before_;
};

// ---- Bounds of one input -----------------------------------------------------------

// Inputs above this size are not looked at: they only slow the campaign down.
inline constexpr size_t kMaxInput = 1u << 20;
// The largest buffer the harness hands the library for one decoded strip,
// tile or scanline; a larger one is read in part (a strip or tile) or not at
// all (a scanline, a whole tile).
inline constexpr uint32_t kMaxDecodeBuffer = 4u << 20;
// Calls per directory of each kind (strips, tiles, scanlines), so that an
// image declaring millions of strips or rows cannot turn one input into a hang.
inline constexpr uint32_t kMaxCallsPerDirectory = 2048;
// Directories looked at per input; a chain is otherwise only bounded by the
// file's size (each directory takes at least 6 bytes).
inline constexpr int kMaxDirectories = 256;

// ---- The in-memory file ---------------------------------------------------------------

// A file in memory, readable and writable, optionally mapped. Writes beyond
// the end zero-fill the gap; reads beyond it return short counts. Writes that
// would make it larger than kMaxFile fail, as a full disk would.
class MemoryFile {
public:
    static constexpr uint32_t kMaxFile = 64u << 20;

    MemoryFile() = default;
    MemoryFile(const uint8_t* data, size_t size, bool mappable) : bytes_(data, data + size), mappable_(mappable) {}

    TIFF* open(const char* name, const char* mode) {
        pos_ = 0;
        return TIFFClientOpen(name, mode, this, read, write, seek, close, size, map, unmap);
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    void setMappable(bool mappable) { mappable_ = mappable; }

private:
    static MemoryFile& of(thandle_t h) { return *static_cast<MemoryFile*>(h); }
    uint32_t length() const { return static_cast<uint32_t>(bytes_.size()); }

    static int32_t read(thandle_t h, void* buf, int32_t n) {
        MemoryFile& f = of(h);
        if (n < 0)
            return -1;
        const uint32_t avail = f.pos_ < f.length() ? f.length() - f.pos_ : 0;
        const uint32_t take = std::min(avail, static_cast<uint32_t>(n));
        if (take)
            std::memcpy(buf, f.bytes_.data() + f.pos_, take);
        f.pos_ += take;
        return static_cast<int32_t>(take);
    }
    static int32_t write(thandle_t h, void* buf, int32_t n) {
        MemoryFile& f = of(h);
        if (n < 0 || uint64_t{f.pos_} + static_cast<uint32_t>(n) > kMaxFile)
            return -1;
        const uint32_t end = f.pos_ + static_cast<uint32_t>(n);
        if (end > f.length())
            f.bytes_.resize(end, 0);
        if (n)
            std::memcpy(f.bytes_.data() + f.pos_, buf, static_cast<uint32_t>(n));
        f.pos_ = end;
        return n;
    }
    static uint32_t seek(thandle_t h, uint32_t off, int whence) {
        MemoryFile& f = of(h);
        const int64_t base = whence == TIFF_SEEK_SET ? 0 : whence == TIFF_SEEK_CUR ? f.pos_ : f.length();
        const int64_t to = base + (whence == TIFF_SEEK_SET ? int64_t{off} : int64_t{static_cast<int32_t>(off)});
        if (to < 0 || to >= int64_t{UINT32_MAX})
            return UINT32_MAX;
        f.pos_ = static_cast<uint32_t>(to);
        return f.pos_;
    }
    static int close(thandle_t) { return 0; }
    static uint32_t size(thandle_t h) { return of(h).length(); }
    static int map(thandle_t h, void** base, int32_t* size) {
        MemoryFile& f = of(h);
        if (!f.mappable_ || f.bytes_.empty())
            return 0;
        *base = f.bytes_.data();
        *size = static_cast<int32_t>(f.length());
        return 1;
    }
    static void unmap(thandle_t, void*, int32_t) {}

    std::vector<uint8_t> bytes_;
    uint32_t pos_ = 0;
    bool mappable_ = false;
};

// The input as a file opened for reading, mapped when `mapped`; null (after
// checking that the failure was reported) when the library refuses it.
struct OpenedInput {
    MemoryFile file;
    TIFF* tif = nullptr;

    OpenedInput(const uint8_t* data, size_t size, bool mapped) : file(data, size, mapped) {
        MessageCount::install();
        const FailureReport report;
        tif = file.open("fuzz.tif", "r");
        report.check(tif == nullptr, "TIFFClientOpen");
    }
    ~OpenedInput() {
        if (tif)
            TIFFClose(tif);
    }
    OpenedInput(const OpenedInput&) = delete;
    OpenedInput& operator=(const OpenedInput&) = delete;
};

// Options of a whole-file input come from its last byte, which is also part
// of the file: seeds made by the library and by other writers then need no
// extra framing, and every byte still counts as file content.
inline uint8_t optionByte(const uint8_t* data, size_t size) { return size ? data[size - 1] : 0; }

} // namespace quelva_fuzz
