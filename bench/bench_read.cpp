// Throughput of reading uncompressed image data: a 64 MiB 8-bit grey image
// read strip by strip and scanline by scanline, beside a plain memcpy of the
// same number of bytes, and the cost of refusing a strip whose byte count
// reaches far beyond the end of a tiny file.
//
// The files are written byte by byte by the set-up below (not by the library's
// writer) into /tmp and read once before timing, so the page cache is warm.
#include "quelva.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kWidth = 4096;
constexpr uint32_t kLength = 16384;
constexpr uint32_t kRowsPerStrip = 16; // 64 KiB strips
constexpr uint32_t kStrips = kLength / kRowsPerStrip;
constexpr uint64_t kImageBytes = uint64_t{kWidth} * kLength;

// Little-endian TIFF bytes.
struct LittleEndian {
    std::vector<uint8_t> bytes;
    void u16(uint16_t v) {
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        u16(tag);
        u16(type);
        u32(count);
        u32(type == TIFF_SHORT && count == 1 ? value & 0xFFFF : value);
    }
};

// A stripped grey image of at least two strips (so that both strip arrays lie
// outside the directory): header, strip data, the two arrays, then the
// directory. `byteCount` overrides every strip's byte count when non-zero.
std::vector<uint8_t> greyImage(uint32_t width, uint32_t length, uint32_t rowsPerStrip, uint32_t byteCount = 0) {
    const uint32_t strips = (length + rowsPerStrip - 1) / rowsPerStrip;
    const uint32_t stripBytes = width * rowsPerStrip;
    LittleEndian f;
    f.bytes = {'I', 'I', 42, 0};
    const uint64_t data = 8;
    const uint64_t offsets = data + uint64_t{width} * length;
    const uint64_t counts = offsets + 4 * strips;
    const uint64_t directory = counts + 4 * strips;
    f.u32(static_cast<uint32_t>(directory));
    f.bytes.reserve(directory + 2 + 9 * 12 + 4);
    for (uint64_t i = 0; i < uint64_t{width} * length; ++i)
        f.bytes.push_back(static_cast<uint8_t>(i * 7 + i / 4093));
    for (uint32_t s = 0; s < strips; ++s)
        f.u32(static_cast<uint32_t>(data + uint64_t{s} * stripBytes));
    for (uint32_t s = 0; s < strips; ++s)
        f.u32(byteCount ? byteCount : std::min(stripBytes, width * (length - s * rowsPerStrip)));
    f.u16(8);
    f.entry(TIFFTAG_IMAGEWIDTH, TIFF_LONG, 1, width);
    f.entry(TIFFTAG_IMAGELENGTH, TIFF_LONG, 1, length);
    f.entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 1, 8);
    f.entry(TIFFTAG_COMPRESSION, TIFF_SHORT, 1, COMPRESSION_NONE);
    f.entry(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, 1, PHOTOMETRIC_MINISBLACK);
    f.entry(TIFFTAG_STRIPOFFSETS, TIFF_LONG, strips, static_cast<uint32_t>(offsets));
    f.entry(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 1, rowsPerStrip);
    f.entry(TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, strips, static_cast<uint32_t>(counts));
    f.u32(0);
    return f.bytes;
}

// A file under /tmp that lives as long as the program.
class BenchFile {
public:
    BenchFile(const char* name, const std::vector<uint8_t>& bytes)
        : path_("/tmp/quelva_bench_" + std::to_string(getpid()) + "_" + name + ".tif") {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", path_.c_str());
            std::exit(1);
        }
    }
    ~BenchFile() { std::remove(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

const BenchFile& largeImage() {
    static const BenchFile file("large", greyImage(kWidth, kLength, kRowsPerStrip));
    return file;
}

TIFF* openOrDie(const char* path) {
    TIFF* tif = TIFFOpen(path, "r");
    if (!tif) {
        std::fprintf(stderr, "cannot open %s\n", path);
        std::exit(1);
    }
    return tif;
}

void readAllStrips(TIFF* tif, std::vector<uint8_t>& buf, benchmark::State& state) {
    for (uint32_t s = 0; s < kStrips; ++s)
        if (TIFFReadEncodedStrip(tif, s, buf.data(), -1) != static_cast<int32_t>(buf.size()))
            state.SkipWithError("strip read failed");
    benchmark::DoNotOptimize(buf.data());
}

void BM_ReadEncodedStrip(benchmark::State& state) {
    TIFF* tif = openOrDie(largeImage().path());
    std::vector<uint8_t> buf(TIFFStripSize(tif));
    readAllStrips(tif, buf, state); // warm the page cache
    for (auto _ : state)
        readAllStrips(tif, buf, state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
    TIFFClose(tif);
}
BENCHMARK(BM_ReadEncodedStrip)->Unit(benchmark::kMillisecond);

void BM_ReadScanline(benchmark::State& state) {
    TIFF* tif = openOrDie(largeImage().path());
    std::vector<uint8_t> row(TIFFScanlineSize(tif));
    for (auto _ : state) {
        for (uint32_t r = 0; r < kLength; ++r)
            if (TIFFReadScanline(tif, row.data(), r, 0) != 1)
                state.SkipWithError("scanline read failed");
        benchmark::DoNotOptimize(row.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
    TIFFClose(tif);
}
BENCHMARK(BM_ReadScanline)->Unit(benchmark::kMillisecond);

// The floor: the same number of bytes copied once in memory, strip by strip
// from a 64 MiB source into one strip-sized buffer, as the strip reader
// delivers them.
void BM_Memcpy(benchmark::State& state) {
    const uint32_t stripBytes = kWidth * kRowsPerStrip;
    std::vector<uint8_t> from(kImageBytes, 0x5A), to(stripBytes);
    for (auto _ : state) {
        for (uint64_t off = 0; off < kImageBytes; off += stripBytes)
            std::memcpy(to.data(), from.data() + off, stripBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// Hostile: a 64-byte image whose strips claim 2 GiB each must be refused at
// once, against the file's size, without allocating or reading anything.
void BM_RefuseHugeByteCount(benchmark::State& state) {
    static const BenchFile file("huge_count", greyImage(8, 8, 4, 0x7FFFFF00));
    TIFF* tif = openOrDie(file.path());
    TIFFErrorHandler quiet = TIFFSetErrorHandler(nullptr);
    std::vector<uint8_t> buf(32);
    for (auto _ : state)
        benchmark::DoNotOptimize(TIFFReadEncodedStrip(tif, 0, buf.data(), -1));
    TIFFSetErrorHandler(quiet);
    TIFFClose(tif);
}
BENCHMARK(BM_RefuseHugeByteCount);

} // namespace
