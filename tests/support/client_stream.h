// An in-memory stream behind the eight client procedures of TIFFClientOpen,
// which counts the calls that matter to opening, writing and closing and can
// be told to fail its writes or its close, so that tests see exactly what the
// library did to the "file".
#pragma once

#include "tiffiop.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quelva_test {

struct ClientStream {
    std::vector<uint8_t> data;
    uint32_t pos = 0;
    int closeCalls = 0;
    int writeCalls = 0;
    int seekCalls = 0;
    int unmapCalls = 0;
    bool failWrites = false; // every write takes nothing
    bool failClose = false;  // the close procedure returns -1
    // Writes that work, like a disk that fills up: the write that uses up the
    // count takes half of its bytes, later ones none (-1: no limit).
    int writesLeft = -1;

    static ClientStream& of(thandle_t h) { return *static_cast<ClientStream*>(h); }

    static int32_t read(thandle_t h, void* buf, int32_t size) {
        ClientStream& s = of(h);
        const uint32_t avail = s.pos < s.data.size() ? static_cast<uint32_t>(s.data.size()) - s.pos : 0;
        const uint32_t n = std::min<uint32_t>(avail, size > 0 ? static_cast<uint32_t>(size) : 0);
        if (n)
            std::memcpy(buf, s.data.data() + s.pos, n);
        s.pos += n;
        return static_cast<int32_t>(n);
    }
    static int32_t write(thandle_t h, void* buf, int32_t size) {
        ClientStream& s = of(h);
        ++s.writeCalls;
        if (s.failWrites || size < 0)
            return -1;
        uint32_t n = static_cast<uint32_t>(size);
        if (s.writesLeft == 0)
            n = 0;
        else if (s.writesLeft > 0 && --s.writesLeft == 0)
            n /= 2;
        if (s.data.size() < s.pos + n)
            s.data.resize(s.pos + n);
        if (n)
            std::memcpy(s.data.data() + s.pos, buf, n);
        s.pos += n;
        return static_cast<int32_t>(n);
    }
    static uint32_t seek(thandle_t h, uint32_t off, int whence) {
        ClientStream& s = of(h);
        ++s.seekCalls;
        const int64_t base = whence == TIFF_SEEK_SET ? 0 : whence == TIFF_SEEK_CUR ? s.pos : s.data.size();
        const int64_t to = base + (whence == TIFF_SEEK_SET ? int64_t{off} : int64_t{static_cast<int32_t>(off)});
        if (to < 0 || to > UINT32_MAX)
            return UINT32_MAX;
        s.pos = static_cast<uint32_t>(to);
        return s.pos;
    }
    static int close(thandle_t h) {
        ClientStream& s = of(h);
        ++s.closeCalls;
        return s.failClose ? -1 : 0;
    }
    static uint32_t size(thandle_t h) { return static_cast<uint32_t>(of(h).data.size()); }
    static int map(thandle_t, void**, int32_t*) { return 0; }
    static void unmap(thandle_t h, void*, int32_t) { ++of(h).unmapCalls; }

    TIFF* open(const char* name, const char* mode) {
        return TIFFClientOpen(name, mode, this, read, write, seek, close, size, map, unmap);
    }
};

// New files are created in the machine's byte order, so the expected header
// bytes depend on it.
inline bool machineIsBigEndian() {
    const uint16_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

// The 8 header bytes of a file in the machine's byte order whose first
// directory is at `diroff`.
inline std::vector<uint8_t> machineHeader(uint32_t diroff = 0) {
    const bool big = machineIsBigEndian();
    std::vector<uint8_t> h = big ? std::vector<uint8_t>{0x4D, 0x4D, 0x00, 0x2A} : std::vector<uint8_t>{0x49, 0x49, 0x2A, 0x00};
    for (int i = 0; i < 4; ++i)
        h.push_back(static_cast<uint8_t>(diroff >> (big ? 24 - 8 * i : 8 * i)));
    return h;
}

} // namespace quelva_test
