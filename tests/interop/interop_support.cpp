/*
 * Moves TIFF pages between the library under test, memory and a Java peer process, with Page as
 * the common form. A read runs from readWithLibrary through readPage, layoutOf and placeRow to
 * unpackRow; a write runs from writeWithLibrary through writePage to packRow. Bit packing, planes,
 * strips and tiles exist only inside those paths: a Page holds one 16-bit value per sample,
 * pixel-interleaved. The peer is started as a command and exchanges pages through .samples files,
 * which loadSamples and saveSamples handle. Library errors reach the reason strings through one
 * file-wide pointer, so reads and writes must not overlap.
 */
#include "interop_support.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace interop {
namespace {

// Target of the error callback, null while no CollectErrors is in scope. The handler has no
// argument for caller data, so it has to find the string here. Nothing locks it.
std::string* collected = nullptr;

void collect(const char* module, const char* fmt, va_list ap) {
    if (!collected)
        return;
    // A message longer than 1023 characters is cut, since vsnprintf stops at the buffer size and
    // still ends the text with a null.
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    *collected += std::string(module ? module : "") + ": " + buf + "; ";
}

// Collects the library's errors into a string while in scope.
struct CollectErrors {
    std::string text;
    TIFFErrorHandler previous;
    // Installs the handler before setting the pointer; a message in between would be dropped by
    // the null test in collect. Scopes must not nest: the inner destructor sets the pointer to
    // null, not back to the outer text.
    CollectErrors() : previous(TIFFSetErrorHandler(collect)) { collected = &text; }
    ~CollectErrors() {
        // Cleared first, so that the callback can't append to a string that is about to be
        // destroyed.
        collected = nullptr;
        TIFFSetErrorHandler(previous);
    }
};

// Reads a little-endian value whatever the host order. The caller must make sure that at + 3 is
// inside the vector. The casts come before the shifts because a byte would otherwise be promoted
// to int, and shifting it by 24 could reach the sign bit.
uint32_t get32(const std::vector<unsigned char>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Inverse of get32, low byte first: 0x01020304 is appended as 04 03 02 01.
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; i++)
        out.push_back(char(v >> (8 * i)));
}

// Unpacks n samples of `bits` bits (1..16) from a row as stored: sub-byte
// samples most significant bits first, 16-bit samples in machine order.
void unpackRow(const uint8_t* src, uint32_t n, uint32_t bits, uint16_t* dst) {
    if (bits == 8) {
        std::copy(src, src + n, dst);
    } else if (bits == 16) {
        // A byte copy, because src need not be aligned for uint16_t. No swap is needed as the
        // samples are already in machine order.
        std::memcpy(dst, src, size_t(n) * 2);
    } else {
        // Bit position from the start of the row, running on across bytes. It is 64 bits wide so
        // that n * bits can't wrap.
        uint64_t bit = 0;
        for (uint32_t i = 0; i < n; i++, bit += bits) {
            uint32_t v = 0;
            for (uint32_t k = 0; k < bits; k++) {
                const uint64_t b = bit + k;
                // Byte b >> 3, counted from its top bit. With 2-bit samples and the byte 0xB4 (10
                // 11 01 00), sample 1 starts at bit 2, takes 1 and 1, and becomes 3.
                v = (v << 1) | ((src[b >> 3] >> (7 - (b & 7))) & 1);
            }
            dst[i] = uint16_t(v);
        }
    }
}

// Inverse of unpackRow. The n samples must fit in rowBytes. The row is cleared first because the
// sub-byte branch only sets bits; this also leaves the padding at the end of the row zero.
void packRow(const uint16_t* src, uint32_t n, uint32_t bits, uint8_t* dst, size_t rowBytes) {
    std::memset(dst, 0, rowBytes);
    if (bits == 8) {
        for (uint32_t i = 0; i < n; i++)
            dst[i] = uint8_t(src[i]);
    } else if (bits == 16) {
        std::memcpy(dst, src, size_t(n) * 2);
    } else {
        // Emits each sample from its highest bit down. The 4-bit samples 0xA, 0x5, 0xC become the
        // bytes A5 C0, the last half byte being padding.
        uint64_t bit = 0;
        for (uint32_t i = 0; i < n; i++)
            for (int k = int(bits) - 1; k >= 0; k--, bit++)
                if ((src[i] >> k) & 1)
                    dst[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
    }
}

// Geometry of the current directory, in pixels and rows. The tile sizes stay 0 for a stripped
// file.
struct Layout {
    uint32_t width, height, bits, spp, planar, rowsPerStrip, tileWidth, tileLength;
    bool tiled;
    // Samples of one stored pixel: all of them, or one per plane.
    uint32_t pixelSamples() const { return planar == PLANARCONFIG_SEPARATE ? 1 : spp; }
    // The product of pixelSamples and planes is spp in both arrangements: RGB is one plane of 3
    // samples or 3 planes of one sample.
    uint32_t planes() const { return planar == PLANARCONFIG_SEPARATE ? spp : 1; }
};

Layout layoutOf(TIFF* tif) {
    Layout l{};
    // These three tags are delivered as 16-bit values through an untyped argument list, so they
    // need uint16_t variables; the address of a 32-bit member would have only half of it written.
    // The initial values match the TIFF defaults.
    uint16_t bits = 1, spp = 1, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    // With the tag absent the default can be far larger than the image, so readPage clamps it to
    // the height before using it.
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &l.rowsPerStrip);
    l.bits = bits;
    l.spp = spp;
    l.planar = planar;
    l.tiled = TIFFIsTiled(tif) != 0;
    if (l.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.tileLength);
    }
    return l;
}

// Places one stored row of plane `plane`, pixels [x0, x0 + n), into the page.
void placeRow(Page& page, const Layout& l, uint32_t plane, uint32_t y, uint32_t x0, uint32_t n, const uint8_t* row) {
    // One value for each stored sample, so a separate plane gives n values and interleaved data
    // gives n * spp.
    std::vector<uint16_t> values(size_t(n) * l.pixelSamples());
    unpackRow(row, uint32_t(values.size()), l.bits, values.data());
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t s = 0; s < l.pixelSamples(); s++) {
            // Separate planes each fill their own slot of the interleaved pixel. With width 4, spp
            // 3, y 1, x0 2, i 1 and plane 1, the target is (4 + 2 + 1) * 3 + 1 = 22. The caller
            // keeps x0 + n within the width; nothing is checked here.
            const uint32_t sample = l.planar == PLANARCONFIG_SEPARATE ? plane : s;
            page.samples[(size_t(y) * l.width + x0 + i) * l.spp + sample] = values[size_t(i) * l.pixelSamples() + s];
        }
}

// Reads the directory the handle is on and does not advance it. On failure it sets *why, which
// must not be null, and may leave the page partly filled.
bool readPage(TIFF* tif, ReadMode mode, Page& page, std::string* why) {
    const Layout l = layoutOf(tif);
    page.width = l.width;
    page.height = l.height;
    page.bits = l.bits;
    page.spp = l.spp;
    page.tiled = l.tiled;
    page.tileWidth = l.tileWidth;
    page.tileLength = l.tileLength;
    uint16_t photometric = 0, compression = 1;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    page.photometric = photometric;
    page.compression = compression;
    // Sized in full before reading, because placeRow stores by index and separate planes visit
    // every pixel once per plane.
    page.samples.assign(size_t(l.width) * l.height * l.spp, 0);
    if (mode == ReadMode::Scanlines || mode == ReadMode::Strips) {
        if (l.tiled) {
            *why = "tiled file read as strips";
            return false;
        }
        const uint32_t rowBytes = TIFFScanlineSize(tif);
        if (mode == ReadMode::Scanlines) {
            std::vector<uint8_t> row(rowBytes);
            // Rows are requested in ascending order within a plane, since compressed rows can only
            // be decoded one after another from the start of their strip.
            for (uint32_t p = 0; p < l.planes(); p++)
                for (uint32_t y = 0; y < l.height; y++) {
                    if (TIFFReadScanline(tif, row.data(), y, uint16_t(p)) != 1) {
                        *why = "TIFFReadScanline failed at row " + std::to_string(y);
                        return false;
                    }
                    placeRow(page, l, p, y, 0, l.width, row.data());
                }
            return true;
        }
        std::vector<uint8_t> strip(TIFFStripSize(tif));
        // Without the clamp, a rows-per-strip value above the height would make rows * rowBytes
        // and the strip offsets meaningless.
        const uint32_t rps = std::min(l.rowsPerStrip, l.height);
        // Strips are numbered plane after plane. With 33 rows and 7 rows per strip a plane has 5
        // strips, so strip 2 of plane 1 is number 7.
        const uint32_t perPlane = TIFFNumberOfStrips(tif) / l.planes();
        for (uint32_t p = 0; p < l.planes(); p++)
            for (uint32_t s = 0; s < perPlane; s++) {
                const int32_t got = TIFFReadEncodedStrip(tif, p * perPlane + s, strip.data(), -1);
                // The last strip may be short: 33 rows at 5 per strip leave 3 rows for strip 6,
                // which starts at row 30.
                const uint32_t y0 = s * rps, rows = std::min(rps, l.height - y0);
                // The comparison has to be signed. A result of -1 converted to unsigned would look
                // like a huge byte count and pass.
                if (got < int32_t(rows * rowBytes)) {
                    *why = "TIFFReadEncodedStrip failed for strip " + std::to_string(s);
                    return false;
                }
                for (uint32_t r = 0; r < rows; r++)
                    placeRow(page, l, p, y0 + r, 0, l.width, strip.data() + size_t(r) * rowBytes);
            }
        return true;
    }
    if (!l.tiled) {
        *why = "stripped file read as tiles";
        return false;
    }
    std::vector<uint8_t> tile(TIFFTileSize(tif));
    const uint32_t rowBytes = TIFFTileRowSize(tif);
    for (uint32_t p = 0; p < l.planes(); p++)
        for (uint32_t y0 = 0; y0 < l.height; y0 += l.tileLength)
            for (uint32_t x0 = 0; x0 < l.width; x0 += l.tileWidth) {
                int32_t got;
                // Both modes fetch the same tile, one by its coordinates and one by the number
                // computed from them.
                if (mode == ReadMode::Tiles)
                    got = TIFFReadTile(tif, tile.data(), x0, y0, 0, uint16_t(p));
                else
                    got = TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x0, y0, 0, uint16_t(p)), tile.data(), -1);
                // Tiles at the right and bottom edges are stored at full size with padding, so a
                // full tile is expected there too.
                if (got != int32_t(tile.size())) {
                    *why = "tile read failed at " + std::to_string(x0) + "," + std::to_string(y0);
                    return false;
                }
                // Crops the padding: at width 45 with 16-pixel tiles, the tile at x0 32
                // contributes 13 columns. The step between rows in the buffer remains a whole tile
                // row.
                const uint32_t rows = std::min(l.tileLength, l.height - y0);
                const uint32_t cols = std::min(l.tileWidth, l.width - x0);
                for (uint32_t r = 0; r < rows; r++)
                    placeRow(page, l, p, y0 + r, x0, cols, tile.data() + size_t(r) * rowBytes);
            }
    return true;
}

// Fills a repeatable colour map of 2^bits entries, in which only red depends on the page. For 1
// bit and page 0, entry 1 is 40503, 13122, 64536. Page holds no colour map, so compareSamples sees
// only the indices.
void colorMapFor(uint32_t bits, uint32_t page, std::vector<uint16_t>& r, std::vector<uint16_t>& g,
                 std::vector<uint16_t>& b) {
    const size_t n = size_t(1) << bits;
    r.resize(n);
    g.resize(n);
    b.resize(n);
    for (size_t i = 0; i < n; i++) {
        r[i] = uint16_t((i * 40503u + page * 1000u) & 0xFFFF);
        g[i] = uint16_t((i * 12345u + 777u) & 0xFFFF);
        b[i] = uint16_t(0xFFFF - (i * 999u & 0xFFFF));
    }
}

// Writes one page in three steps: tags, then image data, then the directory. The tags must come
// first because buffer sizes and data layout follow from them.
bool writePage(TIFF* tif, const Page& page, uint32_t index, const WriteOptions& o, std::string* why) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    // The 16-bit tags travel through a variable argument list as int, hence the casts from
    // uint32_t here and below.
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, int(page.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, int(page.spp));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, int(page.photometric));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, int(o.planar));
    if (page.spp == 4 && page.photometric == PHOTOMETRIC_RGB)
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, 1);
    // Must precede the predictor and Group 3 options, which are tags of the chosen codec and
    // unknown to the library until it is selected.
    if (!TIFFSetField(tif, TIFFTAG_COMPRESSION, int(o.compression))) {
        *why = "compression refused";
        return false;
    }
    if (o.predictor)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, int(o.predictor));
    if (o.fillOrder)
        TIFFSetField(tif, TIFFTAG_FILLORDER, int(o.fillOrder));
    if (o.group3Options)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, o.group3Options);
    std::vector<uint16_t> r, g, b;
    if (page.photometric == PHOTOMETRIC_PALETTE) {
        colorMapFor(page.bits, index, r, g, b);
        TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    // A nonzero tile width selects tiles, and rowsPerStrip is then ignored.
    const bool tiled = o.tileWidth != 0;
    if (tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, o.tileWidth);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, o.tileLength);
    } else if (o.rowsPerStrip) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, o.rowsPerStrip);
    }
    const uint32_t planes = o.planar == PLANARCONFIG_SEPARATE ? page.spp : 1;
    const uint32_t pixelSamples = o.planar == PLANARCONFIG_SEPARATE ? 1 : page.spp;
    // Reverse of placeRow: picks n pixels of one plane out of the interleaved page and packs them.
    // packRow clears all of `bytes`, so passing a whole tile row also zeroes the padding to the
    // right of the image.
    auto gather = [&](uint32_t plane, uint32_t y, uint32_t x0, uint32_t n, uint8_t* out, size_t bytes) {
        std::vector<uint16_t> values(size_t(n) * pixelSamples);
        for (uint32_t i = 0; i < n; i++)
            for (uint32_t s = 0; s < pixelSamples; s++) {
                const uint32_t sample = o.planar == PLANARCONFIG_SEPARATE ? plane : s;
                values[size_t(i) * pixelSamples + s] = page.samples[(size_t(y) * page.width + x0 + i) * page.spp + sample];
            }
        packRow(values.data(), uint32_t(values.size()), page.bits, out, bytes);
    };
    if (!tiled) {
        std::vector<uint8_t> row(TIFFScanlineSize(tif));
        for (uint32_t p = 0; p < planes; p++)
            for (uint32_t y = 0; y < page.height; y++) {
                gather(p, y, 0, page.width, row.data(), row.size());
                if (TIFFWriteScanline(tif, row.data(), y, uint16_t(p)) != 1) {
                    *why = "TIFFWriteScanline failed at row " + std::to_string(y);
                    return false;
                }
            }
    } else {
        std::vector<uint8_t> tile(TIFFTileSize(tif));
        const uint32_t rowBytes = TIFFTileRowSize(tif);
        for (uint32_t p = 0; p < planes; p++)
            for (uint32_t y0 = 0; y0 < page.height; y0 += o.tileLength)
                for (uint32_t x0 = 0; x0 < page.width; x0 += o.tileWidth) {
                    // The buffer is reused, so rows below the image would otherwise carry data of
                    // the previous tile.
                    std::fill(tile.begin(), tile.end(), 0);
                    const uint32_t rows = std::min(o.tileLength, page.height - y0);
                    const uint32_t cols = std::min(o.tileWidth, page.width - x0);
                    for (uint32_t rr = 0; rr < rows; rr++)
                        gather(p, y0 + rr, x0, cols, tile.data() + size_t(rr) * rowBytes, rowBytes);
                    if (TIFFWriteTile(tif, tile.data(), x0, y0, 0, uint16_t(p)) < 0) {
                        *why = "TIFFWriteTile failed at " + std::to_string(x0) + "," + std::to_string(y0);
                        return false;
                    }
                }
    }
    // Ends this page and leaves the handle ready for the tags of the next one.
    if (!TIFFWriteDirectory(tif)) {
        *why = "TIFFWriteDirectory failed";
        return false;
    }
    return true;
}

} // namespace

// The text goes through the shell, so callers must quote paths within args. On POSIX the result is
// a wait status, where exit code 1 arrives as 256; compare it only with 0.
int runPeer(const std::string& args) {
    const std::string command = std::string("\"") + QUELVA_JAVA + "\" -cp \"" + QUELVA_PEER_CLASSES + "\" TiffPeer " + args;
    return std::system(command.c_str());
}

// The process id keeps test processes running in parallel apart, and the name separates tests
// within one process. Leftovers under the same name are deleted first.
std::filesystem::path freshDir(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / ("quelva-interop-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A missing index file gives an empty list, the same result as a failed peer run in
// peerWritesMatrix.
std::vector<std::string> indexOf(const std::filesystem::path& dir) {
    std::ifstream in(dir / "index.txt");
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            names.push_back(line);
    return names;
}

std::string testNameOf(std::string set) {
    std::replace(set.begin(), set.end(), '-', '_');
    return set;
}

std::vector<std::string> peerWritesMatrix(const std::string& set, const std::filesystem::path& dir) {
    if (runPeer("write-matrix " + set + " \"" + dir.string() + "\"") != 0)
        return {};
    return indexOf(dir);
}

// The format is "QSMP", a page count, then for each page nine 32-bit fields and its 16-bit
// samples, all little-endian. A bad header gives no pages and a truncated file gives the complete
// pages before the cut; callers notice through the page count.
std::vector<Page> loadSamples(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Page> pages;
    if (b.size() < 8 || std::memcmp(b.data(), "QSMP", 4) != 0)
        return pages;
    const uint32_t n = get32(b, 4);
    size_t at = 8;
    for (uint32_t i = 0; i < n && at + 36 <= b.size(); i++) {
        Page p;
        // The order is part of the file format and must match the list in saveSamples. Nine fields
        // of 4 bytes are the 36 checked above.
        uint32_t* fields[] = {&p.width, &p.height, &p.spp, &p.bits, &p.photometric,
                              &p.tiled, &p.tileWidth, &p.tileLength, &p.compression};
        for (uint32_t* f : fields) {
            *f = get32(b, at);
            at += 4;
        }
        const size_t count = size_t(p.width) * p.height * p.spp;
        // Tested before allocating and reading. A 45x33 RGB page needs 4455 samples, or 8910
        // bytes.
        if (at + count * 2 > b.size())
            break;
        p.samples.resize(count);
        for (size_t k = 0; k < count; k++, at += 2)
            p.samples[k] = uint16_t(b[at] | b[at + 1] << 8);
        pages.push_back(std::move(p));
    }
    return pages;
}

void saveSamples(const std::filesystem::path& file, const std::vector<Page>& pages) {
    std::string out = "QSMP";
    put32(out, uint32_t(pages.size()));
    for (const Page& p : pages) {
        for (uint32_t f : {p.width, p.height, p.spp, p.bits, p.photometric, p.tiled, p.tileWidth, p.tileLength,
                           p.compression})
            put32(out, f);
        // Bytes are split by hand so that the file is little-endian on every host.
        for (uint16_t v : p.samples) {
            out.push_back(char(v & 0xFF));
            out.push_back(char(v >> 8));
        }
    }
    std::ofstream(file, std::ios::binary) << out;
}

const char* modeName(ReadMode mode) {
    switch (mode) {
    case ReadMode::Scanlines: return "scanlines";
    case ReadMode::Strips: return "strips";
    case ReadMode::Tiles: return "tiles";
    case ReadMode::EncodedTiles: return "encoded tiles";
    }
    return "?";
}

// The collector is created before the open, so messages from opening are caught too. Pages read
// before a failure stay in the vector.
bool readWithLibrary(const std::filesystem::path& file, ReadMode mode, std::vector<Page>& pages, std::string* why) {
    CollectErrors errors;
    pages.clear();
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    if (!tif) {
        *why = "open failed: " + errors.text;
        return false;
    }
    bool ok = true;
    // Opening already loads the first directory, so the body runs before the first advance. The
    // loop ends when no further directory can be read.
    do {
        Page page;
        if (!readPage(tif, mode, page, why)) {
            *why += " (" + errors.text + ")";
            ok = false;
            break;
        }
        pages.push_back(std::move(page));
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return ok;
}

bool writeWithLibrary(const std::filesystem::path& file, const std::vector<Page>& pages, const WriteOptions& options,
                      std::string* why) {
    CollectErrors errors;
    TIFF* tif = TIFFOpen(file.c_str(), options.mode);
    if (!tif) {
        *why = "open failed: " + errors.text;
        return false;
    }
    bool ok = true;
    for (uint32_t i = 0; i < pages.size() && ok; i++)
        ok = writePage(tif, pages[i], i, options, why);
    // Closed before the error text is appended, so that after a failed write messages raised while
    // closing are included.
    TIFFClose(tif);
    if (!ok)
        *why += " (" + errors.text + ")";
    return ok;
}

// The checks run from coarse to fine, and each makes the next one valid: equal counts allow
// got[i], and equal sizes and sample counts allow g.samples[k]. This relies on each Page holding
// width * height * spp samples. Photometric, compression and tiling are left to the tests.
std::string compareSamples(const std::vector<Page>& want, const std::vector<Page>& got) {
    if (want.size() != got.size())
        return "page count " + std::to_string(got.size()) + ", expected " + std::to_string(want.size());
    for (size_t i = 0; i < want.size(); i++) {
        const Page &w = want[i], &g = got[i];
        const std::string at = "page " + std::to_string(i) + ": ";
        if (w.width != g.width || w.height != g.height)
            return at + "size " + std::to_string(g.width) + "x" + std::to_string(g.height) + ", expected " +
                   std::to_string(w.width) + "x" + std::to_string(w.height);
        if (w.spp != g.spp || w.bits != g.bits)
            return at + "samples/bits " + std::to_string(g.spp) + "/" + std::to_string(g.bits) + ", expected " +
                   std::to_string(w.spp) + "/" + std::to_string(w.bits);
        for (size_t k = 0; k < w.samples.size(); k++)
            if (w.samples[k] != g.samples[k]) {
                // Undoes the interleaving: with spp 3 and width 4, k = 22 is sample 1 of pixel 7,
                // reported as (3,1).
                const size_t pixel = k / w.spp;
                return at + "sample " + std::to_string(k % w.spp) + " of pixel (" + std::to_string(pixel % w.width) +
                       "," + std::to_string(pixel / w.width) + ") is " + std::to_string(g.samples[k]) + ", expected " +
                       std::to_string(w.samples[k]);
            }
    }
    return "";
}

} // namespace interop
