// CCITT cases beside the named inputs of bench_codecs.cpp, which decode and
// encode the 2592 x 3300 "text" and "noise" pages as g3-, g3-2d- and g4-
// (Group 3 1-D, Group 3 2-D, Group 4) whole strips:
//   rows/NAME          the same inputs read row by row with TIFFReadScanline,
//                      the path that carries the decoder state between calls;
//   decode/g4-white-60000   a hostile page: 2592 x 60000 all-white rows, one
//                      bit of code per row, 19 MiB out of 7.5 KiB.
// Throughput is in decoded bytes and pixels per second (the "pixels" counter:
// 1.5G/s is 1500 megapixels per second).
#include "bench_support.h"

#include <string>

namespace {

void rows(benchmark::State& state, const std::string& name) {
    const bench::Input& in = bench::input(name);
    TIFF* tif = bench::openMemory(in.file);
    uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    bench::Bytes row(TIFFScanlineSize(tif));
    for (auto _ : state)
        for (uint32_t y = 0; y < height; ++y)
            if (TIFFReadScanline(tif, row.data(), y, 0) != 1) {
                state.SkipWithError("decoding failed");
                break;
            }
    TIFFClose(tif);
    bench::setThroughput(state, in.decodedBytes, in.pixels);
}

void whitePage(benchmark::State& state) {
    bench::Picture p;
    p.width = 2592;
    p.height = 60000;
    p.bits = 1;
    p.photometric = PHOTOMETRIC_MINISWHITE;
    p.pixels.assign(size_t{p.rowBytes()} * p.height, 0);
    bench::Encoding e;
    e.compression = COMPRESSION_CCITTFAX4;
    e.rowsPerStrip = 60000;
    const bench::Bytes file = bench::encode(p, e);
    TIFF* tif = bench::openMemory(file);
    bench::Bytes buf;
    for (auto _ : state)
        if (bench::decodeAll(tif, buf) != p.pixels.size())
            state.SkipWithError("decoding failed");
    TIFFClose(tif);
    bench::setThroughput(state, p.pixels.size(), uint64_t{p.width} * p.height);
}

const bool registered = [] {
    for (const char* name : {"g3-text", "g3-2d-text", "g4-text", "g3-noise", "g3-2d-noise", "g4-noise"})
        benchmark::RegisterBenchmark((std::string("rows/") + name).c_str(), rows, std::string(name))
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("decode/g4-white-60000", whitePage)->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
