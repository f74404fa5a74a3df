// Decoding, encoding and RGBA conversion of every named input (see
// bench_support.cpp), beside a memcpy of the same number of decoded bytes:
//   decode/NAME   every strip or tile of every page, TIFFReadEncodedStrip/Tile
//   encode/NAME   the same picture written again in the same encoding
//   rgba/NAME     TIFFReadRGBAImage of the whole page
//   memcpy/NAME   one copy of the decoded bytes, the bandwidth yardstick
// Files live in memory and are read mapped. Throughput is reported in decoded
// bytes per second and pixels per second.
#include "bench_support.h"

#include <cstring>

namespace {

void decode(benchmark::State& state, const std::string& name) {
    const bench::Input& in = bench::input(name);
    TIFF* tif = bench::openMemory(in.file);
    bench::Bytes buf;
    for (auto _ : state)
        if (bench::decodeAll(tif, buf) != in.decodedBytes)
            state.SkipWithError("decoding failed");
    TIFFClose(tif);
    bench::setThroughput(state, in.decodedBytes, in.pixels);
}

void encode(benchmark::State& state, const std::string& name) {
    const bench::Input& in = bench::input(name);
    const bench::Picture& p = bench::picture(in.picture);
    for (auto _ : state)
        benchmark::DoNotOptimize(bench::encode(p, in.encoding).data());
    bench::setThroughput(state, in.decodedBytes, in.pixels);
}

void rgba(benchmark::State& state, const std::string& name) {
    const bench::Input& in = bench::input(name);
    TIFF* tif = bench::openMemory(in.file);
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> raster(size_t(w) * h);
    for (auto _ : state)
        if (!TIFFReadRGBAImage(tif, w, h, raster.data(), 1))
            state.SkipWithError("conversion failed");
    TIFFClose(tif);
    bench::setThroughput(state, in.decodedBytes, in.pixels);
}

void copy(benchmark::State& state, const std::string& name) {
    const bench::Input& in = bench::input(name);
    bench::Bytes from(in.decodedBytes, 1), to(in.decodedBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), to.size());
        benchmark::DoNotOptimize(to.data());
    }
    bench::setThroughput(state, in.decodedBytes, in.pixels);
}

// Registers the four kinds for every input when the program starts.
const bool registered = [] {
    for (const std::string& name : bench::inputNames()) {
        const bool isRgba = name.rfind("rgba-", 0) == 0;
        if (isRgba) {
            benchmark::RegisterBenchmark(("rgba/" + name).c_str(), rgba, name)->Unit(benchmark::kMillisecond);
        } else {
            benchmark::RegisterBenchmark(("decode/" + name).c_str(), decode, name)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("encode/" + name).c_str(), encode, name)->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), copy, name)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
