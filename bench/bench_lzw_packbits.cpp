// Throughput of the LZW and PackBits codecs through the public read and write
// paths, in decoded bytes per second, on three images:
//   photo  - 8-bit RGB, a smooth gradient with a little noise (2048 x 1024),
//            with and without the horizontal differencing predictor (LZW);
//   text   - a bilevel page of dark glyph strokes on white (1-bit, 8192 x 4096);
//   random - 8-bit grey random bytes (2048 x 2048), the worst case.
// Files live in memory (the library's client procedures over a vector, the
// reading side mapped as an ordinary file would be); each decode iteration
// reads every strip with TIFFReadEncodedStrip, each encode iteration writes
// every strip with TIFFWriteEncodedStrip into a fresh file.
#include "tiffiop.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The client handle behind the library's callbacks. Because pos is 32 bits wide, a file has to
// stay below 4 GiB.
struct MemFile {
    Bytes data;
    uint32_t pos = 0;
};

MemFile* mem(thandle_t h) { return static_cast<MemFile*>(h); }

int32_t memRead(thandle_t h, void* buf, int32_t n) {
    MemFile* f = mem(h);
    // A seek may leave pos beyond the end, so the remainder is clamped to 0 instead of wrapping.
    // With 10 bytes stored and pos at 8, a request for 4 copies 2 and returns 2, a short read.
    const uint32_t left = f->pos < f->data.size() ? static_cast<uint32_t>(f->data.size()) - f->pos : 0;
    const uint32_t k = std::min<uint32_t>(left, static_cast<uint32_t>(n));
    std::memcpy(buf, f->data.data() + f->pos, k);
    f->pos += k;
    return static_cast<int32_t>(k);
}
int32_t memWrite(thandle_t h, void* buf, int32_t n) {
    MemFile* f = mem(h);
    // The file grows only when the write ends past the current size, so rewriting earlier bytes
    // keeps what follows them. The sum is taken in size_t so that it cannot wrap at 32 bits, and
    // resize fills a gap left by a forward seek with zeros.
    if (f->data.size() < size_t{f->pos} + static_cast<uint32_t>(n))
        f->data.resize(size_t{f->pos} + static_cast<uint32_t>(n));
    std::memcpy(f->data.data() + f->pos, buf, static_cast<uint32_t>(n));
    f->pos += static_cast<uint32_t>(n);
    return n;
}
uint32_t memSeek(thandle_t h, uint32_t off, int whence) {
    MemFile* f = mem(h);
    // Anything but CUR and END counts from the start. A negative offset arrives as a large
    // unsigned number and works out through the truncation below: from pos 10, an offset of -4
    // gives 10 + 4294967292, whose low 32 bits are 6.
    const uint64_t base = whence == TIFF_SEEK_CUR ? f->pos : whence == TIFF_SEEK_END ? f->data.size() : 0;
    f->pos = static_cast<uint32_t>(base + off);
    return f->pos;
}
// Closing leaves the vector alone, so the bytes written can be reopened for reading and measured
// afterwards.
int memClose(thandle_t) { return 0; }
uint32_t memSize(thandle_t h) { return static_cast<uint32_t>(mem(h)->data.size()); }
// Hands out the vector's own storage without a copy. The vector must not be resized while a reader
// is open, since a reallocation would leave the mapping dangling.
int memMap(thandle_t h, void** base, int32_t* size) {
    *base = mem(h)->data.data();
    *size = static_cast<int32_t>(mem(h)->data.size());
    return 1;
}
// Nothing to release: the mapping is memory that MemFile still owns.
void memUnmap(thandle_t, void*, int32_t) {}

TIFF* openMem(MemFile& f, const char* mode) {
    // The same MemFile is written and then read, so the position left by the previous use is
    // reset. Its address becomes the client handle, and f must therefore outlive the returned
    // TIFF.
    f.pos = 0;
    return TIFFClientOpen("bench.tif", mode, &f, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
}

struct Image {
    uint32_t width, height, rowsPerStrip;
    uint16_t bits, spp;
    Bytes pixels; // strips one after another

    // A row is rounded up to whole bytes before it is multiplied by the rows: photo gives 2048 * 3
    // * 8 / 8 = 6144 bytes a row and 196608 bytes a strip.
    uint32_t stripBytes() const { return (width * spp * bits + 7) / 8 * rowsPerStrip; }
    // Rounds down, so height has to be a multiple of rowsPerStrip or the last rows are left out.
    // The three images give 32, 64 and 32 strips.
    uint32_t strips() const { return height / rowsPerStrip; }
};

// A pure function of its coordinates, so the images are identical from run to run. The
// multiplications rely on unsigned wrap-around.
uint32_t noise(uint32_t x, uint32_t y) {
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ (h >> 12);
}

// The gradient's sum is cut to its low 8 bits and so wraps from 255 to 0. The noise adds 0 to 3 to
// a sample.
Image photo() {
    Image im{2048, 1024, 32, 8, 3, {}};
    im.pixels.reserve(size_t{2048} * 1024 * 3);
    for (uint32_t y = 0; y < im.height; ++y)
        for (uint32_t x = 0; x < im.width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                im.pixels.push_back(static_cast<uint8_t>((x / 8 + y / 5 + c * 60 + (x * y) / 4096 + (noise(x, y + c) & 3))));
    return im;
}

Image text() {
    Image im{8192, 4096, 64, 1, 1, {}};
    const uint32_t rowBytes = im.width / 8;
    im.pixels.assign(size_t{rowBytes} * im.height, 0);
    for (uint32_t y = 0; y < im.height; ++y)
        for (uint32_t x = 0; x < im.width; ++x) {
            // Cells are 24 x 40 pixels with strokes in the upper left 16 x 28. Every sixth text
            // line is blank, as are the last 148 columns of each 2048.
            const bool glyph = x % 24 < 16 && y % 40 < 28 && (y / 40) % 6 != 5 && x % 2048 < 1900;
            // The divisions by 4 give a 4 x 4 block of pixels one shared hash, which makes strokes
            // instead of single dots: x 24 to 27 with y 40 to 43 all ask for noise(7, 11).
            const bool ink = glyph && (noise(x / 24 * 7 + (x % 24) / 4, y / 40 * 11 + (y % 40) / 4) & 1);
            if (!ink) // white is 1 in a min-is-black page
                im.pixels[size_t{y} * rowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    return im;
}

Image random() {
    Image im{2048, 2048, 64, 8, 1, {}};
    im.pixels.resize(size_t{2048} * 2048);
    for (size_t i = 0; i < im.pixels.size(); ++i)
        im.pixels[i] = static_cast<uint8_t>(noise(static_cast<uint32_t>(i), 99) >> 7);
    return im;
}

// The first call builds all three images at once. Both benchmarks call it ahead of their timing
// loop, so that cost is not measured. An unknown name makes at() throw.
const Image& image(const std::string& name) {
    static const std::map<std::string, Image> images = {{"photo", photo()}, {"text", text()}, {"random", random()}};
    return images.at(name);
}

// Writes every strip of the image into f; false when a call fails.
bool writeImage(MemFile& f, const Image& im, uint16_t compression, uint16_t predictor, Bytes& scratch) {
    // Clearing keeps the capacity, so repeated encodes into the same MemFile reuse its memory.
    f.data.clear();
    TIFF* tif = openMem(f, "w");
    if (!tif)
        return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, im.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, im.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, int{im.bits});
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, int{im.spp});
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, im.spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, im.rowsPerStrip);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, int{compression});
    // The predictor is a tag of the codec, so it follows the compression that selects the codec.
    // The PackBits cases pass PREDICTOR_NONE and skip it.
    if (predictor != PREDICTOR_NONE)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, int{predictor});
    bool ok = true;
    const uint32_t n = im.stripBytes();
    for (uint32_t s = 0; s < im.strips() && ok; ++s) {
        // The predictor leaves differences in what it is given: hand it a copy.
        scratch.assign(im.pixels.begin() + size_t{s} * n, im.pixels.begin() + size_t{s + 1} * n);
        ok = TIFFWriteEncodedStrip(tif, s, scratch.data(), static_cast<int32_t>(n)) == static_cast<int32_t>(n);
    }
    // The directory is written only after every strip succeeded, but the handle is closed either
    // way.
    ok = ok && TIFFWriteDirectory(tif) == 1;
    TIFFClose(tif);
    return ok;
}

// Encoding and opening happen once before the loop, so only the strip reads are timed.
void decode(benchmark::State& state, const std::string& name, uint16_t compression, uint16_t predictor) {
    const Image& im = image(name);
    MemFile f;
    Bytes scratch;
    if (!writeImage(f, im, compression, predictor, scratch)) {
        state.SkipWithError("writing the image failed");
        return;
    }
    TIFF* tif = openMem(f, "r");
    if (!tif) {
        state.SkipWithError("opening the image failed");
        return;
    }
    Bytes out(im.stripBytes());
    for (auto _ : state)
        for (uint32_t s = 0; s < im.strips(); ++s)
            if (TIFFReadEncodedStrip(tif, s, out.data(), -1) < 0)
                state.SkipWithError("decoding failed");
    TIFFClose(tif);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(im.pixels.size()));
    // The size compared against is the whole file, header and directory included.
    state.counters["ratio"] = static_cast<double>(im.pixels.size()) / static_cast<double>(f.data.size());
}

// An iteration covers opening, tags, copying strips to scratch, compression and the directory, not
// the codec alone.
void encode(benchmark::State& state, const std::string& name, uint16_t compression, uint16_t predictor) {
    const Image& im = image(name);
    MemFile f;
    // Room for twice the pixels up front keeps reallocation out of the timing even when the data
    // expands under compression.
    f.data.reserve(im.pixels.size() * 2);
    Bytes scratch;
    for (auto _ : state)
        if (!writeImage(f, im, compression, predictor, scratch))
            state.SkipWithError("writing the image failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(im.pixels.size()));
}

} // namespace

BENCHMARK_CAPTURE(decode, lzw_photo, "photo", COMPRESSION_LZW, PREDICTOR_NONE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, lzw_photo_predictor, "photo", COMPRESSION_LZW, PREDICTOR_HORIZONTAL)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, lzw_text, "text", COMPRESSION_LZW, PREDICTOR_NONE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, lzw_random, "random", COMPRESSION_LZW, PREDICTOR_NONE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, lzw_photo, "photo", COMPRESSION_LZW, PREDICTOR_NONE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, lzw_photo_predictor, "photo", COMPRESSION_LZW, PREDICTOR_HORIZONTAL)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, lzw_text, "text", COMPRESSION_LZW, PREDICTOR_NONE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, lzw_random, "random", COMPRESSION_LZW, PREDICTOR_NONE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, packbits_photo, "photo", COMPRESSION_PACKBITS, PREDICTOR_NONE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, packbits_text, "text", COMPRESSION_PACKBITS, PREDICTOR_NONE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, packbits_random, "random", COMPRESSION_PACKBITS, PREDICTOR_NONE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, packbits_photo, "photo", COMPRESSION_PACKBITS, PREDICTOR_NONE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, packbits_text, "text", COMPRESSION_PACKBITS, PREDICTOR_NONE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, packbits_random, "random", COMPRESSION_PACKBITS, PREDICTOR_NONE)->Unit(benchmark::kMillisecond);
