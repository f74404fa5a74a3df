// Throughput of writing uncompressed image data: a 64 MiB 8-bit grey image
// written scanline by scanline and strip by strip into a file under /tmp
// (opened, written and closed each time, so the directory is written too),
// beside a plain memcpy of the same bytes and the same bytes written to a
// file with write(2) in strip-sized pieces (what the host itself costs);
// and a file of many small pages, whose cost must grow with the number of
// pages, not with its square. File writes are timed by the wall clock: the
// host's page cache does most of the work, not this process's CPU.
#include "quelva.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kWidth = 4096;
constexpr uint32_t kLength = 16384;
constexpr uint32_t kRowsPerStrip = 16; // 64 KiB strips
constexpr uint32_t kStripBytes = kWidth * kRowsPerStrip;
constexpr uint64_t kImageBytes = uint64_t{kWidth} * kLength;

std::string outputPath(const char* name) {
    return "/tmp/quelva_bench_" + std::to_string(getpid()) + "_" + name + ".tif";
}

const std::vector<uint8_t>& image() {
    static const std::vector<uint8_t> pixels = [] {
        std::vector<uint8_t> p(kImageBytes);
        for (uint64_t i = 0; i < kImageBytes; ++i)
            p[i] = static_cast<uint8_t>(i * 7 + i / 4093);
        return p;
    }();
    return pixels;
}

TIFF* startImage(const std::string& path, benchmark::State& state) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) {
        state.SkipWithError("cannot create the output file");
        return nullptr;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kLength);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    return tif;
}

// Writes the image into a fresh file once per iteration: opened, its data put
// out by writeData(tif, pixels), closed (which writes the directory).
template <class WriteData>
void timeImageWrites(benchmark::State& state, const char* name, WriteData&& writeData) {
    const std::string path = outputPath(name);
    uint8_t* pixels = const_cast<uint8_t*>(image().data());
    for (auto _ : state) {
        TIFF* tif = startImage(path, state);
        if (!tif)
            break;
        writeData(tif, pixels);
        TIFFClose(tif);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
    std::remove(path.c_str());
}

void BM_WriteScanline(benchmark::State& state) {
    timeImageWrites(state, "scanlines", [&](TIFF* tif, uint8_t* pixels) {
        for (uint32_t r = 0; r < kLength; ++r)
            if (TIFFWriteScanline(tif, pixels + uint64_t{r} * kWidth, r, 0) != 1)
                state.SkipWithError("scanline write failed");
    });
}
BENCHMARK(BM_WriteScanline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteEncodedStrip(benchmark::State& state) {
    timeImageWrites(state, "strips", [&](TIFF* tif, uint8_t* pixels) {
        for (uint32_t s = 0; s < kLength / kRowsPerStrip; ++s)
            if (TIFFWriteEncodedStrip(tif, s, pixels + uint64_t{s} * kStripBytes, kStripBytes) !=
                static_cast<int32_t>(kStripBytes))
                state.SkipWithError("strip write failed");
    });
}
BENCHMARK(BM_WriteEncodedStrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes copied once in memory, strip by strip from the
// image into one strip-sized buffer, as the writer takes them in.
void BM_WriteMemcpy(benchmark::State& state) {
    const uint8_t* pixels = image().data();
    std::vector<uint8_t> to(kStripBytes);
    for (auto _ : state) {
        for (uint64_t off = 0; off < kImageBytes; off += kStripBytes)
            std::memcpy(to.data(), pixels + off, kStripBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_WriteMemcpy)->Unit(benchmark::kMillisecond);

// The host's floor for the same file: create, write pieces of the given
// size (8 KiB: the writer's smallest output buffer; 64 KiB: one strip), close.
void BM_WritePlainFile(benchmark::State& state) {
    const std::string path = outputPath("plain");
    const uint8_t* pixels = image().data();
    const auto piece = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) {
            state.SkipWithError("cannot create the output file");
            break;
        }
        for (uint64_t off = 0; off < kImageBytes; off += piece)
            if (::write(fd, pixels + off, piece) != static_cast<ssize_t>(piece))
                state.SkipWithError("write failed");
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
    std::remove(path.c_str());
}
BENCHMARK(BM_WritePlainFile)->Arg(8192)->Arg(kStripBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Many one-row pages: each new directory is linked at the end of the chain.
// The time per page must stay flat as the page count grows.
void BM_WriteManyPages(benchmark::State& state) {
    const std::string path = outputPath("pages");
    const auto pages = static_cast<int>(state.range(0));
    uint8_t row[64] = {};
    for (auto _ : state) {
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        if (!tif) {
            state.SkipWithError("cannot create the output file");
            break;
        }
        for (int p = 0; p < pages; ++p) {
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 64u);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            if (TIFFWriteScanline(tif, row, 0, 0) != 1 || !TIFFWriteDirectory(tif))
                state.SkipWithError("page write failed");
        }
        TIFFClose(tif);
    }
    state.SetItemsProcessed(state.iterations() * pages);
    std::remove(path.c_str());
}
BENCHMARK(BM_WriteManyPages)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
