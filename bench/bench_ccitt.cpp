// Throughput of the CCITT bilevel codecs through the public read and write
// paths, in pixels per second (the "pixels" counter, printed with SI prefixes:
// 1.2G/s is 1200 megapixels per second), on two 2592 x 3300 pages (A4 at 300
// dpi), stored as one strip per 128 rows:
//   text  - lines of short glyph strokes on white, the case fax coding is for;
//   noise - every pixel random, the worst case for run-length coding.
// Each is coded as Group 3 1-D, Group 3 2-D (K = 4) and Group 4. A hostile
// case sits beside them: a Group 4 page of 2592 x 60000 all-white rows, one
// bit of code per row, where the cost is all in producing rows.
// Files live in memory and are read mapped; a decode iteration reads every
// strip with TIFFReadEncodedStrip, an encode iteration writes every strip
// with TIFFWriteEncodedStrip into a fresh file.
#include "tiffiop.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct MemFile {
    Bytes data;
    uint32_t pos = 0;
};

MemFile* mem(thandle_t h) { return static_cast<MemFile*>(h); }

int32_t memRead(thandle_t h, void* buf, int32_t n) {
    MemFile* f = mem(h);
    const uint32_t left = f->pos < f->data.size() ? static_cast<uint32_t>(f->data.size()) - f->pos : 0;
    const uint32_t k = std::min<uint32_t>(left, static_cast<uint32_t>(n));
    std::memcpy(buf, f->data.data() + f->pos, k);
    f->pos += k;
    return static_cast<int32_t>(k);
}
int32_t memWrite(thandle_t h, void* buf, int32_t n) {
    MemFile* f = mem(h);
    if (f->data.size() < size_t{f->pos} + static_cast<uint32_t>(n))
        f->data.resize(size_t{f->pos} + static_cast<uint32_t>(n));
    std::memcpy(f->data.data() + f->pos, buf, static_cast<uint32_t>(n));
    f->pos += static_cast<uint32_t>(n);
    return n;
}
uint32_t memSeek(thandle_t h, uint32_t off, int whence) {
    MemFile* f = mem(h);
    const uint64_t base = whence == TIFF_SEEK_CUR ? f->pos : whence == TIFF_SEEK_END ? f->data.size() : 0;
    f->pos = static_cast<uint32_t>(base + off);
    return f->pos;
}
int memClose(thandle_t) { return 0; }
uint32_t memSize(thandle_t h) { return static_cast<uint32_t>(mem(h)->data.size()); }
int memMap(thandle_t h, void** base, int32_t* size) {
    *base = mem(h)->data.data();
    *size = static_cast<int32_t>(mem(h)->data.size());
    return 1;
}
void memUnmap(thandle_t, void*, int32_t) {}

TIFF* openMem(MemFile& f, const char* mode) {
    f.pos = 0;
    return TIFFClientOpen("bench.tif", mode, &f, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
}

constexpr uint32_t kRowsPerStrip = 128;

// A bilevel page, min-is-white (1 = black), rows of width / 8 bytes.
struct Page {
    uint32_t width, height;
    Bytes rows;

    uint32_t rowBytes() const { return (width + 7) / 8; }
    uint32_t strips() const { return (height + kRowsPerStrip - 1) / kRowsPerStrip; }
    uint32_t stripBytes(uint32_t s) const {
        return rowBytes() * std::min(kRowsPerStrip, height - s * kRowsPerStrip);
    }
    void black(uint32_t x, uint32_t y) { rows[size_t{y} * rowBytes() + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); }
};

Page textPage() {
    Page p{2592, 3300, Bytes(size_t{324} * 3300)};
    std::mt19937 rng(7);
    // 150-pixel margins, lines of 40 rows, glyphs of strokes 4 pixels thick.
    for (uint32_t line = 150; line + 40 < p.height - 150; line += 50)
        for (uint32_t x = 150; x + 30 < p.width - 150; x += 24 + rng() % 8) {
            if (rng() % 7 == 0)
                x += 30; // word gap
            for (int stroke = 0; stroke < 3; ++stroke) {
                const bool horizontal = rng() & 1;
                const uint32_t len = 8 + rng() % 20, sx = x + rng() % 12, sy = line + rng() % 16;
                for (uint32_t i = 0; i < len; ++i)
                    for (uint32_t t = 0; t < 4; ++t)
                        p.black(horizontal ? sx + i : sx + t, horizontal ? sy + t : sy + i);
            }
        }
    return p;
}

Page noisePage() {
    Page p{2592, 3300, Bytes(size_t{324} * 3300)};
    std::mt19937 rng(11);
    for (uint8_t& b : p.rows)
        b = static_cast<uint8_t>(rng());
    return p;
}

Page whitePage() { return Page{2592, 60000, Bytes(size_t{324} * 60000)}; }

const Page& page(const std::string& name) {
    static const std::map<std::string, Page> pages = {
        {"text", textPage()}, {"noise", noisePage()}, {"white", whitePage()}};
    return pages.at(name);
}

struct Scheme {
    uint16_t compression;
    uint32_t group3Options;
};

bool writePage(MemFile& f, const Page& p, const Scheme& scheme, Bytes& scratch) {
    f.data.clear();
    TIFF* tif = openMem(f, "w");
    if (!tif)
        return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, int{scheme.compression});
    if (scheme.group3Options != 0)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, scheme.group3Options);
    bool ok = true;
    size_t offset = 0;
    for (uint32_t s = 0; s < p.strips() && ok; ++s) {
        const uint32_t n = p.stripBytes(s);
        scratch.assign(p.rows.begin() + static_cast<ptrdiff_t>(offset), p.rows.begin() + static_cast<ptrdiff_t>(offset + n));
        ok = TIFFWriteEncodedStrip(tif, s, scratch.data(), static_cast<int32_t>(n)) == static_cast<int32_t>(n);
        offset += n;
    }
    ok = ok && TIFFWriteDirectory(tif) == 1;
    TIFFClose(tif);
    return ok;
}

void setPixelRate(benchmark::State& state, const Page& p) {
    state.counters["pixels"] = benchmark::Counter(static_cast<double>(state.iterations()) * p.width * p.height,
                                                  benchmark::Counter::kIsRate);
}

void decode(benchmark::State& state, const std::string& name, Scheme scheme) {
    const Page& p = page(name);
    MemFile f;
    Bytes scratch;
    if (!writePage(f, p, scheme, scratch)) {
        state.SkipWithError("writing the page failed");
        return;
    }
    TIFF* tif = openMem(f, "r");
    if (!tif) {
        state.SkipWithError("opening the page failed");
        return;
    }
    Bytes out(p.rowBytes() * kRowsPerStrip);
    // Decodes every strip; with `check`, compares them with the page.
    const auto decodePage = [&](bool check) {
        size_t offset = 0;
        for (uint32_t s = 0; s < p.strips(); ++s) {
            const int32_t n = TIFFReadEncodedStrip(tif, s, out.data(), -1);
            if (n < 0 || (check && !std::equal(out.begin(), out.begin() + n, p.rows.begin() + static_cast<ptrdiff_t>(offset))))
                return false;
            offset += static_cast<size_t>(n);
        }
        return true;
    };
    const bool same = decodePage(true);
    for (auto _ : state)
        if (!decodePage(false))
            state.SkipWithError("decoding failed");
    TIFFClose(tif);
    if (!same)
        state.SkipWithError("decoded page differs");
    setPixelRate(state, p);
    state.counters["ratio"] = static_cast<double>(p.rows.size()) / static_cast<double>(f.data.size());
}

void encode(benchmark::State& state, const std::string& name, Scheme scheme) {
    const Page& p = page(name);
    MemFile f;
    f.data.reserve(p.rows.size() * 2);
    Bytes scratch;
    for (auto _ : state)
        if (!writePage(f, p, scheme, scratch))
            state.SkipWithError("writing the page failed");
    setPixelRate(state, p);
}

constexpr Scheme kG3{COMPRESSION_CCITTFAX3, 0};
constexpr Scheme kG32D{COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING};
constexpr Scheme kG4{COMPRESSION_CCITTFAX4, 0};

} // namespace

BENCHMARK_CAPTURE(decode, g3_1d_text, "text", kG3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, g3_2d_text, "text", kG32D)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, g4_text, "text", kG4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, g3_1d_noise, "noise", kG3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, g3_2d_noise, "noise", kG32D)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, g4_noise, "noise", kG4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, g4_white_60000_rows, "white", kG4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, g3_1d_text, "text", kG3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, g3_2d_text, "text", kG32D)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, g4_text, "text", kG4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, g3_1d_noise, "noise", kG3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, g3_2d_noise, "noise", kG32D)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, g4_noise, "noise", kG4)->Unit(benchmark::kMillisecond);
