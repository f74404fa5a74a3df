// Throughput of TIFFReadRGBAImage, in megapixels per second, per kind of
// image: 1-bit grey, 8-bit grey, 8-bit palette, 8-bit RGB, 16-bit RGB and
// 8-bit YCbCr 4:2:2, each 2048 x 1024 uncompressed in strips of 32 rows, read
// into a raster of the image's size; and one hostile case, a PackBits image
// declared 65536 x 30000 whose file holds a single row, read into a 2 x 1
// raster (only the row that lands in the raster may be decoded).
//
// The files are written with the library's writer into /tmp once, opened for
// reading and removed (the open handle keeps them readable).
#include "quelva.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kWidth = 2048;
constexpr uint32_t kLength = 1024;
constexpr uint32_t kRowsPerStrip = 32;

uint8_t noise(uint32_t i) {
    uint32_t h = i * 0x9E3779B1u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return static_cast<uint8_t>(h >> 24);
}

struct Kind {
    uint16_t bits, spp, photometric;
};

const std::map<std::string, Kind> kKinds = {
    {"grey1", {1, 1, PHOTOMETRIC_MINISBLACK}}, {"grey8", {8, 1, PHOTOMETRIC_MINISBLACK}},
    {"palette8", {8, 1, PHOTOMETRIC_PALETTE}}, {"rgb8", {8, 3, PHOTOMETRIC_RGB}},
    {"rgb16", {16, 3, PHOTOMETRIC_RGB}},       {"ycbcr422", {8, 3, PHOTOMETRIC_YCBCR}},
};

std::string tempPath(const std::string& name) {
    return "/tmp/quelva_bench_rgba_" + std::to_string(getpid()) + "_" + name + ".tif";
}

// Writes the image of one kind and opens it for reading; null on failure.
TIFF* openKind(const std::string& name) {
    const Kind& k = kKinds.at(name);
    const std::string path = tempPath(name);
    TIFF* out = TIFFOpen(path.c_str(), "w");
    if (!out)
        return nullptr;
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, kLength);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, int{k.bits});
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, int{k.spp});
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, int{k.photometric});
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    std::vector<uint16_t> colormap(3 * 256);
    if (k.photometric == PHOTOMETRIC_PALETTE) {
        for (size_t i = 0; i < colormap.size(); ++i)
            colormap[i] = static_cast<uint16_t>(noise(static_cast<uint32_t>(i)) * 257);
        TIFFSetField(out, TIFFTAG_COLORMAP, colormap.data(), colormap.data() + 256, colormap.data() + 512);
    }
    const float refBlackWhite[6] = {0, 255, 128, 255, 128, 255};
    if (k.photometric == PHOTOMETRIC_YCBCR) {
        TIFFSetField(out, TIFFTAG_YCBCRSUBSAMPLING, 2, 1);
        TIFFSetField(out, TIFFTAG_REFERENCEBLACKWHITE, refBlackWhite);
    }
    const uint32_t stripBytes = TIFFStripSize(out);
    std::vector<uint8_t> strip(stripBytes);
    bool ok = stripBytes > 0;
    for (uint32_t s = 0; ok && s < kLength / kRowsPerStrip; ++s) {
        for (uint32_t i = 0; i < stripBytes; ++i)
            strip[i] = noise(s * stripBytes + i);
        ok = TIFFWriteEncodedStrip(out, s, strip.data(), static_cast<int32_t>(stripBytes)) == static_cast<int32_t>(stripBytes);
    }
    TIFFClose(out);
    TIFF* in = ok ? TIFFOpen(path.c_str(), "r") : nullptr;
    std::remove(path.c_str());
    return in;
}

void BM_RGBA(benchmark::State& state, const std::string& name) {
    TIFF* tif = openKind(name);
    if (!tif) {
        state.SkipWithError("could not write the image");
        return;
    }
    std::vector<uint32_t> raster(size_t{kWidth} * kLength);
    for (auto _ : state) {
        if (TIFFReadRGBAImage(tif, kWidth, kLength, raster.data(), 1) != 1) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(raster.data());
    }
    state.counters["MP/s"] = benchmark::Counter(kWidth * kLength / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    TIFFClose(tif);
}

// A declared image of 1.9 gigapixels whose only stored strip holds one row.
void BM_RGBAHugeDeclaredImage(benchmark::State& state) {
    const std::string path = tempPath("huge");
    TIFF* out = TIFFOpen(path.c_str(), "w");
    if (!out) {
        state.SkipWithError("could not write the image");
        return;
    }
    constexpr uint32_t kHugeWidth = 65536, kHugeLength = 30000;
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, kHugeWidth);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, kHugeLength);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, kHugeLength);
    std::vector<uint8_t> row;
    for (uint32_t i = 0; i < kHugeWidth / 128; ++i)
        row.insert(row.end(), {0x81, 77}); // 128 copies of 77
    const bool ok = TIFFWriteRawStrip(out, 0, row.data(), static_cast<int32_t>(row.size())) > 0;
    TIFFClose(out);
    TIFF* tif = ok ? TIFFOpen(path.c_str(), "r") : nullptr;
    std::remove(path.c_str());
    if (!tif) {
        state.SkipWithError("could not write the image");
        return;
    }
    uint32_t raster[2];
    for (auto _ : state) {
        if (TIFFReadRGBAImage(tif, 2, 1, raster, 1) != 1) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(raster);
    }
    TIFFClose(tif);
}

BENCHMARK_CAPTURE(BM_RGBA, grey1, std::string("grey1"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RGBA, grey8, std::string("grey8"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RGBA, palette8, std::string("palette8"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RGBA, rgb8, std::string("rgb8"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RGBA, rgb16, std::string("rgb16"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RGBA, ycbcr422, std::string("ycbcr422"))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RGBAHugeDeclaredImage)->Unit(benchmark::kMicrosecond);

} // namespace
