// Fuzz target of the whole-image reader: the input is opened as a file and
// every directory is converted into a raster with TIFFReadRGBAImage. Checked
// on every call: a refusal (result 0) has reported why, and every converted
// pixel has bits 24-31 clear (the raster starts zeroed, so any set bit there
// is a packing fault).
//
// Option byte (the input's last byte): bit 0 stop on error, bit 1 a mapped
// file, bits 2-3 the raster shape (the image's own size, half of it, larger
// by 3 pixels each way, or a single pixel).
#pragma once

#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quelva_fuzz {

// Rasters stay below 4 Mi pixels whatever the image declares.
inline constexpr uint32_t kMaxRasterSide = 2048;

inline void convertEveryDirectory(const uint8_t* data, size_t size) {
    if (size > kMaxInput)
        return;
    const uint8_t options = optionByte(data, size);
    OpenedInput input(data, size, (options & 2) != 0);
    if (!input.tif)
        return;
    // Kept from one input to the next: a fresh raster of megabytes for every
    // corrupt image that declares a large size would cost more in page faults
    // than the rest of the input's reading.
    static std::vector<uint32_t> raster;
    int directories = 0;
    do {
        uint32_t width = 0, length = 0;
        TIFFGetField(input.tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(input.tif, TIFFTAG_IMAGELENGTH, &length);
        uint32_t rw = std::min(width, kMaxRasterSide), rh = std::min(length, kMaxRasterSide);
        switch ((options >> 2) & 3) {
        case 1:
            rw /= 2;
            rh /= 2;
            break;
        case 2:
            rw += 3;
            rh += 3;
            break;
        case 3:
            rw = rh = 1;
            break;
        default:
            break;
        }
        raster.assign(size_t{rw} * rh, 0);
        const FailureReport report;
        const int result = TIFFReadRGBAImage(input.tif, rw, rh, raster.data(), options & 1);
        report.check(result == 0, "TIFFReadRGBAImage");
        if (std::any_of(raster.begin(), raster.end(), [](uint32_t p) { return (p >> 24) != 0; }))
            finding("TIFFReadRGBAImage set bits 24-31 of a pixel");
    } while (++directories < kMaxDirectories && TIFFReadDirectory(input.tif));
}

// ---- The in-memory file of the decoder targets (strip_input.h) ------------------
// Kept until those targets move to fuzz_support.h's MemoryFile.

struct InputFile {
    const uint8_t* data;
    uint32_t size;
    uint32_t pos = 0;

    static InputFile& of(thandle_t h) { return *static_cast<InputFile*>(h); }
    static int32_t read(thandle_t h, void* buf, int32_t n) {
        InputFile& f = of(h);
        const uint32_t take = std::min<uint32_t>(n > 0 ? static_cast<uint32_t>(n) : 0, f.size - std::min(f.pos, f.size));
        if (take)
            std::memcpy(buf, f.data + f.pos, take);
        f.pos += take;
        return static_cast<int32_t>(take);
    }
    static int32_t write(thandle_t, void*, int32_t) { return -1; }
    static uint32_t seek(thandle_t h, uint32_t off, int whence) {
        InputFile& f = of(h);
        const int64_t base = whence == TIFF_SEEK_SET ? 0 : whence == TIFF_SEEK_CUR ? f.pos : f.size;
        const int64_t to = base + (whence == TIFF_SEEK_SET ? int64_t{off} : int64_t{static_cast<int32_t>(off)});
        if (to < 0 || to > UINT32_MAX)
            return UINT32_MAX;
        f.pos = static_cast<uint32_t>(to);
        return f.pos;
    }
    static int close(thandle_t) { return 0; }
    static uint32_t fileSize(thandle_t h) { return of(h).size; }
    static int map(thandle_t h, void** base, int32_t* size) {
        InputFile& f = of(h);
        *base = const_cast<uint8_t*>(f.data);
        *size = static_cast<int32_t>(f.size);
        return 1;
    }
    static int noMap(thandle_t, void**, int32_t*) { return 0; }
    static void unmap(thandle_t, void*, int32_t) {}
};

inline void silent(const char*, const char*, va_list) {}

} // namespace quelva_fuzz
