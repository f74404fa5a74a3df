// What the benchmarks share: deterministic pictures, their encodings as TIFF
// files in memory, and the named inputs that the comparison script also hands
// to the Java peer (quelva_bench --export-inputs=DIR writes them as files).
#pragma once

#include "quelva.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

// A picture as stored: rows of samples, one after another.
struct Picture {
    uint32_t width = 0, height = 0;
    uint16_t bits = 8, spp = 1, photometric = PHOTOMETRIC_MINISBLACK;
    Bytes pixels;
    uint32_t rowBytes() const { return uint32_t((uint64_t(width) * spp * bits + 7) / 8); }
};

// The pictures, built once on first use:
//   photo8   8-bit RGB, a smooth gradient with a little noise (2048 x 1024)
//   photo16  16-bit RGB, the same kind of picture (1024 x 768)
//   grey8    8-bit grey gradient with noise (2048 x 2048)
//   text     a 2592 x 3300 bilevel page (A4 at 300 dpi) of glyph strokes on white
//   noise    a 2592 x 3300 bilevel page of random pixels
//   random   8-bit grey random bytes (2048 x 2048), the worst case for every codec
//   thumb    8-bit grey gradient (64 x 48), a page of a many-page file
const Picture& picture(const std::string& name);

// How a picture is stored.
struct Encoding {
    uint16_t compression = COMPRESSION_NONE;
    uint16_t predictor = PREDICTOR_NONE;
    uint32_t group3Options = 0;
    uint32_t rowsPerStrip = 0; // 0: about 64 KB strips
    uint32_t tileWidth = 0, tileLength = 0;
    uint16_t photometric = 0xFFFF; // 0xFFFF: the picture's own
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint32_t pages = 1; // the picture written this many times, one directory each
};

// The picture written as a TIFF file in memory; aborts when the library fails.
Bytes encode(const Picture& p, const Encoding& e);

// A file in memory opened for reading (mapped, as a file on disk would be).
TIFF* openMemory(const Bytes& file);

// One named input: a TIFF file in memory and what one full decode yields.
struct Input {
    std::string name;
    std::string kind;       // "decode" (every strip or tile) or "rgba" (TIFFReadRGBAImage)
    std::string picture;    // what it stores ...
    Encoding encoding;      // ... and how
    Bytes file;
    uint64_t decodedBytes;  // bytes every strip or tile decodes to (all pages)
    uint64_t pixels;        // pixels of all pages
};

const Input& input(const std::string& name);
const std::vector<std::string>& inputNames();

// Writes every input to DIR/NAME.tif and DIR/inputs.txt (name, kind, decoded
// bytes, pixels per line); returns false when a file cannot be written.
bool exportInputs(const std::string& dir);

// Reads every strip or tile of every page of `tif` into `buf` (sized to the
// largest strip or tile); returns the decoded bytes, 0 on failure.
uint64_t decodeAll(TIFF* tif, Bytes& buf);

// Counters for a benchmark that handled `bytes` decoded bytes and `pixels`
// pixels per iteration.
void setThroughput(benchmark::State& state, uint64_t bytes, uint64_t pixels);

} // namespace bench
