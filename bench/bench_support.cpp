/*
 * Builds the synthetic pictures, encodes them into TIFF files held in memory and provides the
 * decoding and reporting helpers that the benchmarks share. A table of specs names each input with
 * its picture and encoding; input() looks a name up there, has picture() generate the pixels and
 * encode() write the file, then decodes it once to learn its size. Pictures and inputs are cached
 * on first use for the life of the program, so the references handed out stay valid. A set-up
 * failure ends the program, whereas decodeAll() reports failure as 0 and leaves the reaction to
 * its caller.
 */
#include "bench_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

namespace bench {

namespace {

// Being noreturn, it lets picture() and input() end on a call to it without returning a value.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "quelva_bench: %s\n", what.c_str());
    std::exit(1);
}

// A small, fast, deterministic hash of two coordinates.
uint32_t noise(uint32_t x, uint32_t y) {
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ (h >> 12);
}

// Samples are 16 bits wide when bits is 16 and one byte otherwise. Three samples per pixel make
// the picture RGB, any other count grey.
Picture photo(uint32_t w, uint32_t h, uint16_t bits, uint16_t spp) {
    Picture p{w, h, bits, spp, spp == 3 ? uint16_t(PHOTOMETRIC_RGB) : uint16_t(PHOTOMETRIC_MINISBLACK), {}};
    p.pixels.resize(size_t(p.rowBytes()) * h);
    uint8_t* out = p.pixels.data();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < spp; ++c) {
                // A smooth field in 16 bits with a few low bits of noise.
                const uint32_t v = (x * 40503u / w + y * 30011u / h + c * 9000u + (x * y) / 97u) & 0xFFFF;
                // The noise is 0 to 511. It fills the low 9 bits of a 16-bit sample, but an 8-bit
                // sample keeps only the high byte and moves by at most 2 steps.
                const uint32_t s = (v + (noise(x, y + c) & 0x1FF)) & 0xFFFF;
                if (bits == 16) {
                    // Stored in the machine's own byte order, through memcpy because out is a byte
                    // pointer.
                    const uint16_t s16 = uint16_t(s);
                    std::memcpy(out, &s16, 2);
                    out += 2;
                } else {
                    *out++ = uint8_t(s >> 8);
                }
            }
    return p;
}

Picture bilevel(uint32_t w, uint32_t h, bool text) {
    // Min-is-white makes a set bit black, so the zero-filled page starts out white.
    Picture p{w, h, 1, 1, PHOTOMETRIC_MINISWHITE, {}};
    const uint32_t rowBytes = p.rowBytes();
    p.pixels.assign(size_t(rowBytes) * h, 0); // 0 is white
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            bool black;
            if (text) {
                // Lines of glyph cells with short strokes, margins and gaps between paragraphs.
                const bool inCell = x >= 150 && x < w - 150 && y >= 200 && y < h - 200 && x % 24 < 16 && y % 40 < 28 &&
                                    (y / 40) % 9 != 8;
                // Pixels in a 4 x 5 block share one hash and so form strokes: x 168 to 171 with y
                // 200 to 204 all use noise(49, 55).
                black = inCell && (noise(x / 24 * 7 + (x % 24) / 4, y / 40 * 11 + (y % 40) / 5) & 1);
            } else {
                // One independent hash per pixel gives very short runs and rows that do not
                // resemble each other, which is hard on the fax codes.
                black = noise(x, y) & 1;
            }
            // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1 of the row.
            if (black)
                p.pixels[size_t(y) * rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    return p;
}

Picture randomBytes(uint32_t w, uint32_t h) {
    Picture p{w, h, 8, 1, PHOTOMETRIC_MINISBLACK, {}};
    p.pixels.resize(size_t(w) * h);
    for (size_t i = 0; i < p.pixels.size(); ++i)
        p.pixels[i] = uint8_t(noise(uint32_t(i), 99) >> 7);
    return p;
}

// Does not return, since die() exits. tif may be null.
void fail(TIFF* tif, const std::string& what) {
    if (tif)
        TIFFClose(tif);
    die(what);
}

// Copies the tile at (x0, y0), tl rows high, from the picture into a tile
// buffer; only a tile at the right or bottom edge has padding to clear.
void fillTile(const Picture& p, uint32_t x0, uint32_t y0, uint32_t tl, uint32_t tileRow, Bytes& tile) {
    const uint32_t pixelBits = uint32_t(p.bits) * p.spp;
    // The tile's left edge must fall on a byte boundary, which TIFF tile widths, being multiples
    // of 16, ensure. At x0 = 256 in an 8-bit RGB picture the offset is 768.
    const uint32_t offset = uint32_t(uint64_t(x0) * pixelBits / 8);
    // At the right edge fewer bytes remain in the picture's row than a tile row holds.
    const uint32_t bytes = std::min(tileRow, p.rowBytes() - offset);
    // The caller reuses one buffer, so without this the previous tile's pixels would show up in
    // the padding.
    if (bytes < tileRow || y0 + tl > p.height)
        std::fill(tile.begin(), tile.end(), 0);
    for (uint32_t r = 0; r < tl && y0 + r < p.height; ++r)
        std::memcpy(tile.data() + size_t(r) * tileRow, p.pixels.data() + size_t(y0 + r) * p.rowBytes() + offset, bytes);
}

// One row of the input table. kind is carried into the Input and the exported list, while
// bench_codecs.cpp chooses its benchmarks by the "rgba-" prefix of the name, so the two have to
// agree.
struct InputSpec {
    const char* name;
    const char* kind;
    const char* picture;
    Encoding encoding;
};

// This and the helpers below take an Encoding by value and return the changed copy, so they nest
// in the table: rows(with(...), 128).
Encoding with(uint16_t compression, uint16_t predictor = PREDICTOR_NONE, uint32_t group3 = 0) {
    Encoding e;
    e.compression = compression;
    e.predictor = predictor;
    e.group3Options = group3;
    return e;
}

Encoding rows(Encoding e, uint32_t rowsPerStrip) {
    e.rowsPerStrip = rowsPerStrip;
    return e;
}

Encoding tiles(Encoding e, uint32_t width, uint32_t length) {
    e.tileWidth = width;
    e.tileLength = length;
    return e;
}

Encoding pages(Encoding e, uint32_t count) {
    e.pages = count;
    return e;
}

// Overrides the picture's own photometric value. Grey pixels can thus be written as palette
// indices, as rgba-palette8 does.
Encoding photometric(Encoding e, uint16_t value) {
    e.photometric = value;
    return e;
}

// Every input of the benchmarks, in the order the comparison table lists them.
const std::vector<InputSpec>& specs() {
    static const std::vector<InputSpec> list = {
        {"none-photo8", "decode", "photo8", with(COMPRESSION_NONE)},
        {"none-photo8-tiles", "decode", "photo8", tiles(with(COMPRESSION_NONE), 256, 256)},
        {"none-1000-pages", "decode", "thumb", pages(with(COMPRESSION_NONE), 1000)},
        {"lzw-photo8", "decode", "photo8", with(COMPRESSION_LZW)},
        {"lzw-photo8-predictor", "decode", "photo8", with(COMPRESSION_LZW, PREDICTOR_HORIZONTAL)},
        {"lzw-photo16", "decode", "photo16", with(COMPRESSION_LZW)},
        {"lzw-photo16-predictor", "decode", "photo16", with(COMPRESSION_LZW, PREDICTOR_HORIZONTAL)},
        {"lzw-text", "decode", "text", with(COMPRESSION_LZW)},
        {"lzw-random", "decode", "random", with(COMPRESSION_LZW)},
        {"packbits-photo8", "decode", "photo8", with(COMPRESSION_PACKBITS)},
        {"packbits-text", "decode", "text", with(COMPRESSION_PACKBITS)},
        {"packbits-random", "decode", "random", with(COMPRESSION_PACKBITS)},
        {"g3-text", "decode", "text", rows(with(COMPRESSION_CCITTFAX3), 128)},
        {"g3-2d-text", "decode", "text", rows(with(COMPRESSION_CCITTFAX3, PREDICTOR_NONE, GROUP3OPT_2DENCODING), 128)},
        {"g4-text", "decode", "text", rows(with(COMPRESSION_CCITTFAX4), 128)},
        {"g3-noise", "decode", "noise", rows(with(COMPRESSION_CCITTFAX3), 128)},
        {"g3-2d-noise", "decode", "noise", rows(with(COMPRESSION_CCITTFAX3, PREDICTOR_NONE, GROUP3OPT_2DENCODING), 128)},
        {"g4-noise", "decode", "noise", rows(with(COMPRESSION_CCITTFAX4), 128)},
        {"rgba-grey1", "rgba", "text", photometric(with(COMPRESSION_NONE), PHOTOMETRIC_MINISWHITE)},
        {"rgba-grey8", "rgba", "grey8", with(COMPRESSION_NONE)},
        {"rgba-palette8", "rgba", "grey8", photometric(with(COMPRESSION_NONE), PHOTOMETRIC_PALETTE)},
        {"rgba-rgb8", "rgba", "photo8", with(COMPRESSION_NONE)},
        {"rgba-rgb16", "rgba", "photo16", with(COMPRESSION_NONE)},
    };
    return list;
}

// What one full decode of the file yields, found by decoding it once.
uint64_t decodedBytesOf(const Bytes& file, uint64_t& pixels) {
    TIFF* tif = openMemory(file);
    pixels = 0;
    // Counts the pixels of every page: 1000 pages of 64 x 48 make 3072000. This leaves the handle
    // on the last directory, from which decodeAll() goes back to the first.
    do {
        uint32_t w = 0, h = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        pixels += uint64_t(w) * h;
    } while (TIFFReadDirectory(tif));
    Bytes buf;
    const uint64_t bytes = decodeAll(tif, buf);
    TIFFClose(tif);
    // decodeAll() returns 0 on failure, and a benchmark comparing against 0 would take later
    // failures for success.
    if (bytes == 0)
        die("an input does not decode");
    return bytes;
}

} // namespace

const Picture& picture(const std::string& name) {
    // References into a std::map survive later insertions, so callers may keep theirs while other
    // pictures are added.
    static std::map<std::string, Picture> pictures;
    auto it = pictures.find(name);
    if (it != pictures.end())
        return it->second;
    Picture p;
    if (name == "photo8")
        p = photo(2048, 1024, 8, 3);
    else if (name == "photo16")
        p = photo(1024, 768, 16, 3);
    else if (name == "grey8")
        p = photo(2048, 2048, 8, 1);
    else if (name == "text")
        p = bilevel(2592, 3300, true);
    else if (name == "noise")
        p = bilevel(2592, 3300, false);
    else if (name == "random")
        p = randomBytes(2048, 2048);
    else if (name == "thumb")
        p = photo(64, 48, 8, 1);
    else
        die("no picture " + name);
    return pictures.emplace(name, std::move(p)).first->second;
}

namespace {

void setFields(TIFF* tif, const Picture& p, const Encoding& e, std::vector<uint16_t>& map) {
    // 0xFFFF stands for "no override".
    const uint16_t photometric = e.photometric == 0xFFFF ? p.photometric : e.photometric;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, int(p.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, int(p.spp));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, int(photometric));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (photometric == PHOTOMETRIC_PALETTE) { // a colour map that is neither grey nor trivial
        const size_t n = size_t(1) << p.bits;
        map.resize(3 * n);
        for (size_t i = 0; i < n; ++i) {
            // Multiplying by 257 spreads 8 bits over 16: 255 becomes 65535.
            map[i] = uint16_t(i * 257);
            // 255 - i presumes 8-bit indices, that is n = 256.
            map[n + i] = uint16_t((255 - i) * 257);
            // The product is taken first and then masked: i = 40 gives 280 & 255 = 24, stored as
            // 6168.
            map[2 * n + i] = uint16_t((i * 7 & 255) * 257);
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    // Checked because a library can be built without a given codec. The codec's own tags,
    // predictor and Group 3 options, come after it.
    if (!TIFFSetField(tif, TIFFTAG_COMPRESSION, int(e.compression)))
        fail(tif, "compression refused");
    if (e.predictor != PREDICTOR_NONE)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, int(e.predictor));
    if (e.compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, e.group3Options);
}

void writeTiles(TIFF* tif, const Picture& p, const Encoding& e) {
    // The tile dimensions have to be set before the sizes below are asked for, as these are
    // computed from them.
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, e.tileWidth);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, e.tileLength);
    Bytes tile(TIFFTileSize(tif));
    const uint32_t tileRow = TIFFTileRowSize(tif);
    for (uint32_t y = 0; y < p.height; y += e.tileLength)
        for (uint32_t x = 0; x < p.width; x += e.tileWidth) {
            fillTile(p, x, y, e.tileLength, tileRow, tile);
            if (TIFFWriteTile(tif, tile.data(), x, y, 0, 0) < 0)
                fail(tif, "tile write failed");
        }
}

void writeStrips(TIFF* tif, const Picture& p, const Encoding& e) {
    // By default a strip holds as many whole rows as fit in 64 KiB: 10 rows of 6144 bytes for
    // photo8. The maximum keeps one row per strip when a single row is larger than that.
    const uint32_t rps = e.rowsPerStrip ? e.rowsPerStrip : std::max<uint32_t>(1, 65536 / p.rowBytes());
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
    // Rounds up so that a partial last strip is counted: 1024 rows at 10 a strip make 103 strips,
    // the last with 4 rows.
    const uint32_t strips = (p.height + rps - 1) / rps;
    for (uint32_t s = 0; s < strips; ++s) {
        const uint32_t n = std::min(rps, p.height - s * rps);
        uint8_t* rows = const_cast<uint8_t*>(p.pixels.data() + size_t(s) * rps * p.rowBytes());
        if (TIFFWriteEncodedStrip(tif, s, rows, int32_t(n * p.rowBytes())) <= 0)
            fail(tif, "strip write failed");
    }
}

} // namespace

Bytes encode(const Picture& p, const Encoding& e) {
    void* data = nullptr;
    uint32_t size = 0;
    TIFF* tif = TIFFMemoryCreate("bench.tif", &data, &size);
    if (!tif)
        die("cannot create a file in memory");
    std::vector<uint16_t> map;
    // Writes the same picture once per page. The fields are set again each time because a new
    // directory starts without them.
    for (uint32_t page = 0; page < e.pages; ++page) {
        setFields(tif, p, e, map);
        if (e.tileWidth)
            writeTiles(tif, p, e);
        else
            writeStrips(tif, p, e);
        if (!TIFFWriteDirectory(tif))
            fail(tif, "directory write failed");
    }
    // data and size are read only after closing, when the file is complete. The buffer is then
    // copied and released here.
    TIFFClose(tif);
    const auto* bytes = static_cast<const uint8_t*>(data);
    Bytes file(bytes, bytes + size);
    _TIFFfree(data);
    return file;
}

// The file is read in place, so it must stay alive and unchanged until the handle is closed.
TIFF* openMemory(const Bytes& file) {
    TIFF* tif = TIFFMemoryOpen("bench.tif", file.data(), uint32_t(file.size()));
    if (!tif)
        die("cannot open a file in memory");
    return tif;
}

const Input& input(const std::string& name) {
    // An input is encoded and decoded on its first request only. Benchmarks fetch theirs ahead of
    // the timing loop, which keeps this work out of the results.
    static std::map<std::string, Input> inputs;
    auto it = inputs.find(name);
    if (it != inputs.end())
        return it->second;
    for (const InputSpec& s : specs())
        if (name == s.name) {
            // The two zeros are the decoded bytes and pixels, filled in by the next statement once
            // the file exists.
            Input in{s.name, s.kind, s.picture, s.encoding, encode(picture(s.picture), s.encoding), 0, 0};
            in.decodedBytes = decodedBytesOf(in.file, in.pixels);
            return inputs.emplace(name, std::move(in)).first->second;
        }
    die("no input " + name);
}

// Called while globals are being initialised, to register benchmarks. The function-local statics
// here and in specs() are built on demand, so the order in which source files are initialised does
// not matter. No picture is generated for it.
const std::vector<std::string>& inputNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const InputSpec& s : specs())
            n.push_back(s.name);
        return n;
    }();
    return names;
}

bool exportInputs(const std::string& dir) {
    // The directory must already exist, as a stream does not create one.
    std::ofstream list(dir + "/inputs.txt");
    for (const std::string& name : inputNames()) {
        const Input& in = input(name);
        std::ofstream f(dir + "/" + name + ".tif", std::ios::binary);
        f.write(reinterpret_cast<const char*>(in.file.data()), std::streamsize(in.file.size()));
        if (!f)
            return false;
        // One line per input, for example "none-photo8 decode 6291456 2097152".
        list << in.name << ' ' << in.kind << ' ' << in.decodedBytes << ' ' << in.pixels << '\n';
    }
    return bool(list);
}

uint64_t decodeAll(TIFF* tif, Bytes& buf) {
    uint64_t total = 0;
    // The previous pass left the handle on the last page, so each pass starts again at the first.
    if (!TIFFSetDirectory(tif, 0))
        return 0;
    do {
        const bool tiled = TIFFIsTiled(tif);
        const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        const uint32_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
        // The buffer only grows, so a caller that passes the same one again pays for the
        // allocation once.
        if (buf.size() < size)
            buf.resize(size);
        for (uint32_t s = 0; s < n; ++s) {
            const int32_t got = tiled ? TIFFReadEncodedTile(tif, s, buf.data(), -1)
                                      : TIFFReadEncodedStrip(tif, s, buf.data(), -1);
            if (got < 0)
                return 0;
            // Adds what was really delivered, since the last strip can be shorter than the strip
            // size.
            total += uint64_t(got);
        }
    } while (TIFFReadDirectory(tif));
    return total;
}

// To be called after the timing loop, when the iteration count is final. bytes and pixels are
// amounts for one iteration.
void setThroughput(benchmark::State& state, uint64_t bytes, uint64_t pixels) {
    state.SetBytesProcessed(int64_t(bytes * state.iterations()));
    // This counter kind multiplies by the iterations itself and divides by the time, unlike the
    // byte total above, which is multiplied by hand.
    state.counters["pixels"] = benchmark::Counter(double(pixels), benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace bench
