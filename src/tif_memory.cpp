// In-memory files: the client procedures behind TIFFMemoryOpen (a read-only
// view of the caller's bytes) and TIFFMemoryCreate (a growable buffer written
// by the library and handed to the caller at close).
//
// Both behave like an ordinary file of at most 4 GiB - 1 bytes: reads at or
// past the end return short counts (0 at the end), a seek may go past the end,
// and a write there first fills the gap with zeros, so no byte of the buffer is
// ever left unset. Positions and sizes are 32-bit; a write whose end would not
// fit is refused instead of wrapping.
//
// The read-only view is also offered to the library as a mapped file image, so
// strips are decoded in place from the caller's bytes (the library never
// writes into a mapped image: bytes that need reversing are copied first).
//
// Ownership of the growable buffer: while the handle is open the library owns
// the block and keeps the caller's two locations (*data, *size) describing the
// bytes written so far; the close procedure leaves the final block there and
// from then on it is the caller's, to be released with _TIFFfree. When opening
// fails, the block is released here and the locations are cleared.
#include "tiffiop.h"

#include <algorithm>

namespace {

constexpr uint32_t kSeekFailed = 0xFFFFFFFF;
constexpr uint32_t kMinCapacity = 4096;

// Moves `pos` by a seek of `off` from `whence`: offsets from the start are
// unsigned, those from the current position or the end signed (so seeking
// backwards works). Returns the new position, or kSeekFailed (pos unchanged)
// when it would fall before 0 or beyond 32 bits.
uint32_t seekFrom(uint32_t& pos, uint32_t size, uint32_t off, int whence) {
    int64_t target;
    switch (whence) {
    case TIFF_SEEK_SET: target = off; break;
    case TIFF_SEEK_CUR: target = int64_t{pos} + static_cast<int32_t>(off); break;
    case TIFF_SEEK_END: target = int64_t{size} + static_cast<int32_t>(off); break;
    default: return kSeekFailed;
    }
    if (target < 0 || target > int64_t{std::numeric_limits<uint32_t>::max()})
        return kSeekFailed;
    pos = static_cast<uint32_t>(target);
    return pos;
}

// Copies what lies between `pos` and `size` (at most `n` bytes) into buf and
// returns that count: short at the end, 0 past it.
int32_t readFrom(const uint8_t* data, uint32_t size, uint32_t& pos, void* buf, int32_t n) {
    if (n <= 0 || pos >= size)
        return 0;
    const uint32_t count = std::min(static_cast<uint32_t>(n), size - pos);
    std::memcpy(buf, data + pos, count);
    pos += count;
    return static_cast<int32_t>(count);
}

// ---- Read-only view of the caller's bytes ------------------------------------

struct MemoryView {
    const uint8_t* data;
    uint32_t size;
    uint32_t pos;
};

MemoryView& viewOf(thandle_t h) { return *static_cast<MemoryView*>(h); }

int32_t viewRead(thandle_t h, void* buf, int32_t n) {
    MemoryView& v = viewOf(h);
    return readFrom(v.data, v.size, v.pos, buf, n);
}

// The view is opened read-only, so nothing is ever written through it.
int32_t viewWrite(thandle_t, void*, int32_t) { return 0; }

uint32_t viewSeek(thandle_t h, uint32_t off, int whence) {
    MemoryView& v = viewOf(h);
    return seekFrom(v.pos, v.size, off, whence);
}

int viewClose(thandle_t h) {
    _TIFFfree(h);
    return 0;
}

uint32_t viewSize(thandle_t h) { return viewOf(h).size; }

// A mapped image is described by a signed 32-bit size: larger views are read
// through the read procedure instead.
int viewMap(thandle_t h, void** base, int32_t* size) {
    const MemoryView& v = viewOf(h);
    if (v.size > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) || v.data == nullptr)
        return 0;
    *base = const_cast<uint8_t*>(v.data);
    *size = static_cast<int32_t>(v.size);
    return 1;
}

void viewUnmap(thandle_t, void*, int32_t) {}

// ---- Growable buffer written by the library ------------------------------------

struct MemoryBuffer {
    uint8_t* data;
    uint32_t size;     // bytes written so far (the end of the file)
    uint32_t capacity; // bytes allocated
    uint32_t pos;
    void** callerData; // the caller's view of data and size, kept current
    uint32_t* callerSize;
};

MemoryBuffer& bufferOf(thandle_t h) { return *static_cast<MemoryBuffer*>(h); }

void publish(const MemoryBuffer& b) {
    *b.callerData = b.data;
    *b.callerSize = b.size;
}

// Makes room for `end` bytes: the capacity at least doubles (from 4 KiB), so a
// file written in many small pieces costs few reallocations; it never exceeds
// what 32 bits can address.
bool reserve(MemoryBuffer& b, uint32_t end) {
    if (end <= b.capacity)
        return true;
    const uint64_t wanted = std::max<uint64_t>({uint64_t{b.capacity} * 2, kMinCapacity, end});
    const auto capacity = static_cast<uint32_t>(std::min<uint64_t>(wanted, std::numeric_limits<uint32_t>::max()));
    void* grown = _TIFFrealloc(b.data, capacity);
    if (!grown)
        return false;
    b.data = static_cast<uint8_t*>(grown);
    b.capacity = capacity;
    return true;
}

// Writes all n bytes at the current position or nothing (returns 0 when the
// end would pass 32 bits or the buffer cannot grow).
int32_t bufferWrite(thandle_t h, void* buf, int32_t n) {
    MemoryBuffer& b = bufferOf(h);
    if (n <= 0)
        return 0;
    uint32_t end = 0;
    if (!quelva::checkedAdd(b.pos, static_cast<uint32_t>(n), end) || !reserve(b, end))
        return 0;
    if (b.pos > b.size)
        std::memset(b.data + b.size, 0, b.pos - b.size);
    std::memcpy(b.data + b.pos, buf, static_cast<uint32_t>(n));
    b.pos = end;
    b.size = std::max(b.size, end);
    publish(b);
    return n;
}

int32_t bufferRead(thandle_t h, void* buf, int32_t n) {
    MemoryBuffer& b = bufferOf(h);
    return readFrom(b.data, b.size, b.pos, buf, n);
}

uint32_t bufferSeek(thandle_t h, uint32_t off, int whence) {
    MemoryBuffer& b = bufferOf(h);
    return seekFrom(b.pos, b.size, off, whence);
}

// Hands the block to the caller: from here on it is theirs.
int bufferClose(thandle_t h) {
    publish(bufferOf(h));
    _TIFFfree(h);
    return 0;
}

uint32_t bufferSize(thandle_t h) { return bufferOf(h).size; }

// The buffer moves as it grows, so it is never offered as a mapped image.
int bufferMap(thandle_t, void**, int32_t*) { return 0; }
void bufferUnmap(thandle_t, void*, int32_t) {}

const char* nameOrDefault(const char* name) { return name ? name : "memory"; }

} // namespace

extern "C" {

TIFF* TIFFMemoryOpen(const char* name, const void* data, uint32_t size) {
    static const char module[] = "TIFFMemoryOpen";
    name = nameOrDefault(name);
    if (!data && size != 0) {
        TIFFError(module, "%s: No data for a memory file of %u bytes", name, size);
        return nullptr;
    }
    auto* view = static_cast<MemoryView*>(_TIFFmalloc(sizeof(MemoryView)));
    if (!view) {
        TIFFError(module, "%s: Out of memory (memory file)", name);
        return nullptr;
    }
    *view = MemoryView{static_cast<const uint8_t*>(data), size, 0};
    // On failure TIFFClientOpen has called viewClose, which released the view.
    return TIFFClientOpen(name, "r", view, viewRead, viewWrite, viewSeek, viewClose, viewSize, viewMap, viewUnmap);
}

TIFF* TIFFMemoryCreate(const char* name, void** data, uint32_t* size) {
    static const char module[] = "TIFFMemoryCreate";
    name = nameOrDefault(name);
    if (!data || !size) {
        TIFFError(module, "%s: No place to return the memory file", name);
        return nullptr;
    }
    *data = nullptr;
    *size = 0;
    auto* buffer = static_cast<MemoryBuffer*>(_TIFFmalloc(sizeof(MemoryBuffer)));
    if (!buffer) {
        TIFFError(module, "%s: Out of memory (memory file)", name);
        return nullptr;
    }
    *buffer = MemoryBuffer{nullptr, 0, 0, 0, data, size};
    TIFF* tif = TIFFClientOpen(name, "w", buffer, bufferRead, bufferWrite, bufferSeek, bufferClose, bufferSize,
                               bufferMap, bufferUnmap);
    if (!tif) {
        // bufferClose has handed over what was written (perhaps a header):
        // nothing of a failed open is left to the caller.
        _TIFFfree(*data);
        *data = nullptr;
        *size = 0;
    }
    return tif;
}

} // extern "C"
